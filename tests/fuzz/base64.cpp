// The strict Base64 decoder. It accepts exactly the canonical encodings, so
// whatever it decodes encodes back to the input.
#include "fuzz.h"
#include "text/base64.h"

namespace {

std::string encode(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto n = std::uint32_t(std::uint8_t(bytes[i])) << 16 | std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 |
                   std::uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += ALPHABET[(n >> shift) & 63];
  }
  if (const auto rest = bytes.size() - i) {
    auto n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += rest == 2 ? ALPHABET[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  const auto decoded = lumora::text::decode_base64(input);
  if (decoded) {
    FUZZ_CHECK(encode(*decoded) == input);
  } else {
    FUZZ_CHECK(!decoded.error().empty());
  }
  // And every encoding decodes back to its bytes.
  const auto back = lumora::text::decode_base64(encode(input));
  FUZZ_CHECK(back && *back == input);
  return 0;
}
