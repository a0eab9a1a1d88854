// Start-up, setup and window "main".
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/app.h"

namespace lumora {

// Starts the program with its command line; the process ends inside.
[[noreturn]] void run(int argc, char** argv);

// Runs once when the event loop starts: window "main", its background, the
// menu, the launch link and the deep-link subscription.
std::expected<void, std::string> setup_app(platform::App& app);

// Ends the program when window "main" is asked to close.
void handle_window_event(platform::Window& window, const platform::WindowEvent& event);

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
