// The desktop's light or dark preference.
#pragma once

#include <expected>
#include <string>

#include "platform/engine/window.h"

namespace lumora::platform {

// The theme GTK draws with: dark or light. Call follow_portal_theme first.
std::expected<Theme, std::string> read_system_theme();

// GTK's own rule for its dark variant: the GTK_THEME variable ("name" or
// "name:variant"; null or empty when unset) decides alone when it is set;
// otherwise the settings' theme name and dark preference do.
bool gtk_uses_dark(const char* gtk_theme_variable, const char* theme_name, bool prefer_dark);

// Makes GTK (and so the web views' prefers-color-scheme) follow the portal's
// dark preference.
void follow_portal_theme();

}  // namespace lumora::platform
