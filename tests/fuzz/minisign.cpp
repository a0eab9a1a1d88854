// Minisign texts: the signature file from the feed and the public key, each
// decoded and checked before any signature arithmetic. Input: the signature
// text, then optionally NUL and a public key text (else the test key).
#include "fuzz.h"
#include "platform/update/minisign.h"

namespace updater = lumora::platform::updater;

namespace {

// The Base64 form of tests/fixtures/minisign/test.pub's two lines.
constexpr std::string_view TEST_KEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDM3OTIwMEU1NDY3ODE0NzAKUldSd0ZIaEc1UUNTTjYzVXZDUzdjUTRjOEIxM2pHVWpQSXE5czU0eGUwZ3Y0ek1SU1Bva0VSQ3oK";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::fields(fuzz::text(data, size), 2);
  const std::string_view key = parts.size() > 1 ? parts[1] : TEST_KEY;
  static constexpr unsigned char PACKAGE[] = {'p', 'a', 'c', 'k', 'a', 'g', 'e', '\n'};
  const auto any = updater::verify(PACKAGE, parts[0], key, std::nullopt);
  const auto pinned = updater::verify(PACKAGE, parts[0], key, "0.4.0");
  // Requiring a signed version only narrows what passes.
  if (pinned) FUZZ_CHECK(any);
  if (!any) FUZZ_CHECK(!any.error().empty());
  return 0;
}
