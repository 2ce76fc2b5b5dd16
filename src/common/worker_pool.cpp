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

class ThreadWorkerPool final : public WorkerPool {
 public:
  explicit ThreadWorkerPool(size_t threads) : threads_(std::max<size_t>(threads, 1)) {
    for (size_t i = 1; i < threads_; ++i) workers_.emplace_back([this] { worker_loop(); });
  }
  ~ThreadWorkerPool() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_.store(true);
      generation_.fetch_add(1);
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
    Job job{fn, tasks};
    job_.store(&job);
    generation_.fetch_add(1);
    if (sleepers_.load() > 0) {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    }
    size_t mine = drain(job);
    if (mine) job.done.fetch_add(mine);
    while (job.done.load(std::memory_order_acquire) < tasks) VELKOR_PAUSE();
    // Workers that picked up the job pointer may still be about to look at it.
    job_.store(nullptr);
    while (entered_.load() != 0) VELKOR_PAUSE();
    run_mu_.unlock();
  }

 private:
  struct Job {
    Job(FunctionRef<void(size_t)> f, size_t n) : fn(f), tasks(n) {}
    FunctionRef<void(size_t)> fn;
    size_t tasks;
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
  };

  static size_t drain(Job& job) {
    size_t count = 0;
    t_inside_pool_task = true;
    for (;;) {
      size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= job.tasks) break;
      job.fn(i);
      ++count;
    }
    t_inside_pool_task = false;
    return count;
  }

  void worker_loop() {
    uint64_t seen = 0;
    for (;;) {
      uint64_t g = generation_.load(std::memory_order_acquire);
      if (g == seen) {
        auto until = std::chrono::steady_clock::now() + kSpinTime;
        for (unsigned spin = 0;; ++spin) {
          g = generation_.load(std::memory_order_acquire);
          if (g != seen) break;
          VELKOR_PAUSE();
          if ((spin & 255u) == 255u && std::chrono::steady_clock::now() > until) {
            sleepers_.fetch_add(1);
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [&] { return generation_.load() != seen; });
            sleepers_.fetch_sub(1);
            g = generation_.load();
            break;
          }
        }
      }
      seen = g;
      if (stop_.load()) return;
      entered_.fetch_add(1);
      Job* job = job_.load();
      if (job != nullptr) {
        size_t mine = drain(*job);
        if (mine) job->done.fetch_add(mine, std::memory_order_release);
      }
      entered_.fetch_sub(1);
    }
  }

  size_t threads_;
  std::vector<std::thread> workers_;
  std::mutex run_mu_;  // one parallel region at a time
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<Job*> job_{nullptr};
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<int> entered_{0};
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
