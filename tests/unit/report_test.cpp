// The standard-error reporter: the line's form, and whole lines when many
// threads report at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/report.h"

namespace lumora {
namespace {

TEST(Report, WritesOneLumoraLine) {
  struct Case {
    std::string what, detail, want;
  };
  const Case cases[] = {
      {"update check failed", "timed out", "lumora: update check failed: timed out\n"},
      {"could not save a download", "", "lumora: could not save a download: \n"},
      {"notification failed", "caf\xC3\xA9 \xF0\x9F\x98\x80", "lumora: notification failed: caf\xC3\xA9 \xF0\x9F\x98\x80\n"},
      // Outside text never breaks the line nor writes raw control bytes.
      {"update download failed", std::string("a\0b", 3), "lumora: update download failed: a\\u0000b\n"},
      {"update install failed", "1.0\nlumora: update install failed: forged\r\tx",
       "lumora: update install failed: 1.0\\nlumora: update install failed: forged\\r\\tx\n"},
      {"notification failed", "\x1B[31mred\x7F \xC2\x85next \xC2\xA0kept",
       "lumora: notification failed: \\u001b[31mred\\u007f \\u0085next \xC2\xA0kept\n"},
      {"update check failed", "bad \xFF byte, kept \\ and \"", "lumora: update check failed: bad \xEF\xBF\xBD byte, kept \\ and \"\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    report(c.what, c.detail);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want) << c.what;
  }
}

// Standard error is a pipe here, as it is under a service manager or a
// terminal multiplexer; a line written in pieces would interleave with the
// other threads' lines.
TEST(Report, LinesFromManyThreadsStayWhole) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(pipe_fds[1], STDERR_FILENO), 0);
  ::close(pipe_fds[1]);

  std::string read_back;
  std::thread reader([&] {
    char buffer[8192];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) read_back.append(buffer, n);
  });

  constexpr int THREADS = 8;
  constexpr int LINES = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t)
    writers.emplace_back([t] {
      const std::string what(1 + t, static_cast<char>('a' + t));
      const std::string detail(400, static_cast<char>('A' + t));
      for (int i = 0; i < LINES; ++i) report(what, detail);
    });
  for (auto& writer : writers) writer.join();
  ::dup2(saved, STDERR_FILENO);  // closes the pipe's last write end: the reader sees its end
  ::close(saved);
  reader.join();
  ::close(pipe_fds[0]);

  std::vector<int> seen(THREADS, 0);
  std::size_t start = 0;
  while (start < read_back.size()) {
    const std::size_t end = read_back.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "a line without its end";
    const std::string line = read_back.substr(start, end - start);
    start = end + 1;
    const int t = line.size() > 8 ? line[8] - 'a' : -1;
    ASSERT_TRUE(t >= 0 && t < THREADS) << line;
    ASSERT_EQ(line, "lumora: " + std::string(1 + t, static_cast<char>('a' + t)) + ": " +
                        std::string(400, static_cast<char>('A' + t)));
    ++seen[t];
  }
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(seen[t], LINES) << "thread " << t;
}

}  // namespace
}  // namespace lumora
