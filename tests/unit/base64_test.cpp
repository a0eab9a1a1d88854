#include "text/base64.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace lumora::text {
namespace {

TEST(Base64, EncodesAndDecodesStandardText) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/8A", std::string("\xfb\xff\x00", 3)},
      {"AAAA", std::string(3, '\0')},
      {"////", std::string(3, '\xff')},
  };
  for (const auto& c : cases) {
    const auto got = decode_base64(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.bytes) << c.text;
    EXPECT_EQ(encode_base64(c.bytes), c.text);
  }
}

TEST(Base64, RefusesWithTheDecodersText) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      // outside the alphabet: the first offending byte, in decimal, with its offset
      {"Zm9v!", "Invalid symbol 33, offset 4."},
      {"Zm9v-_==", "Invalid symbol 45, offset 4."},  // the URL-safe alphabet is not standard
      {" Zg==", "Invalid symbol 32, offset 0."},
      {"Zg==\n", "Invalid symbol 10, offset 4."},
      {"Zm9v\r\nZm9v", "Invalid symbol 13, offset 4."},
      {std::string("Zm\xff" "A"), "Invalid symbol 255, offset 2."},
      {std::string("Zm\0A", 4), "Invalid symbol 0, offset 2."},
      // anything but "=" after padding
      {"Zg=a", "Invalid symbol 97, offset 3."},
      {"Zg==Zg==", "Invalid symbol 90, offset 4."},
      // one symbol over a whole group encodes no byte
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9vY===", "Invalid input length: 5"},
      // padding missing, short, long, or where none belongs
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm8==", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"====", "Invalid padding"},
      // unused low bits of the last symbol must be zero
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vYh==", "Invalid last symbol 104, offset 5."},
  };
  for (const auto& c : cases) {
    const auto got = decode_base64(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

TEST(Base64, DecodesEveryByteValue) {
  // All 256 byte values, encoded here with the alphabet written out.
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const auto b = [&](std::size_t k) { return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0u; };
    const unsigned n = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    const std::size_t left = bytes.size() - i;
    text += alphabet[n >> 18 & 63];
    text += alphabet[n >> 12 & 63];
    text += left > 1 ? alphabet[n >> 6 & 63] : '=';
    text += left > 2 ? alphabet[n & 63] : '=';
  }
  const auto got = decode_base64(text);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, bytes);
}

// Every length's remainder and every byte value: the encoder agrees with
// GLib's and the strict decoder takes back exactly what it wrote.
TEST(Base64, RoundTripsRandomBytesOfEveryLength) {
  std::mt19937 random(7);
  for (std::size_t length = 0; length < 200; ++length) {
    std::string bytes(length, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    const std::string text = encode_base64(bytes);
    gchar* glib = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    EXPECT_EQ(text, glib) << length << " bytes";
    g_free(glib);
    const auto back = decode_base64(text);
    ASSERT_TRUE(back.has_value()) << length << " bytes: " << back.error();
    EXPECT_EQ(*back, bytes) << length << " bytes";
  }
}

}  // namespace
}  // namespace lumora::text
