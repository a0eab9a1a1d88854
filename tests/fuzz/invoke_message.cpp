// The invoke function's call text, as a page (or anything posing as one)
// sends it. A call that reads, written back as the invoke function writes
// it, reads as the same call.
#include <algorithm>
#include <utility>
#include <vector>

#include "fuzz.h"
#include "platform/engine/invoke.h"

using nlohmann::json;

namespace {

// Writing and comparing JSON recurse once per level, where the reader does
// not: past this depth the round trip below would overflow its own stack, so
// such calls are only read.
constexpr std::size_t kMaxRoundTripDepth = 10240;

// How deeply `value` nests, counted without recursion.
std::size_t depth(const json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [node, level] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, level);
    if (node->is_structured())
      for (const auto& child : *node) pending.emplace_back(&child, level + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto call = lumora::platform::read_call(fuzz::text(data, size));
  if (!call || depth(call->args) > kMaxRoundTripDepth) return 0;
  json written = {{"cmd", call->command}, {"args", call->args}};
  if (call->key) written["key"] = *call->key;
  const auto again = lumora::platform::read_call(written.dump());
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->command == call->command && again->key == call->key && again->args == call->args);
  return 0;
}
