/*
 * Turns one window of audio codes into latent frames. embed_codes sums codebook rows into a
 * conditioning signal, which inference_codes stretches to two latent frames per code frame and
 * feeds to the estimator at every Euler step. Everything constant across steps is built once
 * before the loop, so only x and the time t change inside it. Unless a start is supplied, the
 * noise comes from the device's shared generator, so the order of calls affects the results.
 */
#include "heartcodec/flow_sampling.h"

#include <algorithm>
#include <array>

#include "heartcodec/estimator.h"
#include "tensor/elementwise.h"
#include "tensor/nn.h"
#include "tensor/random.h"
#include "tensor/shape_ops.h"

namespace velkor::heartcodec {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

// The lower bound keeps dt = 1/s finite in inference_codes.
uint64_t clamp_ode_steps(uint64_t steps) { return steps == 0 ? 1 : std::min(steps, kMaxOdeSteps); }

Result<Tensor> embed_codes(const FlowMatching& model, const Tensor& codes) {
  if (codes.rank() != 3) return fail("codes must be [batch, codebooks, frames], got {}", codes.shape().to_string());
  const int64_t B = codes.dim(0), K = codes.dim(1), T = codes.dim(2);
  const FlowMatchingConfig& c = model.config;
  VELKOR_TRY(acc0, Tensor::zeros(DType::F32, Shape{B, T, c.codebook_dim}, codes.device()));
  Tensor acc = acc0;
  // Surplus codebooks on either side are ignored: 10 code rows against 8 layers use the first 8,
  // and 4 code rows use layers 0 to 3.
  const int64_t used = std::min<int64_t>(int64_t(model.vq_embed.layers.size()), K);
  for (int64_t p = 0; p < used; ++p) {
    const Tensor& embed = model.vq_embed.layers[size_t(p)].embed;
    if (embed.rank() != 3) return fail("codebook {} embed must be 3-D, got {}", p, embed.shape().to_string());
    // Flattens the stored [1, size, dim] into a plain row table; with a leading 1, row numbers
    // equal code values.
    VELKOR_TRY(table, embed.reshape(Shape{embed.dim(0) * embed.dim(1), embed.dim(2)}));
    VELKOR_TRY(ids3, tensor::narrow(codes, 1, p, 1));
    VELKOR_TRY(ids, ids3.reshape(Shape{B, T}));
    VELKOR_TRY(rows, tensor::embedding(table, ids, /*clamp=*/true));
    VELKOR_TRY(sum, tensor::add(acc, rows));
    acc = sum;
  }
  VELKOR_TRY(h, linear_forward(model.vq_embed.project_out, acc));
  return linear_forward(model.cond_feature_emb, h);
}

namespace {

// [1, L, 1] f32: 1 where pick(mask value), else 0.
template <typename Pick>
Result<Tensor> frame_weights(const std::vector<int64_t>& mask, Pick pick, const tensor::Device& device) {
  // The two singleton axes let one weight per frame broadcast over batch and channels.
  std::vector<float> w(mask.size());
  for (size_t i = 0; i < mask.size(); ++i) w[i] = pick(mask[i]) ? 1.0f : 0.0f;
  return Tensor::from_f32(Shape{1, int64_t(mask.size()), 1}, w, device);
}

// Waits for the device's queued steps (nothing is read back).
Status wait_for(const Tensor& x) {
  x.device().synchronize();
  return ok();
}

}  // namespace

Result<Tensor> inference_codes(const FlowMatching& model, std::vector<Tensor> codes, const Tensor& true_latents,
                               uint64_t latent_len, uint64_t incontext, uint64_t steps,
                               std::optional<Tensor> initial_latent) {
  if (codes.empty()) return fail("inference_codes expects at least one codes tensor");
  Tensor code = std::move(codes.front());
  codes.clear();
  const FlowMatchingConfig& c = model.config;
  VELKOR_TRY(mu, embed_codes(model, code));  // [B, T, cond]
  const int64_t B = code.dim(0), T = code.dim(2), L = 2 * T;
  const uint64_t s = clamp_ode_steps(steps);
  VELKOR_TRY(mu2, tensor::repeat_interleave(mu, 1, 2));  // [B, L, cond]

  std::vector<int64_t> mask(size_t(L), 0);
  // Both lengths are clamped as unsigned values before the cast, so a huge argument becomes L
  // instead of a negative count.
  const int64_t gen_frames = int64_t(std::min<uint64_t>(latent_len, uint64_t(L)));
  const int64_t n = int64_t(std::min<uint64_t>(incontext, uint64_t(L)));
  std::fill(mask.begin(), mask.begin() + gen_frames, 2);
  // Must follow the fill with 2, since context overrides generated frames. With L = 744,
  // latent_len = 744 and incontext = 104, frames 0..103 hold 1 and 104..743 hold 2; frames past
  // both lengths stay 0.
  std::fill(mask.begin(), mask.begin() + n, 1);

  // c = mu2 · m + z · (1 − m); the unconditional rows see zeros.
  const tensor::Device device = mu.device();
  // Context and generated frames both keep their code conditioning; only frames marked 0 take
  // zero_cond_embedding1.
  VELKOR_TRY(m, frame_weights(mask, [](int64_t v) { return v > 0; }, device));
  VELKOR_TRY(one_minus_m, tensor::binary_scalar(tensor::BinaryOp::Sub, m, 1.0, /*scalar_first=*/true));
  VELKOR_TRY(z, model.zero_cond_embedding1.reshape(Shape{1, 1, model.zero_cond_embedding1.numel()}));
  VELKOR_TRY(cm, tensor::mul(mu2, m));
  VELKOR_TRY(cz, tensor::mul(z, one_minus_m));
  VELKOR_TRY(cond, tensor::add(cm, cz));
  VELKOR_TRY(cond_u, Tensor::zeros(DType::F32, cond.shape(), device));

  Tensor x;
  if (initial_latent) {
    if (initial_latent->shape() != Shape{B, L, c.latent_dim})
      return fail("initial latent override shape must match [batch, seq_len_interp, latent_dim]");
    x = std::move(*initial_latent);
  } else {
    VELKOR_TRY(noise, tensor::random_normal(device.generator(), Shape{B, L, c.latent_dim}));
    VELKOR_TRY(on_device, noise.to(device));
    x = on_device;
  }
  VELKOR_TRY(e, frame_weights(mask, [](int64_t v) { return v == 1; }, device));
  // Weights frames after the context by zero, so whatever finite values a caller pads true_latents
  // with do not reach the estimator.
  VELKOR_TRY(ctx, tensor::mul(true_latents, e));

  // What the two guidance rows share across steps: [ctx, c_u] over [ctx, c].
  std::array<Tensor, 2> unc = {ctx, cond_u}, con = {ctx, cond};
  VELKOR_TRY(tail_u, tensor::concat(unc, 2));
  VELKOR_TRY(tail_c, tensor::concat(con, 2));
  std::array<Tensor, 2> tails = {tail_u, tail_c};
  VELKOR_TRY(tail, tensor::concat(tails, 0));  // [2B, L, latent + cond]

  const float dt = 1.0f / float(s);
  // Spaces out the waits so that queued work stays bounded. Ten steps wait after i = 3, 6 and 9;
  // with fewer than six, i stays below 5 and the only wait is the one after the loop.
  const uint64_t period = s < 6 ? 5 : 3;
  Tensor ctx_head;
  if (n > 0) {
    VELKOR_TRY(h, tensor::narrow(ctx, 1, 0, n));
    ctx_head = h;
  }
  for (uint64_t i = 0; i < s; ++i) {
    // Velocity is taken at the start of each step, so t never reaches 1: four steps use 0, 0.25,
    // 0.5 and 0.75.
    const float t = float(i) * dt;
    if (n > 0) {
      const float keep = t * (-kInContextBlend) + 1.0f;
      VELKOR_TRY(xh, tensor::narrow(x, 1, 0, n));
      VELKOR_TRY(a, tensor::mul_scalar(xh, double(keep)));
      VELKOR_TRY(b, tensor::mul_scalar(ctx_head, double(t)));
      VELKOR_TRY(blended, tensor::add(a, b));
      if (n < L) {
        VELKOR_TRY(rest, tensor::narrow(x, 1, n, L - n));
        std::array<Tensor, 2> parts = {blended, rest};
        VELKOR_TRY(nx, tensor::concat(parts, 1));
        x = nx;
      } else {
        x = blended;
      }
    }
    // Both guidance halves must see the same x, so that their velocities differ only through the
    // conditioning; one estimator call then serves both.
    std::array<Tensor, 2> xs = {x, x};
    VELKOR_TRY(x2, tensor::concat(xs, 0));
    std::array<Tensor, 2> ins = {x2, tail};
    VELKOR_TRY(input, tensor::concat(ins, 2));  // rows 0..B−1 unconditional, B..2B−1 conditional
    VELKOR_TRY(v2, estimator_forward(model.estimator, input, t));
    VELKOR_TRY(v_u, v2.rows(0, B));
    VELKOR_TRY(v_c, v2.rows(B, 2 * B));
    VELKOR_TRY(diff, tensor::sub(v_c, v_u));
    // A scale above 1 pushes past the conditional velocity: v_u = 0.4 and v_c = 0.8 give 0.4 +
    // 1.25 · 0.4 = 0.9.
    VELKOR_TRY(scaled, tensor::mul_scalar(diff, double(kGuidanceScale)));
    VELKOR_TRY(v, tensor::add(v_u, scaled));
    VELKOR_TRY(step, tensor::mul_scalar(v, double(dt)));
    VELKOR_TRY(nx, tensor::add(x, step));
    x = nx;
    if (i >= 1 && i % period == 0) VELKOR_CHECK(wait_for(x));
  }
  VELKOR_CHECK(wait_for(x));
  // The steps above also move the context frames, so the known latents are put back exactly. When
  // context fills the window, ctx_head is already the whole result.
  if (n > 0) {
    if (n >= L) return ctx_head;
    VELKOR_TRY(rest, tensor::narrow(x, 1, n, L - n));
    std::array<Tensor, 2> parts = {ctx_head, rest};
    return tensor::concat(parts, 1);
  }
  return x;
}

}  // namespace velkor::heartcodec
