/*
 * Answers the web app's small bridge commands, resolves the inbox directory once per process, and
 * pushes events into the page. Most answers are fixed for the desktop. PUSH_TOKEN and ROOT are
 * globals, each guarded by its own mutex. emit builds its script with emit_script and evaluates it
 * in window "main".
 */
#include "bridge.h"

#include "base/try.h"
#include "platform/desktop/notifier.h"
#include "platform/engine/window.h"
#include "text/json.h"
#include "updater.h"

namespace lumora::bridge {

PushToken PUSH_TOKEN;

nlohmann::json native_info(const platform::App& app) {
  // Fixed values for the desktop: bridge version 1, platform "linux", and the two capabilities
  // listed.
  return nlohmann::json{
      {"appVersion", app.context().package.version.to_string()},
      {"bridgeVersion", 1u},
      {"capabilities", nlohmann::json::array({"app-update", "app-return"})},
      {"platform", "linux"},
  };
}

nlohmann::json update_state(const platform::App& app) { return updater::state(app); }

nlohmann::json push_token() {
  std::lock_guard lock(PUSH_TOKEN.mutex);
  // The token is copied while the lock is held; an absent token becomes JSON null.
  return PUSH_TOKEN.value.value_or(nullptr);
}

std::expected<void, std::string> push_register(const platform::App&) {
  return std::unexpected(std::string("push is not available on this platform"));
}

// Unregistering always succeeds, since registering never does.
std::expected<void, std::string> push_unregister(const platform::App&) { return {}; }

// Every notification is allowed on the desktop; the sender must exist all the
// same (a missing one is a programming error).
std::expected<std::string, std::string> notification_permission(const platform::App& app) {
  (void)app.state<platform::Notifier>();
  // "granted" is answered without asking anyone; the state lookup only requires that a Notifier
  // exists.
  return "granted";
}

std::expected<std::string, std::string> request_notification_permission(const platform::App& app) {
  (void)app.state<platform::Notifier>();
  return "granted";
}

// Zero: desktop notifications get no action buttons.
std::expected<std::uint64_t, std::string> notification_max_actions() { return 0; }

namespace {

struct Root {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
};
Root ROOT;

}  // namespace

std::expected<std::filesystem::path, std::string> incoming_root(
    const std::function<std::expected<std::filesystem::path, std::string>()>& app_data_dir) {
  {
    // The resolver runs without the lock held; two racing callers may both resolve, but the second
    // check below keeps whichever path was stored first, so every caller gets the same one.
    std::lock_guard lock(ROOT.mutex);
    if (ROOT.path) return *ROOT.path;
  }
  // A resolver failure is returned as is, and ROOT stays empty for a later attempt.
  LUMORA_TRY(dir, app_data_dir());
  std::lock_guard lock(ROOT.mutex);
  if (!ROOT.path) ROOT.path = dir / "incoming";
  return *ROOT.path;
}

std::expected<std::filesystem::path, std::string> incoming_root(const platform::App& app) {
  return incoming_root([&]() -> std::expected<std::filesystem::path, std::string> {
    if (auto dir = app.app_data_dir()) return *dir;
    return std::unexpected(std::string("the app data directory is unknown"));
  });
}

std::string emit_script(std::string_view event, const nlohmann::json& payload) {
  using nlohmann::json;
  // The guard makes the script a no-op until the page defines __lumoraNativeEmit; invalid UTF-8 in
  // the payload is replaced instead of throwing.
  return "window.__lumoraNativeEmit&&window.__lumoraNativeEmit(" + text::json_string(event) + "," +
         payload.dump(-1, ' ', false, json::error_handler_t::replace) + ")";
}

void emit(const platform::App& app, std::string_view event, const nlohmann::json& payload) {
  const auto main = app.window("main");
  // Without window "main", the event is dropped silently.
  if (!main) return;
  (void)main->eval(emit_script(event, payload));
}

}  // namespace lumora::bridge
