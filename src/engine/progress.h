// Progress reporting from kernels to the host's processed cell, and the
// host's abort cell as kernels and drivers read it.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/filtersettings.h"

namespace FilterSpace {

// Adds to the record's pending count and passes it on to the host's
// processed cell when allowed: at once without a semaphore, in batches of
// more than 10000 pixels when tasks share one (a task that does not get it
// in time keeps its count pending). Nothing for a null record.
void update_filter_status(filtersettings* f, int32_t processed_pixels, Semaphore* updater);

// Adds `pixels` to the host's processed cell (none when `cell` is null or
// `pixels` is not positive) in one atomic step, stopping at INT32_MAX.
// Within an iteration the count climbs to eight times the total, past the
// limit from 2^28 pixels on; a host polling the cell must never see it
// wrap or fall.
void add_to_processed_cell(int32_t* cell, int64_t pixels);

// Sets the host's processed cell (if there is one) to `pixels`, stopping
// at INT32_MAX, in one write: a new iteration starts its count there.
void restart_processed_cell(int32_t* cell, int64_t pixels);

// Tests only: `watch` is told every value the two calls above write, in
// the order written (each write then takes a lock), so that a test sees
// every value a host polling the cell could have read. Null stops it.
using processed_cell_watch = void (*)(const int32_t* cell, int32_t value);
void watch_processed_cells_for_testing(processed_cell_watch watch);

// Whether the host has raised the record's abort cell.
inline bool abort_requested(const filtersettings& f) {
  // A flag only: nothing else is published with it.
  return f.KillSignal != nullptr &&
         std::atomic_ref<int32_t>(*f.KillSignal).load(std::memory_order_relaxed) != 0;
}

}  // namespace FilterSpace
