// Which painting path the web processes are told to use: the engine's CPU
// path where GL renders in software, the engine's own choice elsewhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/engine/painting.h"

namespace lumora::platform::painting {
namespace {

namespace fs = std::filesystem;

struct DeviceFolder {
  fs::path root = fs::temp_directory_path() / ("lumora-dri-" + std::to_string(::getpid()));
  explicit DeviceFolder(std::initializer_list<const char*> nodes) {
    fs::remove_all(root);
    fs::create_directories(root);
    for (const char* node : nodes) std::ofstream(root / node).put('\n');
  }
  ~DeviceFolder() { fs::remove_all(root); }
};

TEST(Painting, GlIsSoftwareWithoutARenderNodeOrWhenMesaIsToldSo) {
  struct Case {
    std::initializer_list<const char*> nodes;
    bool folder;
    const char* always_software;
    bool software;
  };
  const Case cases[] = {
      {{}, false, nullptr, true},                      // no DRM devices at all
      {{}, true, nullptr, true},                       // an empty folder
      {{"card0"}, true, nullptr, true},                // a display controller only, no GPU
      {{"card0", "renderD128"}, true, nullptr, false}, // a GPU
      {{"renderD129"}, true, nullptr, false},
      {{"card0", "renderD128"}, true, "1", true},
      {{"card0", "renderD128"}, true, "TRUE", true},
      {{"card0", "renderD128"}, true, "yes", true},
      {{"card0", "renderD128"}, true, "y", true},
      {{"card0", "renderD128"}, true, "0", false},
      {{"card0", "renderD128"}, true, "false", false},
      {{"card0", "renderD128"}, true, "", false},
      {{"card0", "renderD128"}, true, "on", false},  // not one of Mesa's words
  };
  for (const auto& c : cases) {
    DeviceFolder dri(c.nodes);
    if (!c.folder) fs::remove_all(dri.root);
    std::string nodes;
    for (const char* n : c.nodes) nodes += std::string(n) + " ";
    EXPECT_EQ(software_gl(dri.root, c.always_software), c.software)
        << "nodes: " << nodes << " LIBGL_ALWAYS_SOFTWARE=" << (c.always_software ? c.always_software : "(unset)");
  }
}

}  // namespace
}  // namespace lumora::platform::painting
