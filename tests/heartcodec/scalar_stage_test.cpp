/*
 * Decodes stage plans to WAV files and checks the samples against a PyTorch reference, with sox as
 * an independent reader of the file. The fixture writes a tiny random model as a checkpoint and
 * loads it back, so the weights a test hands to the reference are the ones the model holds. A test
 * builds a plan with plan_of, passes it to decode_stage_plan and compares samples or whole files.
 * The later tests call the crossfade, the quantiser and the window geometry directly, and the last
 * one runs the stage through its environment variable.
 */
#include "heartcodec/scalar_stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "common/worker_pool.h"
#include "heartcodec/stage_plan.h"
#include "scalar_fixture.h"
#include "tensor/device_only_backend.h"

namespace velkor::heartcodec {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using tensor::Tensor;

// The WAV as sox reads it: channels, rate, samples per channel and the
// interleaved floats (sox reads into 32-bit integers: full scale clips).
struct SoxAudio {
  int channels = 0, rate = 0;
  long samples = 0;
  std::vector<float> data;
};

// Runs the sox tools through the shell and reads back the files they leave in dir, overwriting
// those of an earlier call. A failed command is an EXPECT because ASSERT needs a function that
// returns void.
SoxAudio read_with_sox(const std::string& wav, const std::string& dir) {
  SoxAudio a;
  auto query = [&](const char* flag) {
    std::string out = dir + "/soxi.txt";
    EXPECT_EQ(std::system(("soxi " + std::string(flag) + " '" + wav + "' > '" + out + "'").c_str()), 0);
    // stol stops at the newline that ends the tool's output.
    return std::stol(velkor::testing::read_file(out));
  };
  a.channels = int(query("-c"));
  a.rate = int(query("-r"));
  a.samples = query("-s");
  std::string raw = dir + "/sox.f32";
  // Raw little-endian floats without a header, so bytes / 4 is the sample count over all channels:
  // 15000 stereo samples give 120000 bytes and 30000 floats. The memcpy below takes the bytes as
  // they are, which relies on a little-endian host.
  EXPECT_EQ(std::system(("sox '" + wav + "' -t f32 -e floating-point -b 32 -L '" + raw + "'").c_str()), 0);
  std::string bytes = velkor::testing::read_file(raw);
  a.data.resize(bytes.size() / 4);
  std::memcpy(a.data.data(), bytes.data(), bytes.size());
  return a;
}

class ScalarStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = velkor::testing::make_temp_dir();
    cfg_ = tiny_scalar_config();
    weights_ = random_scalar_weights(cfg_, 11);
    // A quieter last layer keeps the audio inside full scale, where sox reads it exactly.
    for (NamedTensor& t : weights_)
      if (t.path == "decoder_7.weight_g" || t.path == "decoder_7.bias")
        for (float& v : t.values) v *= 0.25f;
    // Must come after the scaling above: the file and weights_ have to hold the same values, since
    // the reference is computed from weights_ and the model from the file.
    ASSERT_TRUE(write_burnpack_of(dir_ + "/heartcodec.bpk", weights_));
    model_ = load_scalar_model_from(dir_ + "/heartcodec.bpk", cfg_).value();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds a plan from {batch, channels, frames} triples. Window i is filled from seed + i, so
  // windows of equal shape still differ and a swapped or repeated window would change the result.
  StagePlan plan_of(uint64_t target, std::vector<std::array<uint64_t, 3>> dims, uint64_t seed) {
    StagePlan p;
    p.target_samples = target;
    for (size_t i = 0; i < dims.size(); ++i)
      p.windows.push_back({dims[i], seeded_inputs(dims[i][0] * dims[i][1] * dims[i][2], seed + i, 3.0f)});
    return p;
  }

  std::string dir_;
  ScalarModelConfig cfg_;
  std::vector<NamedTensor> weights_;
  ScalarModel model_;
};

