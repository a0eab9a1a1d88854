// The sound clips, the player and the command, played on ALSA devices that
// ALSA configurations of the test write to files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alsa_config.h"
#include "generated.h"
#include "platform/desktop/audio.h"
#include "sound.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using sound::Clip;

fs::path sounds_dir() { return fs::path(LUMORA_SOURCE_DIR) / "sounds"; }

// Runs a command through the shell; returns its stdout and stderr together.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  pclose(pipe);
  return out;
}

// ---------------------------------------------------------------------------
// The clips as a real MP3 tool sees them.

struct ClipForm {
  const char* file;
  std::size_t bytes;
  int rate;
  int kbps;
  int frames;          // audio frames
  std::size_t samples; // per channel, after encoder delay and padding are dropped
  bool tag_and_info;   // ID3v2.4 tag and an Info frame in front
};

constexpr ClipForm FORMS[] = {
    {"sent.mp3", 25330, 44100, 128, 60, 60 * 1152 - 576 - 576, true},
    {"notification.mp3", 62208, 48000, 256, 81, 81 * 1152, false},
    {"quiet-notification.mp3", 34272, 44100, 256, 41, 41 * 1152, false},
};

TEST(SoundClips, HaveTheirFormAsMpg123AndFfprobeReadIt) {
  for (const auto& form : FORMS) {
    SCOPED_TRACE(form.file);
    const std::string path = (sounds_dir() / form.file).string();
    EXPECT_EQ(fs::file_size(path), form.bytes);

    // mpg123: stream form, tag and Info frame.
    const std::string summary = run("mpg123 -t -v '" + path + "'");
    EXPECT_NE(summary.find("MPEG 1.0 L III cbr" + std::to_string(form.kbps) + " " + std::to_string(form.rate) + " j-s"),
              std::string::npos)
        << summary;
    const std::string mpg = run("mpg123 -t -vvvv '" + path + "'");
    EXPECT_NE(mpg.find("CRC: No"), std::string::npos) << mpg;
    if (form.tag_and_info) {
      EXPECT_NE(mpg.find("ID3v2.4 rev 0 tag of 35 bytes"), std::string::npos) << mpg;
      EXPECT_NE(mpg.find("ID3v2 TSSE text frame stored"), std::string::npos) << mpg;
      EXPECT_NE(mpg.find("Xing: 60 frames"), std::string::npos) << mpg;
      EXPECT_NE(mpg.find("Xing: 25285 bytes"), std::string::npos) << mpg;
      EXPECT_NE(mpg.find("Encoder delay = 576; padding = 576"), std::string::npos) << mpg;
    } else {
      EXPECT_EQ(mpg.find("ID3"), std::string::npos) << mpg;
      EXPECT_EQ(mpg.find("Xing"), std::string::npos) << mpg;
    }

    // ffprobe: audio frames, rate, channels, bit rate, length.
    const std::string probe = run(
        "ffprobe -v error -count_packets -show_entries stream=codec_name,sample_rate,channels,bit_rate,"
        "nb_read_packets,duration -of default=noprint_wrappers=1 '" + path + "'");
    EXPECT_NE(probe.find("codec_name=mp3\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=" + std::to_string(form.rate) + "\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=2\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("bit_rate=" + std::to_string(form.kbps * 1000) + "\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("nb_read_packets=" + std::to_string(form.frames) + "\n"), std::string::npos) << probe;
    const auto at = probe.find("duration=");
    ASSERT_NE(at, std::string::npos) << probe;
    EXPECT_NEAR(std::stod(probe.substr(at + 9)), form.frames * 1152.0 / form.rate, 0.001) << probe;
  }
}

// Every MPEG frame header of a clip: the tag and the Info frame where the clip
// has them, then only audio frames of one form up to the clip's last byte.
TEST(SoundClips, EveryFrameHasTheClipsForm) {
  static constexpr int KBPS[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1};
  static constexpr int RATES[] = {44100, 48000, 32000, -1};
  for (const auto& form : FORMS) {
    SCOPED_TRACE(form.file);
    const std::string data = read_file(sounds_dir() / form.file);
    std::size_t pos = 0;
    if (form.tag_and_info) {
      ASSERT_EQ(data.substr(0, 10), std::string("ID3\x04\x00\x00\x00\x00\x00\x23", 10));  // v2.4, no flags, 35 bytes
      pos = 45;
    }
    int audio_frames = 0;
    bool first = true;
    while (pos < data.size()) {
      ASSERT_LE(pos + 4, data.size());
      const auto b = [&](std::size_t i) { return static_cast<unsigned char>(data[pos + i]); };
      ASSERT_EQ(b(0), 0xFF) << "at byte " << pos;
      ASSERT_EQ(b(1), 0xFB) << "MPEG-1 Layer III without CRC, at byte " << pos;
      const int kbps = KBPS[b(2) >> 4], rate = RATES[(b(2) >> 2) & 3], mode = b(3) >> 6;
      const std::size_t size = 144000 * static_cast<std::size_t>(kbps) / static_cast<std::size_t>(rate) + ((b(2) >> 1) & 1);
      if (first && form.tag_and_info) {
        EXPECT_EQ(kbps, 64);
        EXPECT_EQ(rate, form.rate);
        EXPECT_EQ(mode, 0) << "stereo";
        EXPECT_EQ(data.substr(pos + 36, 4), "Info");
      } else {
        EXPECT_EQ(kbps, form.kbps) << "at byte " << pos;
        EXPECT_EQ(rate, form.rate) << "at byte " << pos;
        EXPECT_EQ(mode, 1) << "joint stereo, at byte " << pos;
        ++audio_frames;
      }
      first = false;
      pos += size;
    }
    EXPECT_EQ(pos, data.size());
    EXPECT_EQ(audio_frames, form.frames);
  }
}

TEST(SoundClips, AreCompiledInUnchangedAndDecodeLikeMpg123Does) {
  ASSERT_EQ(generated::CLIPS.size(), std::size(FORMS));
  for (const auto& form : FORMS) {
    SCOPED_TRACE(form.file);
    const fs::path path = sounds_dir() / form.file;
    const auto it = std::find_if(generated::CLIPS.begin(), generated::CLIPS.end(),
                                 [&](const auto& c) { return c.name == form.file; });
    ASSERT_NE(it, generated::CLIPS.end());
    const std::string file = read_file(path);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(it->bytes.data()), it->bytes.size()), file);

    auto pcm = platform::audio::decode(it->bytes);
    ASSERT_TRUE(pcm) << pcm.error();
    EXPECT_EQ(pcm->rate, form.rate);
    EXPECT_EQ(pcm->channels, 2);
    EXPECT_EQ(pcm->samples.size(), form.samples * 2);
    // The mpg123 program's own 16-bit decoding, sample for sample.
    const auto reference = as_samples(run("mpg123 -q -s --no-resync '" + path.string() + "' 2>/dev/null"));
    EXPECT_TRUE(pcm->samples == reference) << "mpg123 decoded " << reference.size() << " samples";
  }
}

