// JSON text helpers: a text as a JSON string literal for scripts that the
// program builds, and the repairs and checks that JSON from outside needs
// before the JSON reader sees it.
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

// Whether JSON text holds a \u escape of a UTF-16 surrogate (paired or not).
bool has_surrogate_escape(std::string_view json);

// `json` with every \u escape of an unpaired UTF-16 surrogate inside a string
// replaced by \ufffd, as the web platform's encoders replace lone surrogates:
// a script's string cut inside a pair (an emoji sliced to a length) is
// written by JSON.stringify as a lone escape, which the JSON reader refuses.
// Escaped pairs and everything else stay as they are.
std::string replace_lone_surrogates(std::string_view json);

// The JSON reader takes a NUL byte outside a string for the end of its input,
// so a value followed by a NUL and anything else would read as that value
// alone. Call after a successful read of `json`: throws the reader's own
// parse error, at the first NUL, when the text holds one.
void refuse_nul_after_value(std::string_view json);

// The same check for readers that report no reason: whether `json`, read
// successfully, is no JSON text all the same because its value was followed
// by a NUL (one can stand nowhere else in a text the reader accepts).
bool read_stopped_at_nul(std::string_view json);

}  // namespace lumora::text
