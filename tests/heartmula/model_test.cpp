// The model against the PyTorch reference on a tiny bf16 checkpoint.
#include <gtest/gtest.h>

#include <cmath>

#include "heartmula/embedding.h"
#include "heartmula/generate.h"
#include "heartmula/model.h"
#include "heartmula/transformer.h"
#include "tensor/random.h"
#include "tensor/shape_ops.h"
#include "tiny_model.h"

namespace velkor::heartmula {
namespace {

using testing::kTinyAudioVocab;
using testing::kTinyTextVocab;
using testing::tiny_config;

// Logits agree to this (their magnitudes are a few units; f32 sums in another order).
constexpr double kAbsTol = 2e-4;
// The two tolerances add up: a reference logit of 3 may differ by 2e-4 + 3e-4 = 5e-4.
constexpr double kRelTol = 1e-4;

// One checkpoint and one loaded model serve every test of this suite, because making them runs a
// Python script. The helpers form two sides: generate runs our model and reference runs the script
// on the same checkpoint and inputs, then frames_of and worst_excess bring the script's JSON into
// a form that can be compared.
class HeartmulaModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(testing::make_tiny_checkpoint());
    auto m = load_heartmula_model(*dir_ + "/heartmula.bpk", tensor::Device::cpu(), kTinyTextVocab, kTinyAudioVocab,
                                  nullptr, tiny_config());
    // A failed load returns from here with model_ still null, which the delete in
    // TearDownTestSuite accepts.
    ASSERT_TRUE(m) << m.error().message();
    // Releasing the pointer takes the model away from the local result, which would otherwise
    // destroy it at the end of this function. From here on TearDownTestSuite owns it.
    model_ = m->release();
  }
  static void TearDownTestSuite() {
    delete model_;
    delete dir_;
  }

  struct Run {
    std::vector<Frame> frames;
    std::vector<std::vector<float>> logits;
  };

  // Runs our model greedily: top_k = 1 leaves no choice to chance, so equal inputs give equal
  // frames. The default audio_eos of 1000 lies far above the audio vocabulary of 40, so no code
  // reaches it and the run gives all the frames asked for.
  static Run generate(std::vector<int64_t> tags, std::vector<int64_t> lyrics, uint64_t frames, float cfg,
                      int64_t audio_eos = 1000) {
    Run run;
    // The input keeps only a pointer to this function object, so it has to live until
    // generate_audio_frames returns. Each call copies the logits out as plain floats and adds one
    // entry to the run.
    std::function<void(const tensor::Tensor&)> observe = [&](const tensor::Tensor& l) {
      run.logits.push_back(l.to_f32_vector());
    };
    HeartmulaGenerationInput in;
    in.tags_tokens = tags;
    in.lyrics_tokens = lyrics;
    in.text_bos_id = 1;
    in.text_eos_id = 2;
    in.empty_id = 3;
    in.audio_eos_id = audio_eos;
    in.max_frames = frames;
    in.top_k = 1;
    in.cfg_scale = cfg;
    in.on_logits = &observe;
    auto f = generate_audio_frames(*model_, tensor::Device::cpu(), in);
    // An ASSERT cannot be used in a function that returns a value. After a failure the test is
    // marked as failed and the caller gets a Run without frames.
    EXPECT_TRUE(f) << f.error().message();
    if (f) run.frames = *f;
    return run;
  }

