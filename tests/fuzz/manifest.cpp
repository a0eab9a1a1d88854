// The inbox manifest: bytes another process wrote. What parses is answered
// to the page as JSON, and that answer reads back as the same entry.
#include "fuzz.h"
#include "incoming.h"

namespace incoming = lumora::incoming;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto entry = incoming::parse_entry(fuzz::text(data, size));
  if (!entry) {
    FUZZ_CHECK(!entry.error().empty());
    return 0;
  }
  const auto again = incoming::parse_entry(incoming::to_json(*entry).dump());
  FUZZ_CHECK(again);
  FUZZ_CHECK(*again == *entry);
  return 0;
}
