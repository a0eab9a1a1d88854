// Opens URLs with the desktop's default handler.
#pragma once

#include <expected>
#include <string>

#include "platform/app/app.h"

namespace lumora::platform {

class Opener {
 public:
  // Opens `url` with the default handler of its scheme, naming no program.
  std::expected<void, std::string> open_url(const std::string& url) const;
};

// Registers the opener. It injects nothing into pages: links that a page
// opens in a new window reach the window's new-window callback.
Plugin opener_plugin();

}  // namespace lumora::platform
