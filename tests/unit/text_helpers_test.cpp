/*
 * Pins the ASCII helpers and the percent-encoding helpers. Case folding and case-insensitive
 * comparison touch only the bytes A-Z and a-z. The character-class predicates reject -1 and bytes
 * at or above 0x80. Each encode set is checked byte by byte over the printable range, and decoding
 * turns only a percent sign followed by two hex digits into a byte. The tests share no state.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "text/ascii.h"
#include "text/percent.h"

namespace lumora::text {
namespace {

TEST(Ascii, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("HeLLo-World_09"), "hello-world_09");
  // Bytes of UTF-8 sequences (here "Ä" and "İ") are left as they are.
  EXPECT_EQ(ascii_lower("\xC3\x84\xC4\xB0Z"), "\xC3\x84\xC4\xB0z");
  // These four bytes sit just before and just after each letter range, so a fold whose bounds were
  // off by one would change one of them.
  EXPECT_EQ(ascii_lower("@[`{"), "@[`{");  // the neighbours of A-Z and a-z

  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"MAILTO:", "mailto:", true}, {"", "", true},        {"abc", "abcd", false},
      {"@", "`", false},            {"[", "{", false},      {"\xC3\x84", "\xC3\xA4", false},
  };
  // Each unequal pair such as "@" and "`" or "[" and "{" differs by exactly 0x20, the same
  // distance as an upper- and lower-case letter, so a fold that added 0x20 to every byte would
  // wrongly call them equal.
  for (const auto& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_TRUE(ascii_istarts_with("XN--abc", "xn--"));
  // A text shorter than the prefix is no match, even though every byte it has agrees with the
  // prefix.
  EXPECT_FALSE(ascii_istarts_with("xn-", "xn--"));
}

TEST(Ascii, CharacterClassesRejectEndAndHighBytes) {
  // -1 stands for end of input; '/', ':', '@', '[', '`' and '{' border the digit and letter
  // ranges, and 'g'/'G' are the first letters past the hex range.
  for (int c : std::initializer_list<int>{-1, 0x80, 0xFF, '/', ':', '@', '[', '`', '{', 'g', 'G'}) EXPECT_FALSE(is_ascii_hex_digit(c)) << c;
  for (int c : std::initializer_list<int>{-1, 0x80, 0xC3, '@', '[', '`', '{', '0'}) EXPECT_FALSE(is_ascii_alpha(c)) << c;
  for (int c : std::initializer_list<int>{-1, '/', ':', 'a'}) EXPECT_FALSE(is_ascii_digit(c)) << c;
  const std::string hex = "0123456789abcdefABCDEF";
  for (std::size_t i = 0; i < hex.size(); ++i) {
    ASSERT_TRUE(is_ascii_hex_digit(hex[i]));
    // The first 16 characters map to their index, and the upper-case letters at indices 16-21 map
    // to index minus 6, e.g. 'A' at 16 gives 10 and 'F' at 21 gives 15.
    EXPECT_EQ(hex_digit_value(hex[i]), i < 16 ? static_cast<int>(i) : static_cast<int>(i) - 6) << hex[i];
  }
}

// The printable ASCII bytes each set encodes; every set also encodes the C0
// controls, DEL and all bytes >= 0x80.
TEST(Percent, EachSetEncodesExactlyItsPrintableBytes) {
  struct Case {
    PercentEncodeSet set;
    std::string printable;
  };
  const Case cases[] = {
      {PercentEncodeSet::C0Control, ""},
      {PercentEncodeSet::Fragment, " \"<>`"},
      {PercentEncodeSet::Query, " \"#<>"},
      {PercentEncodeSet::SpecialQuery, " \"#'<>"},
      {PercentEncodeSet::Path, " \"#<>?`{}"},
      {PercentEncodeSet::Userinfo, " \"#/:;<=>?@[\\]^`{|}"},
      {PercentEncodeSet::NonAlphanumeric, " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"},
  };
  for (const auto& c : cases) {
    std::string encoded;
    // Collects the claimed printable bytes from space (0x20) to '~' (0x7E) in ascending order, so
    // each expected string must be written in byte order.
    for (int b = 0x20; b < 0x7F; ++b)
      if (in_encode_set(static_cast<unsigned char>(b), c.set)) encoded += static_cast<char>(b);
    EXPECT_EQ(encoded, c.printable) << static_cast<int>(c.set);
    // These are the edges of the ranges every set encodes: first and last C0 control, DEL, and the
    // lowest and highest non-ASCII byte.
    for (int b : {0x00, 0x1F, 0x7F, 0x80, 0xFF}) EXPECT_TRUE(in_encode_set(static_cast<unsigned char>(b), c.set)) << b;
  }
}

TEST(Percent, EncodesUpperCaseAndDecodesOnlyWholeEscapes) {
  // The explicit length keeps the embedded NUL; the space, NUL and both high bytes become
  // upper-case escapes while 'a' and 'b' pass through.
  EXPECT_EQ(percent_encode(std::string("a b\0\xC3\xA9", 6), PercentEncodeSet::Path), "a%20b%00%C3%A9");
  std::string out = "x=";
  // This overload appends to `out` rather than replacing it.
  percent_encode(out, "{}", PercentEncodeSet::Path);
  EXPECT_EQ(out, "x=%7B%7D");

  struct Case {
    const char* text;
    std::string bytes;
  };
  const Case cases[] = {
      {"%41%2f%2F", "A//"}, {"%00", std::string(1, '\0')}, {"%C3%a9", "\xC3\xA9"}, {"%", "%"}, {"%4", "%4"},
      {"%4g%41", "%4gA"},   {"%%41", "%A"},                {"a%", "a%"},          {"%ff", "\xFF"},
  };
  // A '%' without two hex digits after it stays literal, and scanning resumes at the next byte, so
  // "%%41" gives "%A" and "%4g%41" keeps "%4g".
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace lumora::text
