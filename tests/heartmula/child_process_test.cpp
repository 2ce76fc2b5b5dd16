/*
 * Checks the parts needed to run generation in a child process: starting a program with one extra
 * environment variable, describing how it ended, building its arguments from a request, and naming
 * the frames file. run_child is tried on a real shell, so signals, exit codes and argument bytes
 * pass through the operating system. Two tests change the environment of the test process itself
 * and unset the variable afterwards.
 */
#include "heartmula/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

#include "heartmula/flows.h"
#include "support/process.h"

namespace velkor::heartmula {
namespace {

// The fields are, in order, whether the child exited by itself, its exit code, the signal number
// and whether core was dumped. A signal without a known name, such as 77, is given as a bare
// number.
TEST(HeartmulaChild, ExitDescriptions) {
  EXPECT_EQ(describe_exit({true, 0, 0, false}), "exit status: 0");
  EXPECT_EQ(describe_exit({true, 1, 0, false}), "exit status: 1");
  EXPECT_EQ(describe_exit({false, 0, 9, false}), "signal: 9 (SIGKILL)");
  EXPECT_EQ(describe_exit({false, 0, SIGABRT, true}), "signal: " + std::to_string(SIGABRT) + " (SIGABRT) (core dumped)");
  EXPECT_EQ(describe_exit({false, 0, 77, false}), "signal: 77");
}

TEST(HeartmulaChild, StatusOfARealChild) {
  // $$ is the shell's own process id, so the shell kills itself and the parent sees a death by
  // signal instead of an exit code.
  auto killed = run_child("/bin/sh", {"-c", "kill -9 $$"}, "VELKOR_X", "1");
  ASSERT_TRUE(killed) << killed.error().message();
  EXPECT_FALSE(killed->success());
  EXPECT_EQ(describe_exit(*killed), "signal: 9 (SIGKILL)");
  auto three = run_child("/bin/sh", {"-c", "exit 3"}, "VELKOR_X", "1");
  ASSERT_TRUE(three);
  EXPECT_EQ(describe_exit(*three), "exit status: 3");
  auto missing = run_child("/nonexistent/velkor-generate", {}, "VELKOR_X", "1");
  // Both an error from run_child and a child that ran and failed are accepted; only success is
  // wrong.
  EXPECT_FALSE(missing && missing->success());
}

TEST(HeartmulaChild, ArgumentsReachTheChildVerbatimWithTheVariable) {
  std::string dir = velkor::testing::make_temp_dir();
  ::setenv("VELKOR_HEARTMULA_GENERATE_ONLY", "stale", 1);
  const std::vector<std::string> texts = {"$(touch " + dir + "/pwned)", "; echo hi", "a b\nc", "'\"`\\", ""};
  // The word sh after the script becomes $0, so the texts start at $1 and "$@" expands to exactly
  // them.
  std::vector<std::string> args = {"-c", "printf '%s|' \"$@\" > '" + dir + "/args'; printf '%s' \"$VELKOR_HEARTMULA_GENERATE_ONLY\" > '" +
                                             dir + "/env'",
                                   "sh"};
  args.insert(args.end(), texts.begin(), texts.end());
  auto r = run_child("/bin/sh", args, "VELKOR_HEARTMULA_GENERATE_ONLY", "1");
  ::unsetenv("VELKOR_HEARTMULA_GENERATE_ONLY");
  ASSERT_TRUE(r && r->success());
  std::string want;
  for (const auto& t : texts) want += t + "|";
  // Each text ends with a bar, so the empty last one still shows and a split or lost argument
  // changes the string.
  EXPECT_EQ(velkor::testing::read_file(dir + "/args"), want);
  EXPECT_EQ(velkor::testing::read_file(dir + "/env"), "1");
  struct stat st;
  // This file would exist if a shell had run the first text as a command.
  EXPECT_NE(::stat((dir + "/pwned").c_str(), &st), 0);
}

TEST(HeartmulaChild, TheExecutableIsFoundWithoutPath) {
  auto exe = current_executable_path();
  ASSERT_TRUE(exe) << exe.error().message();
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  // readlink writes no terminating null, so the string is built from the returned length.
  EXPECT_EQ(*exe, std::string(buf, static_cast<size_t>(n)));
}

TEST(HeartmulaChild, ChildArguments) {
  shell::GenerateRequest r;
  r.model = shell::ModelKind::RL;
  r.backend = shell::BackendKind::Cpu;
  // The byte 0xff is not valid UTF-8, yet it has to reach the argument list unchanged.
  r.output_path = "out\xff.wav";
  r.prompt = "la la";
  r.cfg_scale = 2.0f;
  r.topk = 50;
  r.temperature = 0.95f;
  r.length = 6000;
  r.ode_steps = 10;
  // The seed, the thread count and the inspect flag are set here but do not appear in the expected
  // arguments.
  r.decoder_seed = 7;
  r.decode_threads = 2;
  r.inspect_only = true;
  const std::vector<std::string> base = {"--model", "RL", "--backend", "cpu", "--output", "out\xff.wav", "--lyrics",
                                         "la la", "--cfg-scale", "2", "--topk", "50", "--temperature", "0.95",
                                         "--length", "6000", "--ode-steps", "10"};
  EXPECT_EQ(heartmula_child_args(r), base);
  EXPECT_EQ(base.size(), 18u);
  r.tags = "piano";
  r.model_dir = "/m";
  r.model = shell::ModelKind::HappyNewYear;
  r.backend = shell::BackendKind::Vulkan;
  auto with = heartmula_child_args(r);
  // Two optional flags with their values make 18 + 4 = 22. The tags go in right after the lyrics,
  // at index 8, and the model directory comes last.
  ASSERT_EQ(with.size(), 22u);
  EXPECT_EQ(with[1], "happy-new-year");
  EXPECT_EQ(with[3], "vulkan");
  EXPECT_EQ(std::vector<std::string>(with.begin() + 8, with.begin() + 10), (std::vector<std::string>{"--tags", "piano"}));
  EXPECT_EQ(std::vector<std::string>(with.end() - 2, with.end()), (std::vector<std::string>{"--model-dir", "/m"}));
}

TEST(HeartmulaChild, PlainFloatText) {
  // Very small and very large values are written without an exponent. 16777217 is 2^24 + 1, which
  // a float cannot hold, so the literal is already 16777216 before it is formatted.
  const std::vector<std::pair<float, std::string>> cases = {
      {1.5f, "1.5"}, {1.0f, "1"}, {0.7f, "0.7"}, {2.0f, "2"}, {0.95f, "0.95"}, {1e-7f, "0.0000001"},
      {1e20f, "100000000000000000000"}, {-0.5f, "-0.5"}, {0.0f, "0"}, {16777217.0f, "16777216"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(format_f32_plain(v), want);
}

TEST(HeartmulaChild, FramesPath) {
  // Only the last extension of the file name is replaced. A leading dot, as in .wav, or a dot in a
  // directory name, as in d.d/song, does not start one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"out.wav", "out.frames.json"},     {"song", "song.frames.json"},     {"a.b.wav", "a.b.frames.json"},
      {".wav", ".wav.frames.json"},       {"dir/x.wav", "dir/x.frames.json"}, {"d.d/song", "d.d/song.frames.json"},
      {"/tmp/render", "/tmp/render.frames.json"}, {"foo.", "foo.frames.json"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(frames_path_for(in), want) << in;
}

TEST(HeartmulaChild, LengthToFrames) {
  // A frame lasts 80 ms; the division rounds down but gives at least 1. So 12345 / 80 = 154.3
  // gives 154, and 79 gives 1.
  for (auto [ms, frames] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {79, 1}, {80, 1}, {160, 2}, {6000, 75}, {12345, 154}})
    EXPECT_EQ(max_frames_for_length(ms), frames) << ms;
}

TEST(HeartmulaChild, TemporaryFramesFileIsPrivateAndRemoved) {
  std::string dir = velkor::testing::make_temp_dir();
  ::setenv("TMPDIR", dir.c_str(), 1);
  std::string path;
  {
    // The inner scope ends the life of t and with it the file; the path is copied out for the
    // check afterwards.
    auto t = TempFramesFile::create("{}");
    ASSERT_TRUE(t) << t.error().message();
    path = t->path();
    EXPECT_EQ(path.rfind(dir + "/velkor_ipc_frames_", 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 5), ".json");
    struct stat st;
    // lstat does not follow links, so the mode is that of the entry itself.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(velkor::testing::read_file(path), "{}");
  }
  struct stat st;
  EXPECT_NE(::lstat(path.c_str(), &st), 0);
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace velkor::heartmula
