#include "base/report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace lumora {

namespace {

void write_whole(const std::string& line) {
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

}  // namespace

void report(std::string_view what, std::string_view detail) {
  std::string line;
  line.reserve(8 + what.size() + 2 + detail.size() + 1);
  line.append("lumora: ").append(what).append(": ").append(detail).push_back('\n');
  write_whole(line);
}

void report_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  write_whole(line);
}

void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace lumora
