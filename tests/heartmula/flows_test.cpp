// Both HeartMuLa flows through the real binary, on model directories at the real
// shapes whose weights share one zero byte range.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "fixture_writer.h"
#include "heartmula_fixture.h"
#include "support/process.h"

namespace velkor::heartmula {
namespace {

using velkor::testing::frame;
using velkor::testing::make_temp_dir;
using velkor::testing::read_file;
using velkor::testing::RunOptions;
using velkor::testing::RunResult;
using velkor::testing::split_frames;
using velkor::testing::write_file;

// Runs the VELKOR_GENERATE executable on freshly written model directories and checks its exit
// status, its output streams and the files it leaves. Tests drive it by command line, by a framed
// request on stdin, or as the generator child alone, chosen through environment variables.
// full_size_dir() gives a test an intact directory, which the failure tests then damage before the
// run. Where the audio decoder may be absent, decoder_missing() reads stderr and picks which
// outcome the test demands.
const std::string kBinary = VELKOR_GENERATE;

// The real sizes (text vocabulary 128256, audio vocabulary 8197); the tiny
// tokenizer's ids stay below 100.
fixtures::HeartmulaFixtureSizes smoke_sizes() { return fixtures::HeartmulaFixtureSizes{}; }

// A failed write is recorded with EXPECT because gtest's fatal assertions need a void function.
// The path is returned even then, so the caller goes on with an incomplete directory and the test
// still fails.
std::string full_size_dir() {
  std::string d = make_temp_dir();
  Status s = fixtures::write_heartmula_model_dir(d, smoke_sizes(), fixtures::FixtureFill::SharedZeros);
  EXPECT_TRUE(s) << s.error().message();
  return d;
}

// The newline belongs to the message: a caller that appends "\nCaused by:" gets the blank line the
// binary prints between an error and its cause.
std::string err(const std::string& m) { return "Error: " + m + "\n"; }

// The decode belongs to the HeartCodec decoder: until it is part of the build
// its stand-in says so, and nothing claims success.
bool decoder_missing(const std::string& stderr_text) {
  return stderr_text.find("HeartCodec decoder") != std::string::npos &&
         stderr_text.find("is not yet available in this build") != std::string::npos;
}

// Counts direct entries only, since directory_iterator does not descend. rfind with position 0 can
// match only at the start of the name, which makes it a prefix test.
size_t ipc_frame_files(const std::string& dir) {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind("velkor_ipc_frames_", 0) == 0) ++n;
  return n;
}

// The ASSERT checks leave only this helper, so a caller carries on after a fatal failure here.
void expect_frames_file(const std::string& path, size_t frames, const std::string& tags, const std::string& lyrics) {
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  auto j = nlohmann::json::parse(read_file(path));
  EXPECT_EQ(j["model"], "heartmula");
  EXPECT_EQ(j["runtime"], "burn-token-generator");
  EXPECT_EQ(j["tags"], tags);
  EXPECT_EQ(j["lyrics"], lyrics);
  EXPECT_EQ(j["frame_count"], frames);
  EXPECT_EQ(j["sample_rate_hz"], 48000);
  // frame_count is a stored field of its own, so the array's real length is compared as well.
  ASSERT_EQ(j["frames"].size(), frames);
  for (const auto& f : j["frames"]) {
    // Each frame holds 8 codes, and a valid code is 0 to 8196 for the audio vocabulary of 8197.
    ASSERT_EQ(f.size(), 8u);
    for (const auto& c : f) {
      EXPECT_GE(c.get<int64_t>(), 0);
      EXPECT_LT(c.get<int64_t>(), 8197);
    }
  }
}

TEST(HeartmulaFlows, CommandLineParentRunsTheChildThenDecodes) {
  std::string d = full_size_dir();
  RunOptions o;
  // A length of 160 yields the 2 frames expected below, 80 per frame; the host test's 320 yields 4
  // in the same way.
  o.args = {"--model", "RL", "--model-dir", d, "--backend", "cpu", "--tags", "Piano, Happy", "--lyrics",
            "  Hello WORLD\n", "--length", "160", "--ode-steps", "1", "--output", d + "/song.wav"};
  o.cwd = d;
  RunResult r = run_binary(kBinary, o);
  EXPECT_EQ(r.out, "");
  // The child succeeded: the parent reports no subprocess failure and the frames are there.
  EXPECT_EQ(r.err.find("generation subprocess failed"), std::string::npos) << r.err;
  // Checked ahead of the decoder branch, so generation is verified in either kind of build. The
  // tags lose their capitals and the space after the comma and gain the tag wrapper; the lyrics
  // lose capitals and outer whitespace.
  expect_frames_file(d + "/song.frames.json", 2, "<tag>piano,happy</tag>", "hello world");
  if (decoder_missing(r.err)) {
    EXPECT_EQ(r.status, 1);
  } else {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(d + "/song.wav"));
  }
}

