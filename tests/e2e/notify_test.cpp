// Notifications from the web app: what the notification daemon receives, the
// sound that follows, and a daemon that refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <thread>

#include "config.h"
#include "e2e/sound_session.h"

namespace lumora::e2e {
namespace {

using sound::Clip;

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(Notify, DaemonShowsTitleAndBodyThenTheClipPlays) {
  struct Case {
    const char* what;
    Json title;
    Json options;
    std::string summary;  // what the daemon must receive
    std::string body;
    Clip clip;
  };
  // 250 characters, some of several bytes: the first 200 are shown.
  const std::string long_title = repeat("ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 50);
  const Case cases[] = {
      {"plain", "Lumora", {{"body", "Notifications are working."}, {"data", {{"url", "/"}}}},
       "Lumora", "Notifications are working.", Clip::Notification},
      {"cut title, blanks kept, exactly 1000 characters of body",
       long_title, {{"body", "  " + repeat("\xC3\xA9", 996) + "  "}},
       repeat("ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 40), "  " + repeat("\xC3\xA9", 996) + "  ", Clip::Notification},
      {"silent, with a path that is dropped", "Quiet", {{"body", ""}, {"silent", true}, {"data", {{"url", "//elsewhere"}}}},
       "Quiet", "", Clip::QuietNotification},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SoundSession s;
    ASSERT_TRUE(s.ready());
    EXPECT_EQ(s.notify_in_page(c.title, c.options), "show");
    ASSERT_TRUE(s.daemon().wait_for_notifications(1));
    const auto received = s.daemon().notifications();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].summary, c.summary);
    EXPECT_EQ(received[0].body, c.body);
    EXPECT_TRUE(received[0].actions.empty());
    // Sent as the program's own: the desktop shows its icon and applies its settings.
    EXPECT_EQ(received[0].app_icon, config::APP_ID);
    EXPECT_EQ(received[0].hints.count("desktop-entry") ? received[0].hints.at("desktop-entry") : "<none>",
              config::APP_ID);

    const auto clips = s.env().wait_for_audio_clips(1);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].rate, c.clip == Clip::Notification ? 48000 : 44100);
    EXPECT_EQ(clips[0].channels, 2);
    EXPECT_TRUE(clips[0].samples_s16() == played_samples(c.clip));
    const double volume = c.clip == Clip::Notification ? 0.8 : 0.5;
    EXPECT_NEAR(clips[0].peak(), volume * decoded_peak(c.clip), 1.0 / 32768);
    EXPECT_TRUE(s.our_stderr_lines().empty());
  }
}

// A title and a body cut to a length inside an emoji hold half of a
// surrogate pair; the notification is shown with U+FFFD in its place, as
// the browser's own encoders do, and the other halves' pairs kept.
TEST(Notify, ATextCutInsideAnEmojiIsShownWithTheReplacementCharacter) {
  SoundSession s;
  ASSERT_TRUE(s.ready());
  const Json result = s.app().eval_in_page(
      "new Promise(resolve => { const n = new Notification('Re: \\u{1F600}\\u{1F600}'.slice(0, 7),"
      " {body: '\\u{1F600}x'.slice(1)}); n.addEventListener('show', () => resolve('show'));"
      " n.addEventListener('error', () => resolve('error')); })");
  EXPECT_EQ(result, "show");
  ASSERT_TRUE(s.daemon().wait_for_notifications(1));
  const auto received = s.daemon().notifications();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].summary, "Re: \xF0\x9F\x98\x80\xEF\xBF\xBD");
  EXPECT_EQ(received[0].body, "\xEF\xBF\xBDx");
  EXPECT_EQ(s.env().wait_for_audio_clips(1).size(), 1u);
  EXPECT_TRUE(s.our_stderr_lines().empty());
}

// A long run of notifications, each clicked and dismissed the moment the
// daemon shows it: the daemon's signals about a notification come while the
// sender lets go of it, and must never reach a released one (libnotify's
// check would say so on stderr, or the program would crash).
TEST(Notify, ALongRunDismissedAtOnceNeverSignalsAReleasedNotification) {
  SoundSession s({.audio = Audio::none});
  ASSERT_TRUE(s.ready());
  s.daemon().set_dismiss_at_once(true);
  constexpr int kRounds = 40, kBatch = 25;
  const std::string batch =
      "Promise.all(Array.from({length: " + std::to_string(kBatch) + "}, (_, i) =>"
      " window.__lumoraInvoke('notify', {title: 'N' + i, body: '', silent: i % 2 === 0}).then(() => 1, () => 0)))"
      ".then((shown) => shown.reduce((a, b) => a + b, 0))";
  const auto criticals = [&] {
    std::vector<std::string> found;
    for (const auto& line : s.shell().stderr_lines())
      if (line.find("CRITICAL") != std::string::npos) found.push_back(line);
    return found;
  };
  for (int round = 0; round < kRounds; ++round) {
    const auto shown = s.app().try_eval_in_page(batch, 20s);
    ASSERT_TRUE(shown && *shown == kBatch) << "round " << round << ": " << (shown ? shown->dump() : shown.error())
                                           << "; running: " << s.shell().running() << "; "
                                           << testing::PrintToString(criticals());
  }
  EXPECT_EQ(s.daemon().notifications().size(), static_cast<std::size_t>(kRounds * kBatch));
  EXPECT_TRUE(s.shell().running());
  EXPECT_EQ(criticals(), std::vector<std::string>{});
}

