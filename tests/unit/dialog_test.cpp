/*
 * Tests the dialog helpers from message to answer. split_message cuts a message into a headline
 * and an optional detail, height_for sizes the window from them, and payload and init_script turn
 * them into the JSON the page reads. place_over centres the window over the main one, answer_of
 * reads the choice from a navigation URL, and finish delivers that choice once through an
 * AnswerSlot. The last two tests race and nest calls to finish and watch which thread runs the
 * answer.
 */
#include "dialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "text/url.h"

namespace lumora::dialog {
namespace {

using std::nullopt;

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(DialogMessage, CutsAtTheFirstBlankLine) {
  struct Case {
    std::string message, headline;
    std::optional<std::string> detail;
  };
  // Only the first "\n\n" splits; a message without one has no detail at all, while a message
  // ending in it has an empty detail.
  const Case cases[] = {
      {"Update ready", "Update ready", nullopt},
      {"A\n\nB\n\nC", "A", "B\n\nC"},
      {"\n\nrest", "", "rest"},
      {"Headline\n\n", "Headline", ""},
      {"A\r\n\r\nB", "A\r\n\r\nB", nullopt},  // a carriage return between the line feeds
      {"A\n \nB", "A\n \nB", nullopt},
      {"  A \n\n  B  ", "  A ", "  B  "},  // not trimmed
      {"A\n\n\nB", "A", "\nB"},
      {"", "", nullopt},
  };
  for (const auto& c : cases) {
    const Message m = split_message(c.message);
    EXPECT_EQ(m.headline, c.headline) << testing::PrintToString(c.message);
    EXPECT_EQ(m.detail, c.detail) << testing::PrintToString(c.message);
  }
}

TEST(DialogHeight, CountsRowsOfHeadlineDetailAndButtons) {
  struct Case {
    std::string message;
    bool secondary;
    double height;
  };
  // 34 two-byte characters make 68 bytes yet fit in one row, so rows count characters rather than
  // bytes.
  const std::string two_byte = repeat("\u00e9", 34);
  // From these values: 162 + 38 always, 21 per headline row of up to 34 characters, 8 plus 19 per
  // detail row of up to 40 when there is a detail, 46 more when secondary is set, capped at 480;
  // so "a\n\nb" with secondary is 162 + 21 + 27 + 38 + 46 = 294.
  const Case cases[] = {
      {repeat("a", 20), false, 221},
      {repeat("a", 35), false, 242},
      {"a\n\nb", true, 294},
      {"Headline\n\n", false, 229},
      {"", false, 200},
      {"", true, 246},
      {"A\n\nB\n\nC", false, 21 + 162 + 65 + 38},
      {"\n\nB", false, 162 + 27 + 38},
      {"A\r\n\r\nB", false, 63 + 162 + 38},  // three headline rows, the empty line counts one
      {"A\n", false, 221},                   // a final line feed opens no line
      {repeat("a", 34), false, 221},
      {repeat("a", 68), false, 242},
      {repeat("a", 69), false, 263},
      {two_byte, false, 221},
      {repeat("\U0001F600", 35), false, 242},  // four bytes, two UTF-16 units, one character
      {"A\n\n" + repeat("b", 40), false, 21 + 162 + 27 + 38},
      {"A\n\n" + repeat("b", 41), false, 21 + 162 + 46 + 38},
      {"A\n\nb\r\nc", false, 21 + 162 + 46 + 38},
      {"A\n\n" + repeat("line\n", 500), true, 480},
      {repeat("a", 10000), false, 480},
  };
  for (const auto& c : cases) {
    const Message m = split_message(c.message);
    EXPECT_DOUBLE_EQ(height_for(m.headline, m.detail, c.secondary), c.height)
        << testing::PrintToString(c.message.substr(0, 40)) << " secondary " << c.secondary;
  }
}

TEST(DialogPayload, IsCompactJsonInSortedKeyOrder) {
  struct Case {
    std::string message, primary;
    std::optional<std::string> secondary;
    std::string json;
  };
  // Keys come sorted, a missing detail or secondary becomes null, control characters are escaped,
  // and non-ASCII text is kept as it is.
  const Case cases[] = {
      {"Update ready", "OK", nullopt, R"({"detail":null,"headline":"Update ready","primary":"OK","secondary":null})"},
      {"Restart?\n\nIt takes a moment.", "Restart", "Later",
       R"({"detail":"It takes a moment.","headline":"Restart?","primary":"Restart","secondary":"Later"})"},
      {"Headline\n\n", "OK", "", R"({"detail":"","headline":"Headline","primary":"OK","secondary":""})"},
      {"Say \"hi\" \\ <b>\n\na\tb\x01\nc", "é ✓ 😀", nullopt,
       "{\"detail\":\"a\\tb\\u0001\\nc\",\"headline\":\"Say \\\"hi\\\" \\\\ <b>\",\"primary\":\"é ✓ 😀\","
       "\"secondary\":null}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(payload(split_message(c.message), c.primary, c.secondary), c.json);
  }
  EXPECT_EQ(init_script(R"({"detail":null})"), R"(window.__LUMORA_DIALOG__ = {"detail":null};)");
}

TEST(DialogPlacement, CentresOverMainInLogicalPixels) {
  // Position and size are divided by the first argument and a 320-wide window is centred: x = 100
  // + (800 − 320) / 2 = 340 and y = 50 + (600 − 221) / 2 = 239.5; with 2, the main window is 450 ×
  // 350 at (100, 50), which gives 165 and 114.5.
  const platform::Position a = place_over(1, {100, 50}, {800, 600}, 221);
  EXPECT_DOUBLE_EQ(a.x, 340);
  EXPECT_DOUBLE_EQ(a.y, 239.5);
  const platform::Position b = place_over(2, {200, 100}, {900, 700}, 221);
  EXPECT_DOUBLE_EQ(b.x, 165);
  EXPECT_DOUBLE_EQ(b.y, 114.5);
}

TEST(DialogNavigation, OnlyTheExactChoiceQueryIsAnAnswer) {
  struct Case {
    std::string url;
    std::optional<bool> answer;
  };
  // The query must be exactly one choice parameter in lower case, and the path must end in
  // dialog.html; a fragment is allowed.
  const Case cases[] = {
      {"lumora-app://localhost/dialog.html?choice=primary", true},
      {"lumora-app://localhost/dialog.html?choice=secondary", false},
      {"http://lumora-app.localhost/dialog.html?choice=secondary#x", false},
      {"https://elsewhere.example/sub/dialog.html?choice=primary", true},  // the origin is not examined
      {"lumora-app://localhost/dialog.html?choice=primary&x=1", nullopt},
      {"lumora-app://localhost/dialog.html?choice=Primary", nullopt},
      {"lumora-app://localhost/dialog.html?", nullopt},
      {"lumora-app://localhost/dialog.html", nullopt},
      {"lumora-app://localhost/dialog.htm?choice=primary", nullopt},
      {"lumora-app://localhost/dialog.html/?choice=primary", nullopt},
  };
  for (const auto& c : cases) {
    auto url = text::parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(answer_of(*url), c.answer) << c.url;
  }
}

TEST(DialogFinish, AnswersOnceOnTheBlockingPoolWhateverTheRacingCalls) {
  for (int round = 0; round < 20; ++round) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<bool> answers;
    std::thread::id answered_on;
    auto slot = std::make_shared<AnswerSlot>();
    slot->on_answer = [&](bool choice) {
      std::lock_guard lock(m);
      answers.push_back(choice);
      answered_on = std::this_thread::get_id();
      cv.notify_all();
    };
    // Caller 0 passes one choice and the seven others pass the opposite, alternating by round; the
    // test checks only that one answer arrives, not which one.
    const bool first = round % 2 == 0;
    std::vector<std::thread> callers;
    std::atomic<bool> go{false};
    for (int i = 0; i < 8; ++i)
      callers.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        finish(slot, i == 0 ? first : !first);
      });
    go = true;
    for (auto& t : callers) t.join();
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !answers.empty(); }));
    lock.unlock();
    // The pause gives a second answer time to show up before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock.lock();
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_NE(answered_on, std::this_thread::get_id());
    for (const auto& t : callers) EXPECT_NE(answered_on, t.get_id());
    EXPECT_FALSE(slot->on_answer.has_value());
  }
}

TEST(DialogFinish, PassesTheChoiceAndAllowsADialogFromTheAnswer) {
  // The answer runs off the calling thread and may block and ask again.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> log;
  auto second = std::make_shared<AnswerSlot>();
  second->on_answer = [&](bool choice) {
    std::lock_guard lock(m);
    log.push_back(std::string("second ") + (choice ? "true" : "false"));
    cv.notify_all();
  };
  auto first = std::make_shared<AnswerSlot>();
  first->on_answer = [&, second](bool choice) {
    {
      std::lock_guard lock(m);
      log.push_back(std::string("first ") + (choice ? "true" : "false"));
    }
    finish(second, false);
  };
  // The second finish on first is ignored, and the answer to first calls finish on another slot
  // from inside itself.
  finish(first, true);
  finish(first, false);
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return log.size() == 2; }));
  EXPECT_EQ(log, (std::vector<std::string>{"first true", "second false"}));
}

}  // namespace
}  // namespace lumora::dialog
