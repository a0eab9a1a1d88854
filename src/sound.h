// The sound player: three short clips compiled into the program, played by a
// bounded player. A few clips play at once, each on a player thread of its
// own; a clip asked for while they all play waits in a short queue, which
// keeps the latest asked for. However often a page asks, the player holds at
// most MAX_PLAYING threads and audio outputs, and its threads end once
// nothing waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "platform/app/app.h"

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

// How many clips play at the same time, at most: two notifications and the
// sent sound still overlap as they happen.
inline constexpr std::size_t MAX_PLAYING = 4;
// How many clips wait for a free player, at most.
inline constexpr std::size_t MAX_WAITING = 4;

// Which clip plays when: the player's decisions, without its threads. The
// caller holds a lock around every call.
//
// A clip asked for while fewer than MAX_PLAYING play starts at once on a new
// player. Else it waits; when MAX_WAITING already wait, the oldest of them is
// dropped. The waiting clips are the latest asked for because a clip that
// waits plays late anyway, and the latest is the one that belongs to what
// just happened: a flood of requests cannot keep out the sound of an event
// that comes after it, while the clips that started at once are the first.
class Queue {
 public:
  // A clip is asked for: true when a player must be started for it now;
  // false when it waits (or was dropped).
  bool ask(Clip clip);
  // A player has played its clip: the next waiting clip for it, oldest
  // first, or none, and then that player ends.
  std::optional<Clip> next();
  // The player that ask() called for could not be started. When no player
  // is left, the waiting clips are dropped: none would take them.
  void not_started();

  std::size_t playing() const { return playing_; }
  const std::deque<Clip>& waiting() const { return waiting_; }

 private:
  std::size_t playing_ = 0;
  std::deque<Clip> waiting_;
};

// Hands `clip` to the player and returns at once. A player thread opens the
// audio output for itself, plays the clip and closes the output at the
// clip's end, then takes the next waiting clip or ends. Nobody learns how a
// play ended, or that a clip was dropped.
void play(Clip clip);

}  // namespace lumora::sound

namespace lumora::bridge {

// Command `play_sound`: "sent" hands the sent clip to the player and answers
// null, whether or not it plays; any other name fails with "unknown sound".
std::expected<nlohmann::json, std::string> play_sound(const platform::App& app, const std::string& name);

}  // namespace lumora::bridge
