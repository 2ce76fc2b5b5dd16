// --decode-only through the real program, on the full-size model of an empty
// heartcodec.bpk (every layer at its default: the flow returns the seed latent,
// the scalar model decodes it to silence).
#if defined(VELKOR_GENERATE_EXE)

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "heartcodec/flow_stage.h"
#include "heartcodec/latent_file.h"
#include "heartcodec/stage_plan.h"
#include "heartmula/frames_json.h"
#include "scalar_fixture.h"

namespace velkor::heartcodec {
namespace {

namespace fs = std::filesystem;
using velkor::testing::RunOptions;
using velkor::testing::run_binary;

// Holds paths only and deletes nothing when it goes out of scope; each test removes the tree under
// dir as its last step.
struct DecodeDir {
  std::string dir, model, frames, tmp;
};

// Builds a fresh tree with a model directory, a private temporary directory and a frames file. A
// count of 0 still writes a well-formed frames file, which the failure test uses to reach the
// check for missing frames.
DecodeDir decode_dir(size_t frame_count) {
  DecodeDir d;
  d.dir = velkor::testing::make_temp_dir();
  d.model = d.dir + "/model";
  d.tmp = d.dir + "/tmp";
  fs::create_directories(d.model);
  fs::create_directories(d.tmp);
  // These stay zero bytes long. Parsing the JSON ones would fail, so a run that exits with 0 shows
  // that decoding does not depend on their contents.
  for (const char* f : {"heartmula.bpk", "tokenizer.json", "gen_config.json"})
    velkor::testing::write_file(d.model + "/" + f, "");
  EXPECT_TRUE(testing::write_burnpack_of(d.model + "/heartcodec.bpk", {}));
  std::vector<heartmula::Frame> frames;
  // Each frame has eight codes, and the last one is the frame index, so no two frames are equal.
  for (size_t t = 0; t < frame_count; ++t) frames.push_back({1, 2, 3, 4, 5, 6, 7, int64_t(t)});
  d.frames = d.dir + "/song.frames.json";
  velkor::testing::write_file(d.frames, heartmula::serialize_frames_json(heartmula::frames_json_record("", "", frames)));
  return d;
}

// The order of the arguments matters to the callers: they overwrite args[2], the frames path, and
// args[6], the backend. Insert new options after those positions.
RunOptions decode_args(const DecodeDir& d, const std::string& out) {
  RunOptions o;
  o.args = {"--decode-only", "--frames-json", d.frames, "--model-dir", d.model, "--backend", "cpu",
            "--output",      out,           "--ode-steps", "1",    "--decoder-seed", "7", "--decode-threads", "8"};
  // Gives the program a temporary directory of its own, so the tests can look there for exactly
  // what a run left behind.
  o.env["TMPDIR"] = d.tmp;
  return o;
}

TEST(DecodeOnlyCli, FullAndStagedRunsWriteTheSameFile) {
  DecodeDir d = decode_dir(10);
  const std::string full = d.dir + "/full.wav";
  auto r = run_binary(VELKOR_GENERATE_EXE, decode_args(d, full));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::string wav = velkor::testing::read_file(full);
  // 10 frames: 38,400 samples of two channels.
  std::string info = d.dir + "/info.txt";
  // Each call appends one line, so the order of the flags fixes the order in the expected text:
  // channels, samples per channel, rate. Ten frames give 38,400 samples, or 3,840 per frame, which
  // is 0.8 seconds at 48,000 Hz.
  for (const char* flag : {"-c", "-s", "-r"})
    ASSERT_EQ(std::system(("soxi " + std::string(flag) + " '" + full + "' >> '" + info + "' 2>/dev/null").c_str()), 0);
  EXPECT_EQ(velkor::testing::read_file(info), "2\n38400\n48000\n");
  EXPECT_TRUE(fs::is_empty(d.tmp));  // the latent file is gone
  // A run of both stages leaves no plan next to the output; the name looked for is the output path
  // with its .wav ending replaced.
  EXPECT_FALSE(fs::exists(d.dir + "/full.heartcodec-stage-plan.bin"));

  // Flow alone, then scalar alone, handing over through the plan.
  const std::string plan = d.dir + "/staged.plan";
  const std::string staged = d.dir + "/staged.wav";
  RunOptions flow = decode_args(d, staged);
  flow.env["VELKOR_HEARTCODEC_STAGE"] = "flow";
  flow.env[kStagePlanEnv] = plan;
  r = run_binary(VELKOR_GENERATE_EXE, flow);
  ASSERT_EQ(r.status, 0) << r.err;
  // Unlike the full run, the flow stage keeps its latent file. The name carries the decoder seed,
  // 7, and the latent length, 744.
  EXPECT_TRUE(fs::exists(d.tmp + "/velkor-staged-decoder-seed-7-latent-744.json"));
  // The empty checkpoint's window is the seed latent, bit for bit.
  auto p = read_stage_plan(plan);
  ASSERT_TRUE(p) << p.error().message();
  // Ten frames fit in one window of 744 latent frames.
  ASSERT_EQ(p->windows.size(), 1u);
  // Drawing again with the same seed rebuilds the latent that the flow started from: 744 x 256 is
  // 190,464 values, which kLatentValues has to equal.
  auto seed = tensor::Tensor::from_f32({1, 744, 256}, seeded_normal_values(7, size_t(kLatentValues)));
  EXPECT_TRUE(p->windows[0].values == latent_to_scalar_input(*seed)->to_f32_vector());

  RunOptions scalar = decode_args(d, staged);
  scalar.env["VELKOR_HEARTCODEC_STAGE"] = "scalar";
  scalar.env[kStagePlanEnv] = plan;
  // This file does not exist, so success proves that the scalar stage takes its input from the
  // plan and never opens the frames.
  scalar.args[2] = d.dir + "/not-read.json";
  r = run_binary(VELKOR_GENERATE_EXE, scalar);
  ASSERT_EQ(r.status, 0) << r.err;
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole WAV files.
  EXPECT_TRUE(velkor::testing::read_file(staged) == wav);
  // The scalar stage reads the plan without deleting it, so it can be run again from the same
  // plan.
  EXPECT_TRUE(fs::exists(plan));
  fs::remove_all(d.dir);
}

// Frames the decode cannot use: each a clear error before any model is loaded;
// nothing is written beside the output.
TEST(DecodeOnlyCli, FailuresBeforeAnyModel) {
  DecodeDir d = decode_dir(0);
  const std::string bad_json = d.dir + "/bad.json", ragged = d.dir + "/ragged.json";
  velkor::testing::write_file(bad_json, "{\"frames\": [[1, 2.5]]}");
  // The first frame sets the expected count of 8, and the second, with 3 codes, breaks it.
  velkor::testing::write_file(ragged, heartmula::serialize_frames_json(heartmula::frames_json_record(
                                          "", "", std::vector<heartmula::Frame>{{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3}})));
  // The rows also fix the order of the checks. The default frames file is empty, yet the unknown
  // stage 'Flow' and the scalar stage without a plan report their own errors, so both are tested
  // before the frames are. Stage names are case-sensitive.
  struct Case {
    std::string frames;
    std::map<std::string, std::string> env;
    std::string err_start;
  } cases[] = {
      {d.frames, {}, "Error: " + d.frames + " holds no frames to decode\n"},
      {d.dir + "/absent.json", {}, "Error: failed to read " + d.dir + "/absent.json\n\nCaused by:\n    No such file"},
      {bad_json, {}, "Error: failed to parse " + bad_json + "\n\nCaused by:\n    invalid type: floating point `2.5`"},
      {ragged, {}, "Error: frames_to_tensor: inconsistent codebook count 3, expected 8\n"},
      {d.frames, {{"VELKOR_HEARTCODEC_STAGE", "Flow"}}, "Error: unsupported HeartCodec stage 'Flow'\n"},
      {d.frames,
       {{"VELKOR_HEARTCODEC_STAGE", "scalar"}},
       "Error: missing VELKOR_HEARTCODEC_STAGE_PLAN_JSON for staged HeartCodec decode\n"},
      {d.frames, {{"VELKOR_HEARTCODEC_STAGE", "flow"}},
       "Error: " + d.frames + " holds no frames to decode\n"},
  };
  for (const Case& c : cases) {
    RunOptions o = decode_args(d, d.dir + "/out.wav");
    o.args[2] = c.frames;
    for (const auto& [k, v] : c.env) o.env[k] = v;
    auto r = run_binary(VELKOR_GENERATE_EXE, o);
    EXPECT_EQ(r.status, 1) << c.err_start;
    // Only the start is compared, because some rows stop partway through a message, before the
    // system's or the parser's remaining text.
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(d.dir + "/out.wav"));
    EXPECT_FALSE(fs::exists(d.dir + "/out.heartcodec-stage-plan.bin"));
  }
  fs::remove_all(d.dir);
}

// The scalar stage through the program on the GPU: the full-size model of the
// empty checkpoint uploaded and run on the device, one latent frame per window;
// the same file as the CPU's (the layers' defaults decode to silence).
TEST(DecodeOnlyCli, ScalarStageOnVulkanWritesTheCpuFile) {
  DecodeDir d = decode_dir(3);
  const std::string plan = d.dir + "/song.heartcodec-stage-plan.bin";
  std::vector<StagePlanWindow> windows(2);
  for (size_t w = 0; w < windows.size(); ++w) {
    // The dimensions multiply to 2 x 128 x 1 = 256, the number of values drawn below; the seeds 80
    // and 81 make the windows differ.
    windows[w].dims = {2, 128, 1};
    windows[w].values = testing::seeded_inputs(256, 80 + w);
  }
  velkor::testing::write_file(plan, stage_plan_bytes(3000, windows));
  // The two runs share one plan and differ only in backend and output name, so their files can be
  // compared directly.
  for (const char* backend : {"cpu", "vulkan"}) {
    RunOptions o = decode_args(d, d.dir + "/" + backend + ".wav");
    o.args[6] = backend;
    o.env["VELKOR_HEARTCODEC_STAGE"] = "scalar";
    o.env["VELKOR_HEARTCODEC_STAGE_PLAN_JSON"] = plan;
    auto r = run_binary(VELKOR_GENERATE_EXE, o);
    // Skips only when the run failed with this very message; any other failure on the device
    // reaches the assertion below.
    if (r.status != 0 && r.err.find("Failed to initialize Vulkan") != std::string::npos)
      GTEST_SKIP() << "no Vulkan device: " << r.err;
    ASSERT_EQ(r.status, 0) << backend << ": " << r.err;
  }
  const std::string cpu = velkor::testing::read_file(d.dir + "/cpu.wav");
  // An 80-byte header, then 3,000 samples of two channels at 4 bytes each: 24,080 bytes in all.
  // The 3,000 is the length written into the plan.
  EXPECT_EQ(cpu.size(), 80u + 3000u * 2u * 4u);
  EXPECT_TRUE(cpu == velkor::testing::read_file(d.dir + "/vulkan.wav"));
  fs::remove_all(d.dir);
}

}  // namespace
}  // namespace velkor::heartcodec

#endif
