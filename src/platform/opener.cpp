/*
 * Opens an address with the desktop's default handler for its scheme through GIO, and its plugin
 * setup puts an Opener into the managed state.
 */
#include "platform/opener.h"

#include <gio/gio.h>

#include "platform/gerror.h"

namespace lumora::platform {

std::expected<void, std::string> Opener::open_url(const std::string& url) const {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
    return std::unexpected(take_error_message(error));
  return {};
}

Plugin opener_plugin() {
  return {"opener", [](App& app) -> std::expected<void, std::string> {
            app.state().manage(std::make_shared<Opener>());
            return {};
          }};
}

}  // namespace lumora::platform
