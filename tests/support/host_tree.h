// The settings tree of an ExecuteFilter call, built the way an independent
// host builds it: image descriptors written key by key, memory locations as
// intptr_t decimal text, the host cells' locations as root keys. Then run
// through the C++ API or through the loaded plug-in's C boundary.
//
//   testsupport::host_cells cells;
//   auto in = testsupport::from_picture({"###", "###"});
//   testsupport::bitimage out(in.width, in.height);
//   testsupport::host_run run = testsupport::run_into(in, out, cells, 0);
//   EXPECT_TRUE(testsupport::execute(run, testsupport::boundary::c));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>

#include "support/images.h"
#include "tree/xml_node.h"

namespace testsupport {

// An image descriptor's contents ("Packed", "Interleaved", "ChannelCount"
// and "PixelSize" are always written as 1, "Channel0" as 1).
struct host_image {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  const uint8_t* data = nullptr;  // "Data"; null is written as "0"
};

// The cells a host owns during a run (each written only through atomic_ref
// by the plug-in; read them after the run or through atomic_ref).
struct host_cells {
  int32_t processed = 0;
  int32_t total = 0;
  int32_t abort = 0;
};

// Everything the tree carries. A null cell pointer or an empty optional
// leaves its key out of the tree.
struct host_run {
  host_image input;                 // "InputImage0"
  std::optional<host_image> output; // "OutputImage0"
  int32_t* processed = nullptr;     // "Processing_Ptr"
  int32_t* total = nullptr;         // "Processing_Size"
  int32_t* abort = nullptr;         // "nCore!KillSignal"
  std::optional<int32_t> ncore_enabled;     // "nCore!Enabled"
  std::optional<int32_t> execution_size;    // "nCore!ExecutionSize"
  std::optional<int32_t> iterations_limit;  // "FilteringIterationsLimit"
};

// The usual run: `in` thinned into `out` (which may be `in` itself) with
// all three cells, and "FilteringIterationsLimit" unless `limit` is empty.
host_run run_into(const bitimage& in, bitimage& out, host_cells& cells,
                  std::optional<int32_t> limit);

// Writes one descriptor under `root` with the given name.
void add_descriptor(FilterSpace::xml_node& root, std::u16string_view name,
                    std::u16string_view pin, const host_image& image);
// The whole tree (root with empty name), and its marshalled form.
std::unique_ptr<FilterSpace::xml_node> host_tree(const host_run& run);
FilterSpace::marshalled_ptr marshal(const host_run& run);

enum class boundary { cpp, c };
inline const char* boundary_name(boundary b) { return b == boundary::cpp ? "cpp" : "c"; }
inline void PrintTo(boundary b, std::ostream* os) { *os << boundary_name(b); }

// Marshals the tree and calls ExecuteFilter: FilterSpace::ImageFilter
// directly, or the "ExecuteFilter" member that the built plug-in
// (dlopened once per process) hands out.
bool execute(const host_run& run, boundary via);
// The same for a tree already marshalled (or null).
bool execute(uint8_t* marshalled, boundary via);

}  // namespace testsupport
