// The flow stage: window geometry, the rearrangement for the scalar stage, the
// stage's errors and what it writes to the stage plan.
#include <gtest/gtest.h>

#include <array>

#include "fixture_writer.h"
#include "flow_reference.h"
#include "heartcodec/flow_loading.h"
#include "heartcodec/flow_stage.h"
#include "heartcodec/latent_file.h"
#include "heartcodec/stage_plan.h"
#include "heartmula/frames_json.h"
#include "support/process.h"
#include "tensor/random.h"
#include "tensor/shape_ops.h"
#include "test_util.h"

namespace velkor::heartcodec {
namespace {

using tensor::Shape;
using tensor::Tensor;

// Lengthening is checked against the window formula: each window adds kFlowHopFrames frames to a
// fixed kFlowOverlapFrames. The rows imply a hop of 320 and an overlap of 52: 372 frames give (372
// - 52) / 320 = 1 window, and 373 frames no longer fit, so they grow to 692, or (692 - 52) / 320 =
// 2.
TEST(FlowStage, WindowGeometry) {
  struct Case {
    int64_t frames, padded, windows;
    // Samples to keep for the unpadded song, at 3840 per frame. The 424 row expects 1628159, one
    // less than 424 * 3840 = 1628160, so a plain integer multiplication would fail it.
    uint64_t target;
  };
  const Case cases[] = {
      {1, 372, 1, 3840},           {100, 372, 1, 384000},        {372, 372, 1, 1428480},
      {373, 692, 2, 1432320},      {424, 692, 2, 1628159},       {692, 692, 2, 2657280},
      {1000, 1012, 3, 3840000},    {3000, 3252, 10, 11520000},
  };
  for (const Case& c : cases) {
    auto order = lengthened_frame_order(c.frames);
    EXPECT_EQ(int64_t(order.size()), c.padded) << c.frames;
    EXPECT_EQ((int64_t(order.size()) - kFlowOverlapFrames) / kFlowHopFrames, c.windows) << c.frames;
    EXPECT_EQ(flow_target_samples(uint64_t(c.frames)), c.target) << c.frames;
  }
  // 373 frames: the song, then its frames 0 to 318 again.
  auto order = lengthened_frame_order(373);
  for (int64_t i = 0; i < 373; ++i) EXPECT_EQ(order[size_t(i)], i);
  for (int64_t i = 373; i < 692; ++i) EXPECT_EQ(order[size_t(i)], i - 373);
  // One frame repeated 372 times.
  auto one = lengthened_frame_order(1);
  EXPECT_EQ(one, std::vector<int64_t>(372, 0));
}

// Each item's 256 channels become two batch rows of 128, and time moves from the middle axis to
// the last. Item b, half h lands in row 2 * b + h, so item 1's upper half is row 3.
TEST(FlowStage, LatentToScalarInput) {
  std::vector<float> v(2 * 3 * 256);
  // Each value is its own index, so a misplaced element shows exactly where it came from. All
  // indices stay below 1536, which a float holds exactly, so equality is a fair test.
  for (size_t i = 0; i < v.size(); ++i) v[i] = float(i);
  auto x = Tensor::from_f32(Shape{2, 3, 256}, v);
  auto y = latent_to_scalar_input(*x);
  ASSERT_TRUE(y.has_value());
  ASSERT_EQ(y->shape(), (Shape{4, 128, 3}));
  auto yv = y->to_f32_vector();
  for (int64_t b = 0; b < 2; ++b)
    for (int64_t h = 0; h < 2; ++h)
      for (int64_t c = 0; c < 128; ++c)
        for (int64_t t = 0; t < 3; ++t)
          ASSERT_EQ(yv[size_t(((2 * b + h) * 128 + c) * 3 + t)], v[size_t((b * 3 + t) * 256 + 128 * h + c)]);
  auto bad = latent_to_scalar_input(*Tensor::zeros(tensor::DType::F32, Shape{1, 3, 128}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Expected 256 channels from flow matching");
}

// The input is a list of frames, the output runs through all frames of codebook 0, then codebook
// 1, and so on: {1,2,3},{4,5,6} becomes 1,4,2,5,3,6.
TEST(FlowStage, FramesToTensorIsCodebookMajor) {
  std::vector<std::vector<int64_t>> frames = {{1, 2, 3}, {4, 5, 6}};
  auto t = frames_to_tensor(frames, tensor::Device::cpu());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->shape(), (Shape{1, 3, 2}));
  EXPECT_EQ(t->to_i64_vector(), (std::vector<int64_t>{1, 4, 2, 5, 3, 6}));
  // The first frame sets the expected count of 8, and the second frame breaks it with 3.
  std::vector<std::vector<int64_t>> uneven = {{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3}};
  auto e = frames_to_tensor(uneven, tensor::Device::cpu());
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "frames_to_tensor: inconsistent codebook count 3, expected 8");
  // With no frame to take a codebook count from, the result still has 8 codebooks and a time axis
  // of zero length.
  auto none = frames_to_tensor({}, tensor::Device::cpu());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->shape(), (Shape{1, 8, 0}));
}

// A directory with a frames file, a latent file of seed 7 and the plan path.
struct StageFiles {
  std::string dir, frames, latent, plan;
  // The same values that were written to the latent file, kept so a test can work out the expected
  // window without parsing that file.
  std::vector<float> seed_latent;
};

// A frame_count of 0 writes a valid file with an empty frame list. Other dims change both the
// header and the number of values, so the latent file stays consistent in itself and only its
// shape is wrong for the stage.
StageFiles stage_files(int64_t frame_count, std::array<uint64_t, 3> dims = {1, 744, 256}) {
  StageFiles f;
  f.dir = velkor::testing::make_temp_dir();
  f.frames = f.dir + "/song.frames.json";
  f.latent = f.dir + "/latent.json";
  f.plan = f.dir + "/song.heartcodec-stage-plan.bin";
  std::vector<heartmula::Frame> frames;
  for (int64_t t = 0; t < frame_count; ++t) {
    heartmula::Frame fr;
    // Codes differ between neighbouring frames and codebooks and stay within 0 to 8191: t = 1, k =
    // 2 gives 131 + 1954 = 2085.
    for (int64_t k = 0; k < 8; ++k) fr.push_back((t * 131 + k * 977) % 8192);
    frames.push_back(fr);
  }
  velkor::testing::write_file(f.frames,
                              heartmula::serialize_frames_json(heartmula::frames_json_record("la", "pop", frames)));
  f.seed_latent = seeded_normal_values(7, size_t(dims[0] * dims[1] * dims[2]));
  velkor::testing::write_file(f.latent, serialize_latent(dims, f.seed_latent));
  return f;
}

// Only the channel count is raised. It must be 256 because latent_to_scalar_input refuses anything
// else, while the rest stays tiny to keep the runs short.
FlowMatchingConfig stage_config() {
  FlowMatchingConfig c = testing::tiny_config();
  c.latent_dim = 256;  // the latent file's channels
  return c;
}

TEST(FlowStage, EmptyCheckpointGivesTheSeedLatentAtFullSize) {
  // Every layer at its default: zero velocity, so the window is the seed latent.
  StageFiles f = stage_files(10);
  ASSERT_TRUE(weights::fixtures::write_burnpack(f.dir + "/heartcodec.bpk", {}).has_value());
  // The stage takes its output path from this environment variable and not from an argument, so it
  // must be set before the run.
  testing::ScopedEnv env(kStagePlanEnv, f.plan);
  auto st = run_flow_stage(f.dir, f.frames, tensor::Device::cpu(), 1, f.latent);
  ASSERT_TRUE(st.has_value()) << testing::chain(st.error());
  auto plan = read_stage_plan(f.plan);
  ASSERT_TRUE(plan.has_value()) << testing::chain(plan.error());
  EXPECT_EQ(plan->target_samples, 38400u);
  // Ten frames are lengthened to 372, which is one window. At two latent frames per frame that
  // gives the 744 below.
  ASSERT_EQ(plan->windows.size(), 1u);
  auto seed = Tensor::from_f32(Shape{1, 744, 256}, f.seed_latent);
  auto want = latent_to_scalar_input(*seed);
  EXPECT_EQ(plan->windows[0].dims, (std::array<uint64_t, 3>{2, 128, 744}));
  EXPECT_TRUE(plan->windows[0].values == want->to_f32_vector());
}

TEST(FlowStage, WindowsAreReproducibleAndContinueEachOther) {
  StageFiles f = stage_files(373);
  testing::ScopedEnv env(kStagePlanEnv, f.plan);
  FlowMatching model = testing::hashed_model(stage_config());
  // Hands out the one prebuilt model on every call, so differences between two runs could come
  // only from the stage's own random draws.
  FlowModelLoader load = [&](const tensor::Device&) -> Result<FlowMatching> { return model; };
  auto first = run_flow_stage_with(load, f.frames, tensor::Device::cpu(), 2, f.latent);
  ASSERT_TRUE(first.has_value()) << testing::chain(first.error());
  std::string bytes1 = velkor::testing::read_file(f.plan);
  // Whatever drew from the generator before, the stage reseeds it.
  (void)tensor::random_normal(tensor::Device::cpu().generator(), Shape{17});
  // The plan path is the same as before, so the first run's bytes had to be read before this call.
  auto second = run_flow_stage_with(load, f.frames, tensor::Device::cpu(), 2, f.latent);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(velkor::testing::read_file(f.plan) == bytes1);

  auto plan = read_stage_plan(f.plan);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->target_samples, 1432320u);
  ASSERT_EQ(plan->windows.size(), 2u);
  // Window 1's first 104 latent frames are window 0's last 104, exactly.
  const auto& w0 = plan->windows[0].values;
  const auto& w1 = plan->windows[1].values;
  // Rows are 744 long, and window 1 starts one hop later: 320 frames, or 640 latent frames. So
  // w1[0] equals w0[640], and t = 103 reaches w0[743], the last of its row.
  for (int64_t r = 0; r < 2 * 128; ++r)
    for (int64_t t = 0; t < 104; ++t)
      ASSERT_EQ(w1[size_t(r * 744 + t)], w0[size_t(r * 744 + 640 + t)]) << r << " " << t;
  // Without this, two identical constant windows would also pass the loop above.
  EXPECT_NE(w0, w1);
}

