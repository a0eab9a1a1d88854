// Percent-encoding with the URL Standard's named percent-encode sets.
//
// Encoding works byte by byte on UTF-8: every byte of a multi-byte sequence
// is >= 0x80 and belongs to every set, so a code point is encoded exactly
// when its bytes are. Hex digits come out upper-case ("%2F").
#pragma once

#include <string>
#include <string_view>

namespace lumora::text {

// Each set contains the one before it in the Standard's chain:
//   C0Control    C0 controls and bytes above 0x7E
//   Fragment     C0Control + space " < > `
//   Query        C0Control + space " # < >
//   SpecialQuery Query + '
//   Path         Query + ? ` { }
//   Userinfo     Path + / : ; = @ [ \ ] ^ |
// and, outside the Standard, for a text carried whole as one parameter value
// of a path we build (the composer's "mailto=" value):
//   NonAlphanumeric  every byte but the ASCII letters and digits
enum class PercentEncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, NonAlphanumeric };

bool in_encode_set(unsigned char byte, PercentEncodeSet set);

// Appends `bytes` to `out`, encoding the bytes that are in `set`.
void percent_encode(std::string& out, std::string_view bytes, PercentEncodeSet set);
std::string percent_encode(std::string_view bytes, PercentEncodeSet set);

// Replaces each "%" followed by two hex digits by that byte; any other "%"
// stays as it is. The result may be any bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace lumora::text
