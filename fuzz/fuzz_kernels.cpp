// Differential fuzzing of the kernels: every fast kernel against the
// reference on the same image, as single kernel calls over a rectangle and
// as whole runs through ExecuteFilter on one core and through the
// dispatcher, with and without tile skipping; and every kernel's check
// whether an iteration changes anything against the reference's, on that
// image and on a wider one made of the same bytes. Any disagreement aborts.
//
// Input: 8 header bytes (width, height, spare stride bytes, sub-pass and
// rectangle choices, blob density), then pixel bytes; short inputs repeat.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/kernel.h"
#include "engine/kernels.h"
#include "engine/run_switches.h"
#include "plugin/image_filter.h"
#include "thinning/keys.h"
#include "tree/xml_node.h"
#include "util/processors.h"

namespace {

using FilterSpace::filtersettings;
using FilterSpace::Kernel;
using FilterSpace::xml_node;
namespace keys = FilterSpace::keys;

struct Image {
  int32_t width, height, stride;
  std::vector<uint8_t> bytes;
};

struct CallResult {
  bool ok;
  std::vector<uint8_t> out;
  int32_t deleted, processed;
};

CallResult call(const Kernel& k, const Image& img, int32_t pass, int32_t sx, int32_t sy,
                int32_t sw, int32_t sh) {
  CallResult r{false, std::vector<uint8_t>(img.bytes.size(), 0xA5), 0, 0};
  std::vector<uint8_t> in = img.bytes;
  int32_t counters[1] = {0};
  filtersettings f;
  f.Width = img.width;
  f.Height = img.height;
  f.InStride = f.OutStride = img.stride;
  f.InData = in.data();
  f.OutData = r.out.data();
  f.ChangeCounters = counters;
  f.ProcessingPtr = &r.processed;
  f.SubPass = pass;
  r.ok = k.function()(&f, sx, sy, sw, sh, nullptr);
  r.deleted = counters[0];
  return r;
}

// The kernel's change check over the whole image and over rows y .. y + rows - 1.
std::pair<bool, bool> changes(const Kernel& k, const Image& img, int32_t y, int32_t rows) {
  filtersettings f;
  f.Width = img.width;
  f.Height = img.height;
  f.InStride = img.stride;
  f.InData = const_cast<uint8_t*>(img.bytes.data());
  return {k.changes()(&f, 0, img.height), k.changes()(&f, y, rows)};
}

// A descriptor as the plug-in itself writes one.
void add_descriptor(xml_node& root, std::u16string_view name, std::u16string_view pin,
                    const Image& img, const uint8_t* data) {
  FilterSpace::ImageFilterBase::CreateImageSetting(&root.XmlAddTag(name), pin, img.width,
                                                   img.height, img.stride, 1, 1, 1, 1,
                                                   const_cast<uint8_t*>(data));
}

std::vector<uint8_t> run(const Kernel& k, const Image& img, bool skipping, int32_t processors) {
  FilterSpace::force_kernel(k.name());
  FilterSpace::set_tile_skipping(skipping);
  FilterSpace::set_divide_from_pixels(0);  // the dispatcher on every sub-pass
  FilterSpace::set_processor_count_for_testing(processors);
  std::vector<uint8_t> out(img.bytes.size(), 0);
  int32_t processed = 0, total = 0;
  xml_node root;
  add_descriptor(root, keys::InputImage0, keys::InputPin, img, img.bytes.data());
  add_descriptor(root, keys::OutputImage0, keys::OutputPin, img, out.data());
  root.XmlAddTag(keys::ProcessingPtr).XmlSetIntPtrValue(reinterpret_cast<intptr_t>(&processed));
  root.XmlAddTag(keys::ProcessingSize).XmlSetIntPtrValue(reinterpret_cast<intptr_t>(&total));
  root.XmlSetChildValueByName(keys::NCoreEnabled, 1);
  root.XmlSetChildValueByName(keys::FilteringIterationsLimit, 1000);
  FilterSpace::marshalled_ptr tree(root.XML_Tree_Marshal());
  if (!FilterSpace::ImageFilter::ExecuteFilter(tree.get()) || processed != total) std::abort();
  FilterSpace::force_kernel("");
  FilterSpace::set_tile_skipping(true);
  FilterSpace::set_processor_count_for_testing(0);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  Image img;
  // Up to 2600 pixels: a row of more than 32 words reaches the AVX-512
  // kernel's column evaluators, which shorter runs never do.
  img.width = 1 + (data[0] | data[1] << 8) % 2600;
  img.height = 1 + data[2] % 96;
  img.stride = (img.width + 7) / 8 + data[3] % 5;
  img.bytes.resize(static_cast<size_t>(img.stride) * img.height);
  // Denser inputs thin longer: OR in a second pass of bytes when asked.
  const uint8_t* pixels = data + 8;
  const size_t n = size - 8;
  for (size_t i = 0; i < img.bytes.size(); ++i) {
    uint8_t b = pixels[i % n];
    if (data[7] & 1) b &= pixels[(i * 7 + 3) % n];
    img.bytes[i] = b;
  }

  const Kernel& reference = FilterSpace::all_kernels()[0];
  const int32_t pass = data[4] % 8;
  int32_t sx = (data[5] * img.width) / 256, sy = (data[6] * img.height) / 256;
  if (data[7] & 2) sx -= sx % 8;  // usually whole bytes, as the dispatcher gives
  const int32_t sw = (data[5] ^ data[6]) % (img.width + 2) - 1;
  const int32_t sh = (data[6] + data[7]) % (img.height + 2) - 1;
  const CallResult want = call(reference, img, pass, sx, sy, sw, sh);
  for (const Kernel& k : FilterSpace::all_kernels()) {
    if (&k == &reference || !k.supported()) continue;
    const CallResult got = call(k, img, pass, sx, sy, sw, sh);
    if (got.ok != want.ok || got.out != want.out || got.deleted != want.deleted ||
        got.processed != want.processed)
      std::abort();
  }

  // The change checks, also on an image of other widths from the same bytes.
  Image wide;
  wide.width = 1 + (data[0] << 4 | data[1]) % 2600;
  wide.height = img.height;
  wide.stride = (wide.width + 7) / 8 + data[3] % 3;
  wide.bytes.resize(static_cast<size_t>(wide.stride) * wide.height);
  for (size_t i = 0; i < wide.bytes.size(); ++i) wide.bytes[i] = img.bytes[i % img.bytes.size()];
  const int32_t rows = (data[5] + data[7]) % (img.height + 2) - 1;
  for (const Image* checked : {&img, &wide}) {
    const auto want_changes = changes(reference, *checked, sy, rows);
    for (const Kernel& k : FilterSpace::all_kernels())
      if (&k != &reference && k.supported() && changes(k, *checked, sy, rows) != want_changes)
        std::abort();
  }

  // Whole runs: small images only, so each input stays quick.
  if (img.bytes.size() > 3000) return 0;
  const std::vector<uint8_t> thinned = run(reference, img, false, 1);
  for (const Kernel& k : FilterSpace::all_kernels()) {
    if (&k == &reference || !k.supported()) continue;
    for (int32_t processors : {1, 3}) {
      if (run(k, img, true, processors) != thinned) std::abort();
      if (run(k, img, false, processors) != thinned) std::abort();
    }
  }
  return 0;
}
