// The table of built-in pages served under the built-in-page origin.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace lumora::platform {

struct Asset {
  std::string_view path;  // with a leading "/"
  std::string_view mime;
  std::span<const unsigned char> brotli;  // an independent Brotli stream
  std::size_t size = 0;                   // size after decompression
};

struct AssetTable {
  std::span<const Asset> entries;                // sorted by path
  std::span<const std::string_view> script_hashes;  // "'sha256-...'" sources
};

// Looks a request path up: "/" and "" serve "/index.html"; an unknown path is
// tried with ".html", then "/index.html" appended, and then "/index.html" is
// served. Null only when the table has no "/index.html" either.
const Asset* lookup(const AssetTable& table, std::string_view path);

std::expected<std::string, std::string> decompress(const Asset& asset);

// The policy with one hash source per page script appended to script-src.
std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> hashes);

// True for the files that are served with the content security policy.
bool is_html(const Asset& asset);

}  // namespace lumora::platform
