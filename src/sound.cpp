#include "sound.h"

#include <array>
#include <string_view>
#include <system_error>
#include <thread>

#include "generated.h"
#include "platform/audio.h"

namespace lumora::sound {
namespace {

struct ClipEntry {
  float volume;
  std::string_view file;  // name in sounds/
};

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
  return {entry.volume, {}};
}

void play(Clip clip) {
  try {
    std::thread([clip] {
      const ClipData data = clip_data(clip);
      (void)platform::audio::play(data.bytes, data.volume);
    }).detach();
  } catch (const std::system_error&) {
    // No thread, no sound; the caller's answer does not depend on it.
  }
}

}  // namespace lumora::sound

namespace lumora::bridge {

std::expected<nlohmann::json, std::string> play_sound(const platform::App&, const std::string& name) {
  if (name != "sent") return std::unexpected(std::string("unknown sound"));
  sound::play(sound::Clip::Sent);
  return nullptr;
}

}  // namespace lumora::bridge
