/*
 * Provides the overflow-checked arithmetic, the frame count of a duration and the comparison of a
 * byte count with physical memory. Callers derive sizes from the frame count with checked_mul and
 * pass the result to check_length_fits before allocating.
 */
#include "acestep/length.h"

#include <unistd.h>

#include <algorithm>

namespace velkor::acestep {

Result<uint64_t> checked_mul(uint64_t a, uint64_t b, std::string_view what) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return fail("{} overflows", what);
  return r;
}

Result<uint64_t> checked_add(uint64_t a, uint64_t b, std::string_view what) {
  uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return fail("{} overflows", what);
  return r;
}

Result<uint64_t> acestep_latent_frames(uint64_t duration_ms) {
  VELKOR_TRY(scaled, checked_mul(duration_ms, 25, fmt::format("the latent frame count of --length {} ms", duration_ms)));
  VELKOR_TRY(rounded, checked_add(scaled, 500, fmt::format("the latent frame count of --length {} ms", duration_ms)));
  // The added 500 rounds halves up: 2620 ms gives 66000 / 1000 = 66, and 2619 ms gives 65. For 100
  // ms the quotient is 3, raised to 5.
  return std::max<uint64_t>(5, rounded / 1000);
}

uint64_t physical_memory_bytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  uint64_t r = 0;
  // A product beyond 64 bits becomes the maximum, which no byte count can exceed.
  if (__builtin_mul_overflow(uint64_t(pages), uint64_t(page), &r)) return UINT64_MAX;
  return r;
}

Status check_length_fits(uint64_t duration_ms, uint64_t bytes, std::string_view what) {
  const uint64_t mem = physical_memory_bytes();
  // An unknown memory size skips the test instead of refusing each request.
  if (mem != 0 && bytes > mem)
    return fail("--length {} ms needs {} bytes for {}, more than the {} bytes of memory", duration_ms, bytes, what,
                mem);
  return ok();
}

}  // namespace velkor::acestep