TEST(Notify, PathAndActionsChangeNothingTheUserSees) {
  SoundSession s;
  ASSERT_TRUE(s.ready());
  const Json plain = {{"title", "T"}, {"body", "B"}, {"silent", false}};
  Json rich = plain;
  rich["path"] = "/mail/1";
  rich["actions"] = Json::array({{{"id", "open"}, {"title", "Open"}, {"path", "/mail/1"}, {"extra", 1}},
                                 Json::array({"archive", "Archive", "/"}), Json::array({"x", "X", "/x"})});
  EXPECT_EQ(s.invoke("notify", plain), Json({{"ok", nullptr}}));
  EXPECT_EQ(s.invoke("notify", rich), Json({{"ok", nullptr}}));
  ASSERT_TRUE(s.daemon().wait_for_notifications(2));
  const auto received = s.daemon().notifications();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].summary, received[1].summary);
  EXPECT_EQ(received[0].body, received[1].body);
  EXPECT_EQ(received[0].actions, received[1].actions);
  EXPECT_EQ(received[0].hints, received[1].hints);
}

TEST(Notify, ArgumentsOfTheWrongFormFailTheCallAndShowNothing) {
  SoundSession s;
  ASSERT_TRUE(s.ready());
  const Json base = {{"title", "T"}, {"body", "B"}, {"silent", false}};
  const auto with = [&](const char* key, Json value) {
    Json args = base;
    args[key] = std::move(value);
    return args;
  };
  Json no_silent = base;
  no_silent.erase("silent");
  const Json cases[] = {
      no_silent,
      with("title", 3),
      with("silent", "false"),
      with("path", 1),
      with("actions", {{"id", "a"}}),
      with("actions", Json::array({Json::array({"a", "T"})})),
      with("actions", Json::array({Json::array({"a", "T", "/p", "q"})})),
      with("actions", Json::array({{{"id", "a"}, {"title", "T"}}})),
  };
  for (const Json& args : cases) {
    const Json answer = s.invoke("notify", args);
    EXPECT_TRUE(answer.contains("error")) << args.dump() << " -> " << answer.dump();
  }
  // Only then one that is right, which comes through alone.
  EXPECT_EQ(s.invoke("notify", base), Json({{"ok", nullptr}}));
  ASSERT_TRUE(s.daemon().wait_for_notifications(1));
  EXPECT_EQ(s.daemon().notifications().size(), 1u);
  EXPECT_EQ(s.env().wait_for_audio_clips(1).size(), 1u);
  EXPECT_TRUE(s.our_stderr_lines().empty());
}

TEST(Notify, RefusedByTheDaemonRejectsWithOneStderrLineAndNoSound) {
  SoundSession s;
  ASSERT_TRUE(s.ready());
  // The reason holds the characters that the reply's JSON escapes: it must
  // reach the page whole.
  const std::string refusal = R"(the fixture refuses "notifications" in C:\Users\a and \" too)";
  s.daemon().set_failure("org.freedesktop.DBus.Error.Failed", refusal);

  EXPECT_EQ(s.notify_in_page("Refused", {{"body", "x"}}), "error");
  const Json answer = s.invoke("notify", {{"title", "Refused"}, {"body", "y"}, {"silent", true}});
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  const std::string reason = answer["error"].get<std::string>();
  ASSERT_TRUE(reason.ends_with(refusal)) << reason;

  // One line per refused call, each with the reason that the page got.
  ASSERT_TRUE(s.shell().wait_for_stderr("lumora: notification failed: ", 5s));
  ASSERT_TRUE(wait_until([&] { return s.our_stderr_lines().size() >= 2; }, 5s));
  const auto lines = s.our_stderr_lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(line, "lumora: notification failed: " + reason);
  EXPECT_EQ(s.daemon().notifications().size(), 2u);

  // No sound: the first clip is the one asked for after them.
  EXPECT_TRUE(s.env().audio_clips().empty());
  EXPECT_EQ(s.invoke("play_sound", {{"name", "sent"}}), Json({{"ok", nullptr}}));
  const auto clips = s.env().wait_for_audio_clips(1);
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_TRUE(clips[0].samples_s16() == played_samples(sound::Clip::Sent));
}