// Three windows joined by the crossfade and trimmed, against the PyTorch stage;
// the file read back by sox.
TEST_F(ScalarStageTest, StereoStageMatchesTorchThroughSox) {
  StagePlan plan = plan_of(15000, {{2, 4, 3}, {2, 4, 3}, {2, 4, 3}}, 100);
  // The check returns the joined length per channel before trimming. Here that is 5760 + 9760 =
  // 15520, so a target of 15000 also cuts 520 samples off the end.
  auto joined = check_stage_plan(plan, model_);
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(*joined, 5760 + 2 * 4880);  // W + 2H
  const std::string wav = dir_ + "/out.wav";
  ASSERT_TRUE(decode_stage_plan(plan, model_, wav));
  std::vector<std::pair<std::vector<uint64_t>, std::vector<float>>> windows;
  for (const auto& w : plan.windows) windows.push_back({{w.dims[0], w.dims[1], w.dims[2]}, w.values});
  std::vector<float> want = torch_scalar_reference(dir_, cfg_, weights_, windows, "stage", 15000);
  ASSERT_EQ(want.size(), 30000u);
  SoxAudio a = read_with_sox(wav, dir_);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.rate, 48000);
  EXPECT_EQ(a.samples, 15000);  // per channel
  ASSERT_EQ(a.data.size(), 30000u);
  // The file interleaves the channels while the reference holds one whole channel after the other.
  // Sample 1 of channel 1, for example, moves from a.data[3] to planar[15001].
  std::vector<float> planar(30000);
  for (size_t f = 0; f < 15000; ++f)
    for (size_t c = 0; c < 2; ++c) planar[c * 15000 + f] = a.data[f * 2 + c];
  // A tolerance, not equality: two separate implementations round their sums differently.
  EXPECT_LT(relative_error(planar, want), 2e-5);
}

TEST_F(ScalarStageTest, SingleEntryWindowsGiveMono) {
  // The windows differ in length too: the 880-sample overlap goes with the first window's 3
  // frames, and 3840 samples are enough to cover it. The join gives 8720, trimmed to 8000.
  StagePlan plan = plan_of(8000, {{1, 4, 3}, {1, 4, 2}}, 200);  // joined: 5760 + 3840 - 880
  const std::string wav = dir_ + "/mono.wav";
  Status s = decode_stage_plan(plan, model_, wav);
  ASSERT_TRUE(s) << s.error().message();
  std::vector<std::pair<std::vector<uint64_t>, std::vector<float>>> windows;
  for (const auto& w : plan.windows) windows.push_back({{w.dims[0], w.dims[1], w.dims[2]}, w.values});
  std::vector<float> want = torch_scalar_reference(dir_, cfg_, weights_, windows, "stage", 8000);
  SoxAudio a = read_with_sox(wav, dir_);
  EXPECT_EQ(a.channels, 1);
  EXPECT_EQ(a.samples, 8000);
  // With one channel, interleaved and planar order are the same, so no reordering is needed.
  EXPECT_LT(relative_error(a.data, want), 2e-5);
}

// Plans the join or the trim cannot serve are refused before any decoding, and
// no output appears.
TEST_F(ScalarStageTest, RefusedPlans) {
  // Each case pins the exact message. In the 744-frame case the overlap follows from window 0:
  // window 1 has 50 frames of 1920 samples, 96000 in all, less than the 199680 it must share. The
  // last case asks for just one sample more than the 5760 its single window gives.
  struct Case {
    StagePlan plan;
    std::string want;
  } cases[] = {
      {plan_of(10, {}, 1), "expected at least one scalar decode window"},
      {plan_of(10, {{0, 4, 3}}, 1), "stage plan window 0 has a batch of 0"},
      {plan_of(10, {{2, 4, 3}, {1, 4, 3}}, 1), "stage plan window 1 has a batch of 1, but window 0 has 2"},
      {plan_of(10, {{2, 5, 3}}, 1), "stage plan window 0 has 5 channels, but the scalar decoder takes 4"},
      {plan_of(10, {{2, 4, 3}, {2, 4, 0}}, 1), "stage plan window 1 has no latent frames"},
      {plan_of(10, {{2, 4, 744}, {2, 4, 50}}, 1),
       "stage plan window 1 decodes to 96000 samples, fewer than the 199680-sample overlap"},
      {plan_of(5761, {{2, 4, 3}}, 1), "stage plan asks for 5761 samples per channel, but its windows join to 5760"},
  };
  for (Case& c : cases) {
    const std::string wav = dir_ + "/refused.wav";
    Status s = decode_stage_plan(c.plan, model_, wav);
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().message(), c.want);
    EXPECT_FALSE(fs::exists(wav));
  }
}

