// Helpers of the sound tests: ALSA configurations of the test whose devices
// write to files, and what the clips must come out as.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/desktop/audio.h"
#include "sound.h"

namespace lumora {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::int16_t> as_samples(const std::string& bytes) {
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

inline std::vector<std::int16_t> expected_output(sound::Clip clip) {
  const auto data = sound::clip_data(clip);
  auto pcm = platform::audio::decode(data.bytes);
  EXPECT_TRUE(pcm) << pcm.error();
  if (!pcm) return {};
  platform::audio::apply_volume(pcm->samples, data.volume);
  return pcm->samples;
}

// A temporary folder and an ALSA configuration in it that this process uses
// from now on; the machine's own configuration comes back afterwards.
class AlsaConfig {
 public:
  explicit AlsaConfig(const std::string& config) {
    dir_ = fs::temp_directory_path() / ("lumora-sound-" + std::to_string(::getpid()) + "-" + std::to_string(next_++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::string text = config;
    for (std::size_t at; (at = text.find("@DIR@")) != std::string::npos;) text.replace(at, 5, dir_.string());
    std::ofstream(dir_ / "asound.conf") << text;
    // ALSA reads its configuration again when this variable has changed.
    ::setenv("ALSA_CONFIG_PATH", (dir_ / "asound.conf").c_str(), 1);
  }
  ~AlsaConfig() {
    ::unsetenv("ALSA_CONFIG_PATH");
    fs::remove_all(dir_);
  }
  const fs::path& dir() const { return dir_; }

  // The files in the folder whose names start with `prefix`, sorted.
  std::vector<fs::path> files(const std::string& prefix) const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path());
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  fs::path dir_;
  static inline int next_ = 0;
};

// The default device writes what it is given to "<rate>-<channels>-<bits>.raw".
inline constexpr const char* FILE_DEFAULT = R"(
pcm.!default { type file; slave.pcm "sink"; file "@DIR@/out-%r-%c-%b.raw"; format "raw" }
pcm.sink { type null }
)";

}  // namespace lumora
