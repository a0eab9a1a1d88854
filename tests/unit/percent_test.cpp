/*
 * Checks the percent-encode sets byte by byte, encoding, and decoding. Encoding writes upper-case
 * escapes, either as a returned string or appended to an existing one. Decoding turns only a
 * percent sign followed by two hex digits into a byte and keeps any other percent sign as literal
 * text.
 */
#include <gtest/gtest.h>

#include <string>

#include "text/percent.h"

namespace lumora::text {
namespace {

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
    // Only the 95 printable bytes 0x20 to 0x7E are scanned, in rising order, so each expected
    // string must list its bytes sorted.
    for (int b = 0x20; b < 0x7F; ++b)
      if (in_encode_set(static_cast<unsigned char>(b), c.set)) encoded += static_cast<char>(b);
    EXPECT_EQ(encoded, c.printable) << static_cast<int>(c.set);
    for (int b : {0x00, 0x1F, 0x7F, 0x80, 0xFF}) EXPECT_TRUE(in_encode_set(static_cast<unsigned char>(b), c.set)) << b;
  }
}

TEST(Percent, EncodesUpperCaseAndDecodesOnlyWholeEscapes) {
  // The explicit length 6 keeps the NUL byte, and each of the two UTF-8 bytes of é is escaped on
  // its own.
  EXPECT_EQ(percent_encode(std::string("a b\0\xC3\xA9", 6), PercentEncodeSet::Path), "a%20b%00%C3%A9");
  std::string out = "x=";
  // This overload appends after the existing "x=" rather than replacing it.
  percent_encode(out, "{}", PercentEncodeSet::Path);
  EXPECT_EQ(out, "x=%7B%7D");

  struct Case {
    const char* text;
    std::string bytes;
  };
  // For example, "%4g%41" keeps the broken "%4g" and decodes "%41" to A. In "%%41" the first
  // percent sign stays and decoding resumes at the second. Hex digits decode in either case.
  const Case cases[] = {
      {"%41%2f%2F", "A//"}, {"%00", std::string(1, '\0')}, {"%C3%a9", "\xC3\xA9"}, {"%", "%"}, {"%4", "%4"},
      {"%4g%41", "%4gA"},   {"%%41", "%A"},                {"a%", "a%"},          {"%ff", "\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace lumora::text
