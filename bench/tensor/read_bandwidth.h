// The read-bandwidth probe every memory-bound benchmark measures its bound with:
// a 2 GiB buffer on 2 MiB pages (transparent huge pages where the kernel offers
// them, so that the figure is not the page walker's), read by every thread of the
// worker pool over its own contiguous share with eight independent vector
// accumulators; the best of several passes. Also the peak resident memory every
// benchmark reports beside it.
#pragma once

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#if defined(__AVX512F__) || defined(__AVX2__)
#include <immintrin.h>
#endif

#include "common/worker_pool.h"

namespace velkor::bench {

class ReadProbe {
 public:
  static constexpr size_t kBytes = size_t(2) << 30;
  static constexpr size_t kPage = size_t(2) << 20;

  ReadProbe() {
    void* m = ::mmap(nullptr, kBytes + kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    map_ = m;
    auto* base = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(m) + kPage - 1) & ~uintptr_t(kPage - 1));
#if defined(MADV_HUGEPAGE)
    ::madvise(base, kBytes, MADV_HUGEPAGE);
#endif
    data_ = base;
    const size_t n = kBytes / sizeof(float);
    worker_pool().parallel_for(n, size_t(1) << 20, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) data_[i] = 1.0f;
    });
  }
  ~ReadProbe() {
    if (map_) ::munmap(map_, kBytes + kPage);
  }
  ReadProbe(const ReadProbe&) = delete;
  ReadProbe& operator=(const ReadProbe&) = delete;

  // Bytes per second, the best of `passes` (0 when the buffer could not be mapped).
  double best(int passes = 5) {
    if (!data_) return 0.0;
    double top = 0.0;
    for (int p = 0; p < passes; ++p) {
      auto t0 = std::chrono::steady_clock::now();
      sink_ += pass();
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      top = std::max(top, double(kBytes) / s);
    }
    return top;
  }
  float sink() const { return sink_; }
  // Bytes the probe holds resident (0 when the buffer could not be mapped).
  size_t resident_bytes() const { return data_ ? kBytes : 0; }

 private:
  float pass() {
    const size_t n = kBytes / sizeof(float);
    const size_t tasks = worker_pool().thread_count();
    std::vector<float> partial(tasks * 16, 0.0f);  // a cache line each
    const float* p = data_;
    worker_pool().run(tasks, [&](size_t t) {
      const size_t b = n / tasks * t, e = t + 1 == tasks ? n : n / tasks * (t + 1);
      float s = 0.0f;
      size_t i = b;
#if defined(__AVX512F__)
      __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
      for (; i + 128 <= e; i += 128) {
        a0 = _mm512_add_ps(a0, _mm512_loadu_ps(p + i));
        a1 = _mm512_add_ps(a1, _mm512_loadu_ps(p + i + 16));
        a2 = _mm512_add_ps(a2, _mm512_loadu_ps(p + i + 32));
        a3 = _mm512_add_ps(a3, _mm512_loadu_ps(p + i + 48));
        a4 = _mm512_add_ps(a4, _mm512_loadu_ps(p + i + 64));
        a5 = _mm512_add_ps(a5, _mm512_loadu_ps(p + i + 80));
        a6 = _mm512_add_ps(a6, _mm512_loadu_ps(p + i + 96));
        a7 = _mm512_add_ps(a7, _mm512_loadu_ps(p + i + 112));
      }
      // Lanes summed through memory: GCC 12's _mm512_reduce_add_ps warns about its own headers.
      alignas(64) float lanes[16];
      _mm512_store_ps(lanes, _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)),
                                           _mm512_add_ps(_mm512_add_ps(a4, a5), _mm512_add_ps(a6, a7))));
      for (float l : lanes) s += l;
#elif defined(__AVX2__)
      __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
      for (; i + 64 <= e; i += 64) {
        a0 = _mm256_add_ps(a0, _mm256_loadu_ps(p + i));
        a1 = _mm256_add_ps(a1, _mm256_loadu_ps(p + i + 8));
        a2 = _mm256_add_ps(a2, _mm256_loadu_ps(p + i + 16));
        a3 = _mm256_add_ps(a3, _mm256_loadu_ps(p + i + 24));
        a4 = _mm256_add_ps(a4, _mm256_loadu_ps(p + i + 32));
        a5 = _mm256_add_ps(a5, _mm256_loadu_ps(p + i + 40));
        a6 = _mm256_add_ps(a6, _mm256_loadu_ps(p + i + 48));
        a7 = _mm256_add_ps(a7, _mm256_loadu_ps(p + i + 56));
      }
      __m256 acc = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                                 _mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7)));
      alignas(32) float lanes[8];
      _mm256_store_ps(lanes, acc);
      for (float l : lanes) s += l;
#endif
      for (; i < e; ++i) s += p[i];
      partial[t * 16] = s;
    });
    float total = 0.0f;
    for (size_t t = 0; t < tasks; ++t) total += partial[t * 16];
    return total;
  }

  void* map_ = nullptr;
  float* data_ = nullptr;
  float sink_ = 0.0f;
};

// One measurement with a probe of its own: its 2 GiB are mapped and freed around
// it, so they never add to the peak of the work measured between calls.
inline double read_bandwidth() {
  ReadProbe probe;
  return probe.best();
}

// The process's peak resident set (VmHWM), or getrusage's figure where /proc is absent.
inline uint64_t peak_rss_bytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return uint64_t(ru.ru_maxrss) * 1024;
}

}  // namespace velkor::bench
