/*
 * Implements the in-memory settings tree: number conversion, child lookup, editing, disposal and
 * comparison. Lookups by name go through find, and the typed getters and setters add parse_whole
 * or format_int on top, since a node stores its value as text only. Children are owned through
 * unique_ptr while parent is a plain back link, so a node must not outlive the parent that its
 * link names if that link is still to be followed. Disposal and comparison use work lists in place
 * of recursion.
 */
#include "tree/xml_node.h"

#include <limits>
#include <utility>

namespace FilterSpace {

namespace {

bool is_space(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

// Letters outside a to z pass unchanged, so names that differ in the case of an accented letter do
// not match.
char16_t fold(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c; }

// Reads a whole number in [min, max]; digits beyond the range still have to
// be digits, so "99999999999x" is not-a-number rather than out-of-range.
int64_t parse_whole(text_view s, int64_t min, int64_t max) {
  size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
  // The negative side reaches one further: for 32 bits the limit is 2147483648 with a minus sign
  // and 2147483647 without. Adding 1 before negating keeps the smallest int64 from overflowing.
  const uint64_t limit = negative ? uint64_t(-(min + 1)) + 1 : uint64_t(max);
  uint64_t magnitude = 0;
  bool overflow = false;
  size_t digits = 0;
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i, ++digits) {
    if (!overflow) {
      magnitude = magnitude * 10 + uint64_t(s[i] - u'0');
      overflow = magnitude > limit;
    }
  }
  while (i < s.size() && is_space(s[i])) ++i;
  // Tested before the range, so malformed text is reported as such however many digits it has.
  if (digits == 0 || i != s.size()) throw not_a_number_error("not a whole number");
  if (overflow) throw out_of_range_error("whole number out of range");
  // The subtraction is done unsigned because a magnitude of 2^63 has no positive int64 form.
  return negative ? int64_t(0 - magnitude) : int64_t(magnitude);
}

}  // namespace

int32_t parse_int32(text_view s) {
  return int32_t(parse_whole(s, std::numeric_limits<int32_t>::min(),
                             std::numeric_limits<int32_t>::max()));
}

intptr_t parse_intptr(text_view s) {
  return intptr_t(parse_whole(s, std::numeric_limits<intptr_t>::min(),
                              std::numeric_limits<intptr_t>::max()));
}

text format_int(int64_t v) {
  // Build from the magnitude so that the most negative value needs no special case.
  uint64_t m = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
  char16_t buf[24];
  size_t n = sizeof buf / sizeof buf[0];
  // Digits come out lowest first, so the buffer fills from its end. The body runs at least once,
  // which makes 0 give "0"; the longest result, the smallest int64, takes 20 of the 24 units.
  do {
    buf[--n] = char16_t(u'0' + m % 10);
    m /= 10;
  } while (m != 0);
  if (v < 0) buf[--n] = u'-';
  return text(buf + n, buf + sizeof buf / sizeof buf[0]);
}

bool names_match(text_view a, text_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

xml_node::xml_node(xml_node* _parent, text _name, text _attrs, text _value)
    : parent(_parent), name(std::move(_name)), attributes(std::move(_attrs)),
      value(std::move(_value)) {}

xml_node::~xml_node() { Dispose(); }

void xml_node::Dispose() {
  // Flatten the subtree into a work list so that no destructor recurses.
  std::vector<std::unique_ptr<xml_node>> pending = std::move(children);
  children.clear();
  while (!pending.empty()) {
    std::unique_ptr<xml_node> n = std::move(pending.back());
    pending.pop_back();
    // Each node hands over its children before `n` is destroyed, so the Dispose in its destructor
    // finds an empty list and goes no deeper.
    for (auto& c : n->children) pending.push_back(std::move(c));
    n->children.clear();
  }
}

xml_node* xml_node::find(text_view tag) const {
  for (const auto& c : children)
    if (names_match(c->name, tag)) return c.get();
  return nullptr;
}

bool xml_node::XmlIsChildExist(text_view tag) const { return find(tag) != nullptr; }

// `node` is written only on a match, so a failed lookup leaves the caller's pointer as it was.
bool xml_node::XmlGetChildByName(xml_node*& node, text_view tag) const {
  xml_node* c = find(tag);
  if (c == nullptr) return false;
  node = c;
  return true;
}

bool xml_node::XmlGetChildValueByName(text_view tag, text& v) const {
  const xml_node* c = find(tag);
  if (c == nullptr) return false;
  v = c->value;
  return true;
}

// A missing child returns false, while a child with malformed text throws. In both cases `v` keeps
// its old value, because the assignment comes after the parse.
bool xml_node::XmlGetChildValueByName(text_view tag, int32_t& v) const {
  const xml_node* c = find(tag);
  if (c == nullptr) return false;
  v = parse_int32(c->value);
  return true;
}

bool xml_node::XmlGetChildPtrValueByName(text_view tag, intptr_t& v) const {
  const xml_node* c = find(tag);
  if (c == nullptr) return false;
  v = parse_intptr(c->value);
  return true;
}

text xml_node::XmlGetChildStringValueByName(text_view tag) const {
  const xml_node* c = find(tag);
  return c == nullptr ? text() : c->value;
}

// Unlike the child lookup, this turns a conversion error into false and leaves `ivalue` unchanged.
bool xml_node::XmlGetIntValue(int32_t& ivalue) const {
  try {
    ivalue = parse_int32(value);
    return true;
  } catch (const conversion_error&) {
    return false;
  }
}

void xml_node::XmlSetIntValue(const int32_t& ivalue) { value = format_int(ivalue); }

bool xml_node::XmlGetIntPtrValue(intptr_t& ip) const {
  try {
    ip = parse_intptr(value);
    return true;
  } catch (const conversion_error&) {
    return false;
  }
}

void xml_node::XmlSetIntPtrValue(intptr_t ip) { value = format_int(ip); }

xml_node& xml_node::XmlAddTag(text_view tag) {
  return XmlAppendChild(std::make_unique<xml_node>(this, text(tag), text(), text()));
}

// Takes ownership; `child` must not be null, since the result dereferences it. The returned
// reference survives later appends, because a growing vector moves the pointers and not the nodes.
xml_node& xml_node::XmlAppendChild(std::unique_ptr<xml_node> child) {
  children.push_back(std::move(child));
  return *children.back();
}

// Removes the first match only, with its subtree; later children of the same name stay. Returning
// at once matters, as erase invalidates the iterator.
void xml_node::XmlRemoveChildByName(text_view tag) {
  for (auto it = children.begin(); it != children.end(); ++it) {
    if (names_match((*it)->name, tag)) {
      children.erase(it);
      return;
    }
  }
}

// With `keepprevious` an existing value wins, so `v` acts as a default; a missing child is created
// either way. Among duplicates only the first is changed.
void xml_node::XmlSetChildValueByName(text_view tag, text_view v, bool keepprevious) {
  if (xml_node* c = find(tag)) {
    if (!keepprevious) c->value = text(v);
    return;
  }
  XmlAppendChild(std::make_unique<xml_node>(this, text(tag), text(), text(v)));
}

void xml_node::XmlSetChildValueByName(text_view tag, int32_t v, bool keepprevious) {
  XmlSetChildValueByName(tag, format_int(v), keepprevious);
}

void xml_node::XmlSetChildValueByName(text_view tag, int32_t v) {
  XmlSetChildValueByName(tag, v, false);
}

// Names are compared exactly here, without the case folding of the lookups, and parent links are
// not compared. Equal child counts are established before the loop, which keeps the shared index
// in range for both nodes.
bool same_tree(const xml_node& a, const xml_node& b) {
  std::vector<std::pair<const xml_node*, const xml_node*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->name != y->name || x->attributes != y->attributes || x->value != y->value ||
        x->children.size() != y->children.size())
      return false;
    for (size_t i = 0; i < x->children.size(); ++i)
      pending.emplace_back(x->children[i].get(), y->children[i].get());
  }
  return true;
}

}  // namespace FilterSpace
