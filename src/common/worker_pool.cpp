#include "common/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELKOR_PAUSE() _mm_pause()
#elif defined(__aarch64__)
#define VELKOR_PAUSE() asm volatile("yield")
#else
#define VELKOR_PAUSE() ((void)0)
#endif

namespace velkor {
namespace {

thread_local bool t_inside_pool_task = false;

// How long an idle worker keeps polling for the next job before it sleeps. Decode
// steps issue a new kernel every few microseconds; a sleeping worker costs tens.
constexpr auto kSpinTime = std::chrono::microseconds(200);

// Dispatch: each job lives in one of kSlots slots, picked by its epoch. Tasks are
// claimed with one fetch_add on the slot's counter. A worker registers in the slot
// (refs) before it checks the slot's epoch, and a caller reusing a slot first
// marks it invalid and waits until nobody is registered, so a late worker never
// claims from a job it does not belong to. The caller waits only for its tasks to
// finish, not for idle workers to notice the job.
class ThreadWorkerPool final : public WorkerPool {
 public:
  explicit ThreadWorkerPool(size_t threads) : threads_(std::max<size_t>(threads, 1)) {
    for (size_t i = 1; i < threads_; ++i) workers_.emplace_back([this] { worker_loop(); });
  }
  ~ThreadWorkerPool() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_.store(true);
      epoch_.fetch_add(1);
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
  }

  size_t thread_count() const override { return threads_; }

  void run(size_t tasks, FunctionRef<void(size_t)> fn) override {
    if (tasks == 0) return;
    if (tasks == 1 || threads_ == 1 || t_inside_pool_task || !run_mu_.try_lock()) {
      for (size_t i = 0; i < tasks; ++i) fn(i);
      return;
    }
    uint64_t e = epoch_.load() + 1;
    Slot& s = slots_[e % kSlots];
    s.epoch.store(kInvalid);
    while (s.refs.load() != 0) VELKOR_PAUSE();
    s.fn.store(&fn);
    s.tasks.store(tasks);
    s.next.store(0);
    s.done.store(0);
    s.epoch.store(e);
    epoch_.store(e);
    if (sleepers_.load() > 0) {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    }
    work(s, tasks, &fn);
    while (s.done.load(std::memory_order_acquire) < tasks) VELKOR_PAUSE();
    run_mu_.unlock();
  }

 private:
  static constexpr uint64_t kInvalid = ~uint64_t(0);
  static constexpr size_t kSlots = 8;

  struct Slot {
    std::atomic<uint64_t> epoch{kInvalid};
    std::atomic<int> refs{0};
    std::atomic<const FunctionRef<void(size_t)>*> fn{nullptr};
    std::atomic<size_t> tasks{0};
    alignas(64) std::atomic<size_t> next{0};
    alignas(64) std::atomic<size_t> done{0};
  };

  static void work(Slot& s, size_t tasks, const FunctionRef<void(size_t)>* fn) {
    t_inside_pool_task = true;
    size_t ran = 0;
    for (;;) {
      size_t i = s.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= tasks) break;
      (*fn)(i);
      ++ran;
    }
    t_inside_pool_task = false;
    if (ran) s.done.fetch_add(ran, std::memory_order_release);
  }

  void worker_loop() {
    uint64_t seen = 0;
    for (;;) {
      uint64_t e = epoch_.load();
      if (e == seen) {
        auto until = std::chrono::steady_clock::now() + kSpinTime;
        for (unsigned spin = 0;; ++spin) {
          e = epoch_.load(std::memory_order_acquire);
          if (e != seen) break;
          VELKOR_PAUSE();
          if ((spin & 255u) == 255u && std::chrono::steady_clock::now() > until) {
            sleepers_.fetch_add(1);
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [&] { return epoch_.load() != seen; });
            sleepers_.fetch_sub(1);
            e = epoch_.load();
            break;
          }
        }
      }
      seen = e;
      if (stop_.load()) return;
      Slot& s = slots_[e % kSlots];
      s.refs.fetch_add(1);
      if (s.epoch.load() == e) work(s, s.tasks.load(), s.fn.load());
      s.refs.fetch_sub(1);
    }
  }

  size_t threads_;
  std::vector<std::thread> workers_;
  std::mutex run_mu_;  // one parallel region at a time
  std::mutex mu_;
  std::condition_variable cv_;
  Slot slots_[kSlots];
  alignas(64) std::atomic<uint64_t> epoch_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<bool> stop_{false};
};

std::mutex g_pool_mu;
size_t g_requested = 0;
std::atomic<ThreadWorkerPool*> g_pool{nullptr};

}  // namespace

void WorkerPool::parallel_for(size_t n, size_t grain, FunctionRef<void(size_t, size_t)> fn) {
  if (n == 0) return;
  grain = std::max<size_t>(grain, 1);
  size_t max_chunks = (n + grain - 1) / grain;
  size_t chunks = std::min(max_chunks, thread_count() * 4);
  size_t per = (n + chunks - 1) / chunks;
  chunks = (n + per - 1) / per;
  run(chunks, [&](size_t c) {
    size_t b = c * per;
    fn(b, std::min(n, b + per));
  });
}

WorkerPool& worker_pool() {
  // Kernels ask for the pool on every call: no lock once it exists.
  if (ThreadWorkerPool* p = g_pool.load(std::memory_order_acquire)) return *p;
  std::lock_guard<std::mutex> lock(g_pool_mu);
  if (g_pool.load() == nullptr) {
    size_t n = g_requested;
    if (n == 0) n = std::max<unsigned>(std::thread::hardware_concurrency(), 1u);
    g_pool.store(new ThreadWorkerPool(n));  // lives for the process
  }
  return *g_pool.load();
}

Status configure_worker_pool(size_t threads) {
  if (threads == 0) return fail("the worker pool needs at least one thread");
  std::lock_guard<std::mutex> lock(g_pool_mu);
  if (ThreadWorkerPool* p = g_pool.load()) {
    if (p->thread_count() == threads) return ok();
    return fail("the worker pool is already running with {} threads", p->thread_count());
  }
  g_requested = threads;
  return ok();
}

void reset_worker_pool_for_testing(size_t threads) {
  std::lock_guard<std::mutex> lock(g_pool_mu);
  delete g_pool.exchange(nullptr);
  g_pool.store(new ThreadWorkerPool(std::max<size_t>(threads, 1)));
  g_requested = threads;
}

}  // namespace velkor
