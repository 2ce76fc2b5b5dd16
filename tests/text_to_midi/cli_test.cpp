// The text-to-midi model through the real program: command line and host mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "midi_test_util.h"

namespace velkor::midi {
namespace {

namespace fs = std::filesystem;

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the program in `cwd` with `args`; host mode when `host` is set, `input` on stdin.
RunResult run_program(const fs::path& cwd, const std::vector<std::string>& args, bool host,
                      const std::string& input = {}) {
  RunResult result;
  fs::path out_file = cwd / ".stdout", err_file = cwd / ".stderr", in_file = cwd / ".stdin";
  { std::ofstream(in_file, std::ios::binary) << input; }
  pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    int in = ::open(in_file.c_str(), O_RDONLY);
    int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (host) ::setenv("VELKOR_BURN_SOCKETPAIR", "", 1);
    else ::unsetenv("VELKOR_BURN_SOCKETPAIR");
    std::vector<char*> argv;
    std::string exe = VELKOR_GENERATE_EXE;
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto out = test::read_bytes(out_file), err = test::read_bytes(err_file);
  result.out.assign(out.begin(), out.end());
  result.err.assign(err.begin(), err.end());
  fs::remove(out_file);
  fs::remove(err_file);
  fs::remove(in_file);
  return result;
}

std::string frame(const std::string& payload) {
  std::string out(8, '\0');
  uint64_t n = payload.size();
  for (int i = 0; i < 8; ++i) out[i] = char((n >> (8 * i)) & 0xFF);
  return out + payload;
}

// A complete host request for text-to-midi; `fields` override the defaults.
std::string host_request(const nlohmann::json& fields) {
  nlohmann::json r = {
      {"model", "text-to-midi"},   {"prompt", ""},          {"model_dir", nullptr},
      {"output_path", "output.mid"}, {"inspect_only", false}, {"backend", "cpu"},
      {"cfg_scale", 1.5},          {"length", 6000},        {"ode_steps", 10},
      {"lyrics", nullptr},         {"tags", nullptr},       {"topk", 50},
      {"temperature", 1.0},        {"decode_only", false},  {"frames_json", nullptr},
      {"decode_threads", nullptr}, {"decoder_seed", 0},     {"bpm", nullptr},
      {"key_scale", nullptr},      {"time_signature", nullptr}, {"acestep_lm", "0.6B"},
      {"midi_length_seconds", 10.0}, {"midi_seed", 0},      {"midi_max_tokens", 1024},
      {"midi_top_p", 0.98},
  };
  for (auto it = fields.begin(); it != fields.end(); ++it) r[it.key()] = it.value();
  return r.dump();
}

size_t file_count(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(TextToMidiCli, WritesTheFileAndNamesIt) {
  auto dir = test::scratch_dir("cli");
  RunResult r = run_program(dir, {"--model", "text-to-midi", "--output", "song.mid", "slow sad piano ballad"}, false);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "wrote song.mid\n");
  EXPECT_EQ(r.err, "");
  auto s = test::mido_summary(dir / "song.mid");
  test::expect_well_formed(s);
  EXPECT_EQ(s["tempos"][0], 857143);  // "slow": 70 bpm
  EXPECT_TRUE(s["time_signatures"].empty());
  EXPECT_FALSE(s["notes"].empty());
  fs::remove_all(dir);
}

TEST(TextToMidiCli, MusicalOptionsReachTheFile) {
  auto dir = test::scratch_dir("cliopts");
  const std::vector<std::string> args = {"--model", "text-to-midi", "--backend", "vulkan", "--bpm", "90",
                                         "--key-scale", "D minor", "--time-signature", "3/4",
                                         "--midi-length", "6", "--midi-seed", "11", "--output", "a.mid",
                                         "organ chords"};
  RunResult r = run_program(dir, args, false);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "wrote a.mid\n");
  auto s = test::mido_summary(dir / "a.mid");
  test::expect_well_formed(s);
  EXPECT_EQ(s["tempos"][0], 666667);
  EXPECT_EQ(s["time_signatures"], nlohmann::json::parse("[[3, 4, 24, 8]]"));
  EXPECT_EQ(s["programs"], nlohmann::json::parse("[[0, 16]]"));
  // D minor triads at 90 bpm in 3/4: a beat of 67 units, a bar of 201 units, 1447 ticks.
  ASSERT_GE(s["notes"].size(), 3u);
  EXPECT_EQ(s["notes"][0], nlohmann::json::parse("[0, 1447, 0, 62]"));
  EXPECT_EQ(s["notes"][1], nlohmann::json::parse("[0, 1447, 0, 65]"));
  EXPECT_EQ(s["notes"][2], nlohmann::json::parse("[0, 1447, 0, 69]"));
  // The same request again gives the same bytes.
  auto first = test::read_bytes(dir / "a.mid");
  ASSERT_EQ(run_program(dir, args, false).exit_code, 0);
  EXPECT_EQ(test::read_bytes(dir / "a.mid"), first);
  fs::remove_all(dir);
}

TEST(TextToMidiCli, DefaultOutputPath) {
  auto dir = test::scratch_dir("clidefault");
  RunResult r = run_program(dir, {"--model", "text-to-midi", "drums"}, false);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "wrote output.mid\n");
  test::expect_well_formed(test::mido_summary(dir / "output.mid"));
  fs::remove_all(dir);
}

