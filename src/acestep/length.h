// Sizes that follow from a request's length, in checked arithmetic: a length whose
// sizes overflow, or whose buffers could not fit in this machine's memory, is a
// clear error before anything is allocated for it.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace velkor::acestep {

// a · b, or "{what} overflows".
Result<uint64_t> checked_mul(uint64_t a, uint64_t b, std::string_view what);
Result<uint64_t> checked_add(uint64_t a, uint64_t b, std::string_view what);

// Latent frames of a duration (25 per second, rounded, at least 5):
// max(5, (duration · 25 + 500) / 1000).
Result<uint64_t> acestep_latent_frames(uint64_t duration_ms);

// Bytes of physical memory (0 when the system cannot tell).
uint64_t physical_memory_bytes();

// Fails with "--length {} ms needs {} bytes for {}, more than the {} bytes of
// memory" when `bytes` exceeds the machine's memory.
Status check_length_fits(uint64_t duration_ms, uint64_t bytes, std::string_view what);

}  // namespace velkor::acestep
