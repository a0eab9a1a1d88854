// Filling placeholders in a text.
#pragma once

#include <string>
#include <string_view>

namespace lumora::text {

// `text` with every occurrence of `from` replaced by `to`, left to right; the
// replacement text is not searched again. An empty `from` leaves `text` as it
// is.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace lumora::text
