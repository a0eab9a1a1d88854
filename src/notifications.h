// Native notifications for the web app: command `notify`, with the cuts and
// checks applied to what the page sends, and the notification sounds.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app/app.h"

namespace lumora::bridge {

// One action button of a notification.
struct Action {
  std::string id;
  std::string title;
  std::string path;  // the web app's page that the button leads to
  bool operator==(const Action&) const = default;
};

// Reads the optional argument "actions" of `command` from the call's argument
// object: missing or null gives an empty list; otherwise a list whose
// elements are each an object with the texts "id", "title" and "path" (other
// keys ignored) or an array of exactly three texts (id, title, path). Any
// other form fails the whole call with the argument error naming the key and
// the command.
std::expected<std::vector<Action>, std::string> read_actions(const nlohmann::json& args, std::string_view command);

// A path of the web app that the composer would accept, of at most 200 bytes.
bool valid_path(std::string_view path);

// The actions worth keeping, at most two, in the order given: an id of 1 to
// 40 bytes of ASCII letters, digits, "_" and "-", a title that is not blank,
// a valid path. A kept action's title is cut to its first 40 characters.
// Actions after the second kept one are not looked at.
std::vector<Action> clean_actions(std::vector<Action> actions);

// The desktop step of showing a notification: only the title and the body
// reach the notification sender. Waits for the sender without holding a
// worker; a server that does not answer in time is a failure.
asio::awaitable<std::expected<void, std::string>> platform_show(platform::App app, std::string title, std::string body,
                                                                 std::optional<std::string> path, bool silent,
                                                                 std::vector<Action> actions);

// Command `notify`: cuts the title to 200 and the body to 1000 characters,
// drops an invalid path and invalid actions, shows the notification and then
// plays the notification clip (the quiet one when `silent`) and answers null.
// When the sender fails, writes "lumora: notification failed: " + the reason
// to standard error, plays nothing and fails with the reason. A coroutine on
// the async runtime.
asio::awaitable<std::expected<nlohmann::json, std::string>> notify(platform::App app, std::string title,
                                                                   std::string body, bool silent,
                                                                   std::optional<std::string> path,
                                                                   std::vector<Action> actions);

}  // namespace lumora::bridge
