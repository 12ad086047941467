// The marshalled tree: little-endian int32 fields, UTF-16LE strings, node
// records depth first. Reading and writing walk the tree with an explicit
// stack, so a tree's depth is bounded by memory, not by the call stack.
#include <cstring>
#include <limits>

#include "tree/xml_node.h"

namespace FilterSpace {

namespace {

// Name, attributes and value lengths plus the child count.
constexpr int32_t kEmptyRecordSize = 16;

void put_u32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int32_t read_header(const uint8_t* p) {
  auto size = int32_t(get_u32(p));
  return size < 0 ? 0 : size;  // a negative size declares nothing to read
}

}  // namespace

int32_t xml_node::DangerousGetSize() const {
  int64_t total = 0;
  std::vector<const xml_node*> pending{this};
  while (!pending.empty()) {
    const xml_node* n = pending.back();
    pending.pop_back();
    total += kEmptyRecordSize +
             2 * int64_t(n->name.size() + n->attributes.size() + n->value.size());
    if (total > std::numeric_limits<int32_t>::max() - 4)
      throw std::length_error("settings tree too large to marshal");
    for (const auto& c : n->children) pending.push_back(c.get());
  }
  return int32_t(total);
}

uint8_t* xml_node::XML_Tree_Marshal() const {
  const int32_t size = DangerousGetSize();
  auto* buffer = new uint8_t[size_t(size) + 4];
  uint8_t* target = buffer;
  XML_Tree_MarshalInt(target, size);
  XML_Tree_MarshalHelper(target);
  return buffer;
}

void xml_node::XML_Tree_MarshalHelper(uint8_t*& target) const {
  struct frame {
    const xml_node* node;
    size_t next_child;
  };
  auto write_record = [&target](const xml_node& n) {
    XML_Tree_MarshalString(target, n.name);
    XML_Tree_MarshalString(target, n.attributes);
    XML_Tree_MarshalString(target, n.value);
    XML_Tree_MarshalInt(target, int32_t(n.children.size()));
  };
  write_record(*this);
  std::vector<frame> stack{{this, 0}};
  while (!stack.empty()) {
    frame& f = stack.back();
    if (f.next_child == f.node->children.size()) {
      stack.pop_back();
      continue;
    }
    const xml_node* child = f.node->children[f.next_child++].get();
    write_record(*child);
    stack.push_back({child, 0});
  }
}

void xml_node::XML_Tree_MarshalInt(uint8_t*& target, int32_t i) {
  put_u32(target, uint32_t(i));
  target += 4;
}

void xml_node::XML_Tree_MarshalString(uint8_t*& target, const text& s) {
  XML_Tree_MarshalInt(target, int32_t(s.size()));
  for (char16_t c : s) {
    target[0] = uint8_t(c);
    target[1] = uint8_t(c >> 8);
    target += 2;
  }
}

xml_node::xml_node(const uint8_t* marshalled) {
  int32_t size = read_header(marshalled);
  const uint8_t* source = marshalled + 4;
  XML_Tree_DeMarshalHelper(source, size);
}

void xml_node::XML_Tree_DeMarshal(const uint8_t* source) {
  Dispose();
  int32_t size = read_header(source);
  source += 4;
  XML_Tree_DeMarshalHelper(source, size);
}

// A buffer that ends early reads as far as it goes: a field that does not fit
// in what is left reads as "" or 0, and a child whose record cannot even
// start (fewer than 16 bytes left) is not created. Nothing past the declared
// end is read, and a huge child count costs nothing once the bytes run out.
void xml_node::XML_Tree_DeMarshalHelper(const uint8_t*& source, int32_t& size) {
  struct frame {
    xml_node* node;
    int32_t children_left;
  };
  auto read_record = [&source, &size](xml_node& n) {
    n.name = XML_Tree_DeMarshalString(source, size);
    n.attributes = XML_Tree_DeMarshalString(source, size);
    n.value = XML_Tree_DeMarshalString(source, size);
    return XML_Tree_DeMarshalInt(source, size);
  };
  std::vector<frame> stack;
  if (int32_t count = read_record(*this); count > 0) stack.push_back({this, count});
  while (!stack.empty()) {
    frame& f = stack.back();
    if (f.children_left == 0 || size < kEmptyRecordSize) {
      stack.pop_back();
      continue;
    }
    --f.children_left;
    xml_node* owner = f.node;
    xml_node& child = owner->XmlAppendChild(std::make_unique<xml_node>(owner, text(), text(), text()));
    if (int32_t count = read_record(child); count > 0) stack.push_back({&child, count});
  }
}

int32_t xml_node::XML_Tree_DeMarshalInt(const uint8_t*& source, int32_t& size) {
  if (size < 4) {
    size = 0;
    return 0;
  }
  auto v = int32_t(get_u32(source));
  source += 4;
  size -= 4;
  return v;
}

text xml_node::XML_Tree_DeMarshalString(const uint8_t*& source, int32_t& size) {
  const int32_t n = XML_Tree_DeMarshalInt(source, size);
  if (n <= 0) return text();
  if (2 * int64_t(n) > size) {
    size = 0;
    return text();
  }
  text s(size_t(n), u'\0');
  for (int32_t i = 0; i < n; ++i) s[size_t(i)] = char16_t(source[2 * i] | source[2 * i + 1] << 8);
  source += 2 * size_t(n);
  size -= 2 * n;
  return s;
}

}  // namespace FilterSpace
