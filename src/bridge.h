// The native side of the web app's bridge: the small command answers, the
// inbox root and the one way of pushing events into the page.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app/app.h"

namespace lumora::bridge {

// The push token of a phone build. Nothing on the desktop writes it.
struct PushToken {
  std::mutex mutex;
  std::optional<nlohmann::json> value;
};
extern PushToken PUSH_TOKEN;

// {"appVersion", "bridgeVersion": 1, "capabilities": ["app-update", "app-return"], "platform": "linux"}
nlohmann::json native_info(const platform::App& app);
// The update state record.
nlohmann::json update_state(const platform::App& app);
// A copy of the stored push token, or null.
nlohmann::json push_token();

std::expected<void, std::string> push_register(const platform::App& app);
std::expected<void, std::string> push_unregister(const platform::App& app);
std::expected<std::string, std::string> notification_permission(const platform::App& app);
std::expected<std::string, std::string> request_notification_permission(const platform::App& app);
std::expected<std::uint64_t, std::string> notification_max_actions();

// The inbox root: the app data directory joined with "incoming", resolved on
// the first successful call and the same for the rest of the process. A
// failure to resolve the directory is answered with the resolver's text and
// stores nothing.
std::expected<std::filesystem::path, std::string> incoming_root(const platform::App& app);
// The same with the directory resolver given (the app's resolver above).
std::expected<std::filesystem::path, std::string> incoming_root(
    const std::function<std::expected<std::filesystem::path, std::string>()>& app_data_dir);

// The script that hands an event to the page's listeners.
std::string emit_script(std::string_view event, const nlohmann::json& payload);
// Evaluates emit_script in window "main", if it exists. Nothing is awaited;
// failures are ignored. Any thread.
void emit(const platform::App& app, std::string_view event, const nlohmann::json& payload);

}  // namespace lumora::bridge
