// Ctrl-C, SIGTERM and SIGHUP: the first raises the host's abort cell so the
// plug-in stops soon, and the run ends with nothing written; a second ends
// the process at once, removing the output begun.
#pragma once

#include <cstdint>

namespace thin {

// The host's three cells, whose locations travel in the settings tree. They
// live for the whole process, so a signal handler running on any thread can
// always reach the abort cell. Every access goes through std::atomic_ref.
struct host_cells {
  int32_t processed = 0;
  int32_t total = 0;
  int32_t abort = 0;
};
host_cells& cells();

// Installs the handler for SIGINT, SIGTERM and SIGHUP, each unless it is
// ignored: a signal ignored when thin started (nohup, a background job of a
// script) stays ignored.
void install_interrupt_handler();
// True once one of them came. The plug-in clears the abort cell when a run
// ends, so this, not the cell, tells whether the run was cancelled.
bool interrupt_requested();
// What thin exits with after an interrupt: 128 + the first signal that came,
// as shells report a process that signal ended (130 for Ctrl-C, 143 for
// SIGTERM, 129 for SIGHUP).
int interrupt_exit_status();
// A file to remove if a second signal ends the process (null: none). The
// text must stay valid until it is replaced.
void set_file_to_remove_on_exit(const char* path);

}  // namespace thin
