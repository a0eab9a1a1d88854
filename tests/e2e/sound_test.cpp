// The sent sound and the command play_sound, with and without an audio device.
#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
}  // namespace lumora::e2e
