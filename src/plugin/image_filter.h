// The plug-in's C++ API: two classes without data whose public static
// operations form the interface a host reaches through filter_plugin_lookup.
// An operation whose work belongs to a lower layer (progress in engine/, the
// dispatchers in ncore/, the run in run/) is a one-line forwarder to a free
// function there, so that nothing below plugin/ includes this header.
//
// Unlike the C boundary, these operations let a conversion error
// (FilterSpace::conversion_error, for a tree value that is not a whole
// number) propagate to the caller.
#pragma once

#include <cstdint>

#include "engine/filtersettings.h"
#include "tree/xml_node.h"

namespace FilterSpace {

class Semaphore;

class ImageFilterBase {
 public:
  ImageFilterBase() = default;

  // Image descriptors. GetOneImageSetting answers 0 when all eight keys were
  // read, 1 for a null node, 10 to 17 for the first missing key ("Width" to
  // "Data"); outputs of the keys before a missing one are written.
  static int32_t GetOneImageSetting(xml_node* fs, int32_t& Width, int32_t& Height,
                                    int32_t& Stride, int32_t& Packed, int32_t& Interleaved,
                                    int32_t& ChannelCount, int32_t& PixelSize, uint8_t*& Data);
  static void CreateImageSetting(xml_node* fs, text_view pin_name, int32_t Width,
                                 int32_t Height, int32_t Stride, int32_t Packed,
                                 int32_t Interleaved, int32_t ChannelCount, int32_t PixelSize,
                                 uint8_t* Data);
  static void SetChannelsBitAllocation(xml_node* fs, int32_t Channel, int32_t BitAllocation);

  // Descriptor editing.
  static bool GetMaskPtr(xml_node* fs, uint8_t*& mask);
  static void ClipImage(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh);
  static void ClipImage(xml_node* fs, int32_t sx, int32_t sy, int32_t sw, int32_t sh);
  static void UpdateDestinationPointer(xml_node* filtersetting, int32_t stride, intptr_t data);

  // Pixel access.
  static int32_t GetPixelValue(uint8_t* img, int32_t s, int32_t x, int32_t y, int32_t bits);
  static void SetPixelValue(uint8_t* img, int32_t s, int32_t x, int32_t y, int32_t bits_src,
                            int32_t bits_dst, int32_t v);

  // Progress: adds to the record's pending count and passes it on to the
  // host's processed cell when allowed (batched when a semaphore is given).
  static void UpdateFilterStatus(filtersettings* f, int32_t processed_pixels,
                                 Semaphore* updater);

  // Multi-core dispatch of one sub-pass of `FilterCorePtr` over the whole image.
  static bool ExecuteFilterBlock(filtersettings* fsets, KernelFunction FilterCorePtr);
  static bool ExecuteFilterBox(filtersettings* fsets, KernelFunction FilterCorePtr);
};

class ImageFilter : public ImageFilterBase {
 public:
  ImageFilter() = default;

  static int32_t GetAPIVersion();             // 1020000
  static const char16_t* GetFilterName();     // "Morfológiai vékonyítás"
  static const char16_t* GetFilterGroupName();  // "Morfológiai (bináris) szűrők"
  static int32_t GetFilterVersion();          // 1000000
  static bool CanLocalize();                  // true

  // A new marshalled tree (the caller owns it) describing the images taken and given.
  static intptr_t GetSupportedFormats();
  // Completes the host's settings; a new marshalled tree, or 0.
  static intptr_t CreateFilterSettings(uint8_t* fs, bool silent);
  // Thins the image the tree describes; true on success.
  static bool ExecuteFilter(uint8_t* fs);
  // Stub of the interface: returns false and looks at nothing.
  static bool FilterCore(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh);

  // Decodes the settings tree into a new record (the caller deletes it), or
  // null. Public here so that tests and C++ hosts can reach it; hosts that
  // come through filter_plugin_lookup cannot.
  static filtersettings* XmlToMyStruct(xml_node* fs, bool creating);
};

}  // namespace FilterSpace
