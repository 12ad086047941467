// The marshalled-tree reader on arbitrary bytes behind an honest header.
// Besides not crashing, a tree read back from its own marshalled form must
// equal the first reading.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tree/xml_node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> buffer(size + 4);
  const auto declared = uint32_t(size);
  for (int i = 0; i < 4; ++i) buffer[size_t(i)] = uint8_t(declared >> (8 * i));
  if (size != 0) std::memcpy(buffer.data() + 4, data, size);

  FilterSpace::xml_node first(buffer.data());
  FilterSpace::marshalled_ptr again(first.XML_Tree_Marshal());
  FilterSpace::xml_node second(again.get());
  if (!FilterSpace::same_tree(first, second)) std::abort();
  return 0;
}
