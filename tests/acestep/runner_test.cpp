// ACE-Step end to end through the real binary on tiny model sets: turbo and sft,
// planner codes or VELKOR_ACESTEP_CODES / VELKOR_ACESTEP_NOCODES, metadata options,
// byte-identical repeats, host-mode frames, WAV files read back by sox, and the
// runner's failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "model_set.h"

#if defined(VELKOR_GENERATE_EXE)

namespace velkor::acestep {
namespace {

using namespace testing;
using velkor::testing::RunOptions;
using velkor::testing::RunResult;

// Runs the generate binary as a child process and judges it by exit status, output streams and the
// WAV it leaves. model_dir() writes each variant's files on first use and run() builds the command
// line around them, while the host-mode test sends a framed request on stdin instead. Each test
// first asks can_write_model_set(), because writing a set needs the audio reference and the
// tokenizer file. Expected counts of progress lines tell which stages ran, and soxi reads the
// audio properties back.
std::string capture(const std::string& cmd) { return velkor::testing::run_shell(cmd).out; }

// Index 0 holds the turbo directory and 1 the sft one. They are static, so all tests in the
// process share a set, and tests must not change the files in it.
const std::string& model_dir(bool sft) {
  static std::string dirs[2];
  std::string& d = dirs[sft];
  if (d.empty()) {
    d = velkor::testing::make_temp_dir();
    write_model_set(d, sft);
  }
  return d;
}

RunResult run(bool sft, const std::string& out, std::vector<std::string> extra,
              std::map<std::string, std::string> env = {}) {
  RunOptions o;
  o.args = {"--model", sft ? "acestep-sft" : "acestep-turbo", "--model-dir", model_dir(sft), "--backend", "cpu",
            "--output", out};
  // The caller's arguments go last, so the prompt text they end with closes the command line.
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.env = std::move(env);
  return velkor::testing::run_binary(VELKOR_GENERATE_EXE, o);
}

// Moving on by one character also counts overlapping matches: "aa" occurs twice in "aaa". The
// markers searched for here cannot overlap themselves.
size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

struct Case {
  const char* name;
  bool sft;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool planner;   // whether the planner's progress lines appear
  int dit_steps;  // "[dit]" lines
};

TEST(AceStepRun, CommandLineWritesTheWav) {
  if (!can_write_model_set()) GTEST_SKIP();
  // VELKOR_ACESTEP_CODES replaces the planner even when it is empty, while VELKOR_ACESTEP_NOCODES
  // leaves it running. In the code list, the spaces, the plus sign, the word abc and 99, which is
  // above the set's 64 codes, must not make the run fail. Turbo takes 8 diffusion steps and sft
  // 50.
  const Case cases[] = {
      {"turbo, planner", false, {"--length", "2000", "dreamy synth pop"}, {}, true, 8},
      {"turbo, metadata", false,
       {"--length", "1500", "--bpm", "92.5", "--key-scale", "F# minor", "--time-signature", "6/8", "lo-fi"}, {}, true, 8},
      {"turbo, codes from the environment", false, {"--length", "2500", "x"}, {{"VELKOR_ACESTEP_CODES", "12, +7, abc, 99"}},
       false, 8},
      {"turbo, no codes", false, {"--length", "1000", "x"}, {{"VELKOR_ACESTEP_NOCODES", ""}}, true, 8},
      {"sft, codes", true, {"--length", "1000", "x"}, {{"VELKOR_ACESTEP_CODES", ""}}, false, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = velkor::testing::make_temp_dir() + "/song.wav";
    RunResult r = run(c.sft, out, c.args, c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    // Loading the planner accounts for two of the twelve lines, so runs with given codes show ten.
    EXPECT_EQ(count(r.err, "[loading] "), c.planner ? 12u : 10u) << r.err;
    EXPECT_EQ(count(r.err, "lm planner weights") > 0, c.planner);
    EXPECT_EQ(count(r.err, "[dit] "), size_t(c.dit_steps));
    EXPECT_NE(r.err.find("[writer] 0% Writing WAV\n[writer] 100% Done\n"), std::string::npos) << r.err;
    if (c.planner) {
      // The closing planner report repeats the last fraction: the command line shows it twice
      // (or, with no stop, the 100% line follows the last step's line).
      size_t last = r.err.rfind("[lm] ");
      // Searching from last - 1 finds the line before the final one; starting at last would return
      // the same match again.
      size_t before = r.err.rfind("[lm] ", last - 1);
      ASSERT_NE(before, std::string::npos);
      std::string a = r.err.substr(before, r.err.find('\n', before) - before);
      std::string b = r.err.substr(last, r.err.find('\n', last) - last);
      EXPECT_TRUE(a == b || b == "[lm] 100% planning audio codes") << a << " / " << b;
    }
    EXPECT_NE(r.out.find("wrote " + out + " (2 channels, "), std::string::npos) << r.out;
    // sox reads it back: 48 kHz stereo 32-bit float.
    EXPECT_EQ(capture("soxi -r '" + out + "'"), "48000\n");
    // soxi prints the bare value and a newline. Its exit status is not looked at, so a failed call
    // shows up as a text mismatch.
    EXPECT_EQ(capture("soxi -c '" + out + "'"), "2\n");
    EXPECT_EQ(capture("soxi -b '" + out + "'"), "32\n");
  }
}

TEST(AceStepRun, SameRequestSameBytes) {
  if (!can_write_model_set()) GTEST_SKIP();
  const std::string dir = velkor::testing::make_temp_dir();
  std::vector<std::string> args = {"--length", "2000", "--decoder-seed", "7", "calm strings"};
  ASSERT_EQ(run(false, dir + "/a.wav", args).status, 0);
  std::vector<std::string> threads = {"--decode-threads", "3"};
  // The option is placed ahead of the copied arguments, which keeps the prompt last.
  threads.insert(threads.end(), args.begin(), args.end());
  ASSERT_EQ(run(false, dir + "/b.wav", threads).status, 0);  // codes and audio whatever the thread count
  // Index 3 is the value after --decoder-seed, so 7 becomes 8. The thread variant was copied
  // earlier and keeps 7.
  args[3] = "8";
  ASSERT_EQ(run(false, dir + "/c.wav", args).status, 0);
  const std::string a = velkor::testing::read_file(dir + "/a.wav"), b = velkor::testing::read_file(dir + "/b.wav");
  EXPECT_EQ(a, b);
  // A different seed has to change the audio; otherwise the equality above would also hold for
  // output that ignores its request.
  EXPECT_NE(a, velkor::testing::read_file(dir + "/c.wav"));
}

TEST(AceStepRun, HostModeFramesInOrder) {
  if (!can_write_model_set()) GTEST_SKIP();
  const std::string out = velkor::testing::make_temp_dir() + "/host.wav";
  RunOptions o;
  o.env = {{"VELKOR_BURN_SOCKETPAIR", "1"}};
  o.stdin_bytes = velkor::testing::frame(velkor::testing::host_request(
      {{"model", "acestep-turbo"}, {"prompt", "dreamy synth pop"}, {"model_dir", model_dir(false)},
       {"output_path", out}, {"length", 2000}, {"decoder_seed", 3}}));
  RunResult r = velkor::testing::run_binary(VELKOR_GENERATE_EXE, o);
  ASSERT_EQ(r.status, 0) << r.err;
  // Progress travels in the frames in this mode, so stderr stays empty.
  EXPECT_EQ(r.err, "");
  auto frames = velkor::testing::split_frames(r.out);
  ASSERT_GE(frames.size(), 2u);
  std::vector<std::string> phases;
  // Starts below any fraction, so the first lm frame cannot count as a repeat.
  float last_lm = -1;
  int lm_repeats = 0;
  // The last frame is the result, not progress, and is left out. Comparing i + 1 avoids
  // subtracting from an unsigned size.
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    auto j = nlohmann::json::parse(frames[i]);
    std::string phase = j["phase"];
    // Runs of frames from one phase collapse to a single entry, but a phase that comes back is
    // listed again. That is why loading appears twice in the expected order, the second time just
    // before lm.
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    if (phase == "lm") {
      float f = j["progress"];
      lm_repeats += f == last_lm;
      last_lm = f;
    }
  }
  // Host mode skips a repeated fraction.
  EXPECT_EQ(lm_repeats, 0);
  EXPECT_EQ(phases, (std::vector<std::string>{"loading", "text-encoder", "condition", "loading", "lm", "dit", "vae",
                                              "writer"}));
  auto last = nlohmann::json::parse(frames.back());
  EXPECT_EQ(last["channels"], 2);
  EXPECT_EQ(last["sample_rate_hz"], 48000);
  EXPECT_EQ(last["steps"], 8);
  EXPECT_EQ(last["length"], 2000);
  EXPECT_GT(last["frames"].get<uint64_t>(), 0u);
  EXPECT_GT(last["prompt_tokens"].get<int64_t>(), 1);
  // The frame count is per channel, as soxi -s reports it, so it is not doubled for stereo.
  EXPECT_EQ(capture("soxi -s '" + out + "'"), std::to_string(last["frames"].get<uint64_t>()) + "\n");
}

TEST(AceStepRun, Failures) {
  if (!can_write_model_set()) GTEST_SKIP();
  const std::string empty = velkor::testing::make_temp_dir();
  RunOptions o;
  o.args = {"--model", "acestep-turbo", "--model-dir", empty, "--backend", "cpu", "--output", empty + "/x.wav", "x"};
  RunResult missing = velkor::testing::run_binary(VELKOR_GENERATE_EXE, o);
  EXPECT_EQ(missing.status, 1);
  // The directory is empty, so the list starts with the text encoder weights and goes on after the
  // comma.
  EXPECT_NE(missing.err.find("ACE-Step model directory " + empty + " is missing required files: qwen3-encoder.bpk, "),
            std::string::npos)
      << missing.err;
  // An absurd length is refused after loading, before anything is sized from it.
  const std::string out = velkor::testing::make_temp_dir() + "/x.wav";
  // This is 2^64 - 1, the largest value that still parses as an unsigned 64-bit number, so the
  // refusal comes from the frame arithmetic and not from option parsing.
  RunResult huge = run(false, out, {"--length", "18446744073709551615", "x"});
  EXPECT_EQ(huge.status, 1);
  EXPECT_NE(huge.err.find("Error: the latent frame count of --length 18446744073709551615 ms overflows"),
            std::string::npos)
      << huge.err;
  // About three years of audio: the frame count no longer overflows, and the request is refused
  // for what it would need.
  RunResult big = run(false, out, {"--length", "100000000000", "x"});
  EXPECT_EQ(big.status, 1);
  EXPECT_NE(big.err.find("Error: --length 100000000000 ms needs "), std::string::npos) << big.err;
  // No text encoder progress may appear, which shows that the refusal comes before the first model
  // stage.
  EXPECT_EQ(big.err.find("[text-encoder]"), std::string::npos) << big.err;
}

}  // namespace
}  // namespace velkor::acestep

#endif
