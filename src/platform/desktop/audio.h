// Audio output: MP3 clips held in memory, decoded and played through ALSA.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace lumora::platform::audio {

// A clip decoded to interleaved signed 16-bit samples.
struct Pcm {
  long rate = 0;
  int channels = 0;
  std::vector<std::int16_t> samples;
};

// Decodes a whole MP3 clip read in place from `mp3` (no copy of the clip is
// made). Encoder delay and padding announced by an Info frame are dropped.
std::expected<Pcm, std::string> decode(std::span<const unsigned char> mp3);

// Multiplies every sample by a linear gain in single precision, rounding to
// the nearest value and clamping to the 16-bit range.
void apply_volume(std::span<std::int16_t> samples, float volume);

// Plays `mp3` at `volume` and returns once the device has played it all.
// The output is the "default" device, or, when that cannot be opened, the
// first other output device of ALSA's device hints that opens. The device is
// opened for this call alone and closed before it returns. Fails with a text
// when no device opens or the clip cannot be decoded or written. The sound
// library's own diagnostics are kept off standard error.
std::expected<void, std::string> play(std::span<const unsigned char> mp3, float volume);

}  // namespace lumora::platform::audio
