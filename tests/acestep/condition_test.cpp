// The condition encoder, the packing of masked sequences and the way from audio
// codes to context latents, against the PyTorch reference of the tiny set.
#include <gtest/gtest.h>

#include <cstdlib>

#include "acestep/condition.h"
#include "acestep/config.h"
#include "acestep/fsq.h"
#include "audio_reference.h"
#include "tensor/shape_ops.h"

namespace velkor::acestep {
namespace {

using tensor::Shape;
using tensor::Tensor;
using testing::AudioReference;
using testing::error_of;

// Recorded inputs run through the tiny encoder, and the largest deviation, scaled by the RMS of
// the recorded output, must stay below one tolerance. Tests build on each other's helpers in a
// fixed order: the configuration is read, a model is shaped from it, then weights are loaded into
// that model. The mutation test turns the comparison round and demands a large error, which shows
// that the tolerance can tell a wrong model detail from rounding. Packing, code parsing, code
// fitting, digit decoding and tiling are checked against hand-written values and need no model
// files.
constexpr double kTolerance = 2e-5;  // of the output's RMS

// The first call may run the generator script. Later calls return the same object, which is not
// freed, so references into it hold until the process ends.
const AudioReference& reference() { return AudioReference::need(); }

// Reads the file anew and returns by value, so a test can edit its copy, as the layer type test
// does, without touching the others.
AceStepConfig tiny_config() {
  auto c = read_acestep_config(reference().path("dit_config.json"));
  EXPECT_TRUE(c.has_value());
  return *c;
}

// Loading fills a model that already has its layers, so construction from the configuration must
// come first. Every call gives a separate model that a test may alter.
AceStepCondition tiny_condition(const AceStepConfig& config) {
  AceStepCondition c = new_acestep_condition(config);
  auto s = load_acestep_condition_weights(c, reference().path("acestep-condition.bpk"));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return c;
}

// A mask that marks every position as valid. It has to be I64, because pack_sequences refuses a
// mask of another type.
Tensor ones_i64(int64_t b, int64_t t) { return *Tensor::full(tensor::DType::I64, Shape{b, t}, 1.0); }

TEST(AceStepCondition, EncodeMatchesReference) {
  const auto& ref = reference();
  const AceStepConfig config = tiny_config();
  const AceStepCondition c = tiny_condition(config);
  auto out = encode_conditions(c, ref["encode/caption"], ref["encode/lyric"], ones_i64(1, 9), ref["encode/timbre"]);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // 9 + 1 + 7 makes 17 positions in one sequence; the 9 is the length of the lyric mask passed
  // above, and 32 is the hidden size.
  EXPECT_EQ(out->shape(), (Shape{1, 9 + 1 + 7, 32}));
  EXPECT_LT(error_of(*out, ref["encode/out"]), kTolerance);
}

TEST(AceStepCondition, PaddingMaskMatchesReference) {
  const auto& ref = reference();
  const AceStepCondition c = tiny_condition(tiny_config());
  // The lyric encoder is called directly with a recorded mask, since the all-ones mask of the test
  // above cannot show how padded positions are handled.
  auto out = lyric_encoder_forward(c.lyric_encoder, ref["lyric_pad/in"], ref["lyric_pad/mask"]);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_LT(error_of(*out, ref["lyric_pad/out"]), kTolerance);
}

// Each change of a model detail the reference depends on must show in the output.
TEST(AceStepCondition, MutationsAreSeen) {
  const auto& ref = reference();
  const AceStepConfig config = tiny_config();
  struct Case {
    const char* name;
    void (*mutate)(AceStepCondition&);
  };
  // Lambdas without captures convert to plain function pointers, so the table can hold them.
  // Between them the cases touch normalization, rotary positions and the attention window of both
  // layers.
  const Case cases[] = {
      {"norm epsilon", [](AceStepCondition& c) { c.lyric_encoder.layers[0].input_layernorm.eps = 1e-1; }},
      {"rotary theta", [](AceStepCondition& c) { c.lyric_encoder.rope_theta = 100.0; }},
      {"sliding window off", [](AceStepCondition& c) { c.lyric_encoder.layers[0].self_attn.use_sliding_window = false; }},
      {"window of 1", [](AceStepCondition& c) { c.lyric_encoder.layers[0].self_attn.sliding_window = 1; }},
      {"layer 1 sliding", [](AceStepCondition& c) {
         // Flag and width are set together, so the case does not depend on the width layer 1 was
         // built with.
         c.lyric_encoder.layers[1].self_attn.use_sliding_window = true;
         c.lyric_encoder.layers[1].self_attn.sliding_window = 2;
       }},
  };
  for (const Case& k : cases) {
    // A newly loaded model per case keeps the mutations from adding up; otherwise a later case
    // could pass on the effect of an earlier one.
    AceStepCondition c = tiny_condition(config);
    k.mutate(c);
    auto out = encode_conditions(c, ref["encode/caption"], ref["encode/lyric"], ones_i64(1, 9), ref["encode/timbre"]);
    ASSERT_TRUE(out.has_value());
    // The bound is 100 * 2e-5 = 2e-3, far enough above the matching tolerance that rounding alone
    // cannot satisfy it.
    EXPECT_GT(error_of(*out, ref["encode/out"]), 100 * kTolerance) << k.name;
  }
}

TEST(AceStepCondition, LayerTypesAreMatchedExactly) {
  AceStepConfig config = tiny_config();
  // Index 1 differs from index 0 by one capital letter and must not switch the window on. The list
  // has three entries, so index 3 tests the fallback to full attention.
  config.layer_types = {"sliding_attention", "Sliding_attention", "full_attention"};
  EXPECT_TRUE(new_acestep_encoder_layer(config, 0).self_attn.use_sliding_window);
  EXPECT_FALSE(new_acestep_encoder_layer(config, 1).self_attn.use_sliding_window);
  EXPECT_FALSE(new_acestep_encoder_layer(config, 2).self_attn.use_sliding_window);
  EXPECT_FALSE(new_acestep_encoder_layer(config, 3).self_attn.use_sliding_window);  // past the list
}

TEST(AceStepCondition, QuantizerWidthFollowsTheHiddenSize) {
  AceStepConfig config = tiny_config();
  // No weights are loaded here, so both widths can come from the configuration alone.
  const AceStepCondition c = new_acestep_condition(config);
  EXPECT_EQ(c.quantizer.project_out.out, 32);
  EXPECT_EQ(c.quantizer.project_in.in, 32);
}

TEST(AceStepCondition, MissingTensorNamesTheFile) {
  // The DiT file is a valid burnpack without any condition tensor.
  AceStepCondition c = new_acestep_condition(tiny_config());
  // The outer error names the file and its cause lists the tensors. A maintainer who changes the
  // wrapping has to keep both levels.
  auto s = load_acestep_condition_weights(c, reference().path("acestep-dit.bpk"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "failed to load condition weights from " + reference().path("acestep-dit.bpk"));
  // The next line dereferences the cause, so a null one must end the test here.
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_NE(s.error().cause()->message().find("Missing tensors: "), std::string::npos);
}

// ---- pack_sequences --------------------------------------------------------------------

Tensor rows_f32(int64_t t, float base) {
  std::vector<float> v;
  // Row i is {base + i, -(base + i)}: base 10 gives {10, -10} for row 0. The value tells which
  // input row it came from, and the negated second feature shows whether whole rows moved.
  for (int64_t i = 0; i < t; ++i) v.insert(v.end(), {base + float(i), -(base + float(i))});
  return *Tensor::from_f32(Shape{1, t, 2}, v);
}

TEST(AceStepCondition, PackSequencesOrdersByMask) {
  struct Case {
    std::vector<int64_t> m1, m2;
    std::vector<float> first_features;  // feature 0 of each output row
    std::vector<int64_t> mask;
  };
  // The masks are joined and the rows sorted by mask value, highest first, with ties in input
  // order. In the first case the joined mask 1, 0, 1, 1 belongs to rows 0, 1, 2, 10, so row 1 goes
  // last and the new mask has three ones. In the third, 1, 2, -1, 0 sorts to 2, 1, 0, -1, which
  // gives rows 1, 0, 10, 2.
  const Case cases[] = {
      {{1, 0, 1}, {1}, {0, 2, 10, 1}, {1, 1, 1, 0}},
      {{1, 1, 1}, {1}, {0, 1, 2, 10}, {1, 1, 1, 1}},
      {{1, 2, -1}, {0}, {1, 0, 10, 2}, {1, 1, 0, 0}},  // 2 first; negative counts as invalid, after 0
  };
  for (const Case& k : cases) {
    auto out = pack_sequences(rows_f32(3, 0.0f), rows_f32(1, 10.0f), *Tensor::from_i64(Shape{1, 3}, k.m1),
                              *Tensor::from_i64(Shape{1, 1}, k.m2));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    auto h = out->first.to_f32_vector();
    // Four rows of two features. The loop below reads up to h[7], so a wrong size must stop the
    // test first.
    ASSERT_EQ(h.size(), 8u);
    for (size_t p = 0; p < 4; ++p) {
      EXPECT_EQ(h[2 * p], k.first_features[p]);
      EXPECT_EQ(h[2 * p + 1], -k.first_features[p]);
    }
    EXPECT_EQ(out->second.to_i64_vector(), k.mask);
  }
}

TEST(AceStepCondition, PackSequencesRejectsDisagreeingInputs) {
  // Three features against two: the sequences cannot be joined along their length.
  auto bad_width = pack_sequences(rows_f32(3, 0), *Tensor::zeros(tensor::DType::F32, Shape{1, 1, 3}), ones_i64(1, 3),
                                  ones_i64(1, 1));
  EXPECT_FALSE(bad_width.has_value());
  // Two mask entries for three rows.
  auto short_mask = pack_sequences(rows_f32(3, 0), rows_f32(1, 0), ones_i64(1, 2), ones_i64(1, 1));
  EXPECT_FALSE(short_mask.has_value());
  // This mask is wrong in type and in shape, {1, 3, 2}; the type is what the error must report.
  auto float_mask = pack_sequences(rows_f32(3, 0), rows_f32(1, 0), rows_f32(3, 0), ones_i64(1, 1));
  ASSERT_FALSE(float_mask.has_value());
  EXPECT_EQ(float_mask.error().message(), "mask1 must materialize as i64");
}

// ---- audio codes -----------------------------------------------------------------------

TEST(AceStepCodes, ParseSkipsBadPieces) {
  struct Case {
    const char* text;
    std::vector<uint32_t> codes;
  };
  // Pieces are trimmed and one leading plus is accepted. In the first case 4294967296 is one more
  // than a uint32_t holds and is dropped, not wrapped to 0. In the last one 4294967295 still fits,
  // "1 2" and "++3" are dropped, and the no-break and em spaces around 5 are trimmed like ordinary
  // ones.
  const Case cases[] = {
      {"12, +7,abc,-1,,4294967296, 99 ", {12, 7, 99}},
      {"", {}},
      {" , ,\t,", {}},
      {"4294967295,+0,1 2,++3,\u00a05\u2003", {4294967295u, 0, 5}},
  };
  for (const Case& k : cases) EXPECT_EQ(parse_audio_code_list(k.text), k.codes) << k.text;
}

TEST(AceStepCodes, FitToTheSecondCount) {
  // One second takes five codes, and a short list is filled with its last code. An empty list is
  // filled with 0, and zero seconds still gives one code, so the result is not empty.
  EXPECT_EQ(fit_code_count({5, 9}, 1), (std::vector<uint32_t>{5, 9, 9, 9, 9}));
  EXPECT_EQ(fit_code_count({}, 2), std::vector<uint32_t>(10, 0));
  EXPECT_EQ(fit_code_count({3, 4}, 0), (std::vector<uint32_t>{3}));
  EXPECT_EQ(fit_code_count({}, 0), (std::vector<uint32_t>{0}));
}

TEST(AceStepCodes, FsqDigits) {
  // 63999 is 8*8*8*5*5*5 - 1, the code with every digit at its top. 70000 lies beyond it and must
  // give the same row, so large codes are clamped and not wrapped.
  const uint32_t codes[] = {0, 63999, 70000, 12345};
  auto t = decode_fsq_codes(codes);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->shape(), (Shape{1, 4, 6}));
  auto v = t->to_f32_vector();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(v[size_t(i)], -1.0f);
    EXPECT_EQ(v[size_t(6 + i)], 1.0f);
    EXPECT_EQ(v[size_t(12 + i)], 1.0f);
  }
  // 12345 splits, lowest digit first, into 1, 7, 0 at eight levels and 4, 4, 0 at five. A digit d
  // of n levels becomes 2d/(n-1) - 1, so the first is 2/7 - 1 = -0.714.
  const float want[] = {-0.71428573f, 1.0f, -1.0f, 1.0f, 1.0f, -1.0f};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(v[size_t(18 + i)], want[i]) << i;
}

TEST(AceStepCodes, TileLatent) {
  std::vector<float> f = {0, 1, 2};
  Tensor lat = *Tensor::from_f32(Shape{1, 3, 1}, f);
  // Seven frames from three are two whole copies and the first frame of a third. A shorter target
  // cuts the latent instead.
  EXPECT_EQ(tile_latent(lat, 7)->to_f32_vector(), (std::vector<float>{0, 1, 2, 0, 1, 2, 0}));
  EXPECT_EQ(tile_latent(lat, 2)->to_f32_vector(), (std::vector<float>{0, 1}));
  EXPECT_EQ(tile_latent(lat, 3)->to_f32_vector(), f);
  // With zero frames there is nothing to repeat, so an error has to come back whatever length is
  // asked for.
  auto empty = tile_latent(*Tensor::zeros(tensor::DType::F32, Shape{1, 0, 4}), 5);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "cannot tile an empty latent");
}