// The same stage on a device whose memory the host cannot address: the same file.
TEST_F(ScalarStageTest, SameFileOnAnotherDevice) {
  // Two windows of 5760 samples join to 10640, so the run on the device covers both the crossfade
  // and the trim.
  StagePlan plan = plan_of(10000, {{2, 4, 3}, {2, 4, 3}}, 300);
  ASSERT_TRUE(decode_stage_plan(plan, model_, dir_ + "/cpu.wav"));
  auto backend = std::make_shared<tensor::testing::DeviceOnlyBackend>();
  ScalarModel on_device = model_;
  ASSERT_TRUE(on_device.to_device(tensor::Device(backend)));
  Status s = decode_stage_plan(plan, on_device, dir_ + "/device.wav");
  ASSERT_TRUE(s) << s.error().message();
  // Shows that data really reached the other backend. Without it the files could match simply
  // because both runs stayed on the CPU.
  EXPECT_GT(backend->uploads, 0u);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two binary files.
  EXPECT_TRUE(velkor::testing::read_file(dir_ + "/cpu.wav") == velkor::testing::read_file(dir_ + "/device.wav"));
}

// The same bytes whatever the number of threads.
TEST_F(ScalarStageTest, SameFileForAnyThreadCount) {
  StagePlan plan = plan_of(10000, {{2, 4, 3}, {2, 4, 3}}, 400);
  std::string first;
  for (size_t threads : {1, 3, 8}) {
    reset_worker_pool_for_testing(threads);
    ASSERT_TRUE(decode_stage_plan(plan, model_, dir_ + "/t.wav"));
    std::string bytes = velkor::testing::read_file(dir_ + "/t.wav");
    // The single-threaded run becomes the reference, so its own comparison holds trivially and the
    // runs with 3 and 8 threads do the checking.
    if (first.empty()) first = bytes;
    EXPECT_TRUE(bytes == first) << threads << " threads";
  }
}

TEST_F(ScalarStageTest, CrossfadeEdges) {
  // Only the overlap and the divisor of this geometry matter below: the tensors are 1000 samples
  // long, not 5760, and the join takes its lengths from them. The divisor is overlap − 1, so that
  // j / D reaches exactly 1 at the last overlap sample, j = 879.
  const WindowGeometry g = window_geometry(3);
  ASSERT_EQ(g.overlap_samples, 880);
  EXPECT_EQ(g.ramp_divisor, 879.0f);
  const int64_t o = g.overlap_samples;
  auto constant = [](int64_t n, float v) { return *Tensor::full(tensor::DType::F32, {1, 1, n}, v); };
  // Silent overlap: silence; equal sides: the same value whatever the gain.
  auto silent = crossfade_join(constant(1000, 0.0f), constant(1000, 0.0f), g);
  ASSERT_TRUE(silent);
  // 2000 − 880 = 1120: the shared samples appear once in the result.
  EXPECT_EQ(silent->dim(2), 1000 + 1000 - o);
  for (float v : silent->to_f32_vector()) ASSERT_EQ(v, 0.0f);
  auto same = crossfade_join(constant(1000, 0.75f), constant(1000, 0.75f), g);
  for (float v : same->to_f32_vector()) ASSERT_FLOAT_EQ(v, 0.75f);
  // a = 1 before, b = 2 after: g = 0.5 · (j / D + 4 / 5), m = 1 + g.
  auto joined = crossfade_join(constant(1000, 1.0f), constant(1000, 2.0f), g);
  // The overlap covers indices 120 to 999. Index 119 is still pure a; at 120, j = 0 gives g = 0.4
  // and 1.4; at 999, j = 879 gives g = 0.9 and 1.9; index 1000 is pure b. The 4 / 5 equals 2² /
  // (1² + 2²), so the gain depends on the signal as well as on the position.
  std::vector<float> v = joined->to_f32_vector();
  EXPECT_EQ(v[1000 - o - 1], 1.0f);
  EXPECT_FLOAT_EQ(v[1000 - o], 1.0f + 0.5f * (4.0f / 5.0f));
  EXPECT_FLOAT_EQ(v[999], 1.0f + 0.5f * (1.0f + 4.0f / 5.0f));
  EXPECT_EQ(v[1000], 2.0f);
  // Shorter than the overlap: an error, not a read out of range.
  EXPECT_FALSE(crossfade_join(constant(100, 1.0f), constant(1000, 1.0f), g));
}

