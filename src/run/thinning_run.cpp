#include "run/thinning_run.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

#include "engine/kernel.h"
#include "engine/kernels.h"
#include "engine/progress.h"
#include "engine/run_switches.h"
#include "engine/tile_map.h"
#include "ncore/dispatch.h"
#include "ncore/strip_team.h"
#include "util/processors.h"
#include "util/sizes.h"

namespace FilterSpace {

namespace {

// Iterations of the skeleton setting (IterationsLimit 0).
constexpr int32_t kSkeletonIterations = 40;


void store(int32_t* cell, int32_t value) {
  if (cell != nullptr) std::atomic_ref<int32_t>(*cell).store(value);
}

// Bytes of a buffer of `stride` x `height`, or 0 when that many bytes at
// `data` would not be addressable.
size_t buffer_bytes(const uint8_t* data, int32_t stride, int32_t height) {
  const uint64_t bytes = uint64_t(uint32_t(stride)) * uint64_t(uint32_t(height));
  if (bytes > uint64_t(PTRDIFF_MAX) || bytes > uint64_t(SIZE_MAX)) return 0;
  if (reinterpret_cast<uintptr_t>(data) > UINTPTR_MAX - bytes) return 0;
  return size_t(bytes);
}

// What the run needs of the decoded record before it may touch anything:
// an image of at least one pixel, rows that hold the width, buffers that
// fit in memory, and one layout for a buffer that is both input and output.
bool runnable(const filtersettings& f) {
  if (f.InData == nullptr || f.OutData == nullptr) return false;
  if (f.Width < 1 || f.Height < 1) return false;
  const int64_t row_bytes = (int64_t(f.Width) + 7) / 8;
  if (f.InStride < row_bytes || f.OutStride < row_bytes) return false;
  if (f.InData == f.OutData && f.InStride != f.OutStride) return false;
  return buffer_bytes(f.InData, f.InStride, f.Height) != 0 &&
         buffer_bytes(f.OutData, f.OutStride, f.Height) != 0;
}

// The input image into the host's output buffer, at the output's stride:
// the whole of it, or (`padding_only`) just the bytes past each row's pixels,
// when the first sub-pass reads the input itself and writes every pixel.
void copy_input(const filtersettings& f, bool padding_only) {
  if (f.InData == f.OutData) return;  // thinned in place
  const size_t row_bytes = (size_t(f.Width) + 7) / 8;
  const size_t row = size_t(std::min(f.InStride, f.OutStride));
  if (padding_only && row == row_bytes) return;  // packed rows: nothing between them
  if (!padding_only && f.InStride == f.OutStride) {
    std::memmove(f.OutData, f.InData, buffer_bytes(f.InData, f.InStride, f.Height));
    return;
  }
  const size_t from = padding_only ? row_bytes : 0;
  for (int32_t y = 0; y < f.Height; ++y)
    std::memcpy(f.OutData + ptrdiff_t(y) * f.OutStride + from,
                f.InData + ptrdiff_t(y) * f.InStride + from, row - from);
}

}  // namespace

bool run_thinning(filtersettings* f) {
  if (f == nullptr || !runnable(*f)) return false;

  const int32_t processors = std::max(1, processor_count());
  bool multi_core = f->NCoreEnabled > 0 && processors > 1;

  // Everything is allocated before a host cell or pixel is written, so a
  // run that cannot get its memory leaves the host's state as it was.
  const size_t bytes = buffer_bytes(f->OutData, f->OutStride, f->Height);
  std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[bytes]);  // not cleared
  if (work == nullptr) return false;
  std::vector<int32_t> counters(size_t(processors), 0);
  uint8_t* const host_out = f->OutData;

