// What every host of ours writes into and reads from the plug-in's trees:
// memory locations as text, the 1-bit input descriptor, a descriptor read
// back. `thin` and the GIMP plug-in both build their trees with it.
#pragma once

#include <cstdint>

#include "thinning/keys.h"
#include "tree/xml_node.h"

namespace host_tree {

// Writes `p` under `key` as the boundary wants locations: intptr_t, decimal.
void set_location(FilterSpace::xml_node& node, FilterSpace::keys::key key, const void* p);

// Adds "InputImage0" to `root`: one packed 1-bit channel of the given size
// at `data`.
void add_input_descriptor(FilterSpace::xml_node& root, int32_t width, int32_t height,
                          int32_t stride, const void* data);

// The descriptor fields a host needs to read a result.
struct descriptor {
  int32_t width = 0, height = 0, stride = 0, channels = 0, pixel_size = 0;
  intptr_t data = 0;
};

// Reads the descriptor `name` of `root`; false when it is missing, lacks
// one of the fields above, or holds one that is not a number.
bool read_descriptor(const FilterSpace::xml_node& root, FilterSpace::keys::key name,
                     descriptor& d);

}  // namespace host_tree
