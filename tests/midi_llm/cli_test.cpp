// The midi-llm model through the real program: --inspect, failures, and a
// full-size run (the fixed shapes, zero weights sharing one byte range) from the
// command line and in host mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "midi_llm_fixture.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

// Runs the built program as a child process and checks its exit code, its output streams and the
// files it leaves. Each test has a scratch directory that run_program makes the child's working
// directory, so relative model and output paths resolve inside it. Command-line tests pass
// arguments, while host mode passes none and feeds one framed JSON request through standard input.
// The full-size test generates once each way and compares the two MIDI files byte for byte.
struct RunResult {
  int exit_code = -1;
  std::string out, err;
};

// The standard streams are files rather than pipes, so a child with much output can't block while
// the parent sits in waitpid. Exit code -1 means that fork failed or a signal ended the child; 126
// means that set-up in the child failed, and 127 that execv did.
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
    // Command-line runs clear the variable, so a value inherited from the test's own environment
    // doesn't reach the child.
    if (host) ::setenv("VELKOR_BURN_SOCKETPAIR", "", 1);
    else ::unsetenv("VELKOR_BURN_SOCKETPAIR");
    // No download may happen in these tests.
    ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
    ::setenv("HF_HUB_CACHE", (cwd / "hub-cache").c_str(), 1);
    std::vector<char*> argv;
    std::string exe = VELKOR_GENERATE_EXE;
    argv.push_back(exe.data());
    // argv keeps raw pointers into these strings, so copy must not be resized once the loop below
    // has taken them.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = testing::read_file(out_file.string());
  result.err = testing::read_file(err_file.string());
  fs::remove(out_file);
  fs::remove(err_file);
  fs::remove(in_file);
  return result;
}

std::string frame(const std::string& payload) {
  std::string out(8, '\0');
  uint64_t n = payload.size();
  // Lowest byte first: a payload of 300 bytes (0x012C) gets the prefix 2C 01 and then six zero
  // bytes.
  for (int i = 0; i < 8; ++i) out[i] = char((n >> (8 * i)) & 0xFF);
  return out + payload;
}

std::string host_request(const nlohmann::json& fields) {
  nlohmann::json r = {
      {"model", "midi-llm"},        {"prompt", ""},          {"model_dir", nullptr},
      {"output_path", "output.mid"}, {"inspect_only", false}, {"backend", "cpu"},
      {"cfg_scale", 1.5},           {"length", 6000},        {"ode_steps", 10},
      {"lyrics", nullptr},          {"tags", nullptr},       {"topk", 50},
      {"temperature", 1.0},         {"decode_only", false},  {"frames_json", nullptr},
      {"decode_threads", nullptr},  {"decoder_seed", 0},     {"bpm", nullptr},
      {"key_scale", nullptr},       {"time_signature", nullptr}, {"acestep_lm", "0.6B"},
      {"midi_length_seconds", 10.0}, {"midi_seed", 0},       {"midi_max_tokens", 1024},
      {"midi_top_p", 0.98},
  };
  // An override replaces the whole value under its key. A key that the defaults lack is added, so
  // a misspelt name leaves the default in force.
  for (auto it = fields.begin(); it != fields.end(); ++it) r[it.key()] = it.value();
  return r.dump();
}

class MidiLlmCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name together keep tests that run in parallel processes out of each
    // other's directories.
    dir_ = fs::temp_directory_path() / ("velkor-midi-llm-cli-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A model directory with the fixed shapes: zero bf16 weights, all tensors
  // sharing one byte range of a sparse file, so the run stays cheap.
  bool make_full_size_dir() {
    if (!testing::have_node_oracle()) return false;
    return testing::make_tokenizer_dir(dir_ / "model") &&
           testing::run_fixtures("zeros '" + (dir_ / "model" / "model.safetensors").string() + "' --shared");
  }
  fs::path dir_;
};

