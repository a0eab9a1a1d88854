// Data compiled into the program by tools/gen_assets.cpp.
#pragma once

#include <span>
#include <string_view>

#include "platform/assets.h"

namespace lumora::generated {

// One embedded MP3 clip, by file name ("notification.mp3", ...).
struct Clip {
  std::string_view name;
  std::span<const unsigned char> bytes;
};

extern const platform::AssetTable ASSETS;
extern const std::string_view SPLASH_JS;   // pages/splash.js, as shipped
extern const std::string_view SPLASH_CSS;  // pages/splash.css, as shipped
extern const std::string_view BRIDGE_JS;   // src/bridge.js, placeholders still in
extern const std::span<const Clip> CLIPS;
extern const std::span<const unsigned char> WINDOW_ICON_RGBA;  // 32 x 32, 8-bit RGBA

}  // namespace lumora::generated
