// The per-call settings record, decoded once from the settings tree. A single
// pointer to it is all a kernel function needs.
#pragma once

#include <cstdint>

namespace FilterSpace {

class Semaphore;
class TileMap;

struct filtersettings {
  int32_t Width = 0;            // image width in pixels
  int32_t Height = 0;           // image height in rows
  int32_t InStride = 0;         // bytes from one input row to the next
  int32_t OutStride = 0;        // bytes from one output row to the next
  int32_t InChannelCount = 0;
  int32_t OutChannelCount = 0;
  int32_t InPixelSize = 0;      // bits per input pixel
  int32_t OutPixelSize = 0;     // bits per output pixel
  intptr_t Mask = 0;            // the host's mask location; carried, not used
  uint8_t* InData = nullptr;    // buffer the kernel reads
  uint8_t* OutData = nullptr;   // buffer the kernel writes
  int32_t* ProcessingPtr = nullptr;   // host cell: pixels processed so far
  int32_t* ProcessingSize = nullptr;  // host cell: total pixels to process
  int32_t NCoreEnabled = 0;     // > 0: the work may be spread over several cores
  int32_t* KillSignal = nullptr;      // host cell: non-zero asks the run to stop
  int32_t ExecutionSize = 1;    // thickness of the bands between multi-core blocks
  int32_t TaskIndex = 0;        // slot of ChangeCounters this kernel call adds to
  int32_t PendingPixels = 0;    // processed but not yet reported to the host
  int32_t IterationsLimit = 0;  // 0: skeleton (max 40), N > 0: at most N, < 0: none
  int32_t* ChangeCounters = nullptr;  // per-task deletion counts, one slot per processor
  int32_t SubPass = 0;          // current thinning sub-pass, 0 to 7
  TileMap* Tiles = nullptr;     // run's record of unchanged tiles, or null (engine/tile_map.h)
  int32_t Step = 0;             // sub-passes of the run before this one: the map's clock
};

// The shape of a kernel: record, rectangle x, y, width, height (a width or
// height below 1 reaches the image edge), progress semaphore or null.
using KernelFunction = bool (*)(filtersettings* f, int32_t sx, int32_t sy, int32_t sw,
                                int32_t sh, Semaphore* updater);

}  // namespace FilterSpace
