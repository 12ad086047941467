// Single-pixel access to packed images of 1, 4, 8 or 24 bits per pixel, and
// whole-plane conversions between bit, byte and RGB planes.
//
// Nothing here checks its arguments: coordinates, strides and sizes must lie
// inside the buffers. Row y of an image starts at img + y * stride.
#pragma once

#include <cstdint>

namespace FilterSpace {

// Pixel (x, y) of an image of `bits` bits per pixel: 1 bit (leftmost pixel in
// the most significant bit), 4 bits (even x in the high nibble), 8 bits, 24
// bits (first byte least significant). Any other depth reads as 0.
int32_t get_pixel_value(const uint8_t* img, int32_t s, int32_t x, int32_t y, int32_t bits);

// Converts v from a pixel of bits_src bits (only its low bits_src bits count)
// to one of bits_dst bits and stores it at (x, y) of a bits_dst image. Depth
// changes keep the full range: 1 -> 255 at 8 bits, 15 at 4 bits -> 255, 8 ->
// 4 bits shifts right by 4, 24 -> fewer bits goes through the average of the
// three bytes. An unknown source depth passes v through; an unknown
// destination depth stores nothing.
void set_pixel_value(uint8_t* img, int32_t s, int32_t x, int32_t y, int32_t bits_src,
                     int32_t bits_dst, int32_t v);

// The value a bits_src pixel v becomes at bits_dst bits (the conversion of
// set_pixel_value without the store).
int32_t convert_pixel_value(int32_t bits_src, int32_t bits_dst, int32_t v);

// Plane conversions. Each returns a new array (new uint8_t[], the caller
// delete[]s it) of height * strideout bytes holding `width` pixels per row.
// Bit plane: 0 = object (black), 1 = background (white). Byte plane: 1 =
// object, 0 = background. RGB plane: three equal bytes, 0 black, 255 white.
uint8_t* convert_bitplane_to_byteplane(const uint8_t* in, int32_t width, int32_t height,
                                       int32_t stridein, int32_t strideout);
uint8_t* convert_byteplane_to_rgbplane(const uint8_t* in, int32_t width, int32_t height,
                                       int32_t stridein, int32_t strideout);
uint8_t* convert_bitplane_to_rgbplane(const uint8_t* in, int32_t width, int32_t height,
                                      int32_t stridein, int32_t strideout);
// The result bit of pixel x is the bit of the pixel's first byte at the
// target bit's position, so 0 gives 0 and 255 gives 1.
uint8_t* convert_rgbplane_to_bitplane(const uint8_t* in, int32_t width, int32_t height,
                                      int32_t stridein, int32_t strideout);

}  // namespace FilterSpace