  static std::string join(const std::vector<int64_t>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) s += ',';
      s += std::to_string(v[i]);
    }
    return s;
  }

  static nlohmann::json reference(const std::vector<int64_t>& tags, const std::vector<int64_t>& lyrics,
                                  uint64_t frames, float cfg, const std::string& extra = "") {
    // The quotes keep an empty list as an argument of its own: without them `--lyrics` would be
    // followed directly by `--frames`. The extra text goes in unquoted so that it can hold several
    // arguments.
    return testing::run_reference(*dir_, "--tags '" + join(tags) + "' --lyrics '" + join(lyrics) +
                                             "' --frames " + std::to_string(frames) + " --cfg " +
                                             std::to_string(cfg) + " " + extra);
  }

  // Largest |ours − theirs| beyond the tolerance, over every code's logits.
  static double worst_excess(const Run& ours, const nlohmann::json& ref) {
    // Starting from 0 means that differences within the tolerance leave the result at 0, which is
    // why callers test for `<= 0.0`.
    double worst = 0.0;
    // Only the entries both sides have are compared, so a caller that cares about the number of
    // entries must check it separately. The check on n keeps an empty comparison from passing as a
    // match.
    size_t n = std::min(ours.logits.size(), ref["logits"].size());
    EXPECT_GT(n, 0u);
    for (size_t i = 0; i < n; ++i) {
      const auto& want = ref["logits"][i];
      EXPECT_EQ(ours.logits[i].size(), want.size());
      for (size_t j = 0; j < std::min(ours.logits[i].size(), want.size()); ++j) {
        double w = want[j].get<double>();
        // For a wanted 2.0 and our 2.0005 the difference is 5e-4 and the allowance 2e-4 + 2e-4 =
        // 4e-4, so the excess is 1e-4 and the comparison fails.
        double excess = std::fabs(ours.logits[i][j] - w) - (kAbsTol + kRelTol * std::fabs(w));
        worst = std::max(worst, excess);
      }
    }
    return worst;
  }

  static std::vector<Frame> frames_of(const nlohmann::json& ref) {
    std::vector<Frame> out;
    for (const auto& f : ref["frames"]) out.push_back(f.get<Frame>());
    return out;
  }

  static std::string* dir_;
  static HeartmulaModel* model_;
};
std::string* HeartmulaModelTest::dir_ = nullptr;
HeartmulaModel* HeartmulaModelTest::model_ = nullptr;

TEST_F(HeartmulaModelTest, GreedyFramesAndLogitsMatchTheReference) {
  struct Case {
    const char* name;
    std::vector<int64_t> tags, lyrics;
    uint64_t frames;
    float cfg;
  };
  // The cases vary the guidance scale and the framing. With bos 1 and eos 2 the tags {1, 20, 2}
  // already have both ends, so nothing may be added to them, while the empty lyrics consist of the
  // framing alone.
  const std::vector<Case> cases = {
      {"guided", {5, 6}, {7, 8, 9}, 4, 1.5f},
      {"unguided", {11}, {12, 13}, 3, 1.0f},
      {"already framed, empty lyrics", {1, 20, 2}, {}, 2, 3.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run ours = generate(c.tags, c.lyrics, c.frames, c.cfg);
    nlohmann::json ref = reference(c.tags, c.lyrics, c.frames, c.cfg);
    // Codes are integers and must agree exactly; only the logits get a tolerance.
    EXPECT_EQ(ours.frames, frames_of(ref));
    EXPECT_EQ(ours.logits.size(), ref["logits"].size());
    EXPECT_LE(worst_excess(ours, ref), 0.0);
  }
}

// A control for the comparison itself: the script is told to compute one thing differently, and
// the result must then lie clearly outside the tolerance. The limit of 0.01 is fifty times the
// absolute tolerance, so rounding alone cannot satisfy it.
TEST_F(HeartmulaModelTest, TheComparisonSeesAWrongRotaryPairingAndAWrongGuidance) {
  Run ours = generate({5, 6}, {7, 8, 9}, 2, 1.5f);
  for (const char* mutation : {"rope", "guidance"}) {
    SCOPED_TRACE(mutation);
    nlohmann::json ref = reference({5, 6}, {7, 8, 9}, 2, 1.5f, std::string("--mutate ") + mutation);
    EXPECT_GT(worst_excess(ours, ref), 0.01);
  }
}

TEST_F(HeartmulaModelTest, AStopCodeEndsTheFrames) {
  // A negative threshold stops at the first frame: no frames at all.
  EXPECT_TRUE(generate({5}, {7}, 5, 1.5f, -1).frames.empty());
  // A threshold inside the vocabulary stops where the reference stops.
  Run full = generate({5}, {7}, 6, 1.5f);
  // The run must have its full length before frames[3] is read below.
  ASSERT_EQ(full.frames.size(), 6u);
  // The threshold becomes the highest code of the fourth frame, so that frame is sure to contain a
  // code that reaches it. The second greedy run repeats the same frames and ends there at the
  // latest, without keeping that frame. An earlier frame may hold an equally high code, hence at
  // most three frames below, not exactly three.
  int64_t threshold = 0;
  for (int64_t c : full.frames[3]) threshold = std::max(threshold, c);
  Run stopped = generate({5}, {7}, 6, 1.5f, threshold);
  nlohmann::json ref = reference({5}, {7}, 6, 1.5f, "--audio-eos " + std::to_string(threshold));
  EXPECT_EQ(stopped.frames, frames_of(ref));
  EXPECT_LE(stopped.frames.size(), 3u);
}

// The cache must make the split invisible: seven positions fed at once have to give the same final
// output as five fed together and two fed one by one. Generation depends on this, since a prompt
// is followed by single steps.
TEST_F(HeartmulaModelTest, PrefillThenStepsEqualsOnePrefill) {
  tensor::Generator gen(5);
  auto x = tensor::random_normal(gen, tensor::Shape{2, 7, 64});
  ASSERT_TRUE(x);
  auto head = tensor::narrow(*x, 1, 0, 5);
  ASSERT_TRUE(head);
  // Each run needs its own cache, because the steps continue from what the prefill left there.
  // Sharing one would append the second run to the first.
  auto whole = new_transformer_cache(model_->backbone, model_->config, 2, 16);
  auto parts = new_transformer_cache(model_->backbone, model_->config, 2, 16);
  ASSERT_TRUE(whole && parts);
  auto one = transformer_prefill(model_->backbone, *x, *whole);
  ASSERT_TRUE(one);
  auto h = transformer_prefill(model_->backbone, *head, *parts);
  ASSERT_TRUE(h);
  for (int64_t t = 5; t < 7; ++t) {
    auto row = tensor::narrow(*x, 1, t, 1);
    ASSERT_TRUE(row);
    // Each step overwrites h, so only the output for the last position remains. It is compared
    // with the output of the whole prefill, which must therefore have the same size as that of a
    // single step.
    h = transformer_step(model_->backbone, *row, *parts);
    ASSERT_TRUE(h);
  }
  EXPECT_EQ(parts->length(), 7);
  std::vector<float> a = one->to_f32_vector(), b = h->to_f32_vector();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-5) << i;
}

