// The thinning kernel: one sub-pass of thinning by the hit-or-miss transform
// over one rectangle of a 1-bit image.
//
// Pixels: one bit each, leftmost pixel in the most significant bit, row y at
// data + y * stride; bit 0 is object, bit 1 background; pixels outside the
// image count as background.
//
// This is the reference kernel: plain and obviously correct. Faster kernels
// must agree with it bit for bit, so keep it simple rather than quick.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "engine/filtersettings.h"

namespace FilterSpace {

// A structuring element as a 3 x 3 picture, rows north to south: '#' must
// be object, '.' must be background, '?' is ignored. The centre is always an
// object pixel.
using Element = std::array<std::array<char, 3>, 3>;

constexpr Element picture(std::string_view north, std::string_view middle,
                          std::string_view south) {
  Element e{};
  for (size_t c = 0; c < 3; ++c) {
    e[0][c] = north[c];
    e[1][c] = middle[c];
    e[2][c] = south[c];
  }
  return e;
}

// The element turned by 90 degrees clockwise: its north side becomes east.
constexpr Element turned_right(const Element& e) {
  Element t{};
  for (size_t r = 0; r < 3; ++r)
    for (size_t c = 0; c < 3; ++c) t[r][c] = e[2 - c][r];
  return t;
}

// The elements of the sub-passes. Their background sides go round N, NE,
// E, SE, S, SW, W, NW, but an edge element and a corner element are not
// turns of each other: the two are drawn, and each element after them is
// the one two places before turned by 90 degrees.
inline constexpr std::array<Element, 8> StructuringElements = [] {
  std::array<Element, 8> e{};
  e[0] = picture("...", "?#?", "###");  // background to the north
  e[1] = picture("?..", "##.", "?#?");  // background to the north-east
  for (size_t i = 2; i < e.size(); ++i) e[i] = turned_right(e[i - 2]);
  return e;
}();

static_assert(StructuringElements[2] == picture("#?.", "##.", "#?."), "east");
static_assert(StructuringElements[3] == picture("?#?", "##.", "?.."), "south-east");
static_assert(StructuringElements[4] == picture("###", "?#?", "..."), "south");
static_assert(StructuringElements[5] == picture("?#?", ".##", "..?"), "south-west");
static_assert(StructuringElements[6] == picture(".?#", ".##", ".?#"), "west");
static_assert(StructuringElements[7] == picture("..?", ".##", "?#?"), "north-west");
static_assert(turned_right(StructuringElements[6]) == StructuringElements[0],
              "four turns come back to the start");
static_assert(turned_right(StructuringElements[7]) == StructuringElements[1],
              "four turns come back to the start");

namespace detail {
// Bit of each neighbour in the neighbour byte, indexed [row][column] of the
// picture; the centre has none.
inline constexpr int NeighbourBit[3][3] = {{7, 6, 5}, {4, -1, 3}, {2, 1, 0}};

constexpr uint8_t mask_of(const Element& element, char wanted) {
  unsigned m = 0;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      if (NeighbourBit[r][c] >= 0 && element[r][c] == wanted) m |= 1u << NeighbourBit[r][c];
  return static_cast<uint8_t>(m);
}

constexpr std::array<uint8_t, 8> masks_of(char wanted) {
  std::array<uint8_t, 8> masks{};
  for (size_t i = 0; i < masks.size(); ++i) masks[i] = mask_of(StructuringElements[i], wanted);
  return masks;
}
}  // namespace detail

// Per sub-pass: a 1 bit in the object mask says that neighbour must be an
// object pixel, in the don't-care mask that it is ignored; 0 in both says it
// must be background. In the neighbour byte a 1 bit is a background
// neighbour: bit 7 NW, 6 N, 5 NE, 4 W, 3 E, 2 SW, 1 S, 0 SE. An object pixel
// matches when ((neighbours ^ object) | dont_care) == 0xFF.
inline constexpr std::array<uint8_t, 8> ObjectMasks = detail::masks_of('#');
inline constexpr std::array<uint8_t, 8> DontCareMasks = detail::masks_of('?');

// One sub-pass (f->SubPass) over the rectangle sx, sy, sw, sh of the image.
// sx, sy are clipped into the image; sw or sh below 1 reach the right or
// bottom edge. Reads only f->InData (with InStride); writes row r of the
// rectangle at f->OutData + r * OutStride (bit i = pixel x0 + i), each row set
// up by a block copy of its input bytes, then the deleted pixels set to 1.
// Adds the deletions into f->ChangeCounters[f->TaskIndex], reports each row
// through update_filter_status (engine/progress.h), and after a row stops processing when the
// abort cell is non-zero; the rows not processed still get their input
// bytes, so the output never holds stale pixels.
//
// Needs: InData and OutData distinct, x0 a multiple of 8 (and the width too
// unless it reaches the right edge), room for the rectangle at OutData.
// Returns false, touching nothing, for a null record, a null InData, a
// width or height below 1 or a sub-pass outside 0..7; true otherwise, also
// when stopped by the abort cell.
bool FilterCore(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                Semaphore* updater);

}  // namespace FilterSpace
