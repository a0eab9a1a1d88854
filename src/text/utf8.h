// UTF-8 text as Unicode scalar values: decoding, encoding, counting and
// cutting, and the White_Space and control-character properties.
//
// Every function accepts any bytes. Where the text is not UTF-8, each maximal
// ill-formed subpart (the longest start of a sequence that could still have
// become valid, or else one byte) is one U+FFFD, as Unicode recommends and as
// the web view's own decoder does: "\xE2\x82" is one U+FFFD, "\xC0\xAF" two.
// Surrogate code points (ED A0..BF ..), overlong forms and values above
// U+10FFFF are never valid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumora::text::utf8 {

inline constexpr char32_t REPLACEMENT = U'\uFFFD';

// Whether `bytes` is well-formed UTF-8.
bool valid(std::string_view bytes);

// The scalar values of `bytes`.
std::u32string decode(std::string_view bytes);

// Appends the UTF-8 form of `c`; a surrogate or a value above U+10FFFF
// appends U+FFFD.
void append(std::string& out, char32_t c);
std::string encode(std::u32string_view scalars);

// `bytes` with each ill-formed subpart replaced by U+FFFD: always valid UTF-8,
// and `bytes` itself when it already was.
std::string lossy(std::string_view bytes);

// The number of scalar values in `bytes`.
std::size_t count(std::string_view bytes);

// The first `count` scalar values of `bytes` (all of it when it is shorter);
// never cuts inside a character.
std::string_view first(std::string_view bytes, std::size_t count);

// The longest start of `bytes` that is at most `max_bytes` long and never
// cuts inside a character.
std::string_view first_bytes(std::string_view bytes, std::size_t max_bytes);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// Unicode's control characters (General_Category Cc): C0, DEL and C1.
bool is_control(char32_t c);

// Whether `bytes` is empty or only White_Space characters. Text that is not
// UTF-8 is not blank.
bool is_blank(std::string_view bytes);

}  // namespace lumora::text::utf8