TEST_F(HeartmulaModelTest, ProgressReportsOncePerChunkOfTwelve) {
  // The wanted values fit 0.99 × chunk / chunks, reported as a chunk starts. 13 frames need two
  // chunks, giving 0 and 0.99 / 2 = 0.495; 25 frames need three, giving 0, 0.33 and 0.66. A
  // completed run therefore does not report 1.0 here.
  for (auto [frames, want] : std::vector<std::pair<uint64_t, std::vector<float>>>{
           {12, {0.0f}}, {13, {0.0f, 0.495f}}, {25, {0.0f, 0.33000001f, 0.66000003f}}}) {
    std::vector<float> seen;
    shell::ProgressCallback cb = [&](std::string_view phase, std::string_view op, float p) {
      EXPECT_EQ(phase, "generator");
      EXPECT_EQ(op, "Generating audio tokens");
      seen.push_back(p);
    };
    HeartmulaGenerationInput in;
    std::vector<int64_t> tags = {5};
    in.tags_tokens = tags;
    in.text_bos_id = 1;
    in.text_eos_id = 2;
    in.audio_eos_id = 1000;
    in.max_frames = frames;
    in.top_k = 1;
    in.on_progress = &cb;
    auto f = generate_audio_frames(*model_, tensor::Device::cpu(), in);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->size(), frames);
    // The floats are compared exactly, so even a reordering of the arithmetic that changes the
    // last bit shows up.
    EXPECT_EQ(seen, want);
  }
}

