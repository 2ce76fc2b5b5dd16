/*
 * Lays out a HeartMuLa model directory from a set of sizes. One tensor list, built from the fixed
 * entries plus two transformer stacks, feeds both fills: shared zeros go straight to the common
 * burnpack writer, while random weights take a path of their own that writes the metadata first
 * and then each tensor at its precomputed offset. The directory writer adds a small codec file, a
 * character-level tokenizer and a generation configuration whose ids must agree with that
 * tokenizer and the audio vocabulary.
 */
#include "heartmula_fixture.h"

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace velkor::heartmula::fixtures {

namespace {

using weights::ElementType;
using weights::fixtures::Fill;
using weights::fixtures::FixtureTensor;

// Shapes are brace-initialised lists of uint64_t, which reject an implicit conversion from int64_t
// as narrowing.
uint64_t u(int64_t v) { return static_cast<uint64_t>(v); }

// Appends nine tensors per layer and one closing norm. With the default sizes that is 28 * 9 + 1 =
// 253 for the backbone and 3 * 9 + 1 = 28 for the decoder; the eight fixed tensors bring the total
// to 289.
void add_transformer(std::vector<FixtureTensor>& out, const std::string& name, int64_t layers, int64_t heads,
                     int64_t kv_heads, const HeartmulaFixtureSizes& s) {
  // `hidden` must be a multiple of `heads`, or the query rows would not match the square output
  // projection. Backbone: 3072 / 24 = 128, so keys and values have 8 * 128 = 1024 rows; decoder:
  // 3072 / 8 = 384, giving 4 * 384 = 1536.
  const int64_t d = s.hidden / heads;
  for (int64_t i = 0; i < layers; ++i) {
    const std::string p = fmt::format("{}.layers.{}.", name, i);
    out.push_back({p + "attn.q_proj.weight", ElementType::BF16, {u(heads * d), u(s.hidden)}});
    out.push_back({p + "attn.k_proj.weight", ElementType::BF16, {u(kv_heads * d), u(s.hidden)}});
    out.push_back({p + "attn.v_proj.weight", ElementType::BF16, {u(kv_heads * d), u(s.hidden)}});
    out.push_back({p + "attn.output_proj.weight", ElementType::BF16, {u(s.hidden), u(s.hidden)}});
    out.push_back({p + "mlp.w1.weight", ElementType::BF16, {u(s.mlp_width), u(s.hidden)}});
    out.push_back({p + "mlp.w2.weight", ElementType::BF16, {u(s.hidden), u(s.mlp_width)}});
    out.push_back({p + "mlp.w3.weight", ElementType::BF16, {u(s.mlp_width), u(s.hidden)}});
    out.push_back({p + "sa_norm.scale", ElementType::BF16, {u(s.hidden)}});
    out.push_back({p + "mlp_norm.scale", ElementType::BF16, {u(s.hidden)}});
  }
  out.push_back({name + ".norm.scale", ElementType::BF16, {u(s.hidden)}});
}

uint16_t bf16_bits(float f) { return weights::fixtures::f32_to_bf16_bits(f); }

// pwrite may store fewer bytes than asked, so the loop advances pointer, count and offset together
// until nothing is left.
Status write_all(int fd, const void* data, size_t n, uint64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w <= 0) return fail(io_error_from_errno(errno));
    p += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return ok();
}

}  // namespace

std::vector<FixtureTensor> heartmula_fixture_tensors(const HeartmulaFixtureSizes& s, FixtureFill fill,
                                                     uint64_t seed) {
  std::vector<FixtureTensor> out = {
      {"text_embeddings.weight", ElementType::BF16, {s.text_vocab, u(s.hidden)}},
      {"audio_embeddings.weight", ElementType::BF16, {8 * s.audio_vocab, u(s.hidden)}},
      {"unconditional_text_embedding.weight", ElementType::BF16, {1, u(s.hidden)}},
      {"projection.weight", ElementType::BF16, {u(s.hidden), u(s.hidden)}},
      {"codebook0_head.weight", ElementType::BF16, {s.audio_vocab, u(s.hidden)}},
      {"audio_head", ElementType::BF16, {7, u(s.hidden), s.audio_vocab}},
      {"muq_linear.weight", ElementType::BF16, {u(s.hidden), u(s.muq_width)}},
      {"muq_linear.bias", ElementType::BF16, {u(s.hidden)}},
  };
  add_transformer(out, "backbone", s.backbone_layers, s.backbone_heads, s.backbone_kv_heads, s);
  add_transformer(out, "decoder", s.decoder_layers, s.decoder_heads, s.decoder_kv_heads, s);
  for (size_t i = 0; i < out.size(); ++i) {
    if (fill == FixtureFill::SharedZeros) {
      out[i].fill = Fill::zeros();
      // One group name for the whole list makes the tensors point at a single byte range.
      out[i].share = "zero";
    } else {
      // The seed depends on the position in the list, so inserting or reordering tensors changes
      // the values of those that move.
      out[i].fill = Fill::random(seed + i);
    }
  }
  return out;
}

