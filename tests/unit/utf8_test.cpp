// UTF-8 as scalar values: ill-formed input, surrogates, overlong forms,
// cutting at character boundaries and the White_Space edges.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "text/utf8.h"

namespace lumora::text {
namespace {

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

constexpr char32_t R = utf8::REPLACEMENT;

TEST(Utf8Decode, EachIllFormedSubpartIsOneReplacement) {
  struct Case {
    std::string bytes;
    std::u32string want;
    bool valid;
  };
  const Case cases[] = {
      {"", U"", true},
      {"a\x7F", U"a\x7F", true},
      {std::string("\0", 1), std::u32string(1, 0), true},
      {"\xC2\x80", U"\x80", true},
      {"\xDF\xBF", U"\x7FF", true},
      {"\xE0\xA0\x80", U"\x800", true},
      {"\xEF\xBF\xBF", U"\xFFFF", true},
      {"\xF0\x90\x80\x80", U"\x10000", true},
      {"\xF4\x8F\xBF\xBF", U"\x10FFFF", true},
      {"\xED\x9F\xBF", U"\xD7FF", true},  // just below the surrogates
      {"\xEE\x80\x80", U"\xE000", true},  // just above them
      // overlong forms
      {"\xC0\xAF", {R, R}, false},
      {"\xC1\xBF", {R, R}, false},
      {"\xE0\x80\xAF", {R, R, R}, false},
      {"\xE0\x9F\xBF", {R, R, R}, false},
      {"\xF0\x80\x80\xAF", {R, R, R, R}, false},
      {"\xF0\x8F\xBF\xBF", {R, R, R, R}, false},
      // surrogates, alone and as a CESU-8 pair
      {"\xED\xA0\x80", {R, R, R}, false},
      {"\xED\xBF\xBF", {R, R, R}, false},
      {"\xED\xA0\xBD\xED\xB8\x80", {R, R, R, R, R, R}, false},
      // above U+10FFFF and bytes that never start a sequence
      {"\xF4\x90\x80\x80", {R, R, R, R}, false},
      {"\xF5\x80\x80\x80", {R, R, R, R}, false},
      {"\xFE\xFF", {R, R}, false},
      {"\x80", {R}, false},
      {"a\xBF" "b", {U'a', R, U'b'}, false},
      // a sequence cut short is one replacement, and the next byte starts anew
      {"\xE2\x82", {R}, false},
      {"\xE2\x82" "b", {R, U'b'}, false},
      {"\xF0\x9F\x98", {R}, false},
      {"\xF0\x9F\x98\xE2\x82\xAC", {R, U'\x20AC'}, false},
      {"\xE2\x82\xE2\x82", {R, R}, false},
      {"\xC3" "\xC3\xA9", {R, U'\xE9'}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::decode(c.bytes), c.want) << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf8::valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf8::count(c.bytes), c.want.size()) << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf8::lossy(c.bytes), utf8::encode(c.want)) << testing::PrintToString(c.bytes);
  }
}

