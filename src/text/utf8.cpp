/*
 * Decodes UTF-8 one sequence at a time with next(). Every scanning function here calls it at each
 * position and advances by its byte count, so all of them agree on where characters and ill-formed
 * subparts begin and end. valid and is_blank stop at the first ill-formed step, while decode,
 * lossy, count, first and first_bytes carry on past it, treating each ill-formed subpart as one
 * U+FFFD. append and encode go the other way, writing one to four bytes per scalar value.
 */
#include "text/utf8.h"

namespace lumora::text::utf8 {
namespace {

// One decoding step. `bytes` is never zero, which is what keeps every loop below moving forward.
struct Step {
  char32_t value;     // U+FFFD when not `ok`
  std::size_t bytes;  // at least one
  bool ok;
};

// Reads the sequence at the start of `s` (not empty). The allowed range of the
// second byte depends on the first (Unicode's table of well-formed byte
// sequences), which is what refuses overlong forms, surrogates and values
// above U+10FFFF without decoding them first.
Step next(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  char32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, value = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;   // overlong below U+0800
    if (b0 == 0xED) high = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, value = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;   // overlong below U+10000
    if (b0 == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {REPLACEMENT, 1, false};  // a continuation byte, C0, C1 or F5..FF
  }
  for (std::size_t i = 1; i < length; ++i) {
    // A sequence cut short by the end of the input is one ill-formed subpart of `i` bytes:
    // "\xE2\x82" reads E2, accepts 82, then stops at i = 2, giving one U+FFFD for both bytes.
    if (i >= s.size()) return {REPLACEMENT, i, false};
    const auto b = static_cast<unsigned char>(s[i]);
    // The refused byte is not consumed, so it is read again as the start of the next step:
    // "\xED\xA0\x80" refuses A0 after ED (high is 9F) and gives three U+FFFD, one per byte.
    if (b < low || b > high) return {REPLACEMENT, i, false};
    value = (value << 6) | (b & 0x3F);
    // Only the second byte has a narrowed range; every later byte may be any continuation byte.
    low = 0x80, high = 0xBF;
  }
  return {value, length, true};
}

}  // namespace

bool valid(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Step step = next(bytes.substr(pos));
    if (!step.ok) return false;
    pos += step.bytes;
  }
  return true;
}

std::u32string decode(std::string_view bytes) {
  std::u32string out;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Step step = next(bytes.substr(pos));
    out.push_back(step.value);
    pos += step.bytes;
  }
  return out;
}

void append(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = REPLACEMENT;
  // For example, U+20AC takes the three-byte branch and gives E2 82 AC.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string encode(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars) append(out, c);
  return out;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Step step = next(bytes.substr(pos));
    // Well-formed sequences are copied byte for byte, which is why valid input comes back
    // unchanged.
    if (step.ok)
      out.append(bytes.substr(pos, step.bytes));
    else
      append(out, REPLACEMENT);
    pos += step.bytes;
  }
  return out;
}

std::size_t count(std::string_view bytes) {
  std::size_t n = 0;
  // Each ill-formed subpart counts as one scalar value, as it does in decode.
  for (std::size_t pos = 0; pos < bytes.size(); ++n) pos += next(bytes.substr(pos)).bytes;
  return n;
}

std::string_view first(std::string_view bytes, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < bytes.size(); ++taken) pos += next(bytes.substr(pos)).bytes;
  return bytes.substr(0, pos);
}

std::string_view first_bytes(std::string_view bytes, std::size_t max_bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t step = next(bytes.substr(pos)).bytes;
    // A character or ill-formed subpart that would cross `max_bytes` is left out whole: with
    // max_bytes 2, "a\xE2\x82\xAC" gives just "a".
    if (pos + step > max_bytes) break;
    pos += step;
  }
  return bytes.substr(0, pos);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_blank(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Step step = next(bytes.substr(pos));
    if (!step.ok || !is_white_space(step.value)) return false;
    pos += step.bytes;
  }
  return true;
}

}  // namespace lumora::text::utf8
