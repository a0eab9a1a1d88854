#include "text/replace.h"

namespace lumora::text {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty pattern occurs at every position, also right after each
  // replacement: there is nothing sensible to replace.
  if (from.empty()) return text;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace lumora::text
