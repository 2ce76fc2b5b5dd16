// ACE-Step requests through the real program on tiny model sets: turbo and sft,
// codes from VELKOR_ACESTEP_CODES or the planner, VELKOR_ACESTEP_NOCODES, the same
// bytes for the same request whatever the thread count, host-mode frames, and the
// WAV as sox reads it, and the Vulkan run close to the CPU one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_set.h"
#include "support/process.h"

namespace velkor::acestep {
namespace {

#ifdef VELKOR_GENERATE_EXE

using velkor::testing::RunOptions;
using velkor::testing::RunResult;

// The generate program is started as a child process on tiny model sets, and its exit status,
// stderr text and WAV files are examined. A model set is written once per variant and kept in a
// static map, so all tests in the process share the two directories. One helper builds the command
// line and environment, another asks soxi about the written file, and repeated runs are compared
// byte by byte. The host-mode test sends a framed JSON request on stdin instead and reads progress
// and result frames from stdout.
const std::string& model_dir(bool sft) {
  static std::map<bool, std::string> dirs;
  auto it = dirs.find(sft);
  if (it != dirs.end()) return it->second;
  std::string dir = velkor::testing::make_temp_dir();
  testing::write_model_set(dir, sft);
  return dirs[sft] = dir;
}

RunResult run_cli(bool sft, const std::string& out, std::map<std::string, std::string> env,
                  std::vector<std::string> extra = {}, const std::string& backend = "cpu") {
  RunOptions o;
  o.args = {"--model", sft ? "acestep-sft" : "acestep-turbo", "--model-dir", model_dir(sft), "--backend", backend,
            "--length", "2500", "--output", out};
  // Extra options go in before the prompt, which stays the last argument.
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.args.push_back("dreamy synth pop");
  o.env = std::move(env);
  return velkor::testing::run_binary(VELKOR_GENERATE_EXE, o);
}

std::string soxi(const std::string& flag, const std::string& path) {
  // Error output is discarded, so a missing tool or an unreadable file gives an empty string and
  // the caller's comparison fails.
  auto r = velkor::testing::run_shell("soxi " + flag + " '" + path + "' 2>/dev/null");
  std::string s = r.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class AceStepCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so no test starts the program
    // without its model files.
    if (!testing::can_write_model_set()) GTEST_SKIP() << "tiny model set unavailable";
  }
  velkor::testing::TempDir tmp;
};

TEST_F(AceStepCli, TurboWithCodesWritesTheSameWavAtAnyThreadCount) {
  const std::map<std::string, std::string> env = {{"VELKOR_ACESTEP_CODES", "12,7,99,500"}};
  // One thread is the baseline; the runs below use seven threads and then the program's default.
  RunResult a = run_cli(false, tmp.path("a.wav"), env, {"--decode-threads", "1"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.err.find("lm planner"), std::string::npos) << "the planner must not load with codes given";
  // 2.5 s: 63 latent frames of 6 samples (the tiny VAE), 2 channels at 48 kHz.
  EXPECT_EQ(soxi("-c", tmp.path("a.wav")), "2");
  EXPECT_EQ(soxi("-r", tmp.path("a.wav")), "48000");
  // soxi counts samples per channel: 63 * 6 = 378. At 25 latent frames a second, 2.5 s is 62.5
  // frames, which becomes 63.
  EXPECT_EQ(soxi("-s", tmp.path("a.wav")), std::to_string(63 * 6));
  EXPECT_EQ(soxi("-e", tmp.path("a.wav")), "Floating Point PCM");
  RunResult b = run_cli(false, tmp.path("b.wav"), env, {"--decode-threads", "7"});
  ASSERT_EQ(b.status, 0) << b.err;
  // Comparing the files as bytes covers the header as well as every sample.
  EXPECT_EQ(velkor::testing::read_file(tmp.path("a.wav")), velkor::testing::read_file(tmp.path("b.wav")));
  RunResult c = run_cli(false, tmp.path("c.wav"), env);
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(velkor::testing::read_file(tmp.path("a.wav")), velkor::testing::read_file(tmp.path("c.wav")));
}

// The samples after the 80-byte header the writer emits.
std::vector<float> wav_samples(const std::string& path) {
  const std::string bytes = velkor::testing::read_file(path);
  // The size is tested before the subtraction, because the unsigned difference would wrap for a
  // file shorter than the header. Such a file gives an empty vector.
  std::vector<float> v(bytes.size() > 80 ? (bytes.size() - 80) / 4 : 0);
  if (!v.empty()) std::memcpy(v.data(), bytes.data() + 80, v.size() * 4);
  return v;
}

#if defined(VELKOR_HAVE_VULKAN)
// GPU and CPU sum in different orders, so the WAVs agree only to rounding. Without
// codes the planner runs on the device too: its step is the CPU's bit for bit and
// the tiny planner's margins are wide, so it must pick the same codes.
TEST_F(AceStepCli, TurboOnVulkanMatchesCpu) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  };
  // The empty environment of the second case is also the sign, used further down, that the planner
  // has to run.
  const Case cases[] = {{"given codes", {{"VELKOR_ACESTEP_CODES", "12,7,99,500"}}}, {"planner", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* backend : {"cpu", "vulkan"}) {
      RunResult r = run_cli(false, tmp.path(std::string(backend) + ".wav"), c.env, {}, backend);
      // A machine without a usable device skips the test, but any other failure of the Vulkan run
      // still counts as one.
      if (r.status != 0 && std::string(backend) == "vulkan" && r.err.find("Failed to initialize Vulkan") != std::string::npos)
        GTEST_SKIP() << "no Vulkan device: " << r.err;
      ASSERT_EQ(r.status, 0) << backend << ": " << r.err;
      // Compares two truths: the planner must show up in the log exactly when no codes were given.
      EXPECT_EQ(r.err.find("lm planner") != std::string::npos, c.env.empty()) << r.err;
    }
    const std::vector<float> a = wav_samples(tmp.path("cpu.wav")), b = wav_samples(tmp.path("vulkan.wav"));
    // 378 frames of two interleaved channels make 756 floats.
    ASSERT_EQ(a.size(), static_cast<size_t>(63 * 6 * 2));
    ASSERT_EQ(b.size(), a.size());
    double sq = 0, diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      sq += double(a[i]) * a[i];
      diff = std::max(diff, std::abs(double(a[i]) - b[i]));
    }
    const double rms = std::sqrt(sq / a.size());
    // A silent file would make the division below meaningless, and two silent files would
    // otherwise look like a match.
    ASSERT_GT(rms, 0.0);
    // The largest single difference may be a thousandth of the CPU signal's RMS, so loudness does
    // not affect the verdict.
    EXPECT_LE(diff / rms, 1e-3) << "max abs difference " << diff << ", rms " << rms;
  }
}
#endif

