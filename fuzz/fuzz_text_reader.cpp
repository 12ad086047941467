// The settings-tree text reader on arbitrary bytes, through the UTF-8 file
// adapter. Besides not crashing, reading must stay bounded: no more code
// units than bytes, at most one node per code unit. The tree read is then
// written out again, which must not crash either.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tree/text_streams.h"
#include "tree/xml_parser.h"

namespace {

using namespace FilterSpace;

// Counts what reading consumed, so the bound is checked against it.
class counting_reader : public text_reader {
 public:
  explicit counting_reader(text_reader& in) : in_(in) {}
  int32_t peek() override { return in_.peek(); }
  int32_t read() override {
    const int32_t c = in_.read();
    if (c != end_of_stream) ++units;
    return c;
  }
  size_t units = 0;

 private:
  text_reader& in_;
};

// Keeps only the length: a deep tree's text grows with the square of its depth.
class counting_writer : public text_writer {
 public:
  void write(text_view s) override { units += s.size(); }
  size_t units = 0;
};

size_t count_nodes(const xml_node& root) {
  size_t n = 0;
  std::vector<const xml_node*> pending{&root};
  while (!pending.empty()) {
    const xml_node* x = pending.back();
    pending.pop_back();
    ++n;
    for (const auto& c : x->children) pending.push_back(c.get());
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  utf8_text_reader utf8(in);
  counting_reader reader(utf8);
  xml_node root;
  xml_parser::read_xml_into_xmlsubtree(&reader, &root);

  if (reader.units > size) std::abort();
  if (count_nodes(root) > reader.units + 1) std::abort();

  counting_writer w;
  xml_parser::write_xmltree_into_file(&w, &root, u"");
  return 0;
}