TEST(SoundClips, TableGivesEachClipItsVolumeAndBytes) {
  struct Case {
    Clip clip;
    float volume;
    const char* file;
  };
  for (const Case& c : {Case{Clip::Sent, 0.7f, "sent.mp3"}, Case{Clip::Notification, 0.8f, "notification.mp3"},
                        Case{Clip::QuietNotification, 0.5f, "quiet-notification.mp3"}}) {
    SCOPED_TRACE(c.file);
    const auto data = sound::clip_data(c.clip);
    EXPECT_EQ(data.volume, c.volume);
    const auto it = std::find_if(generated::CLIPS.begin(), generated::CLIPS.end(),
                                 [&](const auto& e) { return e.name == c.file; });
    ASSERT_NE(it, generated::CLIPS.end());
    // The very bytes of the program image, not a copy.
    EXPECT_EQ(data.bytes.data(), it->bytes.data());
    EXPECT_EQ(data.bytes.size(), it->bytes.size());
  }
  static_assert(sizeof(Clip) == 1);
}

// ---------------------------------------------------------------------------
// The player's threads and the command

// Each opening of the default device runs a recorder that notes when it
// starts, waits @DELAY@ seconds before it takes any data (so that the play
// blocks meanwhile), and notes when the device was closed.
std::string recorder_config(int delay) {
  std::string config = R"(
pcm.!default { type file; slave.pcm "sink"; format "raw"
  file "|f=$(mktemp @DIR@/play-%r-XXXXXX); cut -d' ' -f1 /proc/uptime > $f.start; sleep @DELAY@; cat > $f; cut -d' ' -f1 /proc/uptime > $f.end" }
pcm.sink { type null }
)";
  config.replace(config.find("@DELAY@"), 7, std::to_string(delay));
  return config;
}

struct Recorded {
  std::string rate;
  std::vector<std::int16_t> samples;
  double start = 0;  // seconds since boot
  double end = 0;
};

// A time mark of the recorder; 0 while it is not (fully) written.
double read_time(const fs::path& path) {
  const std::string text = read_file(path);
  return text.ends_with('\n') ? std::stod(text) : 0;
}

