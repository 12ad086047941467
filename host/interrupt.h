// Ctrl-C: the first raises the host's abort cell so the plug-in stops soon;
// a second ends the process at once.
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

// Installs the SIGINT handler.
void install_interrupt_handler();
// True once Ctrl-C was pressed. The plug-in clears the abort cell when a run
// ends, so this, not the cell, tells whether the run was cancelled.
bool interrupt_requested();
// A file to remove if a second Ctrl-C ends the process (null: none). The
// text must stay valid until it is replaced.
void set_file_to_remove_on_exit(const char* path);

}  // namespace thin
