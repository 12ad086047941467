// The settings tree: named nodes with text values, and its marshalled
// byte-buffer form, the wire format of every call that carries settings.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace FilterSpace {

using text = std::u16string;
using text_view = std::u16string_view;

// Raised by the integer lookups for a value that is not a whole number.
class conversion_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The text is not a whole number ("", "4.5", "0x10", "12px").
class not_a_number_error : public conversion_error {
 public:
  using conversion_error::conversion_error;
};
// A whole number outside the range of the field ("2147483648" for 32 bits).
class out_of_range_error : public conversion_error {
 public:
  using conversion_error::conversion_error;
};

// Whole-number text: optional white space, an optional sign, decimal digits,
// optional white space. Throws not_a_number_error or out_of_range_error.
int32_t parse_int32(text_view s);
// Memory-location text: the same grammar with the range of intptr_t.
intptr_t parse_intptr(text_view s);
text format_int(int64_t v);

// ASCII-only case folding: "inputimage0" matches "InputImage0".
bool names_match(text_view a, text_view b);

class xml_node {
 public:
  xml_node* parent = nullptr;  // not owning; empty for a root
  text name;
  text attributes;
  text value;
  std::vector<std::unique_ptr<xml_node>> children;  // owned, in insertion order

  xml_node() = default;
  // Does not add the node to _parent's children; the caller does that.
  xml_node(xml_node* _parent, text _name, text _attrs, text _value);
  // Reads a marshalled tree; never reads past the end its header declares.
  explicit xml_node(const uint8_t* marshalled);
  ~xml_node();
  xml_node(const xml_node&) = delete;
  xml_node& operator=(const xml_node&) = delete;

  // Releases the whole subtree (without recursion, so depth is no limit);
  // the node keeps its texts and parent and stays usable.
  void Dispose();

  // Lookups: first child whose name matches, ASCII case folded.
  bool XmlIsChildExist(text_view tag) const;
  // `node` may be the receiver itself: n->XmlGetChildByName(n, tag) steps down.
  bool XmlGetChildByName(xml_node*& node, text_view tag) const;
  bool XmlGetChildValueByName(text_view tag, text& value) const;
  // Throws not_a_number_error / out_of_range_error for a value that is no int32.
  bool XmlGetChildValueByName(text_view tag, int32_t& value) const;
  // The same with the memory-location form (intptr_t range).
  bool XmlGetChildPtrValueByName(text_view tag, intptr_t& value) const;
  text XmlGetChildStringValueByName(text_view tag) const;

  // The node's own value; the getters never throw.
  bool XmlGetIntValue(int32_t& ivalue) const;
  void XmlSetIntValue(const int32_t& ivalue);
  bool XmlGetIntPtrValue(intptr_t& ip) const;
  void XmlSetIntPtrValue(intptr_t ip);

  // Editing.
  xml_node& XmlAddTag(text_view tag);
  void XmlRemoveChildByName(text_view tag);
  void XmlSetChildValueByName(text_view tag, text_view value, bool keepprevious);
  void XmlSetChildValueByName(text_view tag, int32_t value, bool keepprevious);
  void XmlSetChildValueByName(text_view tag, int32_t value);
  // Appends an existing node (its parent link is left as it is).
  xml_node& XmlAppendChild(std::unique_ptr<xml_node> child);

  // Marshalled form.
  // Size of this node's record with its subtree, header excluded. Throws
  // std::length_error for a tree that does not fit the format's 32-bit size.
  int32_t DangerousGetSize() const;
  // A new buffer (new uint8_t[]) of 4 + size bytes; the caller owns it.
  uint8_t* XML_Tree_Marshal() const;
  void XML_Tree_MarshalHelper(uint8_t*& target) const;
  // Disposes this node, then reads the buffer into it; parent is kept.
  void XML_Tree_DeMarshal(const uint8_t* source);
  // Reads one node record (with its subtree) into this node, lowering `size`.
  void XML_Tree_DeMarshalHelper(const uint8_t*& source, int32_t& size);

 private:
  xml_node* find(text_view tag) const;
  static void XML_Tree_MarshalInt(uint8_t*& target, int32_t i);
  static void XML_Tree_MarshalString(uint8_t*& target, const text& s);
  static int32_t XML_Tree_DeMarshalInt(const uint8_t*& source, int32_t& size);
  static text XML_Tree_DeMarshalString(const uint8_t*& source, int32_t& size);
};

// Deep structural equality (names, attributes, values, child order).
bool same_tree(const xml_node& a, const xml_node& b);

// Frees a buffer made by XML_Tree_Marshal.
struct marshalled_deleter {
  void operator()(uint8_t* p) const { delete[] p; }
};
using marshalled_ptr = std::unique_ptr<uint8_t[], marshalled_deleter>;

}  // namespace FilterSpace
