#include "base/report.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace lumora {

void report(std::string_view what, std::string_view detail) {
  std::string line;
  line.reserve(8 + what.size() + 2 + detail.size() + 1);
  line.append("lumora: ").append(what).append(": ").append(detail).push_back('\n');
  // One write carries the whole line; the loop only finishes a line that a
  // signal or a pipe's capacity cut short.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace lumora
