// Strict standard Base64 (the "+" and "/" alphabet, "=" padding required).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace lumora::text {

// Decodes standard Base64. Padding must be present and canonical, and the
// unused low bits of the last symbol must be zero. The errors are:
//   "Invalid symbol <byte>, offset <n>."       a byte outside the alphabet, or
//                                              anything but "=" after padding
//   "Invalid last symbol <byte>, offset <n>."  the last symbol carries set bits
//                                              that encode no byte
//   "Invalid input length: <count>"            a count of symbols (without "=")
//                                              that leaves one symbol over
//   "Invalid padding"                          padding missing, too long or
//                                              where none belongs
// Byte values are decimal, offsets count bytes from 0.
std::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace lumora::text
