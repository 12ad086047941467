// ImageFilter::CreateFilterSettings: completes the host's tree with the output
// image descriptor and the iteration limit, after the dialog unless silent.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "plugin/image_filter.h"
#include "thinning/keys.h"
#include "ui/ui_module.h"
#include "util/base64.h"
#include "util/strings.h"

namespace FilterSpace {

namespace {

// Two four-byte palette entries of the new output image: index 0 black, 1 white.
constexpr uint8_t kColorMap[8] = {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00};

// Lets the user choose the limit in `f`. False when the dialog was cancelled
// or could not be shown; the latter is said in one line on standard error.
bool user_applied(filtersettings* f) {
  std::string why;
  switch (FilterTemplate::ui_run_settings_dialog(f, &why)) {
    case FilterTemplate::dialog_result::applied:
      return true;
    case FilterTemplate::dialog_result::cancelled:
      return false;
    case FilterTemplate::dialog_result::unavailable:
      break;
  }
  const std::string line = "thinning: settings dialog not shown, taken as cancelled: " + why + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return false;
}

// The output image is the input image: "OutputImage0" becomes a copy of
// "InputImage0" under the other name, at the end.
void reuse_input(xml_node& root) {
  root.XmlRemoveChildByName(keys::OutputImage0);
  xml_node* input = nullptr;
  root.XmlGetChildByName(input, keys::InputImage0);  // decoding found it
  const marshalled_ptr copy_buffer(input->XML_Tree_Marshal());
  auto copy = std::make_unique<xml_node>(copy_buffer.get());
  copy->name = text(keys::OutputImage0);
  copy->parent = &root;
  root.XmlAppendChild(std::move(copy));
}

}  // namespace

intptr_t ImageFilter::CreateFilterSettings(uint8_t* fs, bool silent) {
  if (fs == nullptr) return 0;
  const auto root = std::make_unique<xml_node>(fs);
  const std::unique_ptr<filtersettings> f(XmlToMyStruct(root.get(), true));
  if (f == nullptr) return 0;
  uint8_t* const in_data = f->InData;
  uint8_t* const out_data = f->OutData;

  if (!silent && !user_applied(f.get())) return 0;

  int32_t run_local = 1;
  root->XmlGetChildValueByName(keys::RunLocal, run_local);

  // A new output buffer stays ours until the tree that names it is handed over.
  std::unique_ptr<uint8_t[]> new_buffer;
  if (run_local != 0) {
    reuse_input(*root);
  } else if ((out_data == nullptr || out_data == in_data) && f->Width != 0 && f->Height != 0) {
    // Otherwise the host supplied an output buffer of its own, kept as it is,
    // or the image is empty and needs none.
    const int64_t bytes = int64_t(f->Height) * int64_t(f->InStride);
    if (bytes <= 0 || uint64_t(bytes) > uint64_t(PTRDIFF_MAX) || uint64_t(bytes) > SIZE_MAX)
      return 0;
    new_buffer.reset(new (std::nothrow) uint8_t[static_cast<size_t>(bytes)]);
    if (new_buffer == nullptr) return 0;

    root->XmlRemoveChildByName(keys::OutputImage0);
    xml_node& output = root->XmlAddTag(keys::OutputImage0);
    CreateImageSetting(&output, keys::OutputPin, f->Width, f->Height, f->InStride, 1, 1, 1, 1,
                       new_buffer.get());
    xml_node* bits = nullptr;
    output.XmlGetChildByName(bits, keys::ChannelsBitAllocation);
    SetChannelsBitAllocation(bits, 0, 1);
    bits->XmlSetChildValueByName(keys::ColorMap,
                                 stringToString(base64(kColorMap, sizeof kColorMap)), false);
  }

  root->XmlSetChildValueByName(keys::FilteringIterationsLimit, f->IterationsLimit);
  const intptr_t result = reinterpret_cast<intptr_t>(root->XML_Tree_Marshal());
  new_buffer.release();  // now the host's, named in the returned tree
  return result;
}

}  // namespace FilterSpace
