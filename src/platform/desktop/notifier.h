// The desktop-notification sender (libnotify, org.freedesktop.Notifications).
#pragma once

#include <glib.h>

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "platform/app/app.h"

namespace lumora::platform {

// How long a notification may wait for the notification server's answer.
inline constexpr std::chrono::seconds NOTIFY_ANSWER_LIMIT{5};

// The sender's state in the managed state, put there by the plugin's setup.
struct Notifier {
  // Both the application identifier: the desktop finds the program's entry
  // (and with it the per-application notification settings) by the
  // "desktop-entry" hint, and shows the icon of that name from the theme.
  std::string desktop_entry;
  std::string icon;
  // The sender's thread, which the setup starts and which lives for the
  // process: every call into the notification library is made there.
  GMainContext* sender = nullptr;
};

// The plugin "notification": its setup step starts the sender under the
// application's product name and puts a Notifier into the managed state.
Plugin notification_plugin();

using NotificationShown = std::function<void(std::expected<void, std::string>)>;

// Shows a notification with the sender's default settings, a title and a
// body, sent as the program's: with its desktop entry and icon. Returns at
// once; `done` is called exactly once, on another thread: with success, with
// the sender's error text, or, when the server has not answered within
// NOTIFY_ANSWER_LIMIT, with a text saying so.
//
// The server is asked on the sender's thread, one notification at a time,
// since the sender waits for each answer; nothing else waits for it. A
// notification whose time ran out before its turn came is never sent; one
// already sent may still appear after its failure was reported.
void show_notification(Notifier& notifier, std::string title, std::string body, NotificationShown done);

}  // namespace lumora::platform
