// The host's own work on every pixel around a run: Leptonica's 1-bit words
// to the plug-in's rows and back (to_plugin_bits, from_plugin_bits in
// image_io.h), and counting object pixels. Each goes 64 pixels at a time.
#pragma once

#include <cstdint>

namespace thin {

// How count_object_pixels counts the bits of a 64-bit word: with the
// processor's POPCNT instruction, or with shifts and adds where it has none.
enum class popcount_kind { hardware, portable };
// POPCNT where this processor has it, else the portable count; asked once.
popcount_kind chosen_popcount();
bool hardware_popcount_supported();

// The object pixels (bits 0) of `height` rows `stride` bytes apart, `width`
// pixels each, leftmost in the most significant bit; bits past the width
// and bytes past the row are not counted, whatever they hold.
// count_object_pixels (image_io.h) counts with chosen_popcount().
int64_t count_object_pixels_with(popcount_kind kind, const uint8_t* bits, int32_t width,
                                 int32_t height, int32_t stride);

}  // namespace thin
