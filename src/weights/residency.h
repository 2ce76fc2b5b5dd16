// Residency of mapped weights: a stage's weights faulted in ahead of its first
// product (in parallel, so the product does not pay page faults one by one) and
// dropped after its last use, so that only the running stage's weights stay
// resident. Tensors that are not views of a weight file are left as they are.
#pragma once

#include <cstdint>
#include <span>

#include "tensor/tensor.h"
#include "weights/byte_source.h"

namespace velkor::weights {

// Returns the bytes of the tensors that were advised (those mapped from a file).
uint64_t advise_residency(std::span<const tensor::Tensor* const> tensors, Residency r);

}  // namespace velkor::weights
