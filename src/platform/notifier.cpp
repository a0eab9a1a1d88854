#include "platform/notifier.h"

#include <libnotify/notify.h>

#include <memory>

namespace lumora::platform {

Plugin notification_plugin() {
  return Plugin{"notification", [](App& app) -> std::expected<void, std::string> {
                  const std::string& name = app.context().product_name;
                  if (!notify_init(name.empty() ? app.context().identifier.c_str() : name.c_str()))
                    return std::unexpected(std::string("the notification sender could not be started"));
                  auto notifier = std::make_shared<Notifier>();
                  notifier->desktop_entry = app.context().identifier;
                  notifier->icon = app.context().identifier;
                  app.state().manage(std::move(notifier));
                  return {};
                }};
}

std::expected<void, std::string> show_notification(Notifier& notifier, const std::string& title,
                                                   const std::string& body) {
  std::lock_guard lock(notifier.mutex);
  NotifyNotification* notification = notify_notification_new(
      title.c_str(), body.c_str(), notifier.icon.empty() ? nullptr : notifier.icon.c_str());
  if (!notifier.desktop_entry.empty())
    notify_notification_set_hint_string(notification, "desktop-entry", notifier.desktop_entry.c_str());
  GError* error = nullptr;
  const bool shown = notify_notification_show(notification, &error);
  g_object_unref(notification);
  if (shown) return {};
  std::string reason = error && error->message ? error->message : "the notification could not be shown";
  g_clear_error(&error);
  return std::unexpected(std::move(reason));
}

}  // namespace lumora::platform
