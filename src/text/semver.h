// Semantic versions (semver.org 2.0.0).
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace lumora::text {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release, without "-"
  std::string build;  // build metadata, without "+"

  std::string to_string() const;
  // Precedence by semver's rules; build metadata is ignored.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

std::expected<SemVer, std::string> parse_semver(std::string_view text);

}  // namespace lumora::text
