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
};

// The plugin "notification": its setup step starts the sender under the
// application's product name and puts a Notifier into the managed state.
Plugin notification_plugin();

// Shows a notification with the sender's default settings and only a title
// and a body. Fails with the sender's error text. Any thread; blocks until
// the notification server has answered.
std::expected<void, std::string> show_notification(Notifier& notifier, const std::string& title,
                                                   const std::string& body);

}  // namespace lumora::platform
