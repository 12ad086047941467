#include "pixel_rows.h"

#include <leptonica/allheaders.h>

#include <bit>
#include <cstring>

namespace thin {
namespace {

// Leptonica keeps each 32-pixel word as a native l_uint32 whose most
// significant bit is the leftmost pixel; the plug-in's rows are the same
// bits as bytes, leftmost first: each word big-endian. Both ways the
// conversion is a byte swap per word (the same operation each way), done
// here two words per 64-bit lane.
inline uint32_t swap_word(uint32_t w) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(w);
  return w;
}
inline uint64_t swap_word_pair(uint64_t v) {
  if constexpr (std::endian::native == std::endian::little)
    return std::rotl(__builtin_bswap64(v), 32);
  return v;
}

// `words` 4-byte groups from `in` to `out`, each byte-swapped and XORed with `flip`.
inline void swap_words(const void* in, void* out, int32_t words, uint32_t flip) {
  const auto* src = static_cast<const uint8_t*>(in);
  auto* dst = static_cast<uint8_t*>(out);
  const uint64_t flip2 = uint64_t{flip} << 32 | flip;
  int32_t k = 0;
  for (; k + 2 <= words; k += 2) {
    uint64_t v;
    std::memcpy(&v, src + 4 * k, 8);
    v = swap_word_pair(v ^ flip2);
    std::memcpy(dst + 4 * k, &v, 8);
  }
  if (k < words) {
    uint32_t w;
    std::memcpy(&w, src + 4 * k, 4);
    w = swap_word(w ^ flip);
    std::memcpy(dst + 4 * k, &w, 4);
  }
}

inline int portable_popcount(uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555ULL);
  v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int>((v * 0x0101010101010101ULL) >> 56);
}

// Object pixels are 0 bits: each row's bytes are counted inverted, 8 at a
// time; the lane holding the row's last byte is filled past it with
// background, and so are the bits of that byte past the width.
template <bool Hardware>
[[gnu::always_inline]] inline int64_t count_rows(const uint8_t* bits, int32_t width,
                                                 int32_t height, int32_t stride) {
  const int32_t row_bytes = (width + 7) / 8;
  const int32_t lanes = (row_bytes - 1) / 8;  // whole lanes before the last one
  const int32_t tail = row_bytes - 8 * lanes;  // 1 .. 8 bytes
  const int rest = width % 8;
  const auto pad = static_cast<uint8_t>(rest ? 0xFF >> rest : 0);
  int64_t n = 0;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* row = bits + static_cast<size_t>(y) * static_cast<size_t>(stride);
    int64_t in_row = 0;
    for (int32_t i = 0; i < lanes; ++i) {
      uint64_t v;
      std::memcpy(&v, row + 8 * i, 8);
      in_row += Hardware ? __builtin_popcountll(~v) : portable_popcount(~v);
    }
    uint8_t last[8];
    std::memset(last, 0xFF, sizeof last);
    std::memcpy(last, row + 8 * lanes, static_cast<size_t>(tail));
    last[tail - 1] |= pad;
    uint64_t v;
    std::memcpy(&v, last, 8);
    in_row += Hardware ? __builtin_popcountll(~v) : portable_popcount(~v);
    n += in_row;
  }
  return n;
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("popcnt"))) int64_t count_hardware(const uint8_t* bits, int32_t width,
                                                         int32_t height, int32_t stride) {
  return count_rows<true>(bits, width, height, stride);
}
#else
int64_t count_hardware(const uint8_t* bits, int32_t width, int32_t height, int32_t stride) {
  return count_rows<true>(bits, width, height, stride);
}
#endif

int64_t count_portable(const uint8_t* bits, int32_t width, int32_t height, int32_t stride) {
  return count_rows<false>(bits, width, height, stride);
}

}  // namespace

bool hardware_popcount_supported() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("popcnt");
#else
  return true;  // the compiler's popcount is the processor's own there
#endif
}

popcount_kind chosen_popcount() {
  static const popcount_kind kind =
      hardware_popcount_supported() ? popcount_kind::hardware : popcount_kind::portable;
  return kind;
}

int64_t count_object_pixels_with(popcount_kind kind, const uint8_t* bits, int32_t width,
                                 int32_t height, int32_t stride) {
  if (width < 1 || height < 1) return 0;
  return kind == popcount_kind::hardware ? count_hardware(bits, width, height, stride)
                                         : count_portable(bits, width, height, stride);
}

int64_t count_object_pixels(const plugin_rows& rows) {
  return count_object_pixels_with(chosen_popcount(), rows.data, rows.width, rows.height,
                                  rows.stride);
}

plugin_rows rows_of(Pix* binary) {
  return {pixGetWidth(binary), pixGetHeight(binary), 4 * pixGetWpl(binary),
          reinterpret_cast<uint8_t*>(pixGetData(binary))};
}

// Each row is a whole number of words, so every row converts as whole
// words; the plug-in takes any stride.
plugin_rows words_to_rows(Pix* binary, bool invert) {
  const plugin_rows rows = rows_of(binary);
  const int32_t wpl = rows.stride / 4;
  const uint32_t flip = invert ? 0 : ~uint32_t{0};
  // Bits past the width are background, whatever Leptonica left there.
  const int rest = rows.width % 32;
  const uint32_t pad = rest ? ~uint32_t{0} >> rest : 0;
  for (int32_t y = 0; y < rows.height; ++y) {
    uint8_t* row = rows.data + static_cast<size_t>(y) * static_cast<size_t>(rows.stride);
    uint32_t last;
    std::memcpy(&last, row + 4 * (wpl - 1), 4);
    swap_words(row, row, wpl, flip);
    if (pad) {
      last = swap_word((last ^ flip) | pad);
      std::memcpy(row + 4 * (wpl - 1), &last, 4);
    }
  }
  return rows;
}

void rows_to_words(Pix* binary, bool invert) {
  const plugin_rows rows = rows_of(binary);
  const int32_t wpl = rows.stride / 4;
  const uint32_t flip = invert ? 0 : ~uint32_t{0};
  const int rest = rows.width % 32;
  const uint32_t keep = rest ? ~(~uint32_t{0} >> rest) : ~uint32_t{0};
  l_uint32* data = pixGetData(binary);
  for (int32_t y = 0; y < rows.height; ++y) {
    l_uint32* line = data + static_cast<size_t>(y) * static_cast<size_t>(wpl);
    swap_words(line, line, wpl, flip);
    line[wpl - 1] &= keep;
  }
}

}  // namespace thin
