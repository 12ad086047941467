// Settings records for tests, built by naming only what a test is about:
//
//   filtersettings f = record_of(width, height).in(a, stride).out(b, stride)
//                          .counters(slots).cells(&processed, &abort);
//
// Whatever is not named keeps the record's default (zero or null), as a
// decoded record without that key would.
#pragma once

#include <cstdint>

#include "engine/filtersettings.h"

namespace testsupport {

class record_of {
 public:
  record_of(int32_t width, int32_t height) {
    f_.Width = width;
    f_.Height = height;
  }
  record_of& in(uint8_t* data, int32_t stride) {
    f_.InData = data;
    f_.InStride = stride;
    return *this;
  }
  record_of& out(uint8_t* data, int32_t stride) {
    f_.OutData = data;
    f_.OutStride = stride;
    return *this;
  }
  // Bits per pixel and channels of each side.
  record_of& pixels(int32_t in_bits, int32_t out_bits, int32_t in_channels = 1,
                    int32_t out_channels = 1) {
    f_.InPixelSize = in_bits;
    f_.OutPixelSize = out_bits;
    f_.InChannelCount = in_channels;
    f_.OutChannelCount = out_channels;
    return *this;
  }
  // 1-bit images of one channel, as the run has them.
  record_of& one_bit() { return pixels(1, 1); }
  // May be spread over several cores, with bands `band` thick.
  record_of& multi_core(int32_t band = 1) {
    f_.NCoreEnabled = 1;
    f_.ExecutionSize = band;
    return *this;
  }
  record_of& counters(int32_t* slots, int32_t task = 0) {
    f_.ChangeCounters = slots;
    f_.TaskIndex = task;
    return *this;
  }
  // The host's cells; null leaves a cell out.
  record_of& cells(int32_t* processed, int32_t* abort = nullptr) {
    f_.ProcessingPtr = processed;
    f_.KillSignal = abort;
    return *this;
  }
  record_of& sub_pass(int32_t p) {
    f_.SubPass = p;
    return *this;
  }
  record_of& tiles(FilterSpace::TileMap* map) {
    f_.Tiles = map;
    return *this;
  }

  operator FilterSpace::filtersettings() const { return f_; }

 private:
  FilterSpace::filtersettings f_;
};

}  // namespace testsupport