  // The fastest kernel this processor runs (or the one a test forced), and
  // the map that lets it skip tiles nothing can change in.
  const Kernel& chosen = active_kernel();
  const KernelFunction kernel = chosen.function();
  // The reference evaluates every pixel it is given, as the plain path does.
  const bool reference = &chosen == &all_kernels().front();
  const int32_t bands = ceil_div(f->Height, TileMap::kTileRows);
  // The map and the list of every band only make the run faster: one that
  // cannot have them does without (a narrow, very tall image's map can be
  // several times the image).
  std::unique_ptr<TileMap> tiles;
  try {
    if (tile_skipping() && !reference)
      tiles = std::make_unique<TileMap>(f->Width, f->Height, host_out, work.get(), bytes);
  } catch (const std::bad_alloc&) {
    tiles.reset();
  }
  std::vector<int32_t> all_bands;  // for the team, when there is no map to trim them
  try {
    if (multi_core && !reference) {
      all_bands.resize(size_t(bands));
      std::iota(all_bands.begin(), all_bands.end(), 0);
    }
  } catch (const std::bad_alloc&) {
    multi_core = false;
  }

  const int64_t pixels = int64_t(f->Width) * f->Height;
  store(f->ProcessingSize, int32_t(std::min<int64_t>(pixels, INT32_MAX)));
  f->TaskIndex = 0;
  f->ExecutionSize = 1;
  f->ChangeCounters = counters.data();

  const int32_t limit =
      f->IterationsLimit == 0 ? kSkeletonIterations : f->IterationsLimit;
  // The first sub-pass reads the host's input and writes the work buffer;
  // from then on the sub-passes go back and forth between the work buffer
  // and the host's output, at the output's stride. Eight per iteration put
  // the newest image back in the host's output at the end of each.
  copy_input(*f, limit > 0);
  f->OutData = work.get();
  f->Tiles = tiles.get();
  int32_t step = 0;
  // Word-parallel kernels on several cores: one team of threads for the
  // rest of the run from the first round worth dividing, until the host
  // asks to stop (then one call per sub-pass).
  std::unique_ptr<strip_team> team;
  bool stopping = false;
  bool team_failed = false;
  int32_t round_length = 1;  // iterations of the next round, at most

  // Moves the record on to the next sub-pass's buffers.
  const auto next_buffers = [host_out](filtersettings& r) {
    if (r.InData == host_out || r.OutData == host_out) {
      std::swap(r.InData, r.OutData);
    } else {  // after the first sub-pass, which read the input
      r.InData = r.OutData;
      r.InStride = r.OutStride;
      r.OutData = host_out;
    }
  };
  const auto make_team = [&] {
    if (team == nullptr && !team_failed) {
      try {
        team = std::make_unique<strip_team>(std::min(processors, bands));
        team->reserve_iteration(bands);
      } catch (const std::bad_alloc&) {
        team.reset();  // a team without room for its rounds would make it mid-run
        team_failed = true;  // one call per sub-pass, then, for the rest of the run
      }
    }
    return team != nullptr;
  };
  const ChangeCheck check = chosen.changes();
  // Whether the iteration from `step` would change the image in f's input;
  // when it would not, the image is in `host_out` afterwards.
  const auto finds_change = [&](filtersettings& r, int32_t at, uint8_t* out) {
    uint8_t* const copy_to = r.InData != out ? out : nullptr;
    if (multi_core && !reference && !team_failed) {
      // The first iteration looks at every tile: the map says so, and the
      // copy must reach every row.
      const bool skipping = tiles != nullptr && tiles->enabled();
      const std::span<const int32_t> rows = skipping && copy_to == nullptr
                                                ? tiles->active_rows(at)
                                                : std::span<const int32_t>(all_bands);
      // A check reads faster than a sub-pass runs: it is worth dividing
      // only from more pixels.
      const int64_t checked = int64_t(rows.size()) * TileMap::kTileRows * r.Width;
      if (checked >= 4 * divide_from_pixels() && make_team())
        return team->find_change(&r, check, TileMap::kTileRows, rows, copy_to);
    }
    // One call: the check leaves out what the map allows.
    return check_and_copy(check, &r, 0, r.Height, copy_to);
  };

