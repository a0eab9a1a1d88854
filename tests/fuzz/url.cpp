// The URL parser, alone and against a base. A parsed URL's serialization
// parses to itself: the shell compares and re-parses serialized URLs.
#include "fuzz.h"
#include "text/url.h"

using lumora::text::parse_url;
using lumora::text::Url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  static const std::optional<Url> BASES[] = {parse_url("https://user:pass@example.com:8080/a/b/c?q=1#f"),
                                             parse_url("file:///home/user/a"), parse_url("lumora://settings/x")};
  const Url* bases[] = {nullptr, &*BASES[0], &*BASES[1], &*BASES[2]};
  for (const Url* base : bases) {
    const auto url = parse_url(input, base);
    if (!url) continue;
    const std::string href = url->href();
    const auto again = parse_url(href);
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->href() == href);
    FUZZ_CHECK(again->origin() == url->origin());
  }
  return 0;
}
