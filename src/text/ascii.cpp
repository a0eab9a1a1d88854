/*
 * Carries out the ASCII checks and case folding with plain byte-range comparisons, so negative
 * values and bytes >= 0x80 fall outside every class and pass through lower-casing unchanged.
 */
#include "text/ascii.h"

#include <cstddef>

namespace lumora::text {

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

bool is_ascii_hex_digit(int c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_ascii_alphanumeric(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

int hex_digit_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  // Letters fold to lower case first: 'F' gives 'f' - 'a' + 10 = 15.
  return ascii_lower(static_cast<char>(c)) - 'a' + 10;
}

void append_hex(std::string& out, unsigned char byte, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // High nibble first: byte 0xA7 appends "A7", or "a7" when upper is false.
  out += digits[byte >> 4];
  out += digits[byte & 0xF];
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Views of different lengths never match, and this check keeps the index loop inside both views.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace lumora::text
