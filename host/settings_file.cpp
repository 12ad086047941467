/*
 * Moves plug-in settings between XML files and settings trees. load_settings checks the file's
 * shape, then sorts each root key into the preset: left out, read as a number, or copied with its
 * subtree. apply_settings copies the kept keys into a tree, and save_settings writes a tree back
 * with its locations zeroed. Both directions share declaration_attributes, so a saved file is
 * recognised when loaded, and the lists of location and descriptor keys, so what is zeroed on
 * saving is also skipped on loading.
 */
#include "settings_file.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <sstream>

#include "errors.h"
#include "image_io.h"
#include "output_file.h"
#include "thinning/keys.h"
#include "tree/text_streams.h"
#include "tree/utf.h"
#include "tree/xml_parser.h"

namespace thin {

using FilterSpace::names_match;
using FilterSpace::text;
using FilterSpace::text_to_utf8;
using FilterSpace::xml_node;
namespace keys = FilterSpace::keys;

namespace {

// The declaration line save_settings writes first; its attributes mark the
// file as thin's own.
constexpr char16_t declaration_attributes[] = u"version=1.0 generator=thin";

// A settings tree is a few hundred bytes; anything far larger is not one.
constexpr size_t max_file_size = 1 << 20;

// Root keys whose values hold memory locations, and those that hold a
// descriptor (geometry plus a "Data" location).
constexpr std::array location_keys = {keys::ProcessingPtr, keys::ProcessingSize,
                                      keys::NCoreKillSignal};
constexpr std::array descriptor_keys = {keys::InputImage0, keys::OutputImage0, keys::Mask};

bool is_one_of(const text& name, const auto& list) {
  for (keys::key k : list)
    if (names_match(name, k)) return true;
  return false;
}

// Deep copy by way of the marshalled form: the node is written to a buffer and a new one is built
// from it. The parent link is set by hand; nullptr leaves the copy detached.
std::unique_ptr<xml_node> copy_of(const xml_node& n, xml_node* parent) {
  const FilterSpace::marshalled_ptr buffer(n.XML_Tree_Marshal());
  auto copy = std::make_unique<xml_node>(buffer.get());
  copy->parent = parent;
  return copy;
}

int32_t whole_number(const std::string& path, const xml_node& key) {
  try {
    return FilterSpace::parse_int32(key.value);
  } catch (const FilterSpace::conversion_error&) {
    throw failure(exit_unreadable_input, path,
                  "the value of " + text_to_utf8(key.name) + " is not a whole number: '" +
                      text_to_utf8(key.value) + "'");
  }
}

char16_t folded(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; }

// Levenshtein's distance, one row at a time.
size_t edit_distance(keys::key a, keys::key b) {
  // row[j] holds the distance from the first i characters of a to the first j of b, so one row is
  // enough. "Date" against "DATA" gives 1: case is folded and only the last letter differs.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before row[j] is overwritten, because the next column needs it as its diagonal.
      const size_t above = row[j];
      const size_t change = diagonal + (folded(a[i - 1]) == folded(b[j - 1]) ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, change});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

keys::key nearest_settings_key(const text& name) {
  keys::key best = keys::root.front();
  size_t best_distance = SIZE_MAX;
  for (keys::key k : keys::root) {
    const size_t d = edit_distance(name, k);
    // Strictly less, so the earlier key wins a tie.
    if (d < best_distance) {
      best = k;
      best_distance = d;
    }
  }
  return best;
}

settings_preset load_settings(const std::string& path) {
  const std::vector<uint8_t> bytes = read_input(path);
  if (bytes.size() > max_file_size)
    throw failure(exit_unreadable_input, path, "too large for a settings file");

  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  FilterSpace::utf8_text_reader reader(in);
  xml_node file;
  FilterSpace::xml_parser::read_xml_into_xmlsubtree(&reader, &file);

  // One top element, the saved root, after an optional declaration line.
  std::vector<const xml_node*> top;
  bool marked = false;
  for (const auto& c : file.children) {
    // Counts as a declaration only ahead of the top element. Later, an element named xml is a
    // second top element and the file is refused.
    const bool declaration = top.empty() && names_match(c->name, u"xml") &&
                             c->children.empty() && c->value.empty();
    if (!declaration) top.push_back(c.get());
    // The attributes must match exactly; a file with others still loads, but unmarked.
    if (declaration && c->attributes == declaration_attributes) marked = true;
  }
  if (top.size() != 1 || !file.value.empty() || top[0]->children.empty())
    throw failure(exit_unreadable_input, path,
                  "not a settings file: expected one top element holding the settings keys, "
                  "as --save-settings writes");

  // A file with none of the keys a tree's root may hold is not one.
  bool known = false;
  for (const auto& key : top[0]->children) known = known || is_one_of(key->name, keys::root);
  if (!known)
    throw failure(exit_unreadable_input, path,
                  "not a settings file: none of its keys is a settings key, such as "
                  "FilteringIterationsLimit");

  settings_preset preset;
  preset.written_by_thin = marked;
  for (const auto& key : top[0]->children) {
    // Tested first, so the values of these keys are never parsed and cannot make the load fail.
    if (is_one_of(key->name, location_keys) || is_one_of(key->name, descriptor_keys)) {
      preset.ignored.push_back(text_to_utf8(key->name));
    } else if (names_match(key->name, keys::FilteringIterationsLimit)) {
      preset.iterations_limit = whole_number(path, *key);
    } else if (names_match(key->name, keys::NCoreEnabled)) {
      preset.multi_core = whole_number(path, *key) > 0;
    } else {
      // An unknown key is reported here and still kept below with the others.
      if (!is_one_of(key->name, keys::root))
        preset.unknown.push_back(
            {text_to_utf8(key->name), text_to_utf8(text(nearest_settings_key(key->name)))});
      // The result is dropped; the call is made for its exception, which names the file and the
      // key.
      if (names_match(key->name, keys::RunLocal) ||
          names_match(key->name, keys::NCoreExecutionSize))
        whole_number(path, *key);  // the plug-in reads these as numbers
      preset.keys.push_back(copy_of(*key, nullptr));
    }
  }
  return preset;
}

// Only preset.keys is applied; iterations_limit and multi_core are left to the caller. The preset
// keeps its own nodes, so it can be applied to several trees. When a file gives a key twice, the
// second copy replaces the first, so the last one wins.
void apply_settings(const settings_preset& preset, xml_node& root) {
  for (const auto& key : preset.keys) {
    auto copy = copy_of(*key, &root);
    bool replaced = false;
    for (auto& c : root.children) {
      if (names_match(c->name, key->name)) {
        // Destroys the node that was there, so pointers into the old subtree become invalid. The
        // loop must end here, since copy has been moved from.
        c = std::move(copy);
        replaced = true;
        break;
      }
    }
    if (!replaced) root.XmlAppendChild(std::move(copy));
  }
}

void save_settings(const std::string& path, const xml_node& settings) {
  // The zeroing works on a copy, so the caller's tree keeps its live locations.
  const auto copy = copy_of(settings, nullptr);
  for (auto& c : copy->children) {
    if (is_one_of(c->name, location_keys)) c->value = u"0";
    // Only the Data child is zeroed; the descriptor's other children are saved as they are.
    if (is_one_of(c->name, descriptor_keys))
      for (auto& d : c->children)
        if (names_match(d->name, keys::Data)) d->value = u"0";
  }
  // The whole text is built in memory first, so an error while converting it comes before
  // write_output is called.
  FilterSpace::string_text_writer w;
  w.write(u"<?xml ");
  w.write(declaration_attributes);
  w.write(u"?>\n");
  FilterSpace::xml_parser::write_xmltree_into_file(&w, copy.get(), u"");
  const std::string utf8 = text_to_utf8(w.str);
  write_output(path, std::vector<uint8_t>(utf8.begin(), utf8.end()));
}

}  // namespace thin
