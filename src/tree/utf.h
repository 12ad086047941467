// UTF-16 to UTF-8, written once for every part that turns the tree's text
// into bytes: the tree's text files, the plug-in's message lines and thin.
#pragma once

#include <string>
#include <string_view>

namespace FilterSpace {

// Appends `piece` as UTF-8. A surrogate pair becomes one code point, also
// when it is split over two pieces: `high` carries a high surrogate from
// one piece to the next (0: none). An unpaired surrogate has no UTF-8 form
// and becomes U+FFFD; after the last piece, finish_utf8 writes a waiting one.
void append_utf8(std::string& out, std::u16string_view piece, char16_t& high);
void finish_utf8(std::string& out, char16_t& high);

// A whole text as UTF-8, by the same rules.
std::string text_to_utf8(std::u16string_view s);

}  // namespace FilterSpace
