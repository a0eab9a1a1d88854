// The commands' argument readers over any JSON a page can send.
#include <cmath>

#include "commands.h"
#include "fuzz.h"

using nlohmann::json;
namespace commands = lumora::commands;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json args = json::parse(fuzz::text(data, size), nullptr, false);
  if (args.is_discarded()) return 0;
  for (const char* key : {"a", "id", "volume", ""}) {
    const auto* value = args.is_object() && args.contains(key) ? &args.at(key) : nullptr;
    const auto t = commands::text(args, key, "fuzz");
    FUZZ_CHECK(t.has_value() == (value && value->is_string()));
    if (!t) FUZZ_CHECK(!t.error().empty());
    const auto b = commands::boolean(args, key, "fuzz");
    FUZZ_CHECK(b.has_value() == (value && value->is_boolean()));
    const auto n = commands::u64(args, key, "fuzz");
    if (n) {
      FUZZ_CHECK(value && value->is_number());
      if (value->is_number_float()) FUZZ_CHECK(static_cast<double>(*n) == value->get<double>());
      else if (value->is_number_integer()) FUZZ_CHECK(value->get<std::int64_t>() >= 0 || value->is_number_unsigned());
    }
    const auto ot = commands::optional_text(args, key, "fuzz");
    FUZZ_CHECK(ot.has_value() == (!value || value->is_null() || value->is_string()));
    const auto on = commands::optional_u64(args, key, "fuzz");
    if (on && *on && n) FUZZ_CHECK(**on == *n);
  }
  return 0;
}
