/*
 * Tests the ASCII helpers: lowering and case-insensitive comparison change only A–Z and leave
 * UTF-8 bytes and the punctuation next to the letter ranges as they are, while the character
 * classes reject -1, high bytes and their neighbours.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "text/ascii.h"

namespace lumora::text {
namespace {

TEST(Ascii, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("HeLLo-World_09"), "hello-world_09");
  // Bytes of UTF-8 sequences (here "Ä" and "İ") are left as they are.
  EXPECT_EQ(ascii_lower("\xC3\x84\xC4\xB0Z"), "\xC3\x84\xC4\xB0z");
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
  for (const auto& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_TRUE(ascii_istarts_with("XN--abc", "xn--"));
  // A text shorter than the prefix never starts with it.
  EXPECT_FALSE(ascii_istarts_with("xn-", "xn--"));
}

TEST(Ascii, CharacterClassesRejectEndAndHighBytes) {
  for (int c : std::initializer_list<int>{-1, 0x80, 0xFF, '/', ':', '@', '[', '`', '{', 'g', 'G'}) EXPECT_FALSE(is_ascii_hex_digit(c)) << c;
  for (int c : std::initializer_list<int>{-1, 0x80, 0xC3, '@', '[', '`', '{', '0'}) EXPECT_FALSE(is_ascii_alpha(c)) << c;
  for (int c : std::initializer_list<int>{-1, '/', ':', 'a'}) EXPECT_FALSE(is_ascii_digit(c)) << c;
  const std::string hex = "0123456789abcdefABCDEF";
  for (std::size_t i = 0; i < hex.size(); ++i) {
    ASSERT_TRUE(is_ascii_hex_digit(hex[i]));
    // Upper-case digits sit at indexes 16 to 21 of the string but have values 10 to 15, so 'A' at
    // index 16 must give 16 − 6 = 10.
    EXPECT_EQ(hex_digit_value(hex[i]), i < 16 ? static_cast<int>(i) : static_cast<int>(i) - 6) << hex[i];
  }
}

}  // namespace
}  // namespace lumora::text
