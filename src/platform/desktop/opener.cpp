/*
 * Opens URLs through GIO's default handler for their scheme, and registers one shared Opener in
 * the app's managed state as the "opener" plugin.
 */
#include "platform/desktop/opener.h"

#include <gio/gio.h>

#include "platform/app/gerror.h"
#include "platform/engine/painting.h"

namespace lumora::platform {

std::expected<void, std::string> Opener::open_url(const std::string& url) const {
  GAppLaunchContext* launch = g_app_launch_context_new();
  painting::unset_switches_in(launch);
  GError* error = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(url.c_str(), launch, &error);
  // The launch context is released before the result is checked, so a failed launch frees it too.
  g_object_unref(launch);
  if (!opened) return std::unexpected(take_error_message(error));
  return {};
}

Plugin opener_plugin() {
  return {"opener", [](App& app) -> std::expected<void, std::string> {
            app.state().manage(std::make_shared<Opener>());
            return {};
          }};
}

}  // namespace lumora::platform