  bool success = true;
  for (int32_t iteration = 0; iteration < limit;) {
    store(f->ProcessingPtr, 0);
    int64_t deleted = 0;
    stopping = stopping || abort_requested(*f);
    if (tiles != nullptr && stopping) tiles->disable();
    // The last iteration of a run deletes nothing, and an iteration deletes
    // nothing exactly when no sub-pass would delete a pixel of the image it
    // starts from: one read of the image (of its active tiles) tells, and
    // ends the run at the cost of a fraction of a sub-pass. Where the image
    // is not yet in the host's output (the first iteration), it is copied
    // there as it is read.
    if (!stopping) {
      f->Step = step;
      f->SubPass = 0;
      if (!finds_change(*f, step, host_out)) {
        add_to_processed_cell(f->ProcessingPtr, 8 * pixels);
        ++iteration;
        break;
      }
    }
    // On several cores a word-parallel kernel's iterations are rounds of
    // the team: each thread carries a piece of the bands through all the
    // sub-passes of a round, meeting only its neighbours at the pieces'
    // edges. With the map, a round is several iterations: the team meets
    // less often, and an iteration after one that changed nothing has no
    // active tile, so one run on past the last that changes costs next to
    // nothing (the check before each round still ends the run). Until the
    // host asks to stop: then plain sub-passes again.
    bool carried = false;
    if (multi_core && !reference && !stopping && bands > 1 && !team_failed) {
      const bool skipping = tiles != nullptr && tiles->enabled();
      // The first rounds are short, each twice the one before: the team's
      // size follows the estimate of other work at each round, and that
      // estimate is still settling when a run starts.
      const int32_t most = std::clamp(iterations_per_round(), 1, strip_team::kMostIterations);
      const int32_t per_round = std::min(most, round_length);
      round_length = std::min(2 * round_length, most);
      const int32_t iterations = std::min(skipping ? per_round : 1, limit - iteration);
      const int32_t steps = 8 * iterations;
      const std::span<const int32_t> rows =
          skipping ? tiles->rows_for_steps(step, steps) : std::span<const int32_t>(all_bands);
      if (int64_t(rows.size()) * TileMap::kTileRows * f->Width >= divide_from_pixels() &&
          make_team()) {
        strip_team::step_buffers buffers[8 * strip_team::kMostIterations];
        filtersettings cursor = *f;
        for (int32_t k = 0; k < steps; ++k) {
          buffers[k] = {cursor.InData, cursor.InStride, cursor.OutData};
          next_buffers(cursor);
        }
        std::fill(counters.begin(), counters.end(), 0);
        f->SubPass = 0;
        f->Step = step;
        success = team->run_iterations(f, kernel, std::span(buffers, size_t(steps)),
                                       TileMap::kTileRows, rows) &&
                  success;
        for (const int32_t c : counters) deleted += c;
        f->InData = cursor.InData;
        f->InStride = cursor.InStride;
        f->OutData = cursor.OutData;
        step += steps;
        iteration += iterations - 1;  // the last one is counted below
        carried = true;
      }
    }
    for (int32_t p = 0; p < 8 && !carried; ++p) {
      f->SubPass = p;
      std::fill(counters.begin(), counters.end(), 0);
      stopping = stopping || abort_requested(*f);
      f->Step = step;
      if (tiles != nullptr) {
        // After an abort the buffers stop following the map's history.
        if (stopping) tiles->disable();
        tiles->begin_step(step);
      }
      ++step;
      // The reference kernel goes through the block-and-band dispatcher;
      // the word-parallel ones run as one call here when the round above
      // found too little to divide, and after an abort.
      const bool ok = multi_core && reference ? execute_filter_box(f, kernel)
                                              : kernel(f, 0, 0, 0, 0, nullptr);
      success = success && ok;
      for (const int32_t c : counters) deleted += c;
      next_buffers(*f);
    }
    if (!success) break;
    ++iteration;
    if (deleted == 0) break;
  }

  team.reset();
  work.reset();
  f->Tiles = nullptr;
  f->ChangeCounters = nullptr;
  if (f->ProcessingPtr != nullptr && f->ProcessingSize != nullptr)
    store(f->ProcessingPtr, std::atomic_ref<int32_t>(*f->ProcessingSize).load());
  store(f->KillSignal, 0);
  return success;
}

}  // namespace FilterSpace
