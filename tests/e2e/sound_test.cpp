// The sent sound and the command play_sound, with and without an audio device.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>

#include "e2e/sound_session.h"

namespace lumora::e2e {
namespace {

using sound::Clip;

// A send request of the web app, as the page makes it.
std::string send_request(const std::string& path, const std::string& method = "POST") {
  return "fetch(" + Json(path).dump() + ", {method: " + Json(method).dump() +
         ", body: '{}'}).then(r => r.status)";
}

TEST(SentSound, PlaysAfterASuccessfulSendAtVolumeSevenTenths) {
  SoundSession s;
  ASSERT_TRUE(s.ready());
  EXPECT_EQ(s.app().eval_in_page(send_request("/v1/workspace/w1/send")), 200);
  const auto clips = s.env().wait_for_audio_clips(1);
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].rate, 44100);
  EXPECT_EQ(clips[0].channels, 2);
  EXPECT_NEAR(clips[0].peak(), 0.7 * decoded_peak(Clip::Sent), 1.0 / 32768);
  EXPECT_TRUE(clips[0].samples_s16() == played_samples(Clip::Sent));
  EXPECT_TRUE(s.our_stderr_lines().empty());
}

TEST(PlaySoundFromPage, OnlyTheExactNameSentPlays) {
  SoundSession s;
  ASSERT_TRUE(s.ready());
  for (const char* name : {"Sent", "sent ", "", "notification"}) {
    EXPECT_EQ(s.invoke("play_sound", {{"name", name}}), Json({{"error", "unknown sound"}})) << '"' << name << '"';
  }
  EXPECT_TRUE(s.invoke("play_sound", Json::object()).contains("error"));
  EXPECT_TRUE(s.invoke("play_sound", {{"name", 1}}).contains("error"));
  EXPECT_TRUE(s.env().audio_clips().empty());

  // The first clip is the one asked for after them, and the only one.
  EXPECT_EQ(s.invoke("play_sound", {{"name", "sent"}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(s.env().wait_for_audio_clips(1).size(), 1u);
}

TEST(PlaySoundFromPage, AnswersBeforeTheSoundHasEnded) {
  SoundSession s({}, SoundSession::Device::slow);
  ASSERT_TRUE(s.ready());
  EXPECT_EQ(s.invoke("play_sound", {{"name", "sent"}}), Json({{"ok", nullptr}}));
  // The slow device holds the play for at least a second after the answer.
  EXPECT_TRUE(slow_plays(s.slow_dir()).empty());
  std::vector<SlowPlay> plays;
  ASSERT_TRUE(wait_until([&] { return (plays = slow_plays(s.slow_dir())).size() == 1; }, 10s));
  EXPECT_TRUE(plays[0].samples == played_samples(Clip::Sent));
}

TEST(PlaySoundFromPage, WithoutAnyAudioDeviceStillAnswersNullAndSaysNothing) {
  SoundSession s({.audio = Audio::none});
  ASSERT_TRUE(s.ready());
  EXPECT_EQ(s.invoke("play_sound", {{"name", "sent"}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(s.notify_in_page("No device", {{"body", ""}}), "show");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(s.our_stderr_lines().empty());
  // Nor does the sound library say anything of its own there.
  for (const auto& line : s.shell().stderr_lines()) EXPECT_EQ(line.find("ALSA"), std::string::npos) << line;
  EXPECT_TRUE(s.shell().running());
}

// The most threads and open files that a process had while this object lived,
// looked at as often as the machine allows.
class Peaks {
 public:
  explicit Peaks(pid_t pid) : watcher_([this, pid] {
      while (!stop_) {
        threads_ = std::max(threads_.load(), proc_entries(pid, "task"));
        files_ = std::max(files_.load(), proc_entries(pid, "fd"));
        std::this_thread::sleep_for(1ms);
      }
    }) {}
  ~Peaks() { stop(); }
  void stop() {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
  }
  std::size_t threads() const { return threads_; }
  std::size_t files() const { return files_; }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<std::size_t> threads_ = 0, files_ = 0;
  std::thread watcher_;
};

// A page that asks for the sent sound 10,000 times in one tick gets every
// call answered, while the shell's threads and open files stay within a few
// of what it had before: the plays beyond the player's bound are dropped,
// not piled up. Afterwards the player's threads are gone and a new call
// plays again. Once with the capture device (quick plays) and once with the
// slow one (each play holds its device for a second).
TEST(PlaySoundFromPage, AFloodOfCallsIsAnsweredWithFlatThreadsAndFiles) {
  constexpr int kCalls = 10000;
  // Threads that the web engine and GLib start and end on their own while
  // the page works, on top of the player's; the player's outputs (a few
  // files each: a device opening here runs a recorder through a pipe) and
  // what the engine opens meanwhile.
  constexpr std::size_t kThreadSlack = 12, kFileSlack = 32;
  for (const auto device : {SoundSession::Device::capture, SoundSession::Device::slow}) {
    const bool slow = device == SoundSession::Device::slow;
    SCOPED_TRACE(slow ? "slow device" : "capture device");
    SoundSession s({}, device);
    ASSERT_TRUE(s.ready());
    const pid_t pid = s.shell().pid();
    const std::size_t threads_before = proc_entries(pid, "task"), files_before = proc_entries(pid, "fd");
    ASSERT_GT(threads_before, 0u);

    Peaks peaks(pid);
    const Json answered = s.app().eval_in_page(
        "Promise.all(Array.from({length: " + std::to_string(kCalls) +
            "}, () => window.__lumoraInvoke('play_sound', {name: 'sent'}).then(v => v === null, () => false)))"
            ".then(all => all.filter(Boolean).length)",
        120s);
    peaks.stop();
    EXPECT_EQ(answered, kCalls);
    EXPECT_LE(peaks.threads(), threads_before + sound::MAX_PLAYING + kThreadSlack) << "before: " << threads_before;
    EXPECT_LE(peaks.files(), files_before + kFileSlack) << "before: " << files_before;

    // Every play has ended and its thread with it.
    EXPECT_TRUE(wait_until([&] { return proc_entries(pid, "task") <= threads_before; }, 30s))
        << proc_entries(pid, "task") << " threads, " << threads_before << " before";
    // A play's recorder has made its first file before the play can end;
    // its last one may come after.
    const std::string dir = slow ? s.slow_dir() : s.env().audio_dir();
    const auto opened = [&] {
      return slow ? files_ending(dir, ".start") : files_ending(dir, ".part") + files_ending(dir, ".wav");
    };
    const auto played = [&] { return files_ending(dir, slow ? ".end" : ".wav"); };
    EXPECT_TRUE(wait_until([&] { return played() == opened(); }, 20s));
    const std::size_t after_flood = played();
    EXPECT_GE(after_flood, 1u);
    EXPECT_EQ(s.invoke("play_sound", {{"name", "sent"}}), Json({{"ok", nullptr}}));
    EXPECT_TRUE(wait_until([&] { return played() > after_flood; }, 20s));
    EXPECT_TRUE(s.shell().running());
    EXPECT_TRUE(s.our_stderr_lines().empty());
  }
}

}  // namespace
}  // namespace lumora::e2e
