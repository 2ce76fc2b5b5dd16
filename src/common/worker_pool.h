// The process-wide data-parallel worker pool.
//
// One pool serves every data-parallel loop of the process, tensor kernels
// included. It is sized once: by `configure_worker_pool` (the `--decode-threads`
// value) before first use, else by the machine's core count at first use.
// Work is split into index ranges; callers must make results independent of the
// split (each output element written by exactly one task, reductions in fixed order).
//
// Dispatch is built for token-by-token decoding, where kernels call the pool
// thousands of times a second: callables are passed by reference (no allocation),
// idle workers spin briefly on an atomic before they sleep.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "common/error.h"

namespace velkor {

// A non-owning reference to a callable; valid while the referenced callable lives
// (for the duration of a pool call).
template <typename Sig>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef> &&
                                                    std::is_invocable_r_v<R, F&, Args...>>>
  FunctionRef(F&& f) noexcept  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, Args... a) -> R {
          return (*static_cast<std::add_pointer_t<std::remove_reference_t<F>>>(o))(
              std::forward<Args>(a)...);
        }) {}

  R operator()(Args... a) const { return call_(obj_, std::forward<Args>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

class WorkerPool {
 public:
  // Number of threads that run tasks (the calling thread counts as one).
  virtual size_t thread_count() const = 0;

  // Runs fn(i) for every i in [0, tasks), spread over the pool; returns when all ran.
  // Nested calls from inside a task, and calls made while another thread holds
  // the pool, run inline on the calling thread.
  virtual void run(size_t tasks, FunctionRef<void(size_t task)> fn) = 0;

  // Splits [0, n) into contiguous chunks of at least `grain` indices and runs
  // fn(begin, end) for each chunk.
  void parallel_for(size_t n, size_t grain, FunctionRef<void(size_t begin, size_t end)> fn);

  virtual ~WorkerPool() = default;
};

// The process-wide pool (created on first use).
WorkerPool& worker_pool();

// Sizes the process-wide pool. Fails when `threads` is 0 or when the pool was
// already created with another size.
Status configure_worker_pool(size_t threads);

// Tests only: replaces the process-wide pool by one of `threads` threads. No pool
// call may be running, and no reference to the old pool may be kept.
void reset_worker_pool_for_testing(size_t threads);

}  // namespace velkor
