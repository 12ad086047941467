#include "ncore/worker_thread.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <new>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace FilterSpace {

namespace detail {

// One handed-over body and whether it has returned.
struct pool_job {
  std::function<void()> body;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
};

}  // namespace detail

namespace {

using detail::pool_job;

// Threads that wait for bodies. A static object: its destructor, run when
// the library is unloaded or the process exits, ends and joins every
// thread, so none outlives the code it runs.
class thread_pool {
 public:
  thread_pool() = default;
  thread_pool(const thread_pool&) = delete;
  thread_pool& operator=(const thread_pool&) = delete;

  ~thread_pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Hands over every job at once, under one lock and with one wake-up call,
  // so the threads start together rather than one after the other. When a
  // thread cannot be started (or memory runs out) the jobs from there on are
  // not queued: `jobs` is cut to the ones handed over and the error goes on.
  void submit(std::vector<std::shared_ptr<pool_job>>& jobs) {
    std::lock_guard lock(mutex_);
    std::exception_ptr error;
    size_t queued = 0;
    try {
      for (const std::shared_ptr<pool_job>& job : jobs) {
        // Every queued body needs an idle thread of its own, or it would
        // wait for others to finish (and the phase for it).
        if (idle_ + starting_ <= queue_.size()) {
          threads_.emplace_back([this] { serve(); });
          ++starting_;
        }
        queue_.push_back(job);
        ++queued;
      }
    } catch (...) {
      error = std::current_exception();
    }
    jobs.resize(queued);
    if (queued == 1)
      wake_.notify_one();
    else if (queued > 1)
      wake_.notify_all();
    if (error) std::rethrow_exception(error);
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    --starting_;
    ++idle_;
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to run
      std::shared_ptr<pool_job> job = std::move(queue_.front());
      queue_.pop_front();
      --idle_;
      lock.unlock();
      job->body();
      job->body = nullptr;  // what the body captured goes before the join returns
      // Idle again before the joiner hears of it, so work it hands over
      // next finds this thread rather than starting another.
      lock.lock();
      ++idle_;
      lock.unlock();
      {
        std::lock_guard done(job->mutex);
        job->done = true;
      }
      job->finished.notify_all();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<pool_job>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;      // threads waiting for a body
  size_t starting_ = 0;  // threads started that have not begun to wait yet
  bool stopping_ = false;
};

thread_pool pool;

}  // namespace

worker_handle& worker_handle::operator=(worker_handle&& other) noexcept {
  if (this != &other) {
    join();
    job_ = std::move(other.job_);
  }
  return *this;
}

worker_handle::~worker_handle() { join(); }

void worker_handle::join() {
  if (job_ == nullptr) return;
  {
    std::unique_lock lock(job_->mutex);
    job_->finished.wait(lock, [this] { return job_->done; });
  }
  job_.reset();
}

worker_handle start_worker_thread(std::function<void()> body) {
  auto job = std::make_shared<pool_job>();
  job->body = std::move(body);
  std::vector<std::shared_ptr<pool_job>> jobs{job};
  pool.submit(jobs);
  return worker_handle(std::move(job));
}

std::vector<worker_handle> start_worker_threads(int32_t count,
                                                const std::function<void(int32_t)>& body) {
  std::vector<worker_handle> handles;
  handles.reserve(static_cast<size_t>(std::max(0, count)));  // nothing runs if this throws
  std::vector<std::shared_ptr<pool_job>> jobs;
  try {
    for (int32_t i = 0; i < count; ++i) {
      auto job = std::make_shared<pool_job>();
      job->body = [body, i] { body(i); };
      jobs.push_back(std::move(job));
    }
  } catch (const std::bad_alloc&) {
    // fewer bodies
  }
  try {
    pool.submit(jobs);
  } catch (...) {
    // `jobs` holds the ones handed over; the others never run
  }
  for (auto& job : jobs) handles.emplace_back(std::move(job));
  return handles;
}

}  // namespace FilterSpace
