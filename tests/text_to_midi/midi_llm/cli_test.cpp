// The midi-llm model through the real program: --inspect, failures, and a
// full-size run (the fixed shapes, zero weights sharing one byte range) from the
// command line and in host mode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "midi_llm_fixture.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

using velkor::testing::frame;
using velkor::testing::RunResult;

// Runs the program in `cwd`; host mode when `host` is set, `input` on stdin.
RunResult run_program(const fs::path& cwd, const std::vector<std::string>& args, bool host,
                      const std::string& input = {}, const std::map<std::string, std::string>& extra_env = {}) {
  velkor::testing::RunOptions o;
  o.args = args;
  o.stdin_bytes = input;
  o.cwd = cwd.string();
  // No download may happen in these tests.
  o.env = {{"HF_ENDPOINT", "http://127.0.0.1:9"}, {"HF_HUB_CACHE", (cwd / "hub-cache").string()}};
  if (host) o.env["VELKOR_BURN_SOCKETPAIR"] = "";
  for (const auto& [k, v] : extra_env) o.env[k] = v;
  return velkor::testing::run_binary(VELKOR_GENERATE_EXE, o);
}

std::string host_request(nlohmann::json fields) {
  fields["model"] = "midi-llm";
  return velkor::testing::host_request(fields);
}

class MidiLlmCli : public ::testing::Test {
 protected:
  // A model directory with the fixed shapes: zero bf16 weights, all tensors
  // sharing one byte range of a sparse file, so the run stays cheap.
  bool make_full_size_dir() {
    if (!testing::have_node_oracle()) return false;
    return testing::make_tokenizer_dir(dir_ / "model") &&
           testing::run_fixtures("zeros '" + (dir_ / "model" / "model.safetensors").string() + "' --shared");
  }
  velkor::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

TEST_F(MidiLlmCli, InspectPrintsItsLineOnly) {
  RunResult r = run_program(dir_, {"--model", "midi-llm", "--inspect", "--model-dir", "nowhere", "x"}, false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "MIDI-LLM generator (Llama 3.2 1B + AMT)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(dir_ / "output.mid"));
  EXPECT_FALSE(fs::exists(dir_ / "hub-cache"));
}

TEST_F(MidiLlmCli, MissingFilesFailBeforeAnyBackendSetUp) {
  fs::create_directories(dir_ / "m");
  RunResult r = run_program(dir_, {"--model", "midi-llm", "--model-dir", "m", "--backend", "vulkan", "x"}, false);
  EXPECT_EQ(r.status, 1);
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
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wrote cli.mid\n");
  EXPECT_EQ(r.err, "");
  auto s = testing::mido_summary((dir_ / "cli.mid").string());
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["type"], 0);
  EXPECT_EQ(s["tempos"], nlohmann::json::array({666667}));
  EXPECT_EQ(s["time_signatures"], nlohmann::json::parse("[[6,8]]"));

  std::string request = host_request({{"prompt", "jazzy piano trio"}, {"model_dir", "model"},
                                      {"output_path", "host.mid"}, {"midi_max_tokens", 6}, {"midi_seed", 5},
                                      {"bpm", 90.0}, {"time_signature", "6/8"}});
  RunResult h = run_program(dir_, {}, true, frame(request));
  ASSERT_EQ(h.status, 0) << h.err;
  EXPECT_EQ(h.out, frame(R"({"phase":"midi-llm","progress":0.0,"operation":"Loading MIDI-LLM"})") +
                       frame(R"({"phase":"midi-llm","progress":0.5,"operation":"Generating MIDI tokens"})") +
                       frame(R"({"backend":"cpu","channels":0,"frames":0,"guidance_scale":0.0,"prompt_tokens":0,"sample_rate_hz":0,"length":0,"steps":0})"));
  EXPECT_EQ(testing::read_file((dir_ / "host.mid").string()), testing::read_file((dir_ / "cli.mid").string()));
}

#if defined(VELKOR_HAVE_VULKAN)
// With a Vulkan driver (the software one in CI) the default backend runs: the
// command line without --backend and a host request for "vulkan" write the file of
// the CPU run. Minutes and a few GB on the software driver: only when
// VELKOR_GPU_FULL_SIZE_TESTS is set (scripts/test.d/70-vulkan-full-size.sh).
TEST_F(MidiLlmCli, DefaultVulkanBackendWritesTheCpuFile) {
  if (std::getenv("VELKOR_GPU_FULL_SIZE_TESTS") == nullptr)
    GTEST_SKIP() << "full-size GPU run: set VELKOR_GPU_FULL_SIZE_TESTS=1";
  if (!testing::have_node_oracle()) GTEST_SKIP() << "npm test packages not installed";
  ASSERT_TRUE(make_full_size_dir());
  const std::vector<std::string> common = {"--model", "midi-llm", "--model-dir", "model", "--midi-max-tokens", "6",
                                           "--midi-seed", "5"};
  std::vector<std::string> cpu = common, gpu = common;
  cpu.insert(cpu.end(), {"--backend", "cpu", "--output", "cpu.mid", "jazzy piano trio"});
  gpu.insert(gpu.end(), {"--output", "gpu.mid", "jazzy piano trio"});
  RunResult a = run_program(dir_, cpu, false);
  ASSERT_EQ(a.status, 0) << a.err;
  RunResult b = run_program(dir_, gpu, false);
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out, "wrote gpu.mid\n");
  EXPECT_EQ(testing::read_file((dir_ / "gpu.mid").string()), testing::read_file((dir_ / "cpu.mid").string()));
  std::string request = host_request({{"prompt", "jazzy piano trio"}, {"model_dir", "model"}, {"backend", "vulkan"},
                                      {"output_path", "host.mid"}, {"midi_max_tokens", 6}, {"midi_seed", 5}});
  RunResult h = run_program(dir_, {}, true, frame(request));
  ASSERT_EQ(h.status, 0) << h.err;
  EXPECT_NE(h.out.find(R"({"backend":"vulkan","channels":0)"), std::string::npos);
  EXPECT_EQ(testing::read_file((dir_ / "host.mid").string()), testing::read_file((dir_ / "cpu.mid").string()));
}
#endif

TEST_F(MidiLlmCli, GpuBackendFailsAfterTheFilesAreFound) {
  if (!testing::have_node_oracle()) GTEST_SKIP() << "npm test packages not installed";
  ASSERT_TRUE(make_full_size_dir());
  // The Vulkan loader finds no driver.
  RunResult r = run_program(dir_, {"--model", "midi-llm", "--model-dir", "model", "--backend", "vulkan", "x"}, false, {},
                            {{"VK_DRIVER_FILES", "/nonexistent/vulkan-drivers"}, {"VK_ICD_FILENAMES", "/nonexistent/vulkan-drivers"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Failed to initialize Vulkan: no Vulkan driver found (the loader lists no usable driver); install one "
            "(for a software device, Mesa's mesa-vulkan-drivers), or run with --backend cpu\n");
}

}  // namespace
}  // namespace velkor