TEST(AceStepCodes, ContextLatentsMatchReference) {
  const auto& ref = reference();
  const AceStepCondition c = tiny_condition(tiny_config());
  const Tensor silence = testing::read_latent(ref.path("silence_latent.bpk"));
  std::vector<uint32_t> codes;
  for (int64_t v : ref["context/codes"].to_i64_vector()) codes.push_back(uint32_t(v));

  ::unsetenv("VELKOR_ACESTEP_NOCODES");
  // Two seconds are ten codes and decode to 50 frames, five per code, which leaves 13 of the 63
  // frames to fill.
  auto out = codes_to_context_latents(c, silence, codes, 2, 63);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_LT(error_of(*out, ref["context/out"]), kTolerance);
  // Frames past the 50 decoded ones are the silence latent, channels C.. are ones.
  auto v = out->to_f32_vector();
  auto s = silence.to_f32_vector();
  for (int64_t f = 50; f < 63; ++f)
    for (int64_t ch = 0; ch < 4; ++ch) {
      // A frame holds eight values, four latent channels and then four ones. The silence starts
      // again at its own frame 0: for f = 50 and ch = 1, v[401] must equal s[1].
      EXPECT_EQ(v[size_t(f * 8 + ch)], s[size_t((f - 50) * 4 + ch)]);
      EXPECT_EQ(v[size_t(f * 8 + 4 + ch)], 1.0f);
    }

  // One second decodes to 25 frames and 20 are asked for, so this covers cutting where the call
  // above covers filling.
  auto cut = codes_to_context_latents(c, silence, {5, 9}, 1, 20);
  ASSERT_TRUE(cut.has_value());
  EXPECT_LT(error_of(*cut, ref["context/short"]), kTolerance);

  ::setenv("VELKOR_ACESTEP_NOCODES", "", 1);
  // The variable is removed right after this call, because the environment is shared by the whole
  // process and later tests would lose their codes.
  auto nocodes = codes_to_context_latents(c, silence, codes, 2, 63);
  ::unsetenv("VELKOR_ACESTEP_NOCODES");
  ASSERT_TRUE(nocodes.has_value());
  // Compared value for value, without the tolerance used for decoded codes.
  EXPECT_EQ(nocodes->to_f32_vector(), ref["context/nocodes"].to_f32_vector());
}

}  // namespace
}  // namespace velkor::acestep
