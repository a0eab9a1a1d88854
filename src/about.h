// The program's own menu items and the About window.
#pragma once

#include <string>
#include <string_view>

#include "platform/app/app.h"
#include "text/url.h"

namespace lumora::about {

// The label of the About window.
inline constexpr std::string_view WINDOW_LABEL = "about";
// The platform word shown by the About page.
inline constexpr std::string_view PLATFORM_WORD = "Linux";

// Evaluated in window "main" by "Send Test Notification": asks for the
// notification permission and, when granted, shows a notification.
inline constexpr std::string_view TEST_NOTIFICATION_SCRIPT =
    "Notification.requestPermission().then(p=>{if(p==='granted')new Notification('Lumora',{body:'Notifications "
    "are working.',data:{url:'/'}})})";

// The application's menu-event handler; menu items are told apart by id.
void handle_menu_event(platform::App& app, const std::string& id);

// Focuses the About window, or builds it when there is none. Failures are
// dropped.
void show_about(const platform::App& app);

// Whether the About window may follow a navigation to `url`; an http(s) link
// is handed to the desktop's default browser and refused.
bool about_navigation(const platform::App& app, const text::Url& url);

// --- The pieces behind the operations above, free of windows. ---------------

enum class MenuAction { ShowAbout, OpenSettings, CheckForUpdates, TestNotification, None };
// What choosing the item `id` does.
MenuAction menu_action(std::string_view id);

enum class AboutRoute { Allow, Browser, Refuse };
// Where a navigation of the About window to `url` goes.
AboutRoute about_route(const text::Url& url);

// The About window's init script: the version, commit and platform word as
// window globals, each a JSON string.
std::string about_init_script(std::string_view version, std::string_view commit, std::string_view platform_word);

// The About window's options, without its navigation rule.
platform::WindowOptions about_window_options();

}  // namespace lumora::about
