// Semantic versions: two versions, NUL-separated. A parsed version prints to
// a text that parses to the same version, and precedence is a total order.
#include "fuzz.h"
#include "text/semver.h"

using lumora::text::parse_semver;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::fields(fuzz::text(data, size), 2);
  const auto a = parse_semver(parts[0]);
  if (a) {
    const auto printed = a->to_string();
    const auto again = parse_semver(printed);
    FUZZ_CHECK(again);
    FUZZ_CHECK(*again == *a && again->build == a->build && again->to_string() == printed);
  }
  if (parts.size() < 2) return 0;
  const auto b = parse_semver(parts[1]);
  if (a && b) {
    const auto ab = *a <=> *b;
    const auto ba = *b <=> *a;
    FUZZ_CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
    FUZZ_CHECK((ab == 0) == (a->to_string() == b->to_string() || (a->major == b->major && a->minor == b->minor &&
                                                                   a->patch == b->patch && a->pre == b->pre)));
  }
  return 0;
}
