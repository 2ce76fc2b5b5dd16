// The few kernels of the decoder, on plain pointers.
//
// Every dot product uses one fixed order, whatever the instruction set and the
// number of tokens computed together: 64 lanes (lane = index mod 64) accumulated
// with fused multiply-adds, then the lanes summed in a fixed tree. A bf16 weight
// is widened exactly, so a bf16 matrix and its f32 copy give the same bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::llama {

enum class WeightType : uint8_t { F32, BF16 };

// A row-major matrix [rows, cols] whose row r holds the weights of output r
// (the checkpoint's [out, in] layout). Not owned.
struct MatrixView {
  const void* data = nullptr;
  WeightType type = WeightType::F32;
  uint64_t rows = 0, cols = 0;

  const void* row(uint64_t r) const {
    size_t es = type == WeightType::BF16 ? 2 : 4;
    return static_cast<const uint8_t*>(data) + r * cols * es;
  }
};

inline float bf16_to_f32(uint16_t v) {
  uint32_t bits = uint32_t(v) << 16;
  float f;
  __builtin_memcpy(&f, &bits, 4);
  return f;
}

// dot(w[0..n), x[0..n)) in the fixed order, fast path.
float dot_f32(const float* w, const float* x, size_t n);
float dot_bf16(const uint16_t* w, const float* x, size_t n);
// The same order in plain scalar code (reference for the tests).
float dot_f32_scalar(const float* w, const float* x, size_t n);
float dot_bf16_scalar(const uint16_t* w, const float* x, size_t n);

// y[t * ldy + (r - r0)] = dot(row r of w, x[t * w.cols ..]) for t < tokens and
// r in [r0, r1), spread over the worker pool by rows; each weight row is read once
// for all tokens.
void matmul_rows(const MatrixView& w, const float* x, size_t tokens, uint64_t r0, uint64_t r1,
                 float* y, size_t ldy);

// Several products over the same input in one parallel region (q/k/v, gate/up).
struct MatmulJob {
  const MatrixView* w;
  float* y;  // [tokens, w->rows]
};
void matmul_many(const MatmulJob* jobs, size_t count, const float* x, size_t tokens);

// y = x / sqrt(mean(x^2) + eps) * gamma over rows of width n.
void rms_norm_rows(const float* x, const float* gamma, float eps, size_t rows, size_t n, float* y);

}  // namespace velkor::llama
