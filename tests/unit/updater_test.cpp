// The update state's phases, what each shows, and when a background check is due.
#include "updater.h"

#include <gtest/gtest.h>

#include <functional>

namespace lumora::updater {
namespace {

using namespace std::chrono_literals;

// A default-constructed Phase is the idle phase.
Phase idle() { return Phase{}; }
Phase checking() { return Phase{Phase::Checking{}}; }
Phase downloading(std::string version) { return Phase{Phase::Downloading{std::move(version)}}; }
// The phase is built through to_ready, which leaves prompting false (see
// ChangesReplaceWhatWasHeld), so prompting is set afterwards when asked for.
Phase ready(std::string version, bool prompting = false) {
  Phase phase;
  platform::updater::Update update;
  update.version = std::move(version);
  to_ready(phase, std::move(update), {1, 2, 3});
  std::get<Phase::Ready>(phase.value)->prompting = prompting;
  return phase;
}

TEST(UpdatePhase, ClaimStartsOnlyFromIdleAndKeepsEveryOtherPhase) {
  struct Case {
    const char* name;
    std::function<Phase()> make;
    Claim expected;
    nlohmann::json record_after;
  };
  // Idle and Checking both record as "none", so after a started claim the record reads the same as
  // before.
  const nlohmann::json none = {{"state", "none"}, {"version", nullptr}};
  const Case cases[] = {
      {"idle", idle, Claim::Started, none},
      {"checking", checking, Claim::Busy, none},
      {"downloading", [] { return downloading("0.4.0"); }, Claim::Busy, {{"state", "downloading"}, {"version", "0.4.0"}}},
      {"ready", [] { return ready("0.4.0", true); }, Claim::AlreadyReady, {{"state", "ready"}, {"version", "0.4.0"}}},
  };
  for (const auto& c : cases) {
    Phase phase = c.make();
    EXPECT_EQ(claim(phase), c.expected) << c.name;
    EXPECT_EQ(state_json(phase), c.record_after) << c.name;
  }
  // A claim in Ready leaves the very package (and its prompting flag) in place.
  Phase waiting = ready("0.4.0", true);
  // The Ready package is held through a pointer, so comparing addresses shows the claim kept the
  // same object rather than rebuilding it.
  const Ready* before = std::get<Phase::Ready>(waiting.value).get();
  claim(waiting);
  ASSERT_TRUE(std::holds_alternative<Phase::Ready>(waiting.value));
  EXPECT_EQ(std::get<Phase::Ready>(waiting.value).get(), before);
  EXPECT_TRUE(before->prompting);
  EXPECT_EQ(before->bytes, (std::vector<unsigned char>{1, 2, 3}));
}

TEST(UpdatePhase, RecordAndMenuItemOfEachPhase) {
  struct Case {
    const char* name;
    std::function<Phase()> make;
    std::string record;
    std::string text;
    bool enabled;
  };
  // The version text is shown exactly as the feed gave it.
  const Case cases[] = {
      {"idle", idle, R"({"state":"none","version":null})", "Check for Updates\xE2\x80\xA6", true},
      {"checking", checking, R"({"state":"none","version":null})", "Checking for Updates\xE2\x80\xA6", false},
      {"downloading", [] { return downloading("v0.4.0-beta.1"); }, R"({"state":"downloading","version":"v0.4.0-beta.1"})",
       "Downloading Lumora v0.4.0-beta.1\xE2\x80\xA6", false},
      {"ready", [] { return ready("0.4.0"); }, R"({"state":"ready","version":"0.4.0"})",
       "Restart to Update to 0.4.0\xE2\x80\xA6", true},
      {"ready with a quote", [] { return ready("1.0 \"x\""); }, R"({"state":"ready","version":"1.0 \"x\""})",
       "Restart to Update to 1.0 \"x\"\xE2\x80\xA6", true},
  };
  for (const auto& c : cases) {
    const Phase phase = c.make();
    // dump() gives compact JSON, and a quote in the version is escaped in the record but shown as
    // it is in the menu text.
    EXPECT_EQ(state_json(phase).dump(), c.record) << c.name;
    // Only idle and ready enable the item; checking and downloading show progress and are
    // disabled.
    const ItemLook look = item_look(phase);
    EXPECT_EQ(look.text, c.text) << c.name;
    EXPECT_EQ(look.enabled, c.enabled) << c.name;
  }
}

TEST(UpdatePhase, ChangesReplaceWhatWasHeld) {
  Phase phase = ready("0.4.0", true);
  // Leaving Ready drops the waiting package, and the record shows the new version at once.
  to_downloading(phase, "0.5.0");
  EXPECT_EQ(state_json(phase)["version"], "0.5.0");
  // A fresh Ready starts with prompting false, even though the Ready it follows had prompting set.
  to_ready(phase, platform::updater::Update{.version = "0.5.0"}, {9});
  const auto& waiting = std::get<Phase::Ready>(phase.value);
  EXPECT_FALSE(waiting->prompting);
  EXPECT_EQ(waiting->bytes, std::vector<unsigned char>{9});
  back_to_idle(phase);
  EXPECT_TRUE(std::holds_alternative<Phase::Idle>(phase.value));
}

TEST(UpdatePhase, LaterClearsPromptingOnlyWhileAPackageWaits) {
  // App::unstarted() and a null second argument are enough here; only `phase` and
  // modify_clear_prompting are used.
  Updates updates(platform::App::unstarted(), nullptr);
  updates.phase = ready("0.4.0", true);
  updates.modify_clear_prompting();
  EXPECT_FALSE(std::get<Phase::Ready>(updates.phase.value)->prompting);

  updates.phase = downloading("0.4.0");
  // Outside Ready the call changes nothing, so the phase is still downloading.
  updates.modify_clear_prompting();
  EXPECT_EQ(state_json(updates.phase)["state"], "downloading");
}

TEST(BackgroundChecks, DueAfterAnHourInWholeSecondsOrWhenTheClockWentBack) {
  // A fixed start of 1'800'000'000 s after the clock's epoch keeps the cases independent of the
  // real time.
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  struct Case {
    const char* name;
    std::optional<std::chrono::system_clock::time_point> last;
    std::chrono::system_clock::duration since;
    bool due;
  };
  // A check is due when none was ever made, or once 3600 s have passed, counted in whole seconds
  // so 3599.9 s is not yet due, or when the clock reads earlier than the last check, even by 1 ms.
  const Case cases[] = {
      {"never checked", std::nullopt, 0s, true},
      {"just checked", start, 0s, false},
      {"five minutes", start, 300s, false},
      {"3599 s", start, 3599s, false},
      {"3599.9 s", start, 3599s + 900ms, false},
      {"3600 s", start, 3600s, true},
      {"a day", start, 24h, true},
      {"clock back 1 s", start, -1s, true},
      {"clock back 1 ms", start, -1ms, true},
  };
  // The second argument plays the role of the current time.
  for (const auto& c : cases) EXPECT_EQ(background_due(c.last, start + c.since), c.due) << c.name;
}

}  // namespace
}  // namespace lumora::updater
