// The update feed as a server returns it. An update is offered only for a
// version newer than the running one, with a package for this platform.
#include "fuzz.h"
#include "platform/update/update_feed.h"

namespace updater = lumora::platform::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto CURRENT = *lumora::text::parse_semver("0.3.10");
  const auto result = updater::parse_feed(fuzz::text(data, size), CURRENT, "linux-x86_64");
  if (!result) {
    FUZZ_CHECK(!result.error().empty());
    return 0;
  }
  if (!*result) return 0;
  const auto& update = **result;
  // The feed's version as stated, a leading "v" allowed.
  std::string_view stated = update.version;
  if (stated.starts_with('v')) stated.remove_prefix(1);
  const auto version = lumora::text::parse_semver(stated);
  FUZZ_CHECK(version && *version > CURRENT);
  FUZZ_CHECK(update.target == "linux-x86_64");
  return 0;
}
