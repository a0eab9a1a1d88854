// The URL Standard's basic URL parser and serializer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::text {

struct Url {
  std::string scheme;  // lower-case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialized host ("[::1]" for IPv6), none for no host
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::vector<std::string> path;      // segments (not an opaque path)
  std::optional<std::string> opaque_path;  // set for URLs such as "mailto:x"
  std::optional<std::string> query;        // without "?"
  std::optional<std::string> fragment;     // without "#"

  bool is_special() const;
  std::string href() const;      // the serialization
  std::string origin() const;    // serialized origin, or "null" for an opaque origin
  std::string pathname() const;  // the path serialization
};

// Parses `input` against `base` (if any). Failure gives none.
//
// `input` is UTF-8; bytes that are not UTF-8 count as U+FFFD. Every other
// code point is kept: NUL, for one, is percent-encoded in paths, queries and
// fragments and refused in hosts. Hosts of special schemes go through UTS #46
// with the URL Standard's settings (ICU's implementation, the one the web view
// uses), so they come out as the web view computes them. href() of a parsed
// URL always parses back to the same URL.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme ("https" → 443), or none.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace lumora::text
