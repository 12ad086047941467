/*
 * Exercises the parser for a loose tag syntax and the writer for the opposite direction, first on
 * strings, then on files. describe() turns a tree into a short string, so expected results can be
 * written as literals. The round trips write a sample tree, read it back under an empty root and
 * compare the one child found there with the original. The file tests do the same through UTF-8 on
 * disk, in a directory that is created before a test and removed after it.
 */
#include "tree/xml_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include <unistd.h>

#include "tree/text_streams.h"

namespace {

using FilterSpace::string_text_reader;
using FilterSpace::string_text_writer;
using FilterSpace::text;
using FilterSpace::xml_node;
using FilterSpace::xml_parser;

// Attributes come before the value here, as in the node's constructor, so a value alone needs an
// empty text in front of it.
xml_node& add(xml_node& parent, text name, text attrs = u"", text value = u"") {
  return parent.XmlAppendChild(std::make_unique<xml_node>(&parent, name, attrs, value));
}

// A compact picture of a subtree: name(attributes)="value"{children}, the
// parts present only when not empty.
std::string describe(const xml_node& n) {
  std::string s = FilterSpace::text_to_utf8(n.name);
  if (!n.attributes.empty()) s += "(" + FilterSpace::text_to_utf8(n.attributes) + ")";
  if (!n.value.empty()) s += "=\"" + FilterSpace::text_to_utf8(n.value) + "\"";
  if (!n.children.empty()) {
    s += "{";
    // Recurses once per level, so it suits shallow trees; the deep round trip below leaves it out
    // of its failure message.
    for (size_t i = 0; i < n.children.size(); ++i) s += (i ? "," : "") + describe(*n.children[i]);
    s += "}";
  }
  return s;
}

// The root has no name, so a result starts with the text left at the top level, if there is any,
// or directly with the brace.
std::string read_into_root(const text& input) {
  xml_node root;
  string_text_reader r(input);
  xml_parser::read_xml_into_xmlsubtree(&r, &root);
  return describe(root);
}

struct read_case {
  const char* what;
  text input;
  std::string tree;  // describe() of the root the text was read into
  friend std::ostream& operator<<(std::ostream& os, const read_case& c) { return os << c.what; }
};

class XmlParserRead : public testing::TestWithParam<read_case> {};

TEST_P(XmlParserRead, GivesTheTree) { EXPECT_EQ(read_into_root(GetParam().input), GetParam().tree); }

INSTANTIATE_TEST_SUITE_P(
    Examples, XmlParserRead,
    testing::Values(
        read_case{"declaration line", u"<?xml version=1.0?>\n<a>x</a>\n",
                  "{xml(version=1.0),a=\"x\"}"},
        read_case{"text around a self-contained child", u"<a>x<b/>y</a>", "{a=\"xy\"{b}}"},
        read_case{"slash at both ends is self-contained", u"</a/><b/>", "{a,b}"},
        read_case{"backslash n is a line feed", u"<a>one\\ntwo</a>", "{a=\"one\ntwo\"}"},
        read_case{"other backslashes stay", u"<a>c:\\x\\\\n\\</a>", "{a=\"c:\\x\\\n\\\"}"},
        read_case{"line breaks and tabs in a value are dropped", u"<a>on\ne\r\n\tt\two</a>",
                  "{a=\"onetwo\"}"},
        read_case{"spaces in a value stay", u"<a>  x y </a>", "{a=\"  x y \"}"},
        read_case{"closing name is not compared", u"<a>x</b>y", "=\"y\"{a=\"x\"}"},
        read_case{"unmatched closing tag at the top is ignored", u"</a>x<b/>", "=\"x\"{b}"},
        read_case{"attributes after the first space", u"<a  b=1 c=2>v</a>",
                  "{a( b=1 c=2)=\"v\"}"},
        read_case{"a tab does not separate", u"<a\tb=1/>", "{a\tb=1}"},
        read_case{"nesting", u"<r>\n\t<a>1</a>\n\t<b>\n\t\t<c>2</c>\n\t</b>\n</r>\n",
                  "{r{a=\"1\",b{c=\"2\"}}}"},
        read_case{"text before the first tag is part of it", u"junk<a>x</a>", "{junk<a=\"x\"}"},
        read_case{"a tag cut off at the end", u"<a>x<b c", "{a=\"x\"{b(c)}}"},
        read_case{"empty opening and closing tags", u"<>v<b/></>w", "=\"w\"{=\"v\"{b}}"},
        read_case{"empty declaration opens an element", u"<?>v", "{=\"v\"}"},
        read_case{"empty closing tag at the top", u"</>", ""},
        read_case{"only line breaks", u"\n\r\n\n", ""},
        read_case{"nothing", u"", ""},
        read_case{"line breaks after a last lone <", u"<a/>x<\n\n", "=\"x\"{a}"}));

TEST(XmlParserRead, ClosingTagAtTheStartNodeClimbsToItsParent) {
  xml_node root;
  xml_node& start = add(root, u"start");
  string_text_reader r(u"</x><y/>z");
  xml_parser::read_xml_into_xmlsubtree(&r, &start);
  // The closing tag climbs from start to root, so y becomes a sibling of start and z the root's
  // value. The node passed in is where reading begins, not a boundary around it.
  EXPECT_EQ(describe(root), "=\"z\"{start,y}");
}

TEST(XmlParserRead, NullReaderOrNodeReadsNothing) {
  xml_node root;
  xml_parser::read_xml_into_xmlsubtree(nullptr, &root);
  EXPECT_TRUE(root.children.empty());
  string_text_reader r(u"<a/>");
  xml_parser::read_xml_into_xmlsubtree(&r, nullptr);
  // The reader still stands at the first character, so a null node is noticed before any input is
  // consumed.
  EXPECT_EQ(r.peek(), u'<');
}

TEST(XmlParserWrite, OneLinePerElementIndentedWithTabs) {
  xml_node settings(nullptr, u"Settings", u"", u"");
  add(settings, u"Width", u"", u"640");
  add(settings, u"Mode", u"a=1", u"x");
  string_text_writer w;
  // The last argument is the indent of the top element; each level below adds one tab to it.
  xml_parser::write_xmltree_into_file(&w, &settings, u"");
  EXPECT_EQ(w.str, u"<Settings>\n\t<Width>640</Width>\n\t<Mode a=1>x</Mode>\n</Settings>\n");

  string_text_writer indented;
  // Written on its own, a child takes the given two tabs and not the depth it has in its tree.
  xml_parser::write_xmltree_into_file(&indented, settings.children[1].get(), u"\t\t");
  EXPECT_EQ(indented.str, u"\t\t<Mode a=1>x</Mode>\n");

  // There is no output to inspect with a null writer; the check is that the call returns.
  xml_parser::write_xmltree_into_file(nullptr, &settings, u"");
  string_text_writer none;
  xml_parser::write_xmltree_into_file(&none, nullptr, u"");
  EXPECT_EQ(none.str, u"");
}

// A tree that meets the round-trip conditions: attributes, empty values and
// an empty name, repeated names, non-ASCII text, a value on a parent.
void fill_sample(xml_node& root) {
  add(root, u"InputImageCount", u"", u"1");
  xml_node& image = add(root, u"InputImage0", u"kind=\"in\" x", u"");
  add(image, u"PinName", u"", u"Input");
  add(image, u"Data", u"", u"-2147483648");
  xml_node& bits = add(image, u"ChannelsBitAllocation", u"", u"v");
  add(bits, u"Channel0", u"", u"1");
  // Has the same name as the element before it, so the round trip must keep both, in order.
  add(bits, u"Channel0", u"", u"2");
  add(root, u"", u"", u"empty name");
  // Holds characters that mean something elsewhere in the syntax. The backslash is followed by b,
  // not n, so it stays a backslash, and the slash and question mark are plain text inside a value.
  add(root, u"Név", u"", u"Morfológiai vékonyítás \u65e5\u672c \U0001F600 a\\b = c/ ?");
  add(root, u"nCore!Enabled", u"", u"");
}

TEST(XmlParserRoundTrip, WrittenTreeReadsBackAsOneEqualChild) {
  xml_node root(nullptr, u"", u"", u"");
  fill_sample(root);
  string_text_writer w;
  xml_parser::write_xmltree_into_file(&w, &root, u"");

  xml_node back;
  string_text_reader r(w.str);
  xml_parser::read_xml_into_xmlsubtree(&r, &back);
  // The written root is an element with an empty name, so it comes back as a child of `back` and
  // not as `back` itself.
  ASSERT_EQ(back.children.size(), 1u) << describe(back);
  EXPECT_TRUE(FilterSpace::same_tree(*back.children[0], root))
      << describe(*back.children[0]) << "\n" << describe(root);
  EXPECT_EQ(back.children[0]->parent, &back);
}

TEST(XmlParserRoundTrip, DeepTreeNeedsNoRecursion) {
  xml_node root(nullptr, u"r", u"", u"");
  xml_node* n = &root;
  // Each line is indented by its level, so the text grows with the square of the depth: the
  // opening tags alone take about 4.5 million tabs for 3000 levels.
  for (int i = 0; i < 3000; ++i) n = &add(*n, u"d", u"", u"v");
  string_text_writer w;
  xml_parser::write_xmltree_into_file(&w, &root, u"");
  xml_node back;
  string_text_reader r(w.str);
  xml_parser::read_xml_into_xmlsubtree(&r, &back);
  ASSERT_EQ(back.children.size(), 1u);
  EXPECT_TRUE(FilterSpace::same_tree(*back.children[0], root));
}

class XmlParserFile : public testing::Test {
 protected:
  // The process id keeps test processes that run at the same time out of each other's directory.
  std::filesystem::path dir_ = std::filesystem::path(testing::TempDir()) /
                               ("xml_parser_" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir_); }
  // Runs after a failed assertion too, so files do not pile up.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Binary mode returns the file's bytes as they are, with no translation of line ends.
  std::string bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(XmlParserFile, SavedTreeLoadsBackAndIsUtf8OnDisk) {
  xml_node root(nullptr, u"", u"", u"");
  fill_sample(root);
  const auto file = dir_ / "settings.txt";
  ASSERT_TRUE(FilterSpace::save_xmltree_file(file, root));

  const std::string on_disk = bytes(file);
  // The escapes are the UTF-8 bytes of the accented sample text. Looking at the file itself
  // matters because a saver and a loader with the same encoding mistake would still agree with
  // each other.
  EXPECT_NE(on_disk.find("<N\xC3\xA9v>Morfol\xC3\xB3giai v\xC3\xA9kony\xC3\xADt\xC3\xA1s "
                         "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"),
            std::string::npos)
      << on_disk;
  EXPECT_EQ(on_disk.substr(0, 3), "<>\n");  // no byte order mark

  xml_node back;
  ASSERT_TRUE(FilterSpace::load_xmltree_file(file, back));
  ASSERT_EQ(back.children.size(), 1u);
  EXPECT_TRUE(FilterSpace::same_tree(*back.children[0], root)) << describe(*back.children[0]);
}

TEST_F(XmlParserFile, MalformedUtf8LoadsWithReplacementCharacters) {
  const auto file = dir_ / "bad.txt";
  // The temporary stream closes at the end of this statement, so the text is in the file before it
  // is loaded. The leading byte order mark disappears, while FF, the cut-off E2 82 and C0 turn
  // into one U+FFFD each. The < after E2 82 must not be swallowed with it, or the closing tag
  // would be lost.
  std::ofstream(file, std::ios::binary) << "\xEF\xBB\xBF<a>x\xFFy\xE2\x82</a>\n<b\xC0/>";
  xml_node back;
  ASSERT_TRUE(FilterSpace::load_xmltree_file(file, back));
  EXPECT_EQ(describe(back), "{a=\"x\xEF\xBF\xBDy\xEF\xBF\xBD\",b\xEF\xBF\xBD}");
}

TEST_F(XmlParserFile, UnopenableFilesReportFailure) {
  xml_node root(nullptr, u"a", u"", u"");
  // Nothing creates the directory `missing`, so the file cannot be opened for writing.
  EXPECT_FALSE(FilterSpace::save_xmltree_file(dir_ / "missing" / "x.txt", root));
  EXPECT_FALSE(FilterSpace::load_xmltree_file(dir_ / "absent.txt", root));
  // On Linux a directory can be opened for reading and fails only when it is read, so a successful
  // open alone does not prove there is a file to load.
  EXPECT_FALSE(FilterSpace::load_xmltree_file(dir_, root));
  // The failed loads must not leave a partial tree behind.
  EXPECT_TRUE(root.children.empty());
}

}  // namespace
