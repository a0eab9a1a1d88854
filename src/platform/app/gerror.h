// The text of a GLib error, for the platform's std::expected results.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>

namespace lumora::platform {

// Returns the message of `error` and frees it, leaving `error` null; without
// an error (or without a message) returns `fallback`. One call both reads and
// releases, so a failure path cannot forget either:
//
//   if (!g_app_info_launch_default_for_uri(uri, nullptr, &error))
//     return std::unexpected(take_error_message(error));
std::string take_error_message(GError*& error, std::string_view fallback = "unknown error");

}  // namespace lumora::platform
