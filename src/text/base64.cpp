/*
 * Decodes and encodes standard Base64 through one alphabet. A compile-time table maps each byte to
 * its 6-bit value or INVALID. The decoder checks the symbols, the trailing "=", the length and the
 * padding before it converts anything, then refuses stray bits in the last symbol.
 */
#include "text/base64.h"

#include <array>
#include <cstdint>

namespace lumora::text {

namespace {

constexpr std::uint8_t INVALID = 0xff;
constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  // Every byte starts out invalid, "=" included, so the first scan stops at "=" as a non-symbol.
  table.fill(INVALID);
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr auto TABLE = make_table();

std::string symbol_error(const char* what, unsigned char byte, std::size_t offset) {
  return std::string(what) + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  // Symbols run up to the first "="; after it only "=" may follow.
  std::size_t symbols = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (TABLE[byte] != INVALID) continue;
    if (byte != '=') return std::unexpected(symbol_error("Invalid symbol ", byte, i));
    symbols = i;
    break;
  }
  for (std::size_t i = symbols; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte != '=') return std::unexpected(symbol_error("Invalid symbol ", byte, i));
  }

  const std::size_t rest = symbols % 4;
  // One symbol over carries only 6 bits, too few to make a byte.
  if (rest == 1) return std::unexpected("Invalid input length: " + std::to_string(symbols));
  const std::size_t padding = text.size() - symbols;
  // Two symbols over need "==", three need "=", and none need none: "QQ==" has 2 symbols over and
  // 2 padding bytes.
  if (padding != (4 - rest) % 4) return std::unexpected(std::string("Invalid padding"));

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Old bits may shift out of the top of acc; only the unread low bits matter, and the mask
    // takes 8 of them.
    acc = (acc << 6) | TABLE[static_cast<unsigned char>(text[i])];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Two or four bits are left over after a short final group; they must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // For example, "QR==" gives 'A' from its 12 bits and leaves R's low 4 bits 0001, so it fails
    // with "Invalid last symbol 82, offset 1."
    const std::size_t last = symbols - 1;
    return std::unexpected(symbol_error("Invalid last symbol ", static_cast<unsigned char>(text[last]), last));
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  // Every started group of 3 bytes becomes 4 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left > 1) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (left > 2) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += ALPHABET[n >> 18];
    out += ALPHABET[n >> 12 & 63];
    // A short last group is padded: the single byte "A" encodes as "QQ==", and two bytes end in
    // one "=".
    out += left > 1 ? ALPHABET[n >> 6 & 63] : '=';
    out += left > 2 ? ALPHABET[n & 63] : '=';
  }
  return out;
}

}  // namespace lumora::text