TEST(FlowStage, FreshConvolutionsAreDrawnAfterTheStageSeeds) {
  // A checkpoint without its ffn_1 layers: they are drawn from the device
  // generator after the stage has seeded it, so the same request gives the same plan.
  const FlowMatchingConfig c = stage_config();
  FlowMatching shell = flow_matching_shell(c);
  // The shell is walked only for its parameter paths and shapes, from which the checkpoint below
  // is built.
  weights::RecordWalk walk;
  visit_flow_matching(walk, shell);
  std::vector<weights::fixtures::FixtureTensor> tensors;
  uint64_t seed = 100;
  for (const auto& p : walk.params()) {
    if (p.path.find("ffn_1") != std::string::npos) continue;
    // Norm parameters are filled with ones. The others each take the next seed, so no two of them
    // share a fill seed.
    bool norm = p.path.find("norm") != std::string::npos;
    auto fill = norm ? weights::fixtures::Fill::constant(1.0) : weights::fixtures::Fill::random(seed++);
    tensors.emplace_back("flow_matching." + p.path, weights::ElementType::F32, p.spec.shape, fill);
  }
  StageFiles f = stage_files(5);
  ASSERT_TRUE(weights::fixtures::write_burnpack(f.dir + "/heartcodec.bpk", tensors).has_value());
  testing::ScopedEnv env(kStagePlanEnv, f.plan);
  // The loader is given the device generator itself, so the missing layers depend on its state
  // when loading starts. If the stage loaded the model before seeding, the two runs below would
  // differ.
  FlowModelLoader load = [&](const tensor::Device& d) {
    return load_flow_matching(f.dir + "/heartcodec.bpk", c, d.generator());
  };
  std::string bytes[2];
  // Each run first draws a different amount, 5 and then 6 values, so the generator enters the
  // stage in different states.
  for (int run = 0; run < 2; ++run) {
    (void)tensor::random_normal(tensor::Device::cpu().generator(), Shape{int64_t(run) + 5});
    auto st = run_flow_stage_with(load, f.frames, tensor::Device::cpu(), 1, f.latent);
    ASSERT_TRUE(st.has_value()) << testing::chain(st.error());
    bytes[run] = velkor::testing::read_file(f.plan);
  }
  EXPECT_TRUE(bytes[0] == bytes[1]);
  // The window is not the seed latent: the fresh layers and the file's weights act.
  auto plan = read_stage_plan(f.plan);
  ASSERT_TRUE(plan.has_value());
  auto seed_latent = Tensor::from_f32(Shape{1, 744, 256}, f.seed_latent);
  EXPECT_FALSE(plan->windows[0].values == latent_to_scalar_input(*seed_latent)->to_f32_vector());
}

