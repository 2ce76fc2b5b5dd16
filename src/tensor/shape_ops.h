// Shape and indexing operations. Results are new contiguous tensors unless noted;
// axes may be negative (counted from the end).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "tensor/tensor.h"

namespace velkor::tensor {

// Axes reordered: result axis i is input axis perm[i].
Result<Tensor> permute(const Tensor& x, std::span<const int> perm);
Result<Tensor> transpose(const Tensor& x, int a, int b);

// Elements start, start + step, ... below end along `axis` (0 <= start <= end <= dim).
Result<Tensor> slice(const Tensor& x, int axis, int64_t start, int64_t end, int64_t step = 1);
inline Result<Tensor> narrow(const Tensor& x, int axis, int64_t start, int64_t length) {
  return slice(x, axis, start, start + length);
}
// Equal pieces of ceil(dim / chunks) along `axis` (the last may be shorter).
Result<std::vector<Tensor>> chunk(const Tensor& x, int chunks, int axis);

Result<Tensor> concat(std::span<const Tensor> parts, int axis);

// Constant padding of `before` and `after` elements along `axis`.
Result<Tensor> pad(const Tensor& x, int axis, int64_t before, int64_t after, double value = 0.0);

// Tiles the whole tensor `times` times along `axis` (torch repeat on one axis).
Result<Tensor> repeat(const Tensor& x, int axis, int64_t times);
// Repeats each element `times` times along `axis` (torch repeat_interleave).
Result<Tensor> repeat_interleave(const Tensor& x, int axis, int64_t times);

// Entries of `index` (i64/i32, 1-D) along `axis`. Out-of-range indices are an
// error, or clamped when `clamp` is set.
Result<Tensor> index_select(const Tensor& x, int axis, const Tensor& index, bool clamp = false);
// torch.gather: out[..., i, ...] = x[..., index[..., i, ...], ...] along `axis`;
// index has x's rank and may be smaller in every axis.
Result<Tensor> gather(const Tensor& x, int axis, const Tensor& index, bool clamp = false);

// Writes `src` into `dst` at [start, start + src.dim(axis)) along `axis` (all other
// dimensions equal, same type). `dst` must be writable: the key-value cache append.
Status assign_slice(Tensor& dst, int axis, int64_t start, const Tensor& src);
// Moves `length` entries along `axis` from `from` to `to` within `dst` (overlap
// allowed): the key-value cache shift when it is full.
Status move_slice(Tensor& dst, int axis, int64_t from, int64_t to, int64_t length);

// Integers start, start + step, ... below end as i64.
Result<Tensor> arange(int64_t start, int64_t end, int64_t step = 1);

// Inserts / removes a dimension of size 1 (views sharing storage).
Result<Tensor> unsqueeze(const Tensor& x, int axis);
Result<Tensor> squeeze(const Tensor& x, int axis);

}  // namespace velkor::tensor