TEST(HeartmulaFlows, HostModeGeneratesAndDecodesInOneProcess) {
  std::string d = full_size_dir();
  std::string tmp = make_temp_dir();
  RunOptions o;
  // TMPDIR is a directory of its own, so the count of leftover frames files at the end sees
  // nothing but this run's.
  o.env = {{"VELKOR_BURN_SOCKETPAIR", "1"}, {"TMPDIR", tmp}};
  nlohmann::json req = {{"model", "happy-new-year"}, {"prompt", "Hello"}, {"backend", "cpu"}, {"cfg_scale", 1.5},
                        {"length", 320}, {"ode_steps", 1}, {"model_dir", d}, {"output_path", d + "/host.wav"}, {"topk", 1}};
  o.stdin_bytes = frame(req.dump());
  RunResult r = run_binary(kBinary, o);
  std::vector<std::string> frames = split_frames(r.out);
  // Fatal, because both branches below index as far as frames[3].
  ASSERT_GE(frames.size(), 4u) << r.err;
  // Comparing parsed objects ignores key order and number spelling, unlike the raw text comparison
  // of the Finalizing frame.
  auto progress = [](const std::string& phase, const std::string& op, double p) {
    return nlohmann::json{{"phase", phase}, {"progress", p}, {"operation", op}};
  };
  // 4 frames are one chunk: one generation report.
  EXPECT_EQ(nlohmann::json::parse(frames[0]), progress("generator", "Loading model", 0.0));
  EXPECT_EQ(nlohmann::json::parse(frames[1]), progress("generator", "Generating audio tokens", 0.0));
  EXPECT_EQ(nlohmann::json::parse(frames[2]), progress("decoder", "Decoding audio", 0.0));
  if (decoder_missing(r.err)) {
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(nlohmann::json::parse(frames[3]).begin().key(), "error");
    EXPECT_EQ(r.status, 1);
  } else {
    ASSERT_EQ(frames.size(), 5u) << r.err;
    EXPECT_EQ(frames[3], R"({"phase":"decoder","progress":0.99,"operation":"Finalizing"})");
    auto resp = nlohmann::json::parse(frames[4]);
    EXPECT_EQ(resp["frames"], 4);
    EXPECT_EQ(resp["channels"], 1);
    EXPECT_EQ(resp["sample_rate_hz"], 48000);
    EXPECT_EQ(resp["prompt_tokens"], 6);  // <s> and "hello"
    EXPECT_EQ(r.status, 0);
  }
  // The temporary frames file is gone on every road.
  EXPECT_EQ(ipc_frame_files(tmp), 0u);
}

// Inspection is asked for with the Vulkan backend and this test has no skip, so it must succeed on
// a machine without a device.
TEST(HeartmulaFlows, GeneratorChildInspectChecksSilently) {
  std::string d = full_size_dir();
  RunOptions o;
  o.env = {{"VELKOR_HEARTMULA_GENERATE_ONLY", "1"}};
  o.args = {"--model", "RL", "--model-dir", d, "--backend", "vulkan", "--inspect", "x"};
  RunResult r = run_binary(kBinary, o);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The same options run again on a changed file. The object is 18 characters long, and the
  // missing field is reported at its closing brace, hence column 18.
  write_file(d + "/gen_config.json", R"({"text_bos_id": 1})");
  r = run_binary(kBinary, o);
  EXPECT_EQ(r.err, err("failed to parse " + d + "/gen_config.json") +
                       "\nCaused by:\n    missing field `text_eos_id` at line 1 column 18\n");
  EXPECT_EQ(r.status, 1);
}

// The generator child at full size on the Vulkan device (the software driver in
// CI): the frames of the CPU run. Minutes there and a few GB, so opt-in
// (VELKOR_GPU_FULL_SIZE_TESTS, scripts/test.d/70-vulkan-full-size.sh).
TEST(HeartmulaFlows, FullSizeOnVulkanWritesTheCpuFrames) {
  // Tested before full_size_dir(), so a skipped run writes no model directory.
  if (std::getenv("VELKOR_GPU_FULL_SIZE_TESTS") == nullptr)
    GTEST_SKIP() << "full-size GPU run: set VELKOR_GPU_FULL_SIZE_TESTS=1";
  std::string d = full_size_dir();
  // The CPU goes first and its file is the reference. Both runs share the directory, and naming
  // the output after the backend keeps their frames files apart.
  for (const char* backend : {"cpu", "vulkan"}) {
    RunOptions o;
    o.env = {{"VELKOR_HEARTMULA_GENERATE_ONLY", "1"}};
    // With top-k 1 a single candidate is left for each code, so random draws cannot make the two
    // backends differ.
    o.args = {"--model", "RL", "--model-dir", d, "--backend", backend, "--lyrics", "x", "--length", "160",
              "--topk", "1", "--ode-steps", "1", "--output", d + "/" + backend + ".wav"};
    RunResult r = run_binary(kBinary, o);
    // Only a failed Vulkan initialization skips; another failure of that run reaches the ASSERT
    // below.
    if (r.status != 0 && std::string(backend) == "vulkan" && r.err.find("Failed to initialize Vulkan") != std::string::npos)
      GTEST_SKIP() << "no Vulkan device: " << r.err;
    ASSERT_EQ(r.status, 0) << backend << ": " << r.err;
  }
  expect_frames_file(d + "/vulkan.frames.json", 2, "<tag></tag>", "x");
  // Byte equality also means the file can hold nothing that depends on the backend or the output
  // path.
  EXPECT_EQ(read_file(d + "/vulkan.frames.json"), read_file(d + "/cpu.frames.json"));
}

