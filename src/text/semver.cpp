/*
 * Parses, compares and writes semantic version strings. parse_semver first cuts off build metadata
 * after the first '+', then the pre-release after the first '-'. It checks each of them as
 * dot-separated identifiers and reads the remaining core as three decimal numbers. operator<=>
 * orders the parsed SemVers by their numbers and pre-release identifiers, and to_string writes the
 * fields back in the same form.
 */
#include "text/semver.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/try.h"
#include "text/ascii.h"

namespace lumora::text {

namespace {

// Requires a non-empty string of ASCII digits, so signs and spaces make it false.
bool is_numeric(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return is_ascii_digit(c); });
}

// Never drops parts: "" gives one empty part and "a..b" gives "a", "", "b". The callers then
// refuse the empty ones as identifiers.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Example: in a pre-release, "rc.01" fails because its numeric identifier starts with 0, while
// "rc.0a" passes because "0a" is not numeric.
bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  for (auto id : split_dots(s)) {
    if (id.empty() || !std::ranges::all_of(id, [](char c) { return is_ascii_alphanumeric(c) || c == '-'; }))
      return false;
    if (numeric_without_leading_zero && is_numeric(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

// The error names the part, as in "leading zero in minor version number". Digits are checked
// first, so from_chars can only fail here on a value beyond 64 bits.
std::expected<std::uint64_t, std::string> number(std::string_view s, const char* what) {
  if (!is_numeric(s)) return std::unexpected(std::string("invalid ") + what + " version number");
  if (s.size() > 1 && s[0] == '0') return std::unexpected(std::string("leading zero in ") + what + " version number");
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size())
    return std::unexpected(std::string(what) + " version number is too large");
  return v;
}

}  // namespace

// Writes '-' and '+' only when their parts are set, so a version parsed from text is written back
// in the same form.
std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
  if (auto c = major <=> o.major; c != 0) return c;
  if (auto c = minor <=> o.minor; c != 0) return c;
  if (auto c = patch <=> o.patch; c != 0) return c;
  if (pre.empty() || o.pre.empty()) return pre.empty() <=> o.pre.empty();  // a release sorts after its pre-releases
  // Numeric identifiers compare by length first, then digit by digit. Because parse_semver refuses
  // leading zeros, this orders numbers of any size without converting them, so "rc.9" sorts before
  // "rc.10". A numeric identifier sorts before an alphanumeric one. When one list of identifiers
  // is a prefix of the other, the shorter list sorts first, so "alpha" sorts before "alpha.1".
  auto a = split_dots(pre), b = split_dots(o.pre);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = is_numeric(a[i]), bn = is_numeric(b[i]);
    if (an && bn) {
      if (auto c = a[i].size() <=> b[i].size(); c != 0) return c;
      if (auto c = a[i].compare(b[i]) <=> 0; c != 0) return c;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i].compare(b[i]) <=> 0; c != 0) {
      return c;
    }
  }
  return a.size() <=> b.size();
}

// The '+' is split off first so that a '-' inside build metadata is not taken for a pre-release.
// Example: "1.2.3-rc-1+b-2" gives pre "rc-1" and build "b-2".
std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
    if (!valid_identifiers(v.build, false)) return std::unexpected("invalid build metadata");
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
    if (!valid_identifiers(v.pre, true)) return std::unexpected("invalid pre-release identifier");
  }
  auto parts = split_dots(text);
  if (parts.size() != 3) return std::unexpected("expected a version of the form major.minor.patch");
  LUMORA_TRY(major_number, number(parts[0], "major"));
  LUMORA_TRY(minor_number, number(parts[1], "minor"));
  LUMORA_TRY(patch_number, number(parts[2], "patch"));
  // The numbers are stored only after all three have been read.
  v.major = major_number;
  v.minor = minor_number;
  v.patch = patch_number;
  return v;
}

}  // namespace lumora::text