TEST(TextToMidiCli, ClosingLineShowsPathBytesAsText) {
  auto dir = test::scratch_dir("clibytes");
  RunResult r = run_program(dir, {"--model", "text-to-midi", "--output", "tune\xFF.mid", "piano"}, false);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "wrote tune\xEF\xBF\xBD.mid\n");
  test::expect_well_formed(test::mido_summary(dir / "tune\xFF.mid"));
  fs::remove_all(dir);
}

TEST(TextToMidiCli, InspectPrintsOneLineAndWritesNothing) {
  auto dir = test::scratch_dir("cliinspect");
  RunResult r = run_program(dir, {"--model", "text-to-midi", "--inspect", "--output", "x.mid", "piano"}, false);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "text-to-MIDI generator (deterministic, model-free)\n");
  EXPECT_EQ(file_count(dir), 0u);
  fs::remove_all(dir);
}

TEST(TextToMidiCli, WriteFailureIsAnErrorChain) {
  auto dir = test::scratch_dir("clifail");
  RunResult r = run_program(dir, {"--model", "text-to-midi", "--output", "missing/x.mid", "piano"}, false);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: failed to write generated MIDI file\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("failed to create MIDI output file missing/x.mid"), std::string::npos) << r.err;
  fs::remove_all(dir);
}

TEST(TextToMidiHost, ProgressFrameThenAllZeroFinalFrame) {
  for (const char* backend : {"cpu", "vulkan", "metal"}) {
    SCOPED_TRACE(backend);
    auto dir = test::scratch_dir("host");
    std::string request = host_request({{"prompt", "upbeat guitar"},
                                        {"output_path", (dir / "h.mid").string()},
                                        {"backend", backend},
                                        {"midi_seed", 5},
                                        {"inspect_only", true}});
    RunResult r = run_program(dir, {}, true, frame(request));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string expected =
        frame(R"({"phase":"text-to-midi","progress":0.0,"operation":"Generating MIDI"})") +
        frame(std::string(R"({"backend":")") + backend +
              R"(","channels":0,"frames":0,"guidance_scale":0.0,"prompt_tokens":0,"sample_rate_hz":0,"length":0,"steps":0})");
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    // inspect_only is not consulted in host mode: the file is there.
    auto s = test::mido_summary(dir / "h.mid");
    test::expect_well_formed(s);
    EXPECT_EQ(s["tempos"][0], 428571);  // "upbeat": 140 bpm
    fs::remove_all(dir);
  }
}

TEST(TextToMidiHost, SameRequestSameFileAsCommandLine) {
  auto dir = test::scratch_dir("hostsame");
  RunResult cli = run_program(dir, {"--model", "text-to-midi", "--midi-seed", "9", "--midi-length", "7.5",
                                    "--output", "cli.mid", "sparse flute 100 bpm"},
                              false);
  ASSERT_EQ(cli.exit_code, 0) << cli.err;
  std::string request = host_request({{"prompt", "sparse flute 100 bpm"},
                                      {"output_path", "host.mid"},
                                      {"midi_seed", 9},
                                      {"midi_length_seconds", 7.5}});
  RunResult host = run_program(dir, {}, true, frame(request));
  ASSERT_EQ(host.exit_code, 0) << host.err;
  EXPECT_EQ(test::read_bytes(dir / "cli.mid"), test::read_bytes(dir / "host.mid"));
  fs::remove_all(dir);
}

TEST(TextToMidiHost, WriteFailureSendsTheErrorFrame) {
  auto dir = test::scratch_dir("hostfail");
  std::string request = host_request({{"prompt", "piano"}, {"output_path", "missing/x.mid"}});
  RunResult r = run_program(dir, {}, true, frame(request));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, frame(R"({"phase":"text-to-midi","progress":0.0,"operation":"Generating MIDI"})") +
                       frame(R"({"error":"failed to write generated MIDI file"})"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velkor::midi
