/*
 * Writes a settings tree as indented tagged text and reads such text back, from streams or from
 * files. Reading alternates read_tag and read_value while `current` tracks the node being filled.
 * read_value consumes the "<" of the following tag, so most tags reach interpret_tag without it,
 * and that method strips the mark only when it is there. Writing walks the tree with an explicit
 * stack and one shared indent string.
 */
#include "tree/xml_parser.h"

#include <fstream>
#include <memory>
#include <vector>

namespace FilterSpace {

namespace {

constexpr int32_t end = text_reader::end_of_stream;

bool is_line_break(int32_t c) { return c == u'\n' || c == u'\r'; }

// "\n" (backslash, n) becomes a line feed; every other backslash stays.
void unescape(text& v) {
  // Compacts in place: `out` never passes `i`, so no unread unit is overwritten.
  size_t out = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == u'\\' && i + 1 < v.size() && v[i + 1] == u'n') {
      v[out++] = u'\n';
      ++i;
    } else {
      v[out++] = v[i];
    }
  }
  v.resize(out);
}

}  // namespace

void xml_parser::write_xmltree_into_file(text_writer* sw, const xml_node* node, text_view tabs) {
  if (sw == nullptr || node == nullptr) return;
  text indent(tabs);
  const auto open = [&](const xml_node& n) {
    sw->write(indent);
    sw->write(u"<");
    sw->write(n.name);
    if (!n.attributes.empty()) {
      sw->write(u" ");
      sw->write(n.attributes);
    }
    sw->write(u">");
    sw->write(n.value);
    if (!n.children.empty()) sw->write(u"\n");
  };
  const auto close = [&](const xml_node& n) {
    // A leaf closes on the line it opened on, so only a node with children needs the indent here.
    if (!n.children.empty()) sw->write(indent);
    sw->write(u"</");
    sw->write(n.name);
    sw->write(u">\n");
  };

  struct frame {
    const xml_node* n;
    size_t next_child;
  };
  std::vector<frame> stack{{node, 0}};
  open(*node);
  while (!stack.empty()) {
    frame& f = stack.back();
    if (f.next_child < f.n->children.size()) {
      const xml_node* c = f.n->children[f.next_child++].get();
      indent.push_back(u'\t');
      open(*c);
      // The push may move the frames and leave `f` dangling, so next_child is advanced before it
      // and `f` is not used after.
      stack.push_back({c, 0});
    } else {
      close(*f.n);
      stack.pop_back();
      // The starting node added no tab of its own, so nothing is removed for it.
      if (!stack.empty()) indent.pop_back();
    }
  }
}

void xml_parser::read_xml_into_xmlsubtree(text_reader* sr, xml_node* node) {
  if (sr == nullptr || node == nullptr) return;
  xml_node* current = node;
  text name, attributes, value;
  for (;;) {
    // Line breaks never count in a tag; when only they are left, no tag is.
    while (is_line_break(sr->peek())) sr->read();
    if (sr->peek() == end) break;

    const int32_t kind = read_tag(*sr, name, attributes);
    if (kind == 2) {
      // At a root a surplus closing tag changes nothing, and the text after it still goes to that
      // root.
      if (current->parent != nullptr) current = current->parent;
    } else {
      xml_node& child =
          current->XmlAppendChild(std::make_unique<xml_node>(current, name, attributes, u""));
      if (kind == 1) current = &child;
    }

    read_value(*sr, value);
    if (!value.empty()) {
      unescape(value);
      // Appended because children split a value: "<A>x<B></B>y</A>" gives A the value "xy".
      current->value += value;
    }
  }
}

int32_t xml_parser::read_tag(text_reader& xml, text& name, text& attributes) {
  name.clear();
  attributes.clear();
  text tag;
  for (int32_t c; (c = xml.read()) != end;) {
    // A dropped break leaves no space behind, so a name continued on the next line is joined. A
    // tag cut off by the end of the stream is still interpreted.
    if (!is_line_break(c)) tag.push_back(char16_t(c));
    if (c == u'>') break;
  }
  return interpret_tag(tag, name, attributes);
}

// "<Mode a=1/>" gives 0, name "Mode" and attributes "a=1"; "</Mode>" gives 2. The trailing mark is
// tested last and wins, so "</A/>" gives 0.
int32_t xml_parser::interpret_tag(text& xml_tag, text& name, text& attributes) {
  text& t = xml_tag;
  int32_t kind = 1;
  if (!t.empty() && t.front() == u'<') t.erase(0, 1);
  if (!t.empty() && t.front() == u'?') t.erase(0, 1);
  if (!t.empty() && t.front() == u'/') {
    t.erase(0, 1);
    kind = 2;
  }
  if (!t.empty() && t.back() == u'>') t.pop_back();
  if (!t.empty() && (t.back() == u'?' || t.back() == u'/')) {
    t.pop_back();
    kind = 0;
  }

  // Stands when no space follows a name character, as in a tag without attributes.
  name = t;
  // Leading spaces are skipped; the first space after a name character ends
  // the name. Only the space separates, a tab does not.
  text collected;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != u' ') {
      collected.push_back(t[i]);
    } else if (!collected.empty()) {
      attributes = t.substr(i + 1);
      name = std::move(collected);
      break;
    }
  }
  return kind;
}

void xml_parser::read_value(text_reader& xml, text& value) {
  value.clear();
  for (int32_t c; (c = xml.read()) != end && c != u'<';)
    if (c != u'\t' && !is_line_break(c)) value.push_back(char16_t(c));
}

bool save_xmltree_file(const std::filesystem::path& path, const xml_node& node) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  {
    // The inner scope destroys the writer, whose destructor finishes and flushes the text, while
    // the file is still open.
    utf8_text_writer w(out);
    xml_parser::write_xmltree_into_file(&w, &node, u"");
  }
  // Closing can itself fail on buffered bytes, so the state is read afterwards.
  out.close();
  return !out.fail();
}

bool load_xmltree_file(const std::filesystem::path& path, xml_node& node) {
  // A directory opens like a file and then reads as empty; say so instead.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  utf8_text_reader r(in);
  xml_parser::read_xml_into_xmlsubtree(&r, &node);
  return true;
}

}  // namespace FilterSpace
