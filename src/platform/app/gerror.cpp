/*
 * Returns a GLib error's message, or the fallback, and frees the error in the same call.
 */
#include "platform/app/gerror.h"

namespace lumora::platform {

std::string take_error_message(GError*& error, std::string_view fallback) {
  std::string message = error && error->message ? error->message : std::string(fallback);
  g_clear_error(&error);
  return message;
}

}  // namespace lumora::platform
