// The host's own work on every pixel around a run: Leptonica's 1-bit words
// to the plug-in's rows and back, in the image's own memory, and counting
// object pixels. Each goes 64 pixels at a time.
#pragma once

#include <cstdint>

struct Pix;

namespace thin {

// Rows in the plug-in's convention: one bit per pixel, leftmost pixel in the
// most significant bit, bit 0 = object, bit 1 = background, rows `stride`
// bytes apart, in memory someone else owns.
struct plugin_rows {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  uint8_t* data = nullptr;
};

// A 1-bit Leptonica image's memory seen as plug-in rows (its words' bytes,
// rows a whole number of words long), whichever form it holds now.
plugin_rows rows_of(Pix* binary);

// Leptonica's 1-bit images hold 1 for black in 32-bit words whose most
// significant bit is the leftmost pixel; black is the object unless
// `invert`. Turns `binary`'s pixels into the plug-in's rows in place, bits
// past the width background, and returns them. `binary` must hold the only
// reference to its pixels, and is no Leptonica image until rows_to_words.
plugin_rows words_to_rows(Pix* binary, bool invert);
// The way back, in place: what the plug-in wrote into rows_of(binary) as
// Leptonica's words, bits past the width 0 as Leptonica expects.
void rows_to_words(Pix* binary, bool invert);

// How count_object_pixels counts the bits of a 64-bit word: with the
// processor's POPCNT instruction, or with shifts and adds where it has none.
enum class popcount_kind { hardware, portable };
// POPCNT where this processor has it, else the portable count; asked once.
popcount_kind chosen_popcount();
bool hardware_popcount_supported();

// The object pixels (bits 0) of `height` rows `stride` bytes apart, `width`
// pixels each, leftmost in the most significant bit; bits past the width
// and bytes past the row are not counted, whatever they hold.
int64_t count_object_pixels_with(popcount_kind kind, const uint8_t* bits, int32_t width,
                                 int32_t height, int32_t stride);
// The same with chosen_popcount().
int64_t count_object_pixels(const plugin_rows& rows);

}  // namespace thin
