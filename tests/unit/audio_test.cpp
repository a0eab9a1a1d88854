// The decoder and the ALSA output, played on ALSA devices that ALSA
// configurations of the test write to files.
#include "platform/desktop/audio.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "alsa_config.h"
#include "sound.h"

namespace lumora {
namespace {

using sound::Clip;

// ---------------------------------------------------------------------------
// Decoder and volume

TEST(AudioDecode, FailsOnWhatIsNotMp3) {
  // Both an empty input and 4000 bytes of one repeated value must fail to decode.
  const std::string not_mp3(4000, '\x55');
  for (std::span<const unsigned char> bytes :
       {std::span<const unsigned char>(), std::span(reinterpret_cast<const unsigned char*>(not_mp3.data()), not_mp3.size())}) {
    EXPECT_FALSE(platform::audio::decode(bytes));
  }
}

TEST(AudioVolume, ScalesRoundsAndClamps) {
  struct Case {
    std::int16_t in;
    float volume;
    std::int16_t out;
  };
  // Samples are scaled and rounded to the nearest value: 3 × 0.5 = 1.5 gives 2 and −1.5 gives −2.
  // Products outside the int16 range clamp to 32767 or −32768, and volume 0 silences.
  const Case cases[] = {
      {1000, 0.7f, 700},    {-1000, 0.7f, -700},  {32767, 1.0f, 32767}, {-32768, 1.0f, -32768},
      {3, 0.5f, 2},         {-3, 0.5f, -2},       {10, 0.55f, 6},       {0, 0.8f, 0},
      {30000, 1.5f, 32767}, {-30000, 1.5f, -32768}, {12345, 0.0f, 0},
  };
  for (const Case& c : cases) {
    std::int16_t s = c.in;
    platform::audio::apply_volume(std::span(&s, 1), c.volume);
    EXPECT_EQ(s, c.out) << c.in << " * " << c.volume;
  }
}

// ---------------------------------------------------------------------------
// Output devices

TEST(AudioPlay, WritesTheDecodedClipAtItsVolumeToTheDefaultDevice) {
  AlsaConfig alsa(FILE_DEFAULT);
  for (Clip clip : {Clip::Sent, Clip::Notification, Clip::QuietNotification}) {
    const auto data = sound::clip_data(clip);
    const auto pcm = platform::audio::decode(data.bytes);
    ASSERT_TRUE(pcm);
    // The name follows FILE_DEFAULT's out-%r-%c-%b pattern, with the rate taken from the decoded
    // clip and stereo 16-bit expected. The file is removed first so that an earlier clip with the
    // same rate cannot leave a file that passes for this one's output.
    const fs::path out = alsa.dir() / ("out-" + std::to_string(pcm->rate) + "-2-16.raw");
    fs::remove(out);
    auto played = platform::audio::play(data.bytes, data.volume);
    ASSERT_TRUE(played) << played.error();
    // The raw output must equal the decoded clip scaled by apply_volume, so play must use that
    // same scaling.
    EXPECT_TRUE(as_samples(read_file(out)) == expected_output(clip)) << "clip " << int(clip);
  }
}

TEST(AudioPlay, FallsBackToTheFirstOutputDeviceThatOpens) {
  // "default" names a card that does not exist; of the hinted devices the
  // input-only one and the broken one are passed over.
  AlsaConfig alsa(R"(
pcm.!default { type hw; card 97 }
pcm.mic { type file; slave.pcm "sink"; file "@DIR@/mic.raw"; infile "/dev/zero"; format "raw"
          hint { show on; description "input only|IOIDInput" } }
pcm.broken { type hw; card 98; hint { show on; description "missing card" } }
pcm.speaker { type file; slave.pcm "sink"; file "@DIR@/speaker.raw"; format "raw"
              hint { show on; description "the output" } }
pcm.later { type file; slave.pcm "sink"; file "@DIR@/later.raw"; format "raw"
            hint { show on; description "a later output" } }
pcm.sink { type null }
)");
  const auto data = sound::clip_data(Clip::QuietNotification);
  auto played = platform::audio::play(data.bytes, data.volume);
  ASSERT_TRUE(played) << played.error();
  // Only the first hinted device that opens for output gets the sound.
  EXPECT_TRUE(as_samples(read_file(alsa.dir() / "speaker.raw")) == expected_output(Clip::QuietNotification));
  // No mic file means the input-only device was never opened, and no later file means the search
  // stopped at speaker.
  EXPECT_EQ(alsa.files("mic"), std::vector<fs::path>{});
  EXPECT_EQ(alsa.files("later"), std::vector<fs::path>{});
}

TEST(AudioPlay, FailsWithoutAnyDeviceOrWithAClipThatDoesNotDecode) {
  {
    // An empty configuration defines no device at all, so play must fail.
    AlsaConfig alsa("");
    const auto data = sound::clip_data(Clip::Sent);
    EXPECT_FALSE(platform::audio::play(data.bytes, data.volume));
  }
  {
    AlsaConfig alsa(FILE_DEFAULT);
    const std::string garbage(2000, '\x11');
    auto played = platform::audio::play(std::span(reinterpret_cast<const unsigned char*>(garbage.data()), garbage.size()), 1.0f);
    EXPECT_FALSE(played);
    // An undecodable clip must write nothing: any out file that was created must be empty, and the
    // loop passes when none exists.
    for (const auto& f : alsa.files("out")) EXPECT_EQ(fs::file_size(f), 0u) << f;
  }
}

}  // namespace
}  // namespace lumora
