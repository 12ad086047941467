// What thin prints on standard error: one line per message, whatever the
// names in it hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace thin {

// `s` with every control character (C0, DEL, C1) and every byte that is not
// part of valid UTF-8 written as \n, \t, \r or \xHH, so that no name can end
// a line, move the cursor or send the terminal a command.
std::string escaped(std::string_view s);

// Columns `s` takes on a terminal: one per UTF-8 character.
size_t columns_of(std::string_view s);

// 1234567 as "1,234,567".
std::string grouped(int64_t n);

// "thin: SUBJECT: MESSAGE" (or "thin: MESSAGE" without a subject), escaped,
// on one line of standard error.
void print_message(const std::string& subject, const std::string& message);

}  // namespace thin
