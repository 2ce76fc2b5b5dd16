// The diffusion transformer, the seeded noise, the schedules and the sampling loop,
// against the PyTorch reference of the tiny set.
#include <gtest/gtest.h>

#include <cstdlib>

#include "acestep/condition.h"
#include "acestep/config.h"
#include "acestep/dit.h"
#include "acestep/generation.h"
#include "audio_reference.h"
#include "tensor/tensor.h"

namespace velkor::acestep {
namespace {

using tensor::Shape;
using tensor::Tensor;
using testing::AudioReference;
using testing::error_of;

// The tiny transformer is run once and then in whole sampling loops, and the results are held
// against recorded tensors. Control follows one path: weights are loaded, the condition is
// encoded, a cross-attention cache is built from it for that model, and the forward pass or the
// loop reads model and cache together. Noise and schedules feed the loops and are compared
// exactly, so a loop that fails while they pass points to the model or the stepping. Prompt and
// metadata texts are checked against literal strings.
constexpr double kTolerance = 2e-5;  // of the output's RMS

const AudioReference& reference() { return AudioReference::need(); }

AceStepConfig tiny_config() { return *read_acestep_config(reference().path("dit_config.json")); }

// Moves the loaded model out of the result instead of copying its weights. Tests that alter a
// model call this again for one of their own.
AceStepDiT tiny_dit() {
  auto d = load_acestep_dit(tiny_config(), reference().path("acestep-dit.bpk"));
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message());
  return std::move(*d);
}

// The condition sequence the reference used.
Tensor encoder_hidden() {
  // The sequence is computed by the condition encoder, not read from a record, so an encoder fault
  // shows in the tests here as well.
  const auto& ref = reference();
  AceStepCondition c = new_acestep_condition(tiny_config());
  EXPECT_TRUE(load_acestep_condition_weights(c, ref.path("acestep-condition.bpk")).has_value());
  auto ones = *Tensor::full(tensor::DType::I64, Shape{1, 9}, 1.0);
  return *encode_conditions(c, ref["encode/caption"], ref["encode/lyric"], ones, ref["encode/timbre"]);
}

TEST(AceStepDiT, ForwardMatchesReference) {
  const auto& ref = reference();
  const AceStepDiT dit = tiny_dit();
  // The tiny configuration must contain a sliding layer; without one the two window cases of the
  // mutation test would change nothing.
  EXPECT_TRUE(dit.has_sliding_layers);
  auto cache = build_cross_attention_cache(dit, encoder_hidden());
  ASSERT_TRUE(cache.has_value()) << cache.error().message();
  auto v = dit_forward(dit, ref["dit/x"], 0.75f, ref["dit/context"], *cache);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->shape(), (Shape{1, 9, 4}));  // T = 9 with patch 2: one padding frame, cut again
  EXPECT_LT(error_of(*v, ref["dit/v"]), kTolerance);
}

TEST(AceStepDiT, MutationsAreSeen) {
  const auto& ref = reference();
  // Encoded once outside the loop, since the mutations touch the transformer and not the condition
  // encoder.
  const Tensor enc = encoder_hidden();
  struct Case {
    const char* name;
    void (*mutate)(AceStepDiT&);
  };
  // Here the window width belongs to the model and the flag to the layer, unlike the condition
  // encoder, where the attention of a layer holds both.
  const Case cases[] = {
      {"norm epsilon", [](AceStepDiT& d) { d.layers[0].self_attn_norm.eps = 1e-1; }},
      {"q_norm epsilon", [](AceStepDiT& d) { d.layers[1].cross_attn.q_norm.eps = 1e-1; }},
      {"rotary theta", [](AceStepDiT& d) { d.rope_theta = 100.0; }},
      {"sliding window off", [](AceStepDiT& d) { d.layers[0].use_sliding_window = false; }},
      {"window of 1", [](AceStepDiT& d) { d.sliding_window = 1; }},
      {"layer 1 sliding", [](AceStepDiT& d) { d.layers[1].use_sliding_window = true; }},
  };
  for (const Case& k : cases) {
    AceStepDiT dit = tiny_dit();
    k.mutate(dit);
    // Built after the mutation, so the cached keys and values come from the altered model too.
    auto cache = build_cross_attention_cache(dit, enc);
    auto v = dit_forward(dit, ref["dit/x"], 0.75f, ref["dit/context"], *cache);
    ASSERT_TRUE(v.has_value());
    // At least 2e-3, a hundred times what the matching test accepts.
    EXPECT_GT(error_of(*v, ref["dit/v"]), 100 * kTolerance) << k.name;
  }
}

