/*
 * Tests bytes against the percent-encode sets and turns bytes into percent escapes and back.
 * percent_encode asks in_encode_set about each byte and writes a byte in the set as '%' and two
 * hex digits. percent_decode turns each well-formed escape back into one byte.
 */
#include "text/percent.h"

#include <cstddef>

#include "text/ascii.h"

namespace lumora::text {

// Bytes outside printable ASCII belong to every set. Each other set is built by calling this
// function for the set it extends, so Userinfo also holds everything in Path and Query.
bool in_encode_set(unsigned char b, PercentEncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case PercentEncodeSet::C0Control:
      return false;
    case PercentEncodeSet::Fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case PercentEncodeSet::Query:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case PercentEncodeSet::SpecialQuery:
      return in_encode_set(b, PercentEncodeSet::Query) || b == '\'';
    case PercentEncodeSet::Path:
      return in_encode_set(b, PercentEncodeSet::Query) || b == '?' || b == '`' || b == '{' || b == '}';
    case PercentEncodeSet::Userinfo:
      return in_encode_set(b, PercentEncodeSet::Path) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
             (b >= '[' && b <= '^') || b == '|';
    case PercentEncodeSet::NonAlphanumeric:
      return !is_ascii_alphanumeric(b);
  }
  // Reached only for a value outside the enumerators, and such a value encodes every byte.
  return true;
}

void percent_encode(std::string& out, std::string_view bytes, PercentEncodeSet set) {
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (in_encode_set(b, set)) {
      out += '%';
      append_hex(out, b);
    } else {
      out += ch;
    }
  }
}

std::string percent_encode(std::string_view bytes, PercentEncodeSet set) {
  std::string out;
  out.reserve(bytes.size());
  percent_encode(out, bytes, set);
  return out;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // An escape needs both hex digits inside the input, so "%4" at the end or "%zz" is copied as
    // it is. Example: "%41%g1" decodes to "A%g1".
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex_digit(in[i + 1]) && is_ascii_hex_digit(in[i + 2])) {
      out += static_cast<char>(hex_digit_value(in[i + 1]) * 16 + hex_digit_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

}  // namespace lumora::text
