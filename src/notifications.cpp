#include "notifications.h"

#include <array>
#include <utility>

#include "platform/notifier.h"
#include "platform/runtime.h"
#include "report.h"
#include "sound.h"

namespace lumora::bridge {
namespace {

using nlohmann::json;

constexpr std::size_t TITLE_CHARS = 200;
constexpr std::size_t BODY_CHARS = 1000;
constexpr std::size_t PATH_BYTES = 200;
constexpr std::size_t ACTION_ID_BYTES = 40;
constexpr std::size_t ACTION_TITLE_CHARS = 40;
constexpr std::size_t ACTIONS_KEPT = 2;

std::string arg_error(std::string_view command, std::string_view reason) {
  return "invalid args `actions` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::expected<Action, std::string> read_action(const json& value, std::size_t index, std::string_view command) {
  const std::string where = "action " + std::to_string(index) + ": ";
  if (value.is_object()) {
    Action action;
    const std::array<std::pair<const char*, std::string*>, 3> fields{
        {{"id", &action.id}, {"title", &action.title}, {"path", &action.path}}};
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
    if (value.size() != 3 || !value[0].is_string() || !value[1].is_string() || !value[2].is_string())
      return std::unexpected(arg_error(command, where + "an array must hold exactly three strings (id, title, path)"));
    return Action{value[0].get<std::string>(), value[1].get<std::string>(), value[2].get<std::string>()};
  }
  return std::unexpected(arg_error(command, where + "expected an object or an array, got " + value.type_name()));
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes the character starting at `pos` (valid UTF-8 assumed; a stray byte
// counts as a character of its own).
char32_t char_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto b = static_cast<unsigned char>(text[pos]);
  std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
  std::size_t i = 1;
  for (; i < n && pos + i < text.size() && is_continuation(static_cast<unsigned char>(text[pos + i])); ++i)
    c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  length = i;
  return c;
}

// The characters with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool blank(std::string_view text) {
  for (std::size_t pos = 0, len = 0; pos < text.size(); pos += len)
    if (!is_white_space(char_at(text, pos, len))) return false;
  return true;
}

bool valid_action_id(std::string_view id) {
  if (id.empty() || id.size() > ACTION_ID_BYTES) return false;
  for (unsigned char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

}  // namespace

std::expected<std::vector<Action>, std::string> read_actions(const json& args, std::string_view command) {
  std::vector<Action> actions;
  if (!args.is_object()) return actions;
  const auto it = args.find("actions");
  if (it == args.end() || it->is_null()) return actions;
  if (!it->is_array()) return std::unexpected(arg_error(command, std::string("expected a list, got ") + it->type_name()));
  actions.reserve(it->size());
  for (std::size_t i = 0; i < it->size(); ++i) {
    auto action = read_action((*it)[i], i, command);
    if (!action) return std::unexpected(action.error());
    actions.push_back(std::move(*action));
  }
  return actions;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (is_continuation(static_cast<unsigned char>(text[pos]))) continue;
    if (chars == count) return std::string(text.substr(0, pos));
    ++chars;
  }
  return std::string(text);
}

bool valid_path(std::string_view path) {
  if (path.empty() || path.size() > PATH_BYTES || path[0] != '/') return false;
  return path == "/" || !path.starts_with("//");
}

std::vector<Action> clean_actions(std::vector<Action> actions) {
  std::vector<Action> kept;
  for (auto& action : actions) {
    if (kept.size() == ACTIONS_KEPT) break;
    if (!valid_action_id(action.id) || blank(action.title) || !valid_path(action.path)) continue;
    action.title = first_chars(action.title, ACTION_TITLE_CHARS);
    kept.push_back(std::move(action));
  }
  return kept;
}

asio::awaitable<std::expected<void, std::string>> platform_show(platform::App app, std::string title, std::string body,
                                                                 std::optional<std::string>, bool, std::vector<Action>) {
  auto& notifier = app.state<platform::Notifier>();
  co_return co_await platform::runtime::await_callback<std::expected<void, std::string>>(
      [&](platform::NotificationShown done) {
        platform::show_notification(notifier, std::move(title), std::move(body), std::move(done));
      });
}

asio::awaitable<std::expected<json, std::string>> notify(platform::App app, std::string title, std::string body,
                                                         bool silent, std::optional<std::string> path,
                                                         std::vector<Action> actions) {
  std::string shown_title = first_chars(title, TITLE_CHARS);
  std::string shown_body = first_chars(body, BODY_CHARS);
  if (path && !valid_path(*path)) path.reset();
  actions = clean_actions(std::move(actions));
  auto shown = co_await platform_show(app, std::move(shown_title), std::move(shown_body), std::move(path), silent,
                                      std::move(actions));
  if (!shown) {
    report("notification failed", shown.error());
    co_return std::unexpected(std::move(shown.error()));
  }
  sound::play(silent ? sound::Clip::QuietNotification : sound::Clip::Notification);
  co_return nullptr;
}

}  // namespace lumora::bridge
