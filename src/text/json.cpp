#include "text/json.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "text/ascii.h"
#include "text/utf8.h"

namespace lumora::text {

std::string json_string(std::string_view text) {
  // Made valid first, the strict serializer has nothing left to refuse.
  return nlohmann::json(utf8::lossy(text)).dump();
}

namespace {

// The code unit of the \u escape at `at` (the backslash), if it is one.
std::optional<unsigned> escape_at(std::string_view json, std::size_t at) {
  if (at + 6 > json.size() || json[at] != '\\' || json[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    if (!is_ascii_hex_digit(json[i])) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(hex_digit_value(json[i]));
  }
  return unit;
}

bool is_high(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

bool has_surrogate_escape(std::string_view json) {
  for (std::size_t at = json.find("\\u"); at != std::string_view::npos; at = json.find("\\u", at + 2)) {
    const auto unit = escape_at(json, at);
    if (unit && (is_high(*unit) || is_low(*unit))) return true;
  }
  return false;
}

std::string replace_lone_surrogates(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  for (std::size_t i = 0; i < json.size();) {
    const char c = json[i];
    if (!in_string) {
      in_string = c == '"';
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
      continue;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    const auto unit = escape_at(json, i);
    if (!unit || !(is_high(*unit) || is_low(*unit))) {
      // Any other escape: the backslash and the character it escapes.
      out.append(json.substr(i, 2));
      i += 2;
      continue;
    }
    if (is_high(*unit)) {
      if (const auto next = escape_at(json, i + 6); next && is_low(*next)) {
        out.append(json.substr(i, 12));
        i += 12;
        continue;
      }
    }
    out += "\\ufffd";
    i += 6;
  }
  return out;
}

bool read_stopped_at_nul(std::string_view json) { return json.find('\0') != std::string_view::npos; }

void refuse_nul_after_value(std::string_view json) {
  const auto at = json.find('\0');
  if (at == std::string_view::npos) return;
  // Placed as the reader places its own errors: the line and the column of
  // the character read last.
  const auto line_start = json.rfind('\n', at);
  nlohmann::detail::position_t where;
  where.chars_read_total = at + 1;
  where.lines_read = static_cast<std::size_t>(std::count(json.begin(), json.begin() + at, '\n'));
  where.chars_read_current_line = line_start == std::string_view::npos ? at + 1 : at - line_start;
  throw nlohmann::json::parse_error::create(
      101, where, "syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of input",
      nullptr);
}

}  // namespace lumora::text