TEST_F(AceStepCli, PlannerAndNoCodes) {
  RunResult planned = run_cli(false, tmp.path("p.wav"), {}, {"--bpm", "120", "--key-scale", "C major",
                                                             "--time-signature", "4/4"});
  ASSERT_EQ(planned.status, 0) << planned.err;
  EXPECT_NE(planned.err.find("lm planner weights"), std::string::npos) << planned.err;
  // The same request with three decode threads; equal files show that the planner picks its codes
  // repeatably.
  RunResult again = run_cli(false, tmp.path("q.wav"), {}, {"--bpm", "120", "--key-scale", "C major",
                                                           "--time-signature", "4/4", "--decode-threads", "3"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(velkor::testing::read_file(tmp.path("p.wav")), velkor::testing::read_file(tmp.path("q.wav")));

  // With VELKOR_ACESTEP_NOCODES the codes do not matter.
  RunResult n1 = run_cli(false, tmp.path("n1.wav"), {{"VELKOR_ACESTEP_NOCODES", ""}, {"VELKOR_ACESTEP_CODES", "1"}});
  // Codes and the value of the switch both differ from the run above, yet the files must be equal.
  RunResult n2 = run_cli(false, tmp.path("n2.wav"), {{"VELKOR_ACESTEP_NOCODES", "1"}, {"VELKOR_ACESTEP_CODES", "900,5"}});
  ASSERT_EQ(n1.status, 0) << n1.err;
  ASSERT_EQ(n2.status, 0) << n2.err;
  EXPECT_EQ(velkor::testing::read_file(tmp.path("n1.wav")), velkor::testing::read_file(tmp.path("n2.wav")));
  RunResult n3 = run_cli(false, tmp.path("n3.wav"), {{"VELKOR_ACESTEP_CODES", "900,5"}});
  ASSERT_EQ(n3.status, 0) << n3.err;
  // This run has the codes of the second one without the switch. A difference proves that the
  // switch had an effect and that the equality above is not due to codes being ignored in general.
  EXPECT_NE(velkor::testing::read_file(tmp.path("n2.wav")), velkor::testing::read_file(tmp.path("n3.wav")));
}

TEST_F(AceStepCli, SftRunsItsFiftySteps) {
  RunResult r = run_cli(true, tmp.path("s.wav"), {{"VELKOR_ACESTEP_CODES", "3,4"}});
  ASSERT_EQ(r.status, 0) << r.err;
  size_t steps = 0;
  // Counts the word in the log, searching on from one past the last hit. The sampling loop reports
  // once per step, so the count is the number of steps.
  for (size_t p = r.err.find("diffusing"); p != std::string::npos; p = r.err.find("diffusing", p + 1)) ++steps;
  EXPECT_EQ(steps, 50u) << r.err;
  EXPECT_EQ(soxi("-s", tmp.path("s.wav")), std::to_string(63 * 6));
}

TEST_F(AceStepCli, HostModeFrames) {
  RunOptions o;
  nlohmann::json req = {{"model", "acestep-turbo"}, {"model_dir", model_dir(false)}, {"backend", "cpu"},
                        {"length", 2500},           {"output_path", tmp.path("h.wav")}, {"prompt", "dreamy synth pop"}};
  // The request goes in as one frame on stdin, so no command line arguments are set.
  o.stdin_bytes = velkor::testing::frame(velkor::testing::host_request(req));
  o.env = {{"VELKOR_BURN_SOCKETPAIR", "1"}, {"VELKOR_ACESTEP_CODES", "12,7"}};
  RunResult r = velkor::testing::run_binary(VELKOR_GENERATE_EXE, o);
  ASSERT_EQ(r.status, 0) << r.err;
  auto frames = velkor::testing::split_frames(r.out);
  // At least one progress frame and the final result; the code below relies on a last frame being
  // there.
  ASSERT_GE(frames.size(), 2u);
  std::vector<std::string> phases;
  // Stops before the last frame, which holds the result and is parsed on its own further down.
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    auto j = nlohmann::json::parse(frames[i]);
    std::string ph = j.at("phase");
    // Runs of frames from one phase collapse to one entry. A phase that came back later would be
    // listed twice and fail the comparison.
    if (phases.empty() || phases.back() != ph) phases.push_back(ph);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"loading", "text-encoder", "condition", "dit", "vae", "writer"}));
  auto last = nlohmann::json::parse(frames.back());
  EXPECT_EQ(last.at("channels"), 2);
  EXPECT_EQ(last.at("frames"), 63 * 6);
  // Eight is the length of the turbo schedule.
  EXPECT_EQ(last.at("steps"), 8);
  EXPECT_EQ(last.at("sample_rate_hz"), 48000);
  EXPECT_EQ(soxi("-s", tmp.path("h.wav")), std::to_string(63 * 6));
}

#endif  // VELKOR_GENERATE_EXE

}  // namespace
}  // namespace velkor::acestep
