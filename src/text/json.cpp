#include "text/json.h"

#include <nlohmann/json.hpp>

#include "text/utf8.h"

namespace lumora::text {

std::string json_string(std::string_view text) {
  // Made valid first, the strict serializer has nothing left to refuse.
  return nlohmann::json(utf8::lossy(text)).dump();
}

}  // namespace lumora::text
