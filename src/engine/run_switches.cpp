/*
 * Keeps each switch in its own relaxed atomic, so threads may read and set them without a data
 * race, but a change orders no other memory access.
 */
#include "engine/run_switches.h"

#include <atomic>

namespace FilterSpace {

namespace {

std::atomic<bool> skipping{true};
// 262144 pixels, as many as a 512 x 512 image holds.
constexpr int64_t kDivideFrom = int64_t{1} << 18;
std::atomic<int64_t> divide_from{kDivideFrom};
std::atomic<int32_t> round_iterations{8};

}  // namespace

bool tile_skipping() { return skipping.load(std::memory_order_relaxed); }
void set_tile_skipping(bool on) { skipping.store(on, std::memory_order_relaxed); }
int64_t divide_from_pixels() { return divide_from.load(std::memory_order_relaxed); }
void set_divide_from_pixels(int64_t pixels) { divide_from.store(pixels, std::memory_order_relaxed); }

int32_t iterations_per_round() { return round_iterations.load(std::memory_order_relaxed); }
// Stores the value as given; keeping it within 1 to 8 is up to the caller.
void set_iterations_per_round(int32_t iterations) {
  round_iterations.store(iterations, std::memory_order_relaxed);
}

}  // namespace FilterSpace
