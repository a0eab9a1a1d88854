// The invoke function's call text, as a page (or anything posing as one)
// sends it. A call that reads, written back as the invoke function writes
// it, reads as the same call.
#include "fuzz.h"
#include "platform/invoke.h"

using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto call = lumora::platform::read_call(fuzz::text(data, size));
  if (!call) return 0;
  json written = {{"cmd", call->command}, {"args", call->args}};
  if (call->key) written["key"] = *call->key;
  const auto again = lumora::platform::read_call(written.dump());
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->command == call->command && again->key == call->key && again->args == call->args);
  return 0;
}