TEST(FlowStage, FailuresBeforeAnyWindow) {
  int loads = 0;
  FlowMatching model = testing::hashed_model(stage_config());
  // Counts its calls, which shows whether a failure came before or after the model was loaded.
  FlowModelLoader load = [&](const tensor::Device&) -> Result<FlowMatching> {
    ++loads;
    return model;
  };
  struct Case {
    const char* name;
    int64_t frames;
    bool plan_env;
    std::array<uint64_t, 3> dims;
    std::string want;
    // Whether the loader has run by the time of the error. A missing plan path and an empty song
    // are refused without loading a model; the latent's shape is refused only after it.
    bool loaded;
  };
  const Case cases[] = {
      {"no plan path", 5, false, {1, 744, 256}, "missing VELKOR_HEARTCODEC_STAGE_PLAN_JSON for staged HeartCodec decode",
       false},
      {"no frames", 0, true, {1, 744, 256}, "holds no frames to decode", false},
      {"latent of 128 channels", 5, true, {1, 744, 128}, "initial latent shape must match [batch, latent_length, 256]",
       true},
  };
  for (const Case& c : cases) {
    // The counter is shared by all rows, so it is cleared before each run.
    loads = 0;
    StageFiles f = stage_files(c.frames, c.dims);
    testing::ScopedEnv env(kStagePlanEnv, c.plan_env ? std::optional<std::string>(f.plan) : std::nullopt);
    auto st = run_flow_stage_with(load, f.frames, tensor::Device::cpu(), 1, f.latent);
    ASSERT_FALSE(st.has_value()) << c.name;
    // Searched for and not compared whole, since the message may carry more text around the wanted
    // part.
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << c.name << ": " << st.error().message();
    EXPECT_EQ(loads > 0, c.loaded) << c.name;
    // The directory is new for each row, so a plan file here could only come from the failed run.
    EXPECT_NE(::access(f.plan.c_str(), F_OK), 0) << c.name << ": no plan file is written";
  }

  StageFiles f = stage_files(5);
  testing::ScopedEnv env(kStagePlanEnv, f.plan);
  auto missing = run_flow_stage_with(load, f.dir + "/absent.json", tensor::Device::cpu(), 1, f.latent);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "failed to read " + f.dir + "/absent.json");
  // Valid JSON whose frames entry is a number, so the error concerns structure and not syntax.
  velkor::testing::write_file(f.dir + "/bad.json", "{\"frames\": 3}");
  auto bad = run_flow_stage_with(load, f.dir + "/bad.json", tensor::Device::cpu(), 1, f.latent);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "failed to parse " + f.dir + "/bad.json");
  auto no_latent = run_flow_stage_with(load, f.frames, tensor::Device::cpu(), 1, f.dir + "/none.json");
  ASSERT_FALSE(no_latent.has_value());
  EXPECT_EQ(no_latent.error().message(), "failed to read " + f.dir + "/none.json");
  // The header promises 1 * 744 * 256 = 190464 values and the data holds one. Only the failure is
  // pinned here, not its wording.
  velkor::testing::write_file(f.dir + "/short.json", "{\"dims\":[1,744,256],\"data\":[1.0]}");
  auto short_latent = run_flow_stage_with(load, f.frames, tensor::Device::cpu(), 1, f.dir + "/short.json");
  ASSERT_FALSE(short_latent.has_value());
  std::vector<std::vector<int64_t>> uneven = {{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3}};
  velkor::testing::write_file(
      f.dir + "/uneven.json",
      heartmula::serialize_frames_json(heartmula::frames_json_record("", "", uneven)));
  // The uneven frames pass through the JSON file, and the error from frames_to_tensor comes out of
  // the stage unchanged.
  auto u = run_flow_stage_with(load, f.dir + "/uneven.json", tensor::Device::cpu(), 1, f.latent);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message(), "frames_to_tensor: inconsistent codebook count 3, expected 8");
}

}  // namespace
}  // namespace velkor::heartcodec
