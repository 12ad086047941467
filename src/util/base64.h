// Base64 (RFC 4648 alphabet, "=" padding, no line breaks) between byte
// buffers and narrow strings. The "ColorMap" palette travels in the settings
// tree this way.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace FilterSpace {

// Index = 6-bit value.
inline constexpr char Base64Enc[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace detail {
constexpr std::array<int8_t, 256> make_base64_dec() {
  std::array<int8_t, 256> t{};
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(Base64Enc[i])] = static_cast<int8_t>(i);
  return t;
}
}  // namespace detail

// The inverse of Base64Enc, indexed by a character taken as an unsigned byte.
// Every character outside the alphabet ("=" included) maps to 0. Built by the
// compiler, so concurrent decoders share nothing writable.
inline constexpr std::array<int8_t, 256> Base64Dec = detail::make_base64_dec();

// Encodes `length` bytes of `in` (nothing for length <= 0); never reads at or
// beyond in[length]. The result has 4 * ((length + 2) / 3) characters.
std::string base64(const uint8_t* in, int32_t length);

// Decodes whole groups of four characters; padding is not stripped, so each
// "=" (and any character outside the alphabet) decodes as 0 bits, and the one
// to three characters after the last whole group are ignored.
// For fewer than 2 characters: length = 0, `data` untouched, nothing allocated.
// Otherwise `data` = new uint8_t[3 * L / 4] (zeroed; the caller delete[]s it)
// and length = 3 * (L / 4), the bytes actually decoded.
// Throws std::length_error when 3 * L / 4 does not fit an int32_t.
void base64(std::string_view strdata, uint8_t*& data, int32_t& length);

}  // namespace FilterSpace
