#include "common/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace velkor {
namespace {

thread_local bool t_inside_pool_task = false;

class ThreadWorkerPool final : public WorkerPool {
 public:
  explicit ThreadWorkerPool(size_t threads) : threads_(std::max<size_t>(threads, 1)) {
    for (size_t i = 1; i < threads_; ++i) workers_.emplace_back([this] { worker_loop(); });
  }
  ~ThreadWorkerPool() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
  }

  size_t thread_count() const override { return threads_; }

  void run(size_t tasks, const std::function<void(size_t)>& fn) override {
    if (tasks == 0) return;
    if (tasks == 1 || threads_ == 1 || t_inside_pool_task) {
      for (size_t i = 0; i < tasks; ++i) fn(i);
      return;
    }
    std::lock_guard<std::mutex> serial(run_mu_);  // one parallel region at a time
    Job job{&fn, tasks};
    {
      std::lock_guard<std::mutex> lock(mu_);
      job_ = &job;
      ++generation_;
    }
    cv_.notify_all();
    size_t mine = drain(job);
    std::unique_lock<std::mutex> lock(mu_);
    job.done += mine;
    done_cv_.wait(lock, [&] { return job.done == job.tasks && job.active == 0; });
    job_ = nullptr;
  }

 private:
  struct Job {
    const std::function<void(size_t)>* fn;
    size_t tasks;
    std::atomic<size_t> next{0};
    size_t done = 0;    // guarded by mu_
    size_t active = 0;  // workers inside drain(), guarded by mu_
  };

  static size_t drain(Job& job) {
    size_t count = 0;
    t_inside_pool_task = true;
    for (;;) {
      size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= job.tasks) break;
      (*job.fn)(i);
      ++count;
    }
    t_inside_pool_task = false;
    return count;
  }

  void worker_loop() {
    uint64_t seen = 0;
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        job = job_;
        if (job == nullptr) continue;
        ++job->active;
      }
      size_t mine = drain(*job);
      std::lock_guard<std::mutex> lock(mu_);
      job->done += mine;
      --job->active;
      if (job->done == job->tasks && job->active == 0) done_cv_.notify_one();
    }
  }

  size_t threads_;
  std::vector<std::thread> workers_;
  std::mutex run_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  Job* job_ = nullptr;
  uint64_t generation_ = 0;
  bool stop_ = false;
};

std::mutex g_pool_mu;
size_t g_requested = 0;
ThreadWorkerPool* g_pool = nullptr;

}  // namespace

void WorkerPool::parallel_for(size_t n, size_t grain,
                              const std::function<void(size_t, size_t)>& fn) {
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
  std::lock_guard<std::mutex> lock(g_pool_mu);
  if (g_pool == nullptr) {
    size_t n = g_requested;
    if (n == 0) n = std::max<unsigned>(std::thread::hardware_concurrency(), 1u);
    g_pool = new ThreadWorkerPool(n);  // lives for the process
  }
  return *g_pool;
}

Status configure_worker_pool(size_t threads) {
  if (threads == 0) return fail("the worker pool needs at least one thread");
  std::lock_guard<std::mutex> lock(g_pool_mu);
  if (g_pool != nullptr) {
    if (g_pool->thread_count() == threads) return ok();
    return fail("the worker pool is already running with {} threads", g_pool->thread_count());
  }
  g_requested = threads;
  return ok();
}

}  // namespace velkor
