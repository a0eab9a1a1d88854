// Standard Base64 (the "+" and "/" alphabet, with "=" padding): the encoder,
// and a strict decoder that accepts only what the encoder writes.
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

// Encodes `bytes` as standard Base64 with padding.
std::string encode_base64(std::string_view bytes);

}  // namespace lumora::text