// Each broken directory, through the parent: the child's report, then the parent's.
TEST(HeartmulaFlows, FailureMessages) {
  using weights::ElementType;
  struct Case {
    // The name labels failures. Both functions take the directory because it differs for each case
    // and appears in most reports.
    const char* name;
    std::function<void(const std::string& dir)> breakage;
    std::function<std::string(const std::string& dir)> child_report;
  };
  const std::vector<Case> cases = {
      {"only heartmula.bpk",
       [](const std::string& d) {
         std::filesystem::remove(d + "/heartcodec.bpk");
         std::filesystem::remove(d + "/tokenizer.json");
         std::filesystem::remove(d + "/gen_config.json");
       },
       [](const std::string& d) {
         return err("HeartMula assets are incomplete in " + d + " and " + d +
                    ". Missing: heartcodec.bpk, tokenizer.json, gen_config.json");
       }},
      {"gen_config.json of three ids", [](const std::string& d) { write_file(d + "/gen_config.json", "[1, 2, 3]"); },
       [](const std::string& d) {
         // The ids may also be given as an array, but it needs all 4. "[1, 2, 3]" is 9 characters
         // long, so the error falls on the closing bracket at column 9.
         return err("failed to parse " + d + "/gen_config.json") +
                "\nCaused by:\n    invalid length 3, expected struct HeartmulaGenConfig with 4 elements at line 1 column 9\n";
       }},
      {"not a burnpack", [](const std::string& d) { write_file(d + "/heartmula.bpk", "0123456789abcdef"); },
       [](const std::string& d) {
         return err("failed to read snapshots from " + d + "/heartmula.bpk") + "\nCaused by:\n    Invalid magic number\n";
       }},
      {"required tensors missing",
       [](const std::string& d) {
         auto t = fixtures::heartmula_fixture_tensors(smoke_sizes(), fixtures::FixtureFill::SharedZeros);
         std::erase_if(t, [](const auto& x) { return x.path == "projection.weight" || x.path == "decoder.norm.scale"; });
         // A fatal assertion inside the lambda leaves only the lambda; the loop would still run
         // the binary.
         ASSERT_TRUE(weights::fixtures::write_burnpack(d + "/heartmula.bpk", t));
       },
       [](const std::string& d) {
         return err("burnpack " + d + "/heartmula.bpk is missing required tensors: projection.weight, decoder.norm.scale");
       }},
      {"empty_id outside the text vocabulary",
       [](const std::string& d) {
         // Text ids run from 0 to 128255, so 128256 is the first one out of range.
         write_file(d + "/gen_config.json", R"({"text_bos_id": 97, "text_eos_id": 98, "audio_eos_id": 8197, "empty_id": 128256})");
       },
       [](const std::string&) {
         return err("empty_id of gen_config.json 128256 is outside the text vocabulary of 128256 ids "
                    "(text_embeddings.weight)");
       }},
      {"a bias missing",
       [](const std::string& d) {
         auto t = fixtures::heartmula_fixture_tensors(smoke_sizes(), fixtures::FixtureFill::SharedZeros);
         // This bias is not covered by the required-tensor check of the earlier case; its absence
         // surfaces while the weights load, with a different message.
         std::erase_if(t, [](const auto& x) { return x.path == "muq_linear.bias"; });
         ASSERT_TRUE(weights::fixtures::write_burnpack(d + "/heartmula.bpk", t));
       },
       [](const std::string& d) {
         return err("failed to load HeartMula weights from " + d + "/heartmula.bpk") +
                "\nCaused by:\n    Validation error: Missing tensors: [muq_linear.bias]\n";
       }},
      {"tokenizer unreadable", [](const std::string& d) { write_file(d + "/tokenizer.json", "{"); },
       [](const std::string& d) { return "Error: failed to load tokenizer from " + d + "/tokenizer.json: "; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string d = full_size_dir();
    // Each case damages a new directory, so no damage carries over to the next.
    c.breakage(d);
    RunOptions o;
    o.args = {"--model", "RL", "--model-dir", d, "--backend", "cpu", "--length", "80", "--output", d + "/o.wav", "x"};
    RunResult r = run_binary(kBinary, o);
    const std::string parent = err("generation subprocess failed with status exit status: 1");
    std::string want = c.child_report(d);
    // Keeps the subtraction below from wrapping around when stderr is shorter than the parent's
    // line.
    ASSERT_GE(r.err.size(), parent.size());
    EXPECT_EQ(r.err.substr(r.err.size() - parent.size()), parent);
    // Matching only the start lets the tokenizer case leave the parser's own wording open. The
    // parent's line is matched at the end, which fixes the order of the two reports.
    EXPECT_EQ(r.err.substr(0, want.size()), want) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(std::filesystem::exists(d + "/o.frames.json"));
  }
}

}  // namespace
}  // namespace velkor::heartmula
