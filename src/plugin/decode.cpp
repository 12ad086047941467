// Decoding of the settings tree into the per-call record. Nothing after this
// reads the tree again.
#include <memory>

#include "plugin/image_filter.h"
#include "thinning/keys.h"
#include "ui/message.h"

namespace FilterSpace {

namespace {

// "XmlToMyStruct - <failure> - True/False": the failure number and the mode
// tell a user (or a support call) which descriptor was unreadable.
void show_failure(char16_t failure, bool creating) {
  text message = u"XmlToMyStruct - ";
  message += failure;
  message += u" - ";
  message += creating ? u"True" : u"False";
  FilterTemplate::ShowMessage(message);
}

template <typename T>
void read_location(const xml_node& fs, text_view key, T*& field) {
  intptr_t location = 0;
  if (fs.XmlGetChildPtrValueByName(key, location)) field = reinterpret_cast<T*>(location);
}

}  // namespace

filtersettings* ImageFilter::XmlToMyStruct(xml_node* fs, bool creating) {
  xml_node* input = nullptr;
  if (fs == nullptr || !fs->XmlGetChildByName(input, keys::InputImage0)) return nullptr;

  // Owned until it is handed out, so a conversion error frees it too.
  auto f = std::make_unique<filtersettings>();
  int32_t packed = 0;
  int32_t interleaved = 0;
  if (GetOneImageSetting(input, f->Width, f->Height, f->InStride, packed, interleaved,
                         f->InChannelCount, f->InPixelSize, f->InData) != 0) {
    show_failure(u'0', creating);
    return nullptr;
  }

  xml_node* output = nullptr;
  if (!fs->XmlGetChildByName(output, keys::OutputImage0)) {
    if (!creating) {
      show_failure(u'1', creating);
      return nullptr;
    }
    // Settings creation adds the output descriptor later; until then the
    // output repeats the input.
    output = input;
  }
  int32_t width = 0;  // the record's size always comes from the input
  int32_t height = 0;
  if (GetOneImageSetting(output, width, height, f->OutStride, packed, interleaved,
                         f->OutChannelCount, f->OutPixelSize, f->OutData) != 0) {
    show_failure(u'2', creating);
    return nullptr;
  }

  // A mask location, like every location, is pointer-wide.
  xml_node* mask = nullptr;
  if (fs->XmlGetChildByName(mask, keys::Mask)) mask->XmlGetChildPtrValueByName(keys::Data, f->Mask);

  read_location(*fs, keys::ProcessingSize, f->ProcessingSize);
  read_location(*fs, keys::ProcessingPtr, f->ProcessingPtr);
  fs->XmlGetChildValueByName(keys::NCoreEnabled, f->NCoreEnabled);
  read_location(*fs, keys::NCoreKillSignal, f->KillSignal);
  fs->XmlGetChildValueByName(keys::NCoreExecutionSize, f->ExecutionSize);
  fs->XmlGetChildValueByName(keys::FilteringIterationsLimit, f->IterationsLimit);
  return f.release();
}

}  // namespace FilterSpace
