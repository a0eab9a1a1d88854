// Link routing: a link handed to the program (command line, second start,
// desktop) becomes at most one in-app path, and only one the app accepts.
#include <cctype>

#include "compose.h"
#include "fuzz.h"

namespace compose = lumora::compose;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto link = fuzz::text(data, size);
  const auto path = compose::link_path(link);
  if (path) FUZZ_CHECK(compose::is_accepted_path(*path));
  if (const auto mailto = compose::mailto_path(link)) {
    FUZZ_CHECK(compose::is_mailto_link(link));
    // Everything but letters and digits is percent-encoded: nothing in the
    // link can end the query or inject into the script that carries it.
    const auto query = mailto->substr(mailto->find('=') + 1);
    for (char c : query) FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) || c == '%');
  }
  if (compose::is_accepted_path(link)) (void)compose::flush_script(link);
  return 0;
}