TEST(AceStepDiT, RejectsBadInputs) {
  const auto& ref = reference();
  const AceStepDiT dit = tiny_dit();
  // One cache from an intact model serves all the cases below, so a failure has to come from the
  // forward pass and not from building the cache.
  auto cache = *build_cross_attention_cache(dit, encoder_hidden());
  // Context of 3 channels per side instead of 2C: the concatenation has 7, not 12.
  auto bad = dit_forward(dit, ref["dit/x"], 0.5f, *Tensor::zeros(tensor::DType::F32, Shape{1, 9, 3}), cache);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Number of channels in input tensor and input channels of convolution must be equal.");
  AceStepDiT no_kv = tiny_dit();
  // Zero key/value heads, and the zero patch size below, must come back as an error value and not
  // reach an integer division.
  no_kv.layers[1].cross_attn.num_key_value_heads = 0;
  EXPECT_FALSE(dit_forward(no_kv, ref["dit/x"], 0.5f, ref["dit/context"], cache).has_value());
  AceStepDiT no_patch = tiny_dit();
  no_patch.patch_size = 0;
  EXPECT_FALSE(dit_forward(no_patch, ref["dit/x"], 0.5f, ref["dit/context"], cache).has_value());
  // The copy keeps the shared cache whole. Without its last key entry the cache no longer covers
  // every layer, which must be refused before a layer indexes past the end.
  CrossAttentionCache short_cache = cache;
  short_cache.keys.pop_back();
  EXPECT_FALSE(dit_forward(dit, ref["dit/x"], 0.5f, ref["dit/context"], short_cache).has_value());
}

TEST(AceStepDiT, LoadErrorsNameTheFile) {
  const std::string path = reference().path("acestep-condition.bpk");
  // The condition file opens normally but lacks the transformer's tensors, so this reaches the
  // validation step; the path further down that does not exist fails earlier under the same outer
  // message.
  auto d = load_acestep_dit(tiny_config(), path);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "failed to load AceStep DiT weights from " + path);
  ASSERT_NE(d.error().cause(), nullptr);
  // rfind with position 0 matches at the start alone, so this is a prefix test; the list of tensor
  // names after it is left open.
  EXPECT_EQ(d.error().cause()->message().rfind("Validation error: Missing tensors: ", 0), 0u)
      << d.error().cause()->message();
  auto missing = load_acestep_dit(tiny_config(), reference().path("no-such.bpk"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "failed to load AceStep DiT weights from " + reference().path("no-such.bpk"));
}

TEST(AceStepDiT, RepeatKvIfNeeded) {
  std::vector<float> v(2 * 3);
  for (size_t i = 0; i < v.size(); ++i) v[i] = float(i);
  // One batch, two heads, three positions, width 1: head 0 holds 0, 1, 2 and head 1 holds 3, 4, 5.
  Tensor x = *Tensor::from_f32(Shape{1, 2, 3, 1}, v);
  auto same = repeat_kv_if_needed(x, 1);
  // A repeat of 1 must hand back the same storage, not a copy.
  EXPECT_TRUE(same->shares_storage_with(x));
  auto rep = repeat_kv_if_needed(x, 2);
  EXPECT_EQ(rep->shape(), (Shape{1, 4, 3, 1}));
  // Copies stand next to their own head, in the order 0, 0, 1, 1. The order 0, 1, 0, 1 has the
  // same shape but would pair queries with the wrong keys.
  EXPECT_EQ(rep->to_f32_vector(), (std::vector<float>{0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}));
}

TEST(AceStepSampling, NoiseIsBitExact) {
  const auto& ref = reference();
  EXPECT_EQ(seeded_normal_noise(42, 36), ref["noise/seed42"].to_f32_vector());
  // The largest 64-bit seed shows that no bits are lost on the way into the generator.
  auto odd = seeded_normal_noise(0xFFFFFFFFFFFFFFFFull, 7);
  EXPECT_EQ(odd, ref["noise/odd"].to_f32_vector());
  // An odd count ends on a cosine value: the first 7 of 8 agree.
  auto even = seeded_normal_noise(0xFFFFFFFFFFFFFFFFull, 8);
  EXPECT_EQ(std::vector<float>(even.begin(), even.begin() + 7), odd);
  EXPECT_NE(seeded_normal_noise(43, 36), seeded_normal_noise(42, 36));
}

TEST(AceStepSampling, SchedulesAreExact) {
  const auto& ref = reference();
  EXPECT_EQ(turbo_schedule(), ref["schedule/turbo"].to_f32_vector());
  EXPECT_EQ(linear_schedule(), ref["schedule/linear"].to_f32_vector());
  auto lin = linear_schedule();
  // Step 8 of 50 is 1 - 8/50 = 0.84, but the expected float is the one just above 0.84f. The order
  // of the float operations decides this last bit, so rewriting the formula can break the test.
  EXPECT_EQ(lin[8], 0.84000003f);
  EXPECT_EQ(lin[15], 0.7f);
  // True selects the eight turbo steps, false the fifty linear ones.
  EXPECT_EQ(diffusion_schedule(true).size(), 8u);
  EXPECT_EQ(diffusion_schedule(false).size(), 50u);
}

