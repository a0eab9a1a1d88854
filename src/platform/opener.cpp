#include "platform/opener.h"

#include <gio/gio.h>

namespace lumora::platform {

std::expected<void, std::string> Opener::open_url(const std::string& url) const {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected(message);
  }
  return {};
}

Plugin opener_plugin() {
  return {"opener", [](App& app) -> std::expected<void, std::string> {
            app.state().manage(std::make_shared<Opener>());
            return {};
          }};
}

}  // namespace lumora::platform
