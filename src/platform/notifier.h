// The desktop-notification sender (libnotify, org.freedesktop.Notifications).
#pragma once

#include <expected>
#include <mutex>
#include <string>

#include "platform/app.h"

namespace lumora::platform {

// The sender's state in the managed state, put there by the plugin's setup.
struct Notifier {
  std::mutex mutex;  // one notification at a time through the sender
  // Both the application identifier: the desktop finds the program's entry
  // (and with it the per-application notification settings) by the
  // "desktop-entry" hint, and shows the icon of that name from the theme.
  std::string desktop_entry;
  std::string icon;
};

// The plugin "notification": its setup step starts the sender under the
// application's product name and puts a Notifier into the managed state.
Plugin notification_plugin();

// Shows a notification with the sender's default settings, a title and a
// body, sent as the program's: with its desktop entry and icon. Fails with the sender's error text. Any thread; blocks until
// the notification server has answered.
std::expected<void, std::string> show_notification(Notifier& notifier, const std::string& title,
                                                   const std::string& body);

}  // namespace lumora::platform
