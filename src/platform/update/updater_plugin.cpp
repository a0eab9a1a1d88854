/*
 * Registers the "updater" plugin. Its setup only checks that the context's plugin settings hold an
 * "updater" object, and otherwise fails with a message; it reads no setting itself.
 */
#include "platform/update/updater_plugin.h"

namespace lumora::platform {

Plugin updater_plugin() {
  return Plugin{"updater", [](App& app) -> std::expected<void, std::string> {
                  const auto& plugins = app.context().plugins;
                  const auto settings = plugins.find("updater");
                  if (settings == plugins.end() || !settings->second.is_object())
                    return std::unexpected(std::string("the updater's settings are missing"));
                  return {};
                }};
}

}  // namespace lumora::platform
