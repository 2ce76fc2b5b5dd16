// The process-wide data-parallel worker pool.
//
// One pool serves every data-parallel loop of the process, tensor kernels
// included. It is sized once: by `configure_worker_pool` (the `--decode-threads`
// value) before first use, else by the machine's core count at first use.
// Work is split into index ranges; callers must make results independent of the
// split (each output element written by exactly one task, reductions in fixed order).
#pragma once

#include <cstddef>
#include <functional>

#include "common/error.h"

namespace velkor {

class WorkerPool {
 public:
  // Number of threads that run tasks (the calling thread counts as one).
  virtual size_t thread_count() const = 0;

  // Runs fn(i) for every i in [0, tasks), spread over the pool; returns when all ran.
  // Nested calls from inside a task run inline on the calling thread.
  virtual void run(size_t tasks, const std::function<void(size_t task)>& fn) = 0;

  // Splits [0, n) into contiguous chunks of at least `grain` indices and runs
  // fn(begin, end) for each chunk.
  void parallel_for(size_t n, size_t grain, const std::function<void(size_t begin, size_t end)>& fn);

  virtual ~WorkerPool() = default;
};

// The process-wide pool (created on first use).
WorkerPool& worker_pool();

// Sizes the process-wide pool. Fails when `threads` is 0 or when the pool was
// already created with another size.
Status configure_worker_pool(size_t threads);

}  // namespace velkor
