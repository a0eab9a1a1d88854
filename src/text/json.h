// A text as a JSON string literal, for scripts that the program builds.
#pragma once

#include <string>
#include <string_view>

namespace lumora::text {

// The JSON text of `text`: a double-quoted literal that is valid JSON and a
// valid JavaScript string literal (quotes, backslashes and control characters
// escaped; other characters kept as UTF-8). Bytes that are not UTF-8 become
// U+FFFD, as utf8::lossy makes them, so a hostile or broken text still yields
// a literal and never an exception.
std::string json_string(std::string_view text);

}  // namespace lumora::text
