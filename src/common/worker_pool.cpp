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

// Dispatch: one 64-bit ticket holds the job's epoch (high half) and the next
// unclaimed task (low half). A task is claimed by a compare-and-swap on the ticket,
// which fails once the epoch has moved on, so the caller only waits for the tasks
// to finish, never for idle workers to notice the job (a worker that wakes late
// finds nothing to claim). Job fields are written while the ticket is closed.
class ThreadWorkerPool final : public WorkerPool {
 public:
  explicit ThreadWorkerPool(size_t threads) : threads_(std::max<size_t>(threads, 1)) {
    for (size_t i = 1; i < threads_; ++i) workers_.emplace_back([this] { worker_loop(); });
  }
  ~ThreadWorkerPool() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_.store(true);
      ticket_.store(((ticket_.load() >> 32) + 1) << 32 | kClosed);
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
  }

  size_t thread_count() const override { return threads_; }

  void run(size_t tasks, FunctionRef<void(size_t)> fn) override {
    if (tasks == 0) return;
    if (tasks == 1 || threads_ == 1 || t_inside_pool_task || tasks >= kClosed || !run_mu_.try_lock()) {
      for (size_t i = 0; i < tasks; ++i) fn(i);
      return;
    }
    uint64_t epoch = (ticket_.load() >> 32) + 1;
    ticket_.store(epoch << 32 | kClosed);
    fn_.store(&fn);
    tasks_.store(tasks);
    done_.store(0);
    ticket_.store(epoch << 32);
    if (sleepers_.load() > 0) {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    }
    drain(epoch);
    while (done_.load(std::memory_order_acquire) < tasks) VELKOR_PAUSE();
    run_mu_.unlock();
  }

 private:
  static constexpr uint64_t kClosed = 0xffffffffull;

  // Claims and runs tasks of `epoch` until none is left.
  void drain(uint64_t epoch) {
    t_inside_pool_task = true;
    for (;;) {
      uint64_t t = ticket_.load();
      if ((t >> 32) != epoch) break;
      uint64_t i = t & kClosed;
      const FunctionRef<void(size_t)>* fn = fn_.load();
      size_t n = tasks_.load();
      if (i >= n) break;
      if (!ticket_.compare_exchange_weak(t, t + 1)) continue;
      (*fn)(size_t(i));
      done_.fetch_add(1, std::memory_order_release);
    }
    t_inside_pool_task = false;
  }

  void worker_loop() {
    uint64_t seen = 0;
    for (;;) {
      uint64_t e = ticket_.load() >> 32;
      if (e == seen) {
        auto until = std::chrono::steady_clock::now() + kSpinTime;
        for (unsigned spin = 0;; ++spin) {
          e = ticket_.load(std::memory_order_acquire) >> 32;
          if (e != seen) break;
          VELKOR_PAUSE();
          if ((spin & 255u) == 255u && std::chrono::steady_clock::now() > until) {
            sleepers_.fetch_add(1);
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [&] { return (ticket_.load() >> 32) != seen; });
            sleepers_.fetch_sub(1);
            e = ticket_.load() >> 32;
            break;
          }
        }
      }
      seen = e;
      if (stop_.load()) return;
      drain(e);
    }
  }

  size_t threads_;
  std::vector<std::thread> workers_;
  std::mutex run_mu_;  // one parallel region at a time
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<uint64_t> ticket_{0};
  std::atomic<const FunctionRef<void(size_t)>*> fn_{nullptr};
  std::atomic<size_t> tasks_{0};
  std::atomic<size_t> done_{0};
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