// Waits until `count` plays have closed the device; returns every play that
// has, ordered by rate.
std::vector<Recorded> wait_for_plays(const AlsaConfig& alsa, std::size_t count,
                                     std::chrono::milliseconds timeout = 10s) {
  std::vector<Recorded> plays;
  for (auto end = std::chrono::steady_clock::now() + timeout;;) {
    plays.clear();
    for (const auto& f : alsa.files("play-")) {
      if (f.extension() != ".end" || read_time(f) == 0) continue;
      fs::path clip = f;
      clip.replace_extension();
      const std::string name = clip.filename().string();  // play-<rate>-XXXXXX
      plays.push_back({name.substr(5, name.rfind('-') - 5), as_samples(read_file(clip)),
                       read_time(clip.string() + ".start"), read_time(f)});
    }
    if (plays.size() >= count || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(20ms);
  }
  std::sort(plays.begin(), plays.end(), [](const auto& a, const auto& b) { return a.rate < b.rate; });
  return plays;
}

TEST(SoundPlay, ReturnsAtOnceAndLetsPlaysOverlap) {
  AlsaConfig alsa(recorder_config(1));
  const auto started = std::chrono::steady_clock::now();
  sound::play(Clip::Notification);
  sound::play(Clip::QuietNotification);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);

  const auto plays = wait_for_plays(alsa, 2);
  ASSERT_EQ(plays.size(), 2u);
  // Each play held its device for at least the recorder's second, and both
  // held one at the same time.
  EXPECT_LT(std::max(plays[0].start, plays[1].start), std::min(plays[0].end, plays[1].end));
  EXPECT_EQ(plays[0].rate, "44100");
  EXPECT_TRUE(plays[0].samples == expected_output(Clip::QuietNotification));
  EXPECT_EQ(plays[1].rate, "48000");
  EXPECT_TRUE(plays[1].samples == expected_output(Clip::Notification));
}

// The threads of this process.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Many clips asked for at once: the first MAX_PLAYING play at once, each on a
// thread of its own; of the rest only the MAX_WAITING latest play, once a
// player is free; the others are dropped. The player's threads end with the
// last play.
TEST(SoundPlay, PlaysTheFirstClipsAtOnceAndOnlyTheLatestOfTheRestAfterThem) {
  AlsaConfig alsa(recorder_config(1));
  const std::size_t threads_before = thread_count();
  for (std::size_t i = 0; i < sound::MAX_PLAYING; ++i) sound::play(Clip::Notification);
  for (int i = 0; i < 50; ++i) sound::play(Clip::Sent);
  for (std::size_t i = 0; i < sound::MAX_WAITING; ++i) sound::play(Clip::QuietNotification);
  EXPECT_LE(thread_count(), threads_before + sound::MAX_PLAYING);

  const std::size_t expected = sound::MAX_PLAYING + sound::MAX_WAITING;
  const auto plays = wait_for_plays(alsa, expected, 20s);
  ASSERT_EQ(plays.size(), expected);
  double first_end = plays.back().end, last_start = 0;  // of the players that started at once
  for (std::size_t i = 0; i < sound::MAX_WAITING; ++i) {
    EXPECT_EQ(plays[i].rate, "44100");
    EXPECT_TRUE(plays[i].samples == expected_output(Clip::QuietNotification)) << "play " << i << " is not quiet";
  }
  for (std::size_t i = sound::MAX_WAITING; i < expected; ++i) {
    EXPECT_EQ(plays[i].rate, "48000");
    first_end = std::min(first_end, plays[i].end);
    last_start = std::max(last_start, plays[i].start);
  }
  // The first ones all held a device at the same time; the waiting ones
  // started only once one of them had closed its device.
  EXPECT_LT(last_start, first_end);
  for (std::size_t i = 0; i < sound::MAX_WAITING; ++i) EXPECT_GE(plays[i].start, first_end);

  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !ended && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms))
    ended = thread_count() <= threads_before;
  EXPECT_TRUE(ended) << thread_count() << " threads, " << threads_before << " before";
  // With the players gone, no other clip opened the device.
  const auto opened = alsa.files("play-");
  EXPECT_EQ(std::count_if(opened.begin(), opened.end(), [](const fs::path& f) { return !f.has_extension(); }),
            std::ptrdiff_t(expected));
}

