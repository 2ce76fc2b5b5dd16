/*
 * Turns audio codes into the conditioning tensor of the diffusion. codes_to_context_latents runs
 * the chain: fit the list to the length, split each code into six scaled digits, project,
 * detokenize, then match the frame count and append the ones. Parsing stands apart, since the
 * codes may also come from a planner instead of text.
 */
#include "acestep/fsq.h"

#include <algorithm>
#include <cstdlib>

#include "common/unicode.h"
#include "tensor/shape_ops.h"

namespace velkor::acestep {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

namespace {

// The range test follows each digit, so v is at most 4294967295 before the next multiplication and
// the 64-bit sum cannot wrap. A lone "+" is rejected, and `out` is written only on success.
bool parse_code(std::string_view piece, uint32_t& out) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return false;
  uint64_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
    if (v > 0xFFFFFFFFull) return false;
  }
  out = uint32_t(v);
  return true;
}

}  // namespace

std::vector<uint32_t> parse_audio_code_list(std::string_view text) {
  std::vector<uint32_t> codes;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view piece =
        unicode::trim_white_space(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    uint32_t code;
    if (parse_code(piece, code)) codes.push_back(code);
    if (comma == std::string_view::npos) break;
    // After a trailing comma start equals text.size(); substr accepts that, and the empty piece is
    // then skipped.
    start = comma + 1;
  }
  return codes;
}

std::vector<uint32_t> fit_code_count(std::vector<uint32_t> codes, uint64_t secs) {
  const uint64_t p = secs == 0 ? 1 : 5 * secs;
  if (codes.size() > p) codes.resize(size_t(p));
  // Read after the cut and before the padding: with secs = 2, the codes {7, 9} become 7 followed
  // by nine 9s.
  const uint32_t fill = codes.empty() ? 0 : codes.back();
  codes.resize(size_t(p), fill);
  return codes;
}

Result<Tensor> decode_fsq_codes(std::span<const uint32_t> codes, const tensor::Device& device) {
  std::vector<float> values;
  values.reserve(codes.size() * kFsqDim);
  for (uint32_t code : codes) {
    // Larger codes become 63999, whose digits are all at their top level, so all six values are 1.
    const int64_t c = std::min<int64_t>(int64_t(code), kFsqCodeCount - 1);
    int64_t base = 1;
    for (size_t k = 0; k < kFsqDim; ++k) {
      const int64_t level = kFsqLevels[k];
      // The first position is the least significant digit. Code 523 gives the digits 3, 1, 0, 1,
      // 0, 0 and so about −0.143, −0.714, −1, −0.5, −1, −1.
      const int64_t digit = (c / base) % level;
      // 2d / (L − 1) − 1, in the operation order the two level kinds use.
      const float v = level == 8 ? float(2 * digit) / 7.0f - 1.0f : float(2 * digit) * 0.25f - 1.0f;
      values.push_back(v);
      base *= level;
    }
  }
  return Tensor::from_f32(Shape{1, int64_t(codes.size()), int64_t(kFsqDim)}, values, device);
}

Result<Tensor> tile_latent(const Tensor& latent, int64_t n) {
  if (latent.rank() != 3) return fail("expected a [batch, frames, channels] latent, got {}", latent.shape().to_string());
  const int64_t f = latent.dim(1);
  if (f == 0) return fail("cannot tile an empty latent");
  if (n == f) return latent;
  // Rounds up so that the copies cover n: with f = 300 and n = 750, r is 3 and the 900 frames are
  // cut to 750. When n < f, r is at most 1 and only the cut is needed.
  const int64_t r = (n + f - 1) / f;
  Tensor tiled = latent;
  if (r > 1) {
    VELKOR_TRY(rep, tensor::repeat(latent, 1, r));
    tiled = std::move(rep);
  }
  return tensor::slice(tiled, 1, 0, n);
}

Result<Tensor> codes_to_context_latents(const AceStepCondition& condition, const Tensor& silence_latent,
                                        std::vector<uint32_t> codes, uint64_t secs, int64_t t) {
  codes = fit_code_count(std::move(codes), secs);
  VELKOR_TRY(values, decode_fsq_codes(codes, silence_latent.device()));
  VELKOR_TRY(z, linear_forward(condition.quantizer.project_out, values));
  VELKOR_TRY(decoded, detokenizer_forward(condition.detokenizer, z));
  z = Tensor();
  const int64_t have = decoded.dim(1);
  // The codes follow whole seconds but t follows milliseconds, so t can be larger. At 2600 ms
  // there are 10 codes, or 50 frames at five per code, against t = 65; silence fills the last 15.
  if (t > have) {
    VELKOR_TRY(fill, tile_latent(silence_latent, t - have));
    const Tensor parts[] = {decoded, fill};
    VELKOR_TRY(joined, tensor::concat(parts, 1));
    decoded = std::move(joined);
  } else {
    VELKOR_TRY(cut, tensor::slice(decoded, 1, 0, t));
    decoded = std::move(cut);
  }
  Tensor source = decoded;
  // Presence alone counts, so even a value of "0" selects silence. The codes are still decoded
  // first, and a failure there still ends the call.
  if (std::getenv("VELKOR_ACESTEP_NOCODES") != nullptr) {
    VELKOR_TRY(silence, tile_latent(silence_latent, t));
    source = std::move(silence);
  }
  decoded = Tensor();
  // Batch and channel sizes come from the source, so the join along dimension 2 exactly doubles
  // the channels.
  VELKOR_TRY(ones, Tensor::full(DType::F32, Shape{source.dim(0), t, source.dim(2)}, 1.0, source.device()));
  const Tensor parts[] = {source, ones};
  return tensor::concat(parts, 2);
}

}  // namespace velkor::acestep
