#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "text/replace.h"

namespace lumora::text {
namespace {

struct Case {
  std::string text, from, to, expected;
};

TEST(ReplaceAll, ReplacesEveryOccurrenceLeftToRightWithoutSearchingTheReplacement) {
  const Case cases[] = {
      {"@A@ and @A@", "@A@", "x", "x and x"},
      {"@A@@A@", "@A@", "", ""},
      {"aaa", "a", "aa", "aaaaaa"},      // the inserted text is not searched again
      {"aaaa", "aa", "a", "aa"},         // matches do not overlap
      {"abab", "ab", "ba", "baba"},      // nor does a match made by a replacement count
      {"no placeholder", "@A@", "x", "no placeholder"},
      {"", "@A@", "x", ""},
      {std::string("a\0b", 3), std::string("\0", 1), "-", "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_all(c.text, c.from, c.to), c.expected) << c.text << " / " << c.from;
}

// An empty pattern matches at every position, right after each replacement
// too: the text comes back as it is. Run in a child process, so that a call
// that never returns fails the test instead of holding up the run.
TEST(ReplaceAll, AnEmptyPatternLeavesTheTextAsItIs) {
  const Case cases[] = {
      {"text", "", "", "text"},
      {"text", "", "x", "text"},
      {"", "", "x", ""},
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (const auto& c : cases)
      if (replace_all(c.text, c.from, c.to) != c.expected) _exit(1);
    _exit(0);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pid_t done = 0;
  while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "replace_all with an empty pattern did not return";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a text changed";
}

}  // namespace
}  // namespace lumora::text