// The player's decisions step by step, players that the system refused to
// start included.
TEST(SoundQueue, StartsUpToTheBoundThenKeepsTheLatestWaitingClips) {
  static_assert(sound::MAX_PLAYING == 4 && sound::MAX_WAITING == 4, "the steps are written for 4 and 4");
  enum Op { Ask, Next, NotStarted };
  struct Step {
    Op op;
    std::optional<Clip> clip;  // Ask: the clip asked for; Next: the clip expected
    bool starts;               // Ask: whether a player must start for it
    std::size_t playing;
    std::deque<Clip> waiting;
  };
  const Clip S = Clip::Sent, N = Clip::Notification, Q = Clip::QuietNotification;
  const Step steps[] = {
      // Up to four start at once.
      {Ask, S, true, 1, {}},
      {Ask, N, true, 2, {}},
      {Ask, S, true, 3, {}},
      {Ask, Q, true, 4, {}},
      // Then up to four wait; a fifth pushes out the oldest waiting one.
      {Ask, N, false, 4, {N}},
      {Ask, S, false, 4, {N, S}},
      {Ask, S, false, 4, {N, S, S}},
      {Ask, Q, false, 4, {N, S, S, Q}},
      {Ask, S, false, 4, {S, S, Q, S}},
      {Ask, N, false, 4, {S, Q, S, N}},
      // A player that has played takes the oldest waiting clip.
      {Next, S, false, 4, {Q, S, N}},
      {Ask, Q, false, 4, {Q, S, N, Q}},
      {Next, Q, false, 4, {S, N, Q}},
      {Next, S, false, 4, {N, Q}},
      {Next, N, false, 4, {Q}},
      {Next, Q, false, 4, {}},
      // Nothing waits: that player ends, and the next clip starts one anew.
      {Next, std::nullopt, false, 3, {}},
      {Ask, N, true, 4, {}},
      {Ask, S, false, 4, {S}},
      // A player that could not start: the players left take what waits.
      {NotStarted, {}, false, 3, {S}},
      {Next, S, false, 3, {}},
      {Next, std::nullopt, false, 2, {}},
      {Next, std::nullopt, false, 1, {}},
      {Next, std::nullopt, false, 0, {}},
      // No player could start: what waits would wait for ever, so it goes.
      {Ask, S, true, 1, {}},
      {Ask, S, true, 2, {}},
      {Ask, S, true, 3, {}},
      {Ask, S, true, 4, {}},
      {Ask, N, false, 4, {N}},
      {NotStarted, {}, false, 3, {N}},
      {NotStarted, {}, false, 2, {N}},
      {NotStarted, {}, false, 1, {N}},
      {NotStarted, {}, false, 0, {}},
      {Ask, Q, true, 1, {}},
  };
  sound::Queue queue;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    const Step& step = steps[i];
    if (step.op == Ask) EXPECT_EQ(queue.ask(*step.clip), step.starts);
    if (step.op == Next) EXPECT_EQ(queue.next(), step.clip);
    if (step.op == NotStarted) queue.not_started();
    EXPECT_EQ(queue.playing(), step.playing);
    EXPECT_EQ(queue.waiting(), step.waiting);
  }
}

TEST(PlaySound, PlaysTheSentClipOnlyForTheExactNameSent) {
  struct Case {
    std::string name;
    bool plays;
  };
  const Case cases[] = {{"sent", true},  {"Sent", false}, {"sent ", false},        {" sent", false},
                        {"", false},     {"SENT", false}, {"notification", false}, {std::string("sent\0", 5), false}};
  const platform::App app = platform::App::unstarted();
  for (const Case& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    AlsaConfig alsa(recorder_config(0));
    const auto answer = bridge::play_sound(app, c.name);
    if (c.plays) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, nullptr);
      const auto plays = wait_for_plays(alsa, 1);
      ASSERT_EQ(plays.size(), 1u);
      EXPECT_EQ(plays[0].rate, "44100");
      EXPECT_TRUE(plays[0].samples == expected_output(Clip::Sent));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), "unknown sound");
      EXPECT_EQ(wait_for_plays(alsa, 1, 300ms).size(), 0u);
      EXPECT_EQ(alsa.files("play-").size(), 0u);
    }
  }
}

TEST(PlaySound, AnswersWhileTheSoundStillPlays) {
  AlsaConfig alsa(recorder_config(1));
  const platform::App app = platform::App::unstarted();
  const auto started = std::chrono::steady_clock::now();
  const auto answer = bridge::play_sound(app, "sent");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);
  ASSERT_TRUE(answer);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(wait_for_plays(alsa, 1, 0ms).size(), 0u);  // still held by the recorder
  EXPECT_EQ(wait_for_plays(alsa, 1).size(), 1u);
}

}  // namespace
}  // namespace lumora
