#include "ncore/worker_thread.h"

#include <utility>

namespace FilterSpace {

worker_handle& worker_handle::operator=(worker_handle&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

worker_handle::~worker_handle() { join(); }

void worker_handle::join() {
  if (thread_.joinable()) thread_.join();
}

worker_handle start_worker_thread(std::function<void()> body) {
  return worker_handle(std::thread(std::move(body)));
}

}  // namespace FilterSpace
