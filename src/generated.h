// Data compiled into the program by tools/gen_assets.cpp.
#pragma once

#include <span>
#include <string_view>

#include "platform/engine/assets.h"

namespace lumora::generated {

// One embedded MP3 clip, by file name ("notification.mp3", ...).
struct Clip {
  std::string_view name;
  std::span<const unsigned char> bytes;
};

extern const platform::AssetTable ASSETS;
// The init script of window "main", composed by tools/page_texts.h.
extern const std::string_view INIT_SCRIPT;
extern const std::span<const Clip> CLIPS;
extern const std::span<const unsigned char> WINDOW_ICON_RGBA;  // 32 x 32, 8-bit RGBA

}  // namespace lumora::generated
