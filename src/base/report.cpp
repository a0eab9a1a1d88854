#include "base/report.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "text/ascii.h"
#include "text/utf8.h"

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

// The detail as it may stand in a line: control characters (C0, DEL, C1),
// which outside text may carry and which would end the line or reach the
// terminal, are written as escapes; bytes that are not UTF-8 become U+FFFD.
void append_detail(std::string& line, std::string_view detail) {
  const bool plain = std::ranges::none_of(detail, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b >= 0x7F;
  });
  if (plain) {
    line.append(detail);
    return;
  }
  for (char32_t c : text::utf8::decode(detail)) {
    if (c == '\n') {
      line.append("\\n");
    } else if (c == '\r') {
      line.append("\\r");
    } else if (c == '\t') {
      line.append("\\t");
    } else if (text::utf8::is_control(c)) {
      line.append("\\u00");  // every control character is below U+0100
      text::append_hex(line, static_cast<unsigned char>(c), false);
    } else {
      text::utf8::append(line, c);
    }
  }
}

// Whatever stdio still holds goes out before the process ends, where exit
// handlers would have written it.
void flush_output() {
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace

void report(std::string_view what, std::string_view detail) {
  std::string line;
  line.reserve(8 + what.size() + 2 + detail.size() + 1);
  line.append("lumora: ").append(what).append(": ");
  append_detail(line, detail);
  line.push_back('\n');
  write_whole(line);
}

void report_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  write_whole(line);
}

void end_process(int code) {
  flush_output();
  std::_Exit(code);
}

void end_process_by_signal(int signal, int code) {
  flush_output();
  std::signal(signal, SIG_DFL);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  std::raise(signal);
  std::_Exit(code);
}

}  // namespace lumora
