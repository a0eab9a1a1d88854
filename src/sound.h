// The sound player: three short clips compiled into the program, each played
// on a thread of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "platform/app.h"

namespace lumora::sound {

enum class Clip : std::uint8_t {
  Sent = 0,               // after a message was sent
  Notification = 1,       // after a notification was shown
  QuietNotification = 2,  // after a silent notification was shown
};

struct ClipData {
  float volume;                          // linear gain on the decoded samples
  std::span<const unsigned char> bytes;  // the MP3 clip, in the program's read-only data
};

// The clip's entry of the clip table.
ClipData clip_data(Clip clip);

// Starts playing `clip` on a detached thread and returns at once. The play
// opens the audio output for itself and closes it at the clip's end; it never
// reports how it ended.
void play(Clip clip);

}  // namespace lumora::sound

namespace lumora::bridge {

// Command `play_sound`: "sent" starts the sent clip and answers null; any
// other name fails with "unknown sound".
std::expected<nlohmann::json, std::string> play_sound(const platform::App& app, const std::string& name);

}  // namespace lumora::bridge
