/*
 * Carries out sound.h's player. clip_data maps a Clip to its table volume and its embedded MP3
 * bytes, Queue counts running players and holds waiting clips, and play and run_player drive that
 * queue under one process-wide mutex. A request holds the lock only while it asks the queue. A
 * started thread plays outside the lock and takes it again only to get its next clip or to end.
 */
#include "sound.h"

#include <array>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "generated.h"
#include "platform/desktop/audio.h"

namespace lumora::sound {
namespace {

struct ClipEntry {
  float volume;
  std::string_view file;  // name in sounds/
};

// Indexed by the Clip value, so the order must match the enum: Sent 0, Notification 1,
// QuietNotification 2.
constexpr std::array<ClipEntry, 3> CLIP_TABLE{{
    {0.7f, "sent.mp3"},
    {0.8f, "notification.mp3"},
    {0.5f, "quiet-notification.mp3"},
}};

}  // namespace

ClipData clip_data(Clip clip) {
  const ClipEntry& entry = CLIP_TABLE[static_cast<std::size_t>(clip)];
  for (const auto& embedded : generated::CLIPS)
    if (embedded.name == entry.file) return {entry.volume, embedded.bytes};
  // No embedded clip has that name: the volume comes back with an empty byte span.
  return {entry.volume, {}};
}

bool Queue::ask(Clip clip) {
  if (playing_ < MAX_PLAYING) {
    ++playing_;
    return true;
  }
  // Full queue: with A, B, C, D waiting, asking for E drops A and leaves B, C, D, E.
  if (waiting_.size() == MAX_WAITING) waiting_.pop_front();
  waiting_.push_back(clip);
  return false;
}

std::optional<Clip> Queue::next() {
  // Nothing waits, so the calling player ends and stops counting; a clip handed on keeps the
  // count, because the same thread plays it.
  if (waiting_.empty()) {
    --playing_;
    return std::nullopt;
  }
  const Clip clip = waiting_.front();
  waiting_.pop_front();
  return clip;
}

void Queue::not_started() {
  --playing_;
  // Cleared only when no player is left, since any running player would still take the waiting
  // clips.
  if (playing_ == 0) waiting_.clear();
}

namespace {

struct Player {
  std::mutex lock;
  Queue queue;
};

// Never destroyed: a player thread may still be playing while the process
// exits, and nothing waits for it.
Player& player() {
  static Player* const instance = new Player;
  return *instance;
}

void run_player(Clip first) {
  std::optional<Clip> clip = first;
  while (clip) {
    const ClipData data = clip_data(*clip);
    (void)platform::audio::play(data.bytes, data.volume);
    // The lock is taken only to get the next clip, so playing never holds it; the guard is
    // released at the end of each pass.
    std::lock_guard hold(player().lock);
    clip = player().queue.next();
  }
}

}  // namespace

void play(Clip clip) {
  Player& p = player();
  {
    std::lock_guard hold(p.lock);
    if (!p.queue.ask(clip)) return;
  }
  try {
    // The thread is started outside the lock. ask has already counted this player, so a failed
    // start must take that count back.
    std::thread(run_player, clip).detach();
  } catch (const std::system_error&) {
    // No thread, no sound; the caller's answer does not depend on it.
    std::lock_guard hold(p.lock);
    p.queue.not_started();
  }
}

}  // namespace lumora::sound

namespace lumora::bridge {

std::expected<nlohmann::json, std::string> play_sound(const platform::App&, const std::string& name) {
  if (name != "sent") return std::unexpected(std::string("unknown sound"));
  sound::play(sound::Clip::Sent);
  // nullptr becomes JSON null, the answer whether or not the clip plays.
  return nullptr;
}

}  // namespace lumora::bridge
