// Every key of the settings tree, named once. The plug-in and C++ hosts use
// these constants; a test checks that the trees the plug-in writes use only them.
#pragma once

#include <array>
#include <string_view>

namespace FilterSpace::keys {

using key = std::u16string_view;

// Supported-formats tree.
inline constexpr key InputImageCount = u"InputImageCount";
inline constexpr key OutputImageCount = u"OutputImageCount";

// Image descriptors and their children, in the order the plug-in writes them.
inline constexpr key InputImage0 = u"InputImage0";
inline constexpr key OutputImage0 = u"OutputImage0";
inline constexpr key PinName = u"PinName";
inline constexpr key Width = u"Width";
inline constexpr key Height = u"Height";
inline constexpr key Stride = u"Stride";
inline constexpr key Packed = u"Packed";
inline constexpr key Interleaved = u"Interleaved";
inline constexpr key ChannelCount = u"ChannelCount";
inline constexpr key PixelSize = u"PixelSize";
inline constexpr key Data = u"Data";
inline constexpr key ChannelsBitAllocation = u"ChannelsBitAllocation";
inline constexpr key ChannelPrefix = u"Channel";  // followed by the channel index: "Channel0"
inline constexpr key ColorMap = u"ColorMap";

// Pin names.
inline constexpr key InputPin = u"Input";
inline constexpr key OutputPin = u"Output";

// Root keys.
inline constexpr key ProcessingSize = u"Processing_Size";
inline constexpr key ProcessingPtr = u"Processing_Ptr";
inline constexpr key NCoreEnabled = u"nCore!Enabled";
inline constexpr key NCoreKillSignal = u"nCore!KillSignal";
inline constexpr key NCoreExecutionSize = u"nCore!ExecutionSize";
inline constexpr key FilteringIterationsLimit = u"FilteringIterationsLimit";
inline constexpr key Mask = u"Mask";  // with a "Data" child
inline constexpr key RunLocal = u"Run_Local";

// Every fixed key above (ChannelPrefix stands for "Channel<n>").
inline constexpr std::array all = {
    InputImageCount, OutputImageCount, InputImage0, OutputImage0, PinName, Width, Height,
    Stride, Packed, Interleaved, ChannelCount, PixelSize, Data, ChannelsBitAllocation,
    ChannelPrefix, ColorMap, ProcessingSize, ProcessingPtr, NCoreEnabled, NCoreKillSignal,
    NCoreExecutionSize, FilteringIterationsLimit, Mask, RunLocal,
};

}  // namespace FilterSpace::keys
