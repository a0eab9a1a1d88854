// Start-up, setup and window "main".
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app/app.h"

namespace lumora {

// Starts the program with its command line; the process ends inside.
[[noreturn]] void run(int argc, char** argv);

// Runs once when the event loop starts: window "main", its background, the
// menu, the launch link and the deep-link subscription.
std::expected<void, std::string> setup_app(platform::App& app);

// Ends the program when window "main" is asked to close, after asking the
// user when the web app's page asks to stay (platform::App::quit).
void handle_window_event(platform::Window& window, const platform::WindowEvent& event);

// The question put to the user as they quit while the web app's page asks to
// stay (its beforeunload handler: unsent changes), as a browser asks before
// it closes such a page.
inline constexpr std::string_view LEAVE_PAGE_QUESTION =
    "Leave this page?\n\nChanges that you made may not be saved.";
inline constexpr std::string_view LEAVE_PAGE = "Leave Page";
inline constexpr std::string_view STAY_ON_PAGE = "Stay on Page";

// Puts the leave-page question in a dialog of the program's own; `answer`
// gets true for "Leave Page", false for "Stay on Page" or a dialog closed
// otherwise.
void ask_to_leave_page(const platform::App& app, std::function<void(bool)> answer);

// A later start reached this instance: bring window "main" to the front.
void handle_second_instance(platform::App& app, const std::vector<std::string>& args, const std::string& cwd);

// Routes the links of a link event; a payload that is not a JSON array of
// absolute URLs is dropped whole.
void handle_deep_links(const platform::App& app, const std::string& payload);

// The links of a link event's payload, normalised, or none when the payload
// is not a JSON array of absolute URL texts.
std::vector<std::string> deep_link_payload_urls(const std::string& payload);

// Adds the program's items to the menu: "test-notification" to the help
// submenu (or to a new "Help" when there is none), then "about",
// "check-for-updates" (when given) and "settings" to the help submenu.
void add_menu_items(platform::Menu& menu, const std::shared_ptr<platform::MenuItem>& about,
                    const std::shared_ptr<platform::MenuItem>& check_for_updates,
                    const std::shared_ptr<platform::MenuItem>& settings,
                    const std::shared_ptr<platform::MenuItem>& test_notification);

}  // namespace lumora
