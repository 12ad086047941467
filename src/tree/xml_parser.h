// The settings tree's text form: one element per line, indented with tabs.
//
//   <Settings>
//   	<Width>640</Width>
//   	<Mode a=1>x</Mode>
//   </Settings>
//
// It looks like XML but is much simpler: an element's attributes are one
// uninterpreted text, nothing is escaped on writing, and reading knows one
// escape only, a backslash followed by "n" for a line feed. Reading verifies
// no nesting: every closing tag moves up one level, whatever its name.
//
// A tree written by write_xmltree_into_file reads back as the same tree when
// no name holds a space, "<", ">", "/" or "?" (a name may be empty where the
// attributes are), no attributes text holds ">" or ends in "/" or "?", and
// no value holds "<", a tab, a line break or a backslash before "n".
//
// Tags with nothing left between the marks: "<>" and "<?>" open an element
// with an empty name (so a node with an empty name, written as "<>...</>",
// reads back as itself), and "</>" closes one like any closing tag. Line
// breaks are never part of a tag, and a stream that holds nothing but line
// breaks after the last tag (an empty file, one of blank lines) adds nothing.
#pragma once

#include <cstdint>
#include <filesystem>

#include "tree/text_streams.h"
#include "tree/xml_node.h"

namespace FilterSpace {

class xml_parser {
 public:
  xml_parser() = default;

  // Writes `node` with its subtree, each line starting with `tabs` plus one
  // tab per level below `node`. A null writer or node writes nothing. Does
  // not recurse, so the depth of the tree is no limit.
  static void write_xmltree_into_file(text_writer* sw, const xml_node* node, text_view tabs);

  // Reads elements until the end of the stream and attaches them under
  // `node`; text after a tag is added to the value of the node that is
  // current after it. A closing tag moves to the current node's parent, also
  // above `node` when `node` has one. A null reader or node reads nothing.
  // Never fails: every stream gives some tree, with at most one node per
  // code unit read.
  static void read_xml_into_xmlsubtree(text_reader* sr, xml_node* node);

 private:
  // Reads one tag up to and including its ">" and interprets it.
  static int32_t read_tag(text_reader& xml, text& name, text& attributes);
  // 0: self-contained element or declaration, 1: opening tag, 2: closing tag.
  static int32_t interpret_tag(text& xml_tag, text& name, text& attributes);
  // Reads the text up to the next "<" (consumed, not stored), leaving out
  // tabs and line breaks.
  static void read_value(text_reader& xml, text& value);
};

// Saves a tree as a UTF-8 text file; false when the file cannot be written.
bool save_xmltree_file(const std::filesystem::path& path, const xml_node& node);
// Reads a UTF-8 text file under `node`; false when the file cannot be opened
// or read. Malformed text still loads (see read_xml_into_xmlsubtree).
bool load_xmltree_file(const std::filesystem::path& path, xml_node& node);

}  // namespace FilterSpace
