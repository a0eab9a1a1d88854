/*
 * Checks and cuts the arguments of command notify, then shows a native notification. read_actions
 * is strict: one malformed action fails the whole call. clean_actions is lenient afterwards and
 * silently drops actions that parse but do not qualify. notify cuts the title and body, drops an
 * invalid path, awaits the desktop step in platform_show and plays a clip only after that step
 * succeeds. platform_show passes on only the title and the body, so the path, the silent flag and
 * the actions stop there.
 */
#include "notifications.h"

#include <array>
#include <utility>

#include "base/report.h"
#include "base/try.h"
#include "compose.h"
#include "platform/desktop/notifier.h"
#include "platform/app/runtime.h"
#include "sound.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace lumora::bridge {
namespace {

using nlohmann::json;

// The title and body limits, and the action title limit, count characters through
// text::utf8::first; the path and action id limits count bytes.
constexpr std::size_t TITLE_CHARS = 200;
constexpr std::size_t BODY_CHARS = 1000;
constexpr std::size_t PATH_BYTES = 200;
constexpr std::size_t ACTION_ID_BYTES = 40;
constexpr std::size_t ACTION_TITLE_CHARS = 40;
constexpr std::size_t ACTIONS_KEPT = 2;

// Example: command "notify" with reason "action 1: missing key id" gives "invalid args `actions`
// for command `notify`: action 1: missing key id".
std::string arg_error(std::string_view command, std::string_view reason) {
  return "invalid args `actions` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::expected<Action, std::string> read_action(const json& value, std::size_t index, std::string_view command) {
  // The index is zero-based and counts every element of the list, valid or not.
  const std::string where = "action " + std::to_string(index) + ": ";
  if (value.is_object()) {
    Action action;
    const std::array<std::pair<const char*, std::string*>, 3> fields{
        {{"id", &action.id}, {"title", &action.title}, {"path", &action.path}}};
    // The keys are checked in the order id, title, path: the first one that is missing or not a
    // string is the one reported. Keys outside these three are ignored.
    for (auto [key, field] : fields) {
      const auto it = value.find(key);
      if (it == value.end()) return std::unexpected(arg_error(command, where + "missing key " + key));
      if (!it->is_string())
        return std::unexpected(arg_error(command, where + key + " must be a string, got " + it->type_name()));
      *field = it->get<std::string>();
    }
    return action;
  }
  if (value.is_array()) {
    // An array must hold exactly three elements and all three must be strings; any other array
    // fails.
    if (value.size() != 3 || !value[0].is_string() || !value[1].is_string() || !value[2].is_string())
      return std::unexpected(arg_error(command, where + "an array must hold exactly three strings (id, title, path)"));
    return Action{value[0].get<std::string>(), value[1].get<std::string>(), value[2].get<std::string>()};
  }
  return std::unexpected(arg_error(command, where + "expected an object or an array, got " + value.type_name()));
}

bool valid_action_id(std::string_view id) {
  // Bytes are checked one at a time, so any non-ASCII byte makes the id invalid.
  if (id.empty() || id.size() > ACTION_ID_BYTES) return false;
  for (unsigned char c : id)
    if (!text::is_ascii_alphanumeric(c) && c != '_' && c != '-') return false;
  return true;
}

}  // namespace

std::expected<std::vector<Action>, std::string> read_actions(const json& args, std::string_view command) {
  std::vector<Action> actions;
  // Arguments that are not an object give an empty list, not an error.
  if (!args.is_object()) return actions;
  const auto it = args.find("actions");
  if (it == args.end() || it->is_null()) return actions;
  if (!it->is_array()) return std::unexpected(arg_error(command, std::string("expected a list, got ") + it->type_name()));
  actions.reserve(it->size());
  for (std::size_t i = 0; i < it->size(); ++i) {
    // The first element that fails to read returns its error at once, and no partial list is
    // returned.
    LUMORA_TRY(action, read_action((*it)[i], i, command));
    actions.push_back(std::move(action));
  }
  return actions;
}

// The cheap length test runs first; the path must also be one the composer accepts.
bool valid_path(std::string_view path) { return path.size() <= PATH_BYTES && compose::is_accepted_path(path); }

// Example: for [bad, A, bad, B, C] the result is [A, B], and C is never checked. Skipped actions
// do not count toward the two.
std::vector<Action> clean_actions(std::vector<Action> actions) {
  std::vector<Action> kept;
  for (auto& action : actions) {
    if (kept.size() == ACTIONS_KEPT) break;
    // The blank test runs on the full title, before the title is cut to 40 characters.
    if (!valid_action_id(action.id) || text::utf8::is_blank(action.title) || !valid_path(action.path)) continue;
    action.title = std::string(text::utf8::first(action.title, ACTION_TITLE_CHARS));
    kept.push_back(std::move(action));
  }
  return kept;
}

// The path, silent flag and actions are unnamed and go no further than this step.
asio::awaitable<std::expected<void, std::string>> platform_show(platform::App app, std::string title, std::string body,
                                                                 std::optional<std::string>, bool, std::vector<Action>) {
  auto& notifier = app.state<platform::Notifier>();
  // The lambda captures by reference; title, body and notifier live in the coroutine frame, which
  // stays alive while this await is suspended.
  co_return co_await platform::runtime::await_callback<std::expected<void, std::string>>(
      [&](platform::NotificationShown done) {
        platform::show_notification(notifier, std::move(title), std::move(body), std::move(done));
      });
}

asio::awaitable<std::expected<json, std::string>> notify(platform::App app, std::string title, std::string body,
                                                         bool silent, std::optional<std::string> path,
                                                         std::vector<Action> actions) {
  std::string shown_title(text::utf8::first(title, TITLE_CHARS));
  std::string shown_body(text::utf8::first(body, BODY_CHARS));
  // An invalid path is dropped quietly and never fails the call.
  if (path && !valid_path(*path)) path.reset();
  actions = clean_actions(std::move(actions));
  auto shown = co_await platform_show(app, std::move(shown_title), std::move(shown_body), std::move(path), silent,
                                      std::move(actions));
  // On failure the reason is reported and returned, and no sound plays.
  if (!shown) {
    report("notification failed", shown.error());
    co_return std::unexpected(std::move(shown.error()));
  }
  sound::play(silent ? sound::Clip::QuietNotification : sound::Clip::Notification);
  // nullptr becomes JSON null as the answer.
  co_return nullptr;
}

}  // namespace lumora::bridge