Status write_heartmula_bpk(const std::string& path, const HeartmulaFixtureSizes& s, FixtureFill fill,
                           uint64_t seed) {
  std::vector<FixtureTensor> tensors = heartmula_fixture_tensors(s, fill, seed);
  if (fill == FixtureFill::SharedZeros) return weights::fixtures::write_burnpack(path, tensors);
  // Random: metadata first, then each tensor's bytes drawn and written on their own.
  std::vector<weights::fixtures::RawDescriptor> desc;
  uint64_t offset = 0;
  for (const FixtureTensor& t : tensors) {
    uint64_t n = 1;
    for (uint64_t d : t.shape) n *= d;
    // Two bytes per bf16 element; `end` excludes the padding, so the element count can be
    // recovered from it later.
    desc.push_back({t.path, "BF16", t.shape, offset, offset + 2 * n});
    // Rounds the next start up to a multiple of 64: a tensor of 5 elements fills bytes 0 to 10 and
    // the next one begins at 64. Gaps are never written and read back as zeros.
    offset = (offset + 2 * n + 63) / 64 * 64;
  }
  std::vector<std::byte> meta = weights::fixtures::burnpack_metadata(desc);
  // With no payload this yields just the part before the tensor data, so its size is the base for
  // the offsets above.
  std::vector<std::byte> head = weights::fixtures::assemble_burnpack(meta, {});
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(io_error_from_errno(errno));
  Status st = write_all(fd, head.data(), head.size(), 0);
  const uint64_t base = head.size();
  std::vector<uint16_t> buf;
  // A failed write ends the loop through `st`, yet control still reaches the close below.
  for (size_t i = 0; st && i < tensors.size(); ++i) {
    const uint64_t n = (desc[i].end - desc[i].start) / 2;
    buf.resize(static_cast<size_t>(n));
    // Norm scales near 1, everything else small: activations stay finite.
    const bool scale = tensors[i].path.find("norm.scale") != std::string::npos;
    // Norm scales fall at about 0.9 to 1.1. Other weights are bounded by one over the root of the
    // last dimension, about 0.018 for 3072, which keeps sums over that dimension modest.
    const float spread = scale ? 0.1f : 1.0f / std::sqrt(static_cast<float>(tensors[i].shape.back()));
    const float offset = scale ? 1.0f : 0.0f;
    // Each tensor starts from its own state, so its values do not depend on those drawn before it.
    // Xorshift never leaves zero; the + 1 gives seed 0, tensor 0 the state 1.
    uint64_t state = (seed * 1000003 + i) * 0x9E3779B97F4A7C15ull + 1;
    for (uint64_t j = 0; j < n; ++j) {
      state ^= state >> 12;  // xorshift64*: fast enough for gigabytes
      state ^= state << 25;
      state ^= state >> 27;
      const uint64_t r = state * 0x2545F4914F6CDD1Dull;
      // The top 24 bits fit a float's significand exactly, so the result cannot round up to 1.
      const float unit = static_cast<float>(r >> 40) * (1.0f / 16777216.0f);  // [0, 1)
      buf[size_t(j)] = bf16_bits(offset + spread * (2.0f * unit - 1.0f));
    }
    st = write_all(fd, buf.data(), buf.size() * 2, base + desc[i].start);
  }
  // The close comes first in the condition so that it runs even after a failed write, whose
  // earlier error is then kept.
  if (::close(fd) != 0 && st) st = fail(io_error_from_errno(errno));
  return st;
}

// With an empty merge list, characters never combine: "A" (65) is id 34, and space to "~" take 1
// to 95. The quote and the backslash are escaped to keep the JSON valid.
std::string tiny_tokenizer_json() {
  std::string vocab = "\"<unk>\": 0";
  for (int c = 32; c < 127; ++c) {
    std::string tok(1, static_cast<char>(c));
    if (c == '"' || c == '\\') tok = "\\" + tok;
    vocab += fmt::format(", \"{}\": {}", tok, c - 31);
  }
  vocab += ", \"<s>\": 96";
  return R"({"version": "1.0", "added_tokens": [{"id": 96, "content": "<s>", "single_word": false, "lstrip": false,)"
         R"( "rstrip": false, "normalized": false, "special": true}], "normalizer": null, "pre_tokenizer": null,)"
         R"( "post_processor": {"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}},)"
         R"( {"Sequence": {"id": "A", "type_id": 0}}], "pair": [], "special_tokens": {"<s>": {"id": "<s>", "ids": [96],)"
         R"( "tokens": ["<s>"]}}}, "decoder": null, "model": {"type": "BPE", "unk_token": "<unk>", "vocab": {)" +
         vocab + R"(}, "merges": []}})";
}

Status write_heartmula_model_dir(const std::string& dir, const HeartmulaFixtureSizes& s, FixtureFill fill,
                                 uint64_t seed) {
  VELKOR_CHECK(write_heartmula_bpk(dir + "/heartmula.bpk", s, fill, seed));
  VELKOR_CHECK(weights::fixtures::write_burnpack(
      dir + "/heartcodec.bpk",
      {{"flow_matching.cond_feature_emb.weight", ElementType::F32, {8, 4}, Fill::random(3)},
       {"flow_matching.estimator.proj_in.ffn_1.weight", ElementType::F32, {4, 4}, Fill::random(4)},
       {"flow_matching.estimator.proj_out.ffn_2.weight", ElementType::F32, {4, 4}, Fill::random(5)},
       {"scalar_model.decoder.0.bias", ElementType::F32, {4}, Fill::zeros()}}));
  const std::string tok = tiny_tokenizer_json();
  VELKOR_CHECK(weights::fixtures::write_file(dir + "/tokenizer.json", std::as_bytes(std::span(tok))));
  // Doubled braces are fmt's escape for literal ones. Ids 97 to 99 lie just past the tokenizer's
  // last id, 96, so no encoded text can produce them.
  const std::string gen = fmt::format(R"({{"text_bos_id": 97, "text_eos_id": 98, "audio_eos_id": {}, "empty_id": 99}})",
                                      s.audio_vocab);
  return weights::fixtures::write_file(dir + "/gen_config.json", std::as_bytes(std::span(gen)));
}

}  // namespace velkor::heartmula::fixtures