TEST_F(MidiLlmCli, InspectPrintsItsLineOnly) {
  // No directory of this name is created, so exit code 0 shows that --inspect doesn't depend on
  // the model files.
  RunResult r = run_program(dir_, {"--model", "midi-llm", "--inspect", "--model-dir", "nowhere", "x"}, false);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "MIDI-LLM generator (Llama 3.2 1B + AMT)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(dir_ / "output.mid"));
  EXPECT_FALSE(fs::exists(dir_ / "hub-cache"));
}

TEST_F(MidiLlmCli, MissingFilesFailBeforeAnyBackendSetUp) {
  fs::create_directories(dir_ / "m");
  // The directory is empty and the backend is Vulkan, so a tokenizer message shows that the files
  // are checked first.
  RunResult r = run_program(dir_, {"--model", "midi-llm", "--model-dir", "m", "--backend", "vulkan", "x"}, false);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: missing tokenizer file m/tokenizer.json\n");
}

TEST_F(MidiLlmCli, FullSizeRunFromTheCommandLineAndHostMode) {
  if (!testing::have_node_oracle()) GTEST_SKIP() << "npm test packages not installed";
  ASSERT_TRUE(make_full_size_dir());
  const std::vector<std::string> args = {"--model", "midi-llm", "--model-dir", "model", "--backend", "cpu",
                                         "--midi-max-tokens", "6", "--midi-seed", "5", "--bpm", "90",
                                         "--time-signature", "6/8", "--output", "cli.mid", "jazzy piano trio"};
  RunResult r = run_program(dir_, args, false);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "wrote cli.mid\n");
  EXPECT_EQ(r.err, "");
  auto s = testing::mido_summary((dir_ / "cli.mid").string());
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["type"], 0);
  // MIDI tempo counts microseconds per quarter note: 60,000,000 / 90 = 666,666.67, rounded to
  // 666667.
  EXPECT_EQ(s["tempos"], nlohmann::json::array({666667}));
  EXPECT_EQ(s["time_signatures"], nlohmann::json::parse("[[6,8]]"));

  // These settings mirror args above. Change both together, or the byte comparison at the end no
  // longer compares like with like.
  std::string request = host_request({{"prompt", "jazzy piano trio"}, {"model_dir", "model"},
                                      {"output_path", "host.mid"}, {"midi_max_tokens", 6}, {"midi_seed", 5},
                                      {"bpm", 90.0}, {"time_signature", "6/8"}});
  RunResult h = run_program(dir_, {}, true, frame(request));
  ASSERT_EQ(h.exit_code, 0) << h.err;
  // The whole stream is compared, so frame order, JSON key order and spacing are all part of what
  // this pins.
  EXPECT_EQ(h.out, frame(R"({"phase":"midi-llm","progress":0.0,"operation":"Loading MIDI-LLM"})") +
                       frame(R"({"phase":"midi-llm","progress":0.5,"operation":"Generating MIDI tokens"})") +
                       frame(R"({"backend":"cpu","channels":0,"frames":0,"guidance_scale":0.0,"prompt_tokens":0,"sample_rate_hz":0,"length":0,"steps":0})"));
  EXPECT_EQ(testing::read_file((dir_ / "host.mid").string()), testing::read_file((dir_ / "cli.mid").string()));
}

TEST_F(MidiLlmCli, GpuBackendFailsAfterTheFilesAreFound) {
  if (!testing::have_node_oracle()) GTEST_SKIP() << "npm test packages not installed";
  ASSERT_TRUE(make_full_size_dir());
  RunResult r = run_program(dir_, {"--model", "midi-llm", "--model-dir", "model", "--backend", "vulkan", "x"}, false);
  EXPECT_EQ(r.exit_code, 1);
  // Searching from position 0 backwards can match only at the start, so this checks the prefix and
  // leaves the driver-dependent rest open.
  EXPECT_EQ(r.err.rfind("Error: Failed to initialize Vulkan: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace velkor
