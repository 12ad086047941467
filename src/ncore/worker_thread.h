// The thread layer under the workers, kept to one function and one handle so
// that it can be swapped (for a persistent pool, say) without touching the
// dispatcher.
#pragma once

#include <functional>
#include <thread>

namespace FilterSpace {

// A started body that must be joined before the memory it uses goes away.
// Move-only; destroying a handle that was not joined joins it.
class worker_handle {
 public:
  worker_handle() = default;
  explicit worker_handle(std::thread t) : thread_(std::move(t)) {}
  worker_handle(worker_handle&&) noexcept = default;
  worker_handle& operator=(worker_handle&& other) noexcept;
  ~worker_handle();

  bool joinable() const { return thread_.joinable(); }
  // Waits until the body has returned.
  void join();

 private:
  std::thread thread_;
};

// Runs `body` on a thread of its own, started before this returns. Throws
// std::system_error when no thread can be started (nothing runs then).
worker_handle start_worker_thread(std::function<void()> body);

}  // namespace FilterSpace