TEST_F(HeartmulaModelTest, TextIdsOutsideTheVocabularyAreRefused) {
  struct Case {
    int64_t bos, eos, empty;
    std::vector<int64_t> tags, lyrics;
    std::string want;
  };
  // A vocabulary of 50 has the ids 0 to 49, so 50 is the first one outside and -1 lies just below.
  // Each case has a single bad id, which ties the message to the check that must have refused it.
  const std::vector<Case> cases = {
      {50, 2, 3, {5}, {7}, "text_bos_id of gen_config.json 50 is outside the text vocabulary of 50 ids"},
      {1, -1, 3, {5}, {7}, "text_eos_id of gen_config.json -1 is outside"},
      {1, 2, 1 << 20, {5}, {7}, "empty_id of gen_config.json 1048576 is outside"},
      {1, 2, 3, {5, 77}, {7}, "tag token id 77 is outside"},
      {1, 2, 3, {5}, {7, 50}, "lyric token id 50 is outside the text vocabulary of 50 ids (text_embeddings.weight)"},
  };
  for (const Case& c : cases) {
    HeartmulaGenerationInput in;
    in.tags_tokens = c.tags;
    in.lyrics_tokens = c.lyrics;
    in.text_bos_id = c.bos;
    in.text_eos_id = c.eos;
    in.empty_id = c.empty;
    in.max_frames = 1;
    auto f = generate_audio_frames(*model_, tensor::Device::cpu(), in);
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().message().find(c.want), std::string::npos) << f.error().message();
  }
}

// Only the missing end is added, so framing a list twice gives the same as framing it once: {5}
// becomes {1, 5, 2}, which then stays as it is.
TEST(HeartmulaFraming, EnsureBosEos) {
  const std::vector<std::pair<std::vector<int64_t>, std::vector<int64_t>>> cases = {
      {{}, {1, 2}}, {{5}, {1, 5, 2}}, {{1, 5}, {1, 5, 2}}, {{5, 2}, {1, 5, 2}}, {{1, 2}, {1, 2}}};
  for (const auto& [in, want] : cases) EXPECT_EQ(ensure_bos_eos(1, 2, in), want);
  // When both ids are equal, the one put in as the start also counts as the end, so an empty list
  // becomes {4} and not {4, 4}.
  EXPECT_EQ(ensure_bos_eos(4, 4, std::vector<int64_t>{}), std::vector<int64_t>{4});
}

TEST(HeartmulaLoading, BrokenCheckpointsFailWithTheirMessages) {
  struct Case {
    const char* make_args;
    std::string top;
    std::string cause;  // "" for none
  };
  // The last case has two faults at once and expects the missing tensor to be reported, not the
  // wrong row count. This fixes the order of the checks: a failed weight import comes before the
  // shape check of the audio embeddings.
  const std::vector<Case> cases = {
      {"--drop audio_embeddings.weight", "missing audio_embeddings.weight in HeartMula burnpack", ""},
      {"--audio-embeddings-rows 321", "unexpected audio_embeddings.weight shape [321, 64], expected [320, 64]", ""},
      {"--drop muq_linear.bias", "failed to load HeartMula weights from ", "Missing tensors: [muq_linear.bias]"},
      {"--transpose backbone.layers.0.attn.k_proj.weight", "failed to load HeartMula weights from ",
       "Import errors: [backbone.layers.0.attn.k_proj.weight"},
      {"--drop muq_linear.bias --audio-embeddings-rows 7", "failed to load HeartMula weights from ", "Missing tensors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.make_args);
    std::string dir = testing::make_tiny_checkpoint(c.make_args);
    auto m = load_heartmula_model(dir + "/heartmula.bpk", tensor::Device::cpu(), kTinyTextVocab, kTinyAudioVocab,
                                  nullptr, tiny_config());
    ASSERT_FALSE(m);
    // Only the beginning is compared, because the message about failed weights goes on after "from
    // ", and the checkpoint lies in a new temporary directory for each case.
    EXPECT_EQ(m.error().message().substr(0, c.top.size()), c.top) << m.error().message();
    // An empty expected cause is a demand of its own: the error must then have no cause at all.
    if (c.cause.empty()) {
      EXPECT_EQ(m.error().cause(), nullptr);
    } else {
      ASSERT_NE(m.error().cause(), nullptr);
      EXPECT_NE(m.error().cause()->message().find(c.cause), std::string::npos) << m.error().cause()->message();
    }
  }
}

}  // namespace
}  // namespace velkor::heartmula