TEST(ScalarQuantise, HalvesToEven) {
  // Floats whose product with 9 is exactly 2.5, 3.5 and -0.5 in f32.
  auto exact = [](float target) {
    // The division may round, so x * 9 can miss the target by a few units in the last place. The
    // loop moves x one float at a time towards the target, for at most 8 steps; the ASSERT below
    // confirms that it got there.
    float x = target / 9.0f;
    for (int i = 0; i < 8 && x * 9.0f != target; ++i) x = std::nextafter(x, x * 9.0f < target ? 1e9f : -1e9f);
    return x;
  };
  std::vector<float> xs = {exact(2.5f), exact(3.5f), exact(-0.5f), exact(-2.5f), 1.0f};
  for (size_t i = 0; i < 4; ++i) ASSERT_EQ(xs[i] * 9.0f, (std::array<float, 4>{2.5f, 3.5f, -0.5f, -2.5f}[i]));
  // The quantiser yields round(9x) / 9. Ties show the rounding mode: 2.5 goes to 2 and 3.5 to 4,
  // where rounding halves away from zero would give 3 and 4.
  auto q = quantize_latent(*Tensor::from_f32({5}, xs));
  ASSERT_TRUE(q);
  std::vector<float> v = q->to_f32_vector();
  EXPECT_EQ(v[0], 2.0f / 9.0f);
  EXPECT_EQ(v[1], 4.0f / 9.0f);
  // −0.5 rounds to zero; a negative zero would pass as well, since it compares equal to 0.0f.
  EXPECT_EQ(v[2], 0.0f);
  EXPECT_EQ(v[3], -2.0f / 9.0f);
  EXPECT_EQ(v[4], 1.0f);
}

TEST(ScalarGeometry, StandardWindow) {
  WindowGeometry g = window_geometry(744);
  // 744 frames of 1920 samples. Hop and overlap add up to the window: 1228800 + 199680 = 1428480.
  EXPECT_EQ(g.window_samples, 1428480);
  EXPECT_EQ(g.hop_samples, 1228800);
  EXPECT_EQ(g.overlap_samples, 199680);
  EXPECT_EQ(g.ramp_divisor, 199679.0f);
}

// The stage through its environment, on the production sizes of an empty
// checkpoint (short windows keep it quick): silence of the target length.
TEST(ScalarStageRun, FromEnvironmentOnEmptyCheckpoint) {
  std::string dir = velkor::testing::make_temp_dir();
  {
    // The directory holds no checkpoint yet, so this message also shows that the missing variable
    // is reported ahead of the missing model.
    ScopedEnv unset(kStagePlanEnv, std::nullopt);
    Status s = run_scalar_stage(dir, dir + "/out.wav", tensor::Device::cpu());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "missing VELKOR_HEARTCODEC_STAGE_PLAN_JSON for staged HeartCodec decode");
  }
  ASSERT_TRUE(write_burnpack_of(dir + "/heartcodec.bpk", {}));
  // The latents are 0.5 rather than zero, so the silence checked below comes from the model and
  // not from the input.
  std::vector<StagePlanWindow> windows(2, StagePlanWindow{{2, 128, 4}, std::vector<float>(2 * 128 * 4, 0.5f)});
  velkor::testing::write_file(dir + "/plan.bin", stage_plan_bytes(10000, windows));
  // The later ScopedEnv for the same variable is destroyed first and puts this path back; this one
  // then restores the value from before the test.
  ScopedEnv set(kStagePlanEnv, dir + "/plan.bin");
  ASSERT_TRUE(run_scalar_stage(dir, dir + "/out.wav", tensor::Device::cpu()));
  // The stage leaves its plan file in place; removing it is up to the caller.
  EXPECT_TRUE(fs::exists(dir + "/plan.bin"));
  SoxAudio a = read_with_sox(dir + "/out.wav", dir);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.samples, 10000);
  for (float v : a.data) ASSERT_EQ(v, 0.0f);
  // A plan that is not there names its path.
  ScopedEnv gone(kStagePlanEnv, dir + "/absent.bin");
  Status s = run_scalar_stage(dir, dir + "/out2.wav", tensor::Device::cpu());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to open " + dir + "/absent.bin");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velkor::heartcodec
