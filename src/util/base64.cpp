/*
 * Packs each three bytes into four characters of six bits and unpacks them again. Both directions
 * look characters up in the header's two tables and keep no state between calls. The decoder
 * checks the size first, so a text that is too long throws before either output is written.
 */
#include "util/base64.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace FilterSpace {

std::string base64(const uint8_t* in, int32_t length) {
  std::string out;
  if (length <= 0) return out;
  const int64_t n_bytes = length;
  const int64_t groups = (n_bytes + 2) / 3;  // 64-bit: length + 2 must not overflow
  out.reserve(static_cast<size_t>(groups) * 4);
  for (int64_t k = 0; k < groups; ++k) {
    const int64_t i = 3 * k;
    const int64_t n = std::min<int64_t>(3, n_bytes - i);
    const unsigned b0 = in[i];
    // Bytes missing from the last group count as zero bits: the single byte 0xFF becomes "/w==",
    // where "w" is 48, its two low bits shifted up by four.
    const unsigned b1 = n >= 2 ? in[i + 1] : 0u;
    const unsigned b2 = n == 3 ? in[i + 2] : 0u;
    out += Base64Enc[b0 >> 2];
    out += Base64Enc[((b0 & 3u) << 4) | (b1 >> 4)];
    out += n >= 2 ? Base64Enc[((b1 & 15u) << 2) | (b2 >> 6)] : '=';
    out += n == 3 ? Base64Enc[b2 & 63u] : '=';
  }
  return out;
}

void base64(std::string_view strdata, uint8_t*& data, int32_t& length) {
  const uint64_t chars = strdata.size();
  const uint64_t capacity = (3 * chars) / 4;
  if (capacity > uint64_t(std::numeric_limits<int32_t>::max()))
    throw std::length_error("base64 text too long");
  length = static_cast<int32_t>(capacity);
  if (capacity == 0) return;
  uint8_t* out = new uint8_t[capacity]();
  data = out;
  const uint64_t groups = chars / 4;
  auto dec = [&](uint64_t i) {
    return static_cast<unsigned>(Base64Dec[static_cast<unsigned char>(strdata[i])]);
  };
  for (uint64_t k = 0; k < groups; ++k) {
    const unsigned d0 = dec(4 * k), d1 = dec(4 * k + 1), d2 = dec(4 * k + 2), d3 = dec(4 * k + 3);
    out[3 * k] = static_cast<uint8_t>((d0 << 2) | (d1 >> 4));
    out[3 * k + 1] = static_cast<uint8_t>(((d1 << 4) & 255u) | (d2 >> 2));
    out[3 * k + 2] = static_cast<uint8_t>(((d2 << 6) & 255u) | d3);
  }
  // The array can be longer than the decoded part: 7 characters allocate 5 bytes, but their one
  // whole group yields length 3.
  length = static_cast<int32_t>(3 * groups);
}

}  // namespace FilterSpace
