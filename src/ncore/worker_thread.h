// The thread layer under the workers: starting a worker hands its body to a
// pool of OS threads that lives as long as the library, so a phase costs a
// hand-off, not a thread creation. Kept to two functions and one handle so
// the dispatcher does not know how bodies are run.
#pragma once

#include <functional>
#include <cstdint>
#include <memory>
#include <vector>

namespace FilterSpace {

namespace detail {
struct pool_job;
}

// A started body that must be joined before the memory it uses goes away.
// Move-only; destroying a handle that was not joined joins it.
class worker_handle {
 public:
  worker_handle() = default;
  explicit worker_handle(std::shared_ptr<detail::pool_job> job) : job_(std::move(job)) {}
  worker_handle(worker_handle&&) noexcept = default;
  worker_handle& operator=(worker_handle&& other) noexcept;
  ~worker_handle();

  bool joinable() const { return job_ != nullptr; }
  // Waits until the body has returned.
  void join();

 private:
  std::shared_ptr<detail::pool_job> job_;
};

// Runs `body` on a thread of the pool; it has been handed over (and will
// start without waiting for other bodies) when this returns. The pool grows
// by one thread whenever no idle thread is free for the body, so bodies
// never wait for each other, whatever number of hosts' threads start work at
// once. Throws std::system_error when a needed thread cannot be started
// (nothing runs then).
worker_handle start_worker_thread(std::function<void()> body);

// Runs body(0) .. body(count - 1) on threads of the pool, handed over
// together so that they start at about the same time. Returns a handle for
// each body handed over, in order: fewer than `count` when a thread could
// not be started or memory ran out (the rest never run). May throw
// std::bad_alloc, and then nothing runs.
std::vector<worker_handle> start_worker_threads(int32_t count,
                                                const std::function<void(int32_t)>& body);

}  // namespace FilterSpace