TEST(Notify, TwoInARowPlayAtTheSameTime) {
  SoundSession s({}, SoundSession::Device::slow);
  ASSERT_TRUE(s.ready());
  const Json shown = s.app().eval_in_page(
      "Promise.all([1, 2].map(i => new Promise(resolve => { const n = new Notification('N' + i, {body: ''});"
      " n.onshow = () => resolve('show'); n.onerror = () => resolve('error'); })))");
  EXPECT_EQ(shown, Json::array({"show", "show"}));
  std::vector<SlowPlay> plays;
  ASSERT_TRUE(wait_until([&] { return (plays = slow_plays(s.slow_dir())).size() == 2; }, 15s));
  // Each play held its device for the recorder's second; they overlapped.
  EXPECT_LT(std::max(plays[0].start, plays[1].start), std::min(plays[0].end, plays[1].end));
  for (const auto& play : plays) EXPECT_TRUE(play.samples == played_samples(Clip::Notification));
}

TEST(Notify, AHungDaemonHoldsUpNothingElseAndTheCallFailsInBoundedTime) {
  SoundSession s;
  ASSERT_TRUE(s.ready());
  s.daemon().set_hang(true);
  // More notifications at once than the runtime has workers.
  s.app().eval_in_page(
      "window.__hung = Promise.all([1, 2, 3, 4, 5, 6].map(i => { const t0 = performance.now();"
      " return window.__lumoraInvoke('notify', {title: 'N' + i, body: '', silent: false})"
      " .then(v => ({ok: v, ms: performance.now() - t0}), e => ({error: e, ms: performance.now() - t0})); })); true");
  ASSERT_TRUE(s.daemon().wait_for_notifications(1));

  // Meanwhile other commands answer at once, each asked a few times: the
  // middle time within 500 ms (one call may meet a busy moment of a machine
  // that runs other end-to-end tests beside this one), and none anywhere near
  // the five seconds of the hung daemon.
  const Json times = s.app().eval_in_page(
      "(async () => { const out = {};"
      " for (const [cmd, args] of [['native_info', {}], ['play_sound', {name: 'sent'}], ['incoming_pending', {}]]) {"
      "   out[cmd] = [];"
      "   for (let i = 0; i < 5; ++i) { const t0 = performance.now();"
      "     await window.__lumoraInvoke(cmd, args); out[cmd].push(performance.now() - t0); } }"
      " return out; })()");
  for (const char* command : {"native_info", "play_sound", "incoming_pending"}) {
    std::vector<double> ms = times[command].get<std::vector<double>>();
    ASSERT_EQ(ms.size(), 5u) << times.dump();
    std::ranges::sort(ms);
    EXPECT_LT(ms[2], 500.0) << command << " " << times.dump();
    EXPECT_LT(ms.back(), 2000.0) << command << " " << times.dump();
  }
  std::cout << "answer times (ms) while the daemon hung: " << times.dump() << "\n";
  RecordProperty("native_info_ms", times["native_info"].dump());

  // Every notification fails with the reason once the limit has passed, none
  // much later; those still waiting their turn never reach the daemon.
  const Json results = s.app().eval_in_page("window.__hung", 20s);
  ASSERT_EQ(results.size(), 6u) << results.dump();
  const std::string reason = "the notification server did not answer within 5 seconds";
  for (const Json& r : results) {
    EXPECT_EQ(r.value("error", ""), reason) << r.dump();
    EXPECT_GT(r["ms"].get<double>(), 4500.0) << r.dump();
    EXPECT_LT(r["ms"].get<double>(), 9000.0) << r.dump();
  }
  EXPECT_EQ(s.daemon().notifications().size(), 1u);
  ASSERT_TRUE(wait_until([&] { return s.our_stderr_lines().size() >= 6; }, 5s));
  const auto lines = s.our_stderr_lines();
  EXPECT_EQ(lines, std::vector<std::string>(6, "lumora: notification failed: " + reason));

  // Once the daemon answers again, so do notifications, with their sound.
  s.daemon().set_hang(false);
  EXPECT_EQ(s.invoke("notify", {{"title", "Back"}, {"body", ""}, {"silent", true}}), Json({{"ok", nullptr}}));
  ASSERT_TRUE(s.daemon().wait_for_notifications(2));
  EXPECT_EQ(s.daemon().notifications().back().summary, "Back");
  const auto clips = s.env().wait_for_audio_clips(6);  // five of play_sound, then the quiet clip
  ASSERT_EQ(clips.size(), 6u);
  EXPECT_TRUE(clips.back().samples_s16() == played_samples(Clip::QuietNotification));
}

}  // namespace
}  // namespace lumora::e2e