TEST(AceStepSampling, LoopsMatchReferenceAndSeeMutations) {
  const auto& ref = reference();
  const AceStepDiT dit = tiny_dit();
  auto cache = *build_cross_attention_cache(dit, encoder_hidden());
  // 9 frames of 4 channels take 36 values, the same seed and count the noise test compares
  // exactly.
  auto noise = seeded_normal_noise(42, 9 * 4);
  Tensor x0 = *Tensor::from_f32(Shape{1, 9, 4}, noise);
  struct Case {
    const char* name;
    std::vector<float> schedule;
  };
  for (const Case& k : {Case{"loop/turbo", turbo_schedule()}, Case{"loop/linear", linear_schedule()}}) {
    std::vector<float> reports;
    shell::ProgressCallback progress = [&](std::string_view phase, std::string_view op, float f) {
      EXPECT_EQ(phase, "dit");
      EXPECT_EQ(op, "diffusing");
      reports.push_back(f);
    };
    auto x = run_diffusion(dit, x0, ref["dit/context"], cache, k.schedule, progress);
    ASSERT_TRUE(x.has_value()) << x.error().message();
    // Five times looser than for a single forward pass, because rounding adds up over 8 or 50
    // steps.
    EXPECT_LT(error_of(*x, ref[k.name]), 1e-4) << k.name;
    // One report per schedule entry.
    ASSERT_EQ(reports.size(), k.schedule.size());
    EXPECT_EQ(reports.back(), 1.0f);
    // The first report is already 1/8 or 1/50, not 0: progress counts finished steps and ends at
    // exactly 1.
    EXPECT_EQ(reports.front(), 1.0f / float(k.schedule.size()));

    // One time of the schedule moved, or the final step dropped: the result leaves the tolerance.
    std::vector<float> moved = k.schedule;
    // Moves entry 4 of 8 or entry 25 of 50. The error must then exceed ten times the limit
    // accepted above.
    moved[moved.size() / 2] += 0.01f;
    auto xm = run_diffusion(dit, x0, ref["dit/context"], cache, moved, nullptr);
    EXPECT_GT(error_of(*xm, ref[k.name]), 1e-3) << k.name << " moved";
    std::vector<float> shorter(k.schedule.begin(), k.schedule.end() - 1);
    auto xs = run_diffusion(dit, x0, ref["dit/context"], cache, shorter, nullptr);
    EXPECT_GT(error_of(*xs, ref[k.name]), 1e-3) << k.name << " shorter";
  }
}

TEST(AceStepGeneration, MetadataText) {
  EXPECT_EQ(acestep_metadata_text({}, 0), "- bpm: N/A\n- timesignature: N/A\n- keyscale: N/A\n- duration: 0 seconds\n");
  // The fields are filled as bpm, key scale, time signature, while the text prints the time
  // signature before the key scale.
  AceStepMetadata m{120.0f, std::string("C major"), std::string("4/4")};
  EXPECT_EQ(acestep_metadata_text(m, 30),
            "- bpm: 120\n- timesignature: 4/4\n- keyscale: C major\n- duration: 30 seconds\n");
  m.bpm = 120.5f;
  // The first 13 characters are the whole bpm line with its newline.
  EXPECT_EQ(acestep_metadata_text(m, 2).substr(0, 13), "- bpm: 120.5\n");
  m.bpm = 0.1f;
  // The value must print as 0.1 and not with the extra digits of the nearest float. This line is
  // shorter, so the 13 characters reach into the next one.
  EXPECT_EQ(acestep_metadata_text(m, 2).substr(0, 13), "- bpm: 0.1\n- ");
  EXPECT_EQ(acestep_caption_prompt("dreamy", {}, 2),
            "# Instruction\nGenerate audio semantic tokens based on the given conditions:\n\n# Caption\ndreamy\n\n"
            "# Metas\n- bpm: N/A\n- timesignature: N/A\n- keyscale: N/A\n- duration: 2 seconds\n<|endoftext|>\n");
  // The caption prompt ends with a newline after its end marker, the lyric prompt does not.
  EXPECT_EQ(acestep_lyric_prompt(), "# Languages\nunknown\n\n# Lyric\n[Instrumental]<|endoftext|>");
}

}  // namespace
}  // namespace velkor::acestep
