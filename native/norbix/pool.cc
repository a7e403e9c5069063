/*
 * Spreads the part numbers of one job over worker threads and the calling thread. run_parts
 * handles a single part directly and passes larger jobs to the process-wide pool, where run
 * publishes the job under m_, wakes the workers and takes parts itself. Threads draw part numbers
 * from the job's shared counter, so a slow part does not hold back the others. The job lives in
 * run's stack frame, so run returns only when all parts are done and no worker is still using it.
 */
#include "pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace norbix {
namespace {

struct Job {
  const std::function<void(int)>* fn;
  int parts;
  std::atomic<int> next{0};
  std::atomic<int> done{0};
};

class Pool {
 public:
  explicit Pool(int workers) {
    for (int i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back([this] { serve(); });
      } catch (...) {
        break;  // fewer workers than asked for; the caller still takes part
      }
    }
  }
  // Never destroyed: the threads live as long as the process.

  int workers() const { return static_cast<int>(threads_.size()); }

  void run(int parts, const std::function<void(int)>& fn) {
    std::unique_lock busy(run_mutex_, std::try_to_lock);
    if (!busy || threads_.empty()) {
      for (int i = 0; i < parts; ++i) fn(i);
      return;
    }
    Job job{&fn, parts};
    {
      std::lock_guard lk(m_);
      job_ = &job;
      ++generation_;
    }
    wake_.notify_all();
    work(job);
    std::unique_lock lk(m_);
    // A worker may have drawn a number past the end and still be reading the job after the last
    // part is done, hence the wait for active_ as well.
    finished_.wait(lk, [&] { return job.done.load() == parts && active_ == 0; });
    job_ = nullptr;
  }

 private:
  static void work(Job& job) {
    for (;;) {
      int i = job.next.fetch_add(1);
      if (i >= job.parts) return;
      (*job.fn)(i);
      job.done.fetch_add(1);
    }
  }

  void serve() {
    uint64_t seen = 0;
    std::unique_lock lk(m_);
    for (;;) {
      wake_.wait(lk, [&] { return generation_ != seen; });
      seen = generation_;
      Job* job = job_;
      // A worker that wakes after the job has ended finds null and waits for the next generation.
      if (!job) continue;
      ++active_;
      lk.unlock();
      work(*job);
      lk.lock();
      --active_;
      finished_.notify_all();
    }
  }

  std::mutex run_mutex_;  // one caller's work at a time
  std::mutex m_;
  std::condition_variable wake_, finished_;
  Job* job_ = nullptr;
  uint64_t generation_ = 0;
  int active_ = 0;
  std::vector<std::thread> threads_;
};

std::mutex g_pool_mutex;
Pool* g_pool = nullptr;

void before_fork() { g_pool_mutex.lock(); }
void after_fork_parent() { g_pool_mutex.unlock(); }
void after_fork_child() {
  // The pool's threads do not exist in the child: drop it (leaked) for a new one.
  g_pool = nullptr;
  g_pool_mutex.unlock();
}

Pool& pool() {
  std::lock_guard lk(g_pool_mutex);
  // Checked under the mutex, so concurrent first callers share one pool; after a fork the child
  // finds null and builds its own.
  if (!g_pool) {
    static bool registered = (pthread_atfork(before_fork, after_fork_parent, after_fork_child), true);
    (void)registered;
    g_pool = new Pool(max_threads() - 1);
  }
  return *g_pool;
}

}  // namespace

int max_threads() {
  static const int n = [] {
    cpu_set_t set;
    int count = 0;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) count = CPU_COUNT(&set);
    if (count <= 0) count = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(count, 1);
  }();
  return n;
}

int parts_for(int64_t work, int64_t grain) {
  // 100 items at a grain of 30 make 3 parts; a grain of zero or less makes 1.
  int64_t p = grain > 0 ? work / grain : 1;
  return static_cast<int>(std::clamp<int64_t>(p, 1, max_threads()));
}

void run_parts(int parts, const std::function<void(int)>& fn) {
  if (parts <= 1) {
    if (parts == 1) fn(0);
    return;
  }
  pool().run(parts, fn);
}

}  // namespace norbix