// GLib's validator is an independent judge of well-formedness; random bytes
// weighted towards lead and continuation bytes reach every branch. GLib
// refuses NUL inside a length-bounded text, so the generator leaves it out.
TEST(Utf8Decode, AgreesWithGLibOnRandomBytes) {
  std::mt19937 random(12);
  const unsigned char interesting[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                       0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  for (int round = 0; round < 20000; ++round) {
    std::string bytes(random() % 12, '\0');
    for (char& b : bytes)
      b = static_cast<char>(random() % 2 ? interesting[random() % sizeof interesting] : 1 + random() % 255);
    const bool glib = g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
    ASSERT_EQ(utf8::valid(bytes), glib) << testing::PrintToString(bytes);
    const std::string repaired = utf8::lossy(bytes);
    ASSERT_TRUE(g_utf8_validate(repaired.data(), static_cast<gssize>(repaired.size()), nullptr));
    if (glib) {
      ASSERT_EQ(repaired, bytes);
      ASSERT_EQ(utf8::count(bytes), static_cast<std::size_t>(g_utf8_strlen(bytes.data(), bytes.size())));
    }
  }
}

TEST(Utf8Encode, BoundariesRoundTripAndInvalidValuesBecomeTheReplacement) {
  struct Case {
    char32_t scalar;
    std::string want;
  };
  const Case cases[] = {
      {0x00, std::string("\0", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, "\xEF\xBF\xBD"},
      {0xFFFFFFFF, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    utf8::append(out, c.scalar);
    EXPECT_EQ(out, "x" + c.want) << std::hex << static_cast<std::uint32_t>(c.scalar);
    const bool scalar_value = c.scalar <= 0x10FFFF && (c.scalar < 0xD800 || c.scalar > 0xDFFF);
    EXPECT_EQ(utf8::decode(c.want), std::u32string(1, scalar_value ? c.scalar : R))
        << std::hex << static_cast<std::uint32_t>(c.scalar);
  }
}

TEST(Utf8First, CutsAtCharactersNeverInsideOne) {
  // 250 characters of one to four bytes each.
  const std::string mixed = repeat("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE4\xB8\xAD", 50);  // a é € 😀 中
  struct Case {
    std::string text;
    std::size_t count;
    std::string want;
  };
  const Case cases[] = {
      {"", 200, ""},
      {"abc", 200, "abc"},
      {"abcdef", 3, "abc"},
      {"  title  ", 200, "  title  "},
      {"  title  ", 3, "  t"},
      {mixed, 200, repeat("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE4\xB8\xAD", 40)},
      {mixed, 2, "a\xC3\xA9"},
      {mixed, 3, "a\xC3\xA9\xE2\x82\xAC"},
      {mixed, 4, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {repeat("\xE2\x82\xAC", 1000), 1000, repeat("\xE2\x82\xAC", 1000)},
      {repeat("\xE2\x82\xAC", 1001), 1000, repeat("\xE2\x82\xAC", 1000)},
      {"abc", 0, ""},
      // ill-formed input is cut at the same boundaries decoding sees
      {"\xE2\x82" "abc", 2, "\xE2\x82" "a"},
      {"\xF0\x9F\x98\x80\xF0\x9F", 1, "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98\x80\xF0\x9F", 2, "\xF0\x9F\x98\x80\xF0\x9F"},
      {"\x80\x80\x80", 2, "\x80\x80"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(utf8::first(c.text, c.count), c.want) << c.text.size() << " bytes, " << c.count;
}

TEST(Utf8WhiteSpace, FollowsTheUnicodePropertyAtItsEdges) {
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                            0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Neighbours of each range, and characters often taken for spaces that
  // Unicode does not count: U+180E (no longer White_Space), zero-width space,
  // word joiner, byte order mark.
  const char32_t not_white[] = {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x167F, 0x1681, 0x180E,
                                0x1FFF, 0x200B, 0x2027, 0x202A, 0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001,
                                0xFEFF, R};
  for (char32_t c : white) EXPECT_TRUE(utf8::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  for (char32_t c : not_white) EXPECT_FALSE(utf8::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);

  const std::pair<std::string, bool> blank[] = {
      {"", true},
      {" \t\r\n\v\f", true},
      {"\xC2\xA0\xE3\x80\x80\xE2\x80\xA8", true},  // no-break space, ideographic space, line separator
      {" x ", false},
      {"\xE2\x80\x8B", false},  // zero-width space
      {"\xA0", false},          // a Latin-1 no-break space is no UTF-8 at all
      {" \xE2\x80", false},     // a white space character cut short
  };
  for (const auto& [text, want] : blank) EXPECT_EQ(utf8::is_blank(text), want) << testing::PrintToString(text);
}

}  // namespace
}  // namespace lumora::text
