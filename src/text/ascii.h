// ASCII-only character checks and case folding. They never look at the
// locale and leave every byte >= 0x80 alone, which is what protocol text
// (schemes, host names, header-like tokens, identifiers) needs.
#pragma once

#include <string>
#include <string_view>

namespace lumora::text {

// The checks take an int so that a parser's end-of-input marker (any
// negative value) and bytes >= 0x80 are simply "not in the class".
bool is_ascii_alpha(int c);
bool is_ascii_digit(int c);
bool is_ascii_hex_digit(int c);
bool is_ascii_alphanumeric(int c);

// The value of a hexadecimal digit; only meaningful when is_ascii_hex_digit(c).
int hex_digit_value(int c);
// Appends the two hexadecimal digits of `byte`, upper-case unless `upper` is false.
void append_hex(std::string& out, unsigned char byte, bool upper = true);

char ascii_lower(char c);
std::string ascii_lower(std::string_view s);

// Equal when equal after ASCII lower-casing.
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view s, std::string_view prefix);

}  // namespace lumora::text
