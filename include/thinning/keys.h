/* Every key of the settings tree, named once. C hosts use the string
 * constants (ASCII, to be written as UTF-16 on the wire); the plug-in and
 * C++ hosts use the UTF-16 constants below, made from the same literals; a
 * test checks that the trees the plug-in writes use only them. */
#ifndef THINNING_KEYS_H
#define THINNING_KEYS_H

/* Supported-formats tree. */
#define kThinningKeyInputImageCount "InputImageCount"
#define kThinningKeyOutputImageCount "OutputImageCount"

/* Image descriptors and their children, in the order the plug-in writes them. */
#define kThinningKeyInputImage0 "InputImage0"
#define kThinningKeyOutputImage0 "OutputImage0"
#define kThinningKeyPinName "PinName"
#define kThinningKeyWidth "Width"
#define kThinningKeyHeight "Height"
#define kThinningKeyStride "Stride"
#define kThinningKeyPacked "Packed"
#define kThinningKeyInterleaved "Interleaved"
#define kThinningKeyChannelCount "ChannelCount"
#define kThinningKeyPixelSize "PixelSize"
#define kThinningKeyData "Data"
#define kThinningKeyChannelsBitAllocation "ChannelsBitAllocation"
#define kThinningKeyChannelPrefix "Channel" /* followed by the channel index: "Channel0" */
#define kThinningKeyColorMap "ColorMap"

/* Pin names. */
#define kThinningInputPin "Input"
#define kThinningOutputPin "Output"

/* Root keys. */
#define kThinningKeyProcessingSize "Processing_Size"
#define kThinningKeyProcessingPtr "Processing_Ptr"
/* nCore!Enabled: 0 one core; 1 every core the process may use; N > 1 at most N threads. */
#define kThinningKeyNCoreEnabled "nCore!Enabled"
#define kThinningKeyNCoreKillSignal "nCore!KillSignal"
#define kThinningKeyNCoreExecutionSize "nCore!ExecutionSize"
#define kThinningKeyFilteringIterationsLimit "FilteringIterationsLimit"
#define kThinningKeyMask "Mask" /* with a "Data" child */
#define kThinningKeyRunLocal "Run_Local"

#ifdef __cplusplus
#include <array>
#include <string_view>

namespace FilterSpace::keys {

using key = std::u16string_view;

// u"" makes each narrow literal above a UTF-16 one.
inline constexpr key InputImageCount = u"" kThinningKeyInputImageCount;
inline constexpr key OutputImageCount = u"" kThinningKeyOutputImageCount;

inline constexpr key InputImage0 = u"" kThinningKeyInputImage0;
inline constexpr key OutputImage0 = u"" kThinningKeyOutputImage0;
inline constexpr key PinName = u"" kThinningKeyPinName;
inline constexpr key Width = u"" kThinningKeyWidth;
inline constexpr key Height = u"" kThinningKeyHeight;
inline constexpr key Stride = u"" kThinningKeyStride;
inline constexpr key Packed = u"" kThinningKeyPacked;
inline constexpr key Interleaved = u"" kThinningKeyInterleaved;
inline constexpr key ChannelCount = u"" kThinningKeyChannelCount;
inline constexpr key PixelSize = u"" kThinningKeyPixelSize;
inline constexpr key Data = u"" kThinningKeyData;
inline constexpr key ChannelsBitAllocation = u"" kThinningKeyChannelsBitAllocation;
inline constexpr key ChannelPrefix = u"" kThinningKeyChannelPrefix;
inline constexpr key ColorMap = u"" kThinningKeyColorMap;

inline constexpr key InputPin = u"" kThinningInputPin;
inline constexpr key OutputPin = u"" kThinningOutputPin;

inline constexpr key ProcessingSize = u"" kThinningKeyProcessingSize;
inline constexpr key ProcessingPtr = u"" kThinningKeyProcessingPtr;
inline constexpr key NCoreEnabled = u"" kThinningKeyNCoreEnabled;
inline constexpr key NCoreKillSignal = u"" kThinningKeyNCoreKillSignal;
inline constexpr key NCoreExecutionSize = u"" kThinningKeyNCoreExecutionSize;
inline constexpr key FilteringIterationsLimit = u"" kThinningKeyFilteringIterationsLimit;
inline constexpr key Mask = u"" kThinningKeyMask;
inline constexpr key RunLocal = u"" kThinningKeyRunLocal;

// Every fixed key above (ChannelPrefix stands for "Channel<n>").
inline constexpr std::array all = {
    InputImageCount, OutputImageCount, InputImage0, OutputImage0, PinName, Width, Height,
    Stride, Packed, Interleaved, ChannelCount, PixelSize, Data, ChannelsBitAllocation,
    ChannelPrefix, ColorMap, ProcessingSize, ProcessingPtr, NCoreEnabled, NCoreKillSignal,
    NCoreExecutionSize, FilteringIterationsLimit, Mask, RunLocal,
};

// The keys a tree's root may hold: the supported-formats counts, the two
// image descriptors and the root keys above. Every other key sits inside a
// descriptor (ColorMap inside its ChannelsBitAllocation).
inline constexpr std::array root = {
    InputImageCount, OutputImageCount, InputImage0, OutputImage0, ProcessingSize, ProcessingPtr,
    NCoreEnabled, NCoreKillSignal, NCoreExecutionSize, FilteringIterationsLimit, Mask, RunLocal,
};

}  // namespace FilterSpace::keys
#endif

#endif
