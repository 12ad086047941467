/*
 * Shares one signal number between a handler and the code it interrupts. The first signal stores
 * its number and raises the abort cell, leaving the run to wind down by itself; a later one
 * unlinks the registered path, if there is one, and exits. Queries read the number, never the
 * cell.
 */
#include "interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "errors.h"

namespace thin {
namespace {

host_cells g_cells;
std::atomic<int> g_first_signal{0};  // none yet
std::atomic<const char*> g_remove_on_exit{nullptr};

static_assert(std::atomic_ref<int32_t>::is_always_lock_free,
              "the abort cell is written from a signal handler");
static_assert(std::atomic<int>::is_always_lock_free &&
              std::atomic<const char*>::is_always_lock_free);

// Only async-signal-safe work: lock-free atomics, unlink, _exit. The handler
// may run on any thread, the plug-in's workers included.
extern "C" void on_interrupt(int sig) {
  int none = 0;
  // The exchange succeeds only while 0 is stored, so signals handled at once on two threads still
  // yield one first.
  if (!g_first_signal.compare_exchange_strong(none, sig)) {
    if (const char* path = g_remove_on_exit.load()) unlink(path);
    _exit(128 + sig);
  }
  std::atomic_ref<int32_t>(g_cells.abort).store(1);
}

}  // namespace

host_cells& cells() { return g_cells; }

void install_interrupt_handler() {
  struct sigaction sa = {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  // System calls that can resume do so instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old = {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
}

bool interrupt_requested() { return g_first_signal.load() != 0; }

int interrupt_exit_status() {
  const int sig = g_first_signal.load();
  return 128 + (sig != 0 ? sig : SIGINT);
}

void set_file_to_remove_on_exit(const char* path) { g_remove_on_exit.store(path); }

}  // namespace thin
