/*
 * Reads typed arguments out of a call's JSON argument object, and routes each named command the
 * web app calls to its handler. The readers (text, boolean, u64 and their optional forms) turn a
 * missing key or a wrongly typed value into one argument-error string that names the key and the
 * command. TABLE pairs each command name with a Kind and a function pointer, and NAMES is built
 * from it at compile time. dispatch_command looks the name up, runs the handler on the calling
 * thread, on a worker or as a coroutine, and respond turns its result into exactly one resolve or
 * reject on the call's responder.
 */
#include "commands.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/try.h"
#include "bridge.h"
#include "downloads.h"
#include "incoming.h"
#include "notifications.h"
#include "platform/app/runtime.h"
#include "sound.h"
#include "updater.h"

namespace lumora::commands {

namespace {

using nlohmann::json;

// Builds the message that every reader failure carries, for example "invalid args `id` for command
// `download_append`: expected a string, got number".
std::string arg_error(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// The value under `key`, or null when the key is missing (or the arguments
// are not an object).
const json* find(const Args& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Only a missing key counts as missing here. A key whose value is null is returned, so the typed
// reader after it fails with "got null" rather than "missing required key".
std::expected<const json*, std::string> required(const Args& args, std::string_view key, std::string_view command) {
  const json* value = find(args, key);
  if (!value) return std::unexpected(arg_error(key, command, "missing required key " + std::string(key)));
  return value;
}

std::expected<std::string, std::string> as_text(const json& value, std::string_view key, std::string_view command) {
  if (!value.is_string()) return std::unexpected(arg_error(key, command, std::string("expected a string, got ") + value.type_name()));
  return value.get<std::string>();
}

// Accepts a whole number stored in any of JSON's three number forms. For example, 3, 3.0 and 3e0
// all give 3, while -1, 2.5 and 1e20 fail.
std::expected<std::uint64_t, std::string> as_u64(const json& value, std::string_view key, std::string_view command) {
  const auto fail = [&] {
    return std::unexpected(arg_error(key, command, "expected a whole number from 0 to 18446744073709551615"));
  };
  switch (value.type()) {
    case json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    // A signed value is accepted only when it is 0 or more, so -1 fails instead of wrapping to a
    // huge unsigned number.
    case json::value_t::number_integer: {
      const auto n = value.get<std::int64_t>();
      if (n < 0) return fail();
      return static_cast<std::uint64_t>(n);
    }
    case json::value_t::number_float: {
      const double d = value.get<double>();
      // 18446744073709551616.0 is 2^64, the first value out of range.
      if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0 || std::floor(d) != d) return fail();
      // The cast is exact because the checks above leave only finite whole values in [0, 2^64).
      return static_cast<std::uint64_t>(d);
    }
    default:
      return fail();
  }
}

}  // namespace

std::expected<std::string, std::string> text(const Args& args, std::string_view key, std::string_view command) {
  LUMORA_TRY(value, required(args, key, command));
  return as_text(*value, key, command);
}

std::expected<bool, std::string> boolean(const Args& args, std::string_view key, std::string_view command) {
  LUMORA_TRY(value, required(args, key, command));
  if (!value->is_boolean())
    return std::unexpected(arg_error(key, command, std::string("expected a boolean, got ") + value->type_name()));
  return value->get<bool>();
}

std::expected<std::uint64_t, std::string> u64(const Args& args, std::string_view key, std::string_view command) {
  LUMORA_TRY(value, required(args, key, command));
  return as_u64(*value, key, command);
}

namespace {

// The key missing or null gives none; any other value is read by `read`.
template <class T>
std::expected<std::optional<T>, std::string> optional_of(
    const Args& args, std::string_view key, std::string_view command,
    std::expected<T, std::string> (*read)(const json&, std::string_view, std::string_view)) {
  const json* value = find(args, key);
  // Unlike `required`, an explicit null is treated the same as an absent key, so {"id": null} and
  // {} both give an empty optional.
  if (!value || value->is_null()) return std::optional<T>();
  LUMORA_TRY(v, read(*value, key, command));
  return std::optional<T>(std::move(v));
}

}  // namespace

std::expected<std::optional<std::string>, std::string> optional_text(const Args& args, std::string_view key,
                                                                     std::string_view command) {
  return optional_of<std::string>(args, key, command, as_text);
}

std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const Args& args, std::string_view key,
                                                                      std::string_view command) {
  return optional_of<std::uint64_t>(args, key, command, as_u64);
}

}  // namespace lumora::commands

namespace lumora {

namespace {

using nlohmann::json;
using Answer = std::expected<json, std::string>;
using platform::Invocation;

// The JSON form of a command function's result.
Answer answer(std::expected<void, std::string> result) {
  // A void success becomes JSON null, so the web app always receives a value on resolve.
  LUMORA_TRY_VOID(std::move(result));
  return json(nullptr);
}
template <class T>
Answer answer(std::expected<T, std::string> result) {
  LUMORA_TRY(value, std::move(result));
  return json(std::move(value));
}

// Now: answered on the calling thread. Task: runs on a worker. Waits: a
// coroutine on the workers, for a body that waits on something outside
// (which must not hold a worker meanwhile).
enum class Kind { Now, Task, Waits };

// Now and Task entries use `run`. Waits entries leave `run` null and use `wait`, so
// dispatch_command must pick the pointer by `kind`.
struct Command {
  std::string_view name;
  Kind kind;
  Answer (*run)(const Invocation& call);
  asio::awaitable<Answer> (*wait)(const Invocation& call) = nullptr;  // Kind::Waits
};

// The arguments of `notify`, all read before anything is shown.
struct NotifyArgs {
  std::string title, body;
  bool silent;
  std::optional<std::string> path;
  std::vector<bridge::Action> actions;
};

// Reads title, body, silent, path and actions in that order. notify calls this before
// bridge::notify, so a bad later argument, such as `actions`, rejects the call before any
// notification is shown.
std::expected<NotifyArgs, std::string> notify_args(const Invocation& c) {
  LUMORA_TRY(title, commands::text(c.args, "title", c.command));
  LUMORA_TRY(body, commands::text(c.args, "body", c.command));
  LUMORA_TRY(silent, commands::boolean(c.args, "silent", c.command));
  LUMORA_TRY(path, commands::optional_text(c.args, "path", c.command));
  LUMORA_TRY(actions, bridge::read_actions(c.args, c.command));
  return NotifyArgs{std::move(title), std::move(body), silent, std::move(path), std::move(actions)};
}

// The command list. Commands that are not listed are not served, nor granted:
// the permissions and the capability are made from the names, and the
// capability grants them in this order.
constexpr std::array TABLE = {
    Command{"notification_permission", Kind::Task,
            [](const Invocation& c) -> Answer { return answer(bridge::notification_permission(c.app)); }},
    Command{"request_notification_permission", Kind::Task,
            [](const Invocation& c) -> Answer { return answer(bridge::request_notification_permission(c.app)); }},
    Command{"notification_max_actions", Kind::Task,
            [](const Invocation&) -> Answer { return answer(bridge::notification_max_actions()); }},
    Command{"notify", Kind::Waits, nullptr,
            [](const Invocation& c) -> asio::awaitable<Answer> {
              auto args = notify_args(c);
              // The error is returned with co_return, because a coroutine cannot use the plain
              // early return that the non-coroutine handlers use.
              if (!args) co_return std::unexpected(std::move(args.error()));
              co_return co_await bridge::notify(c.app, std::move(args->title), std::move(args->body), args->silent,
                                                std::move(args->path), std::move(args->actions));
            }},
    Command{"play_sound", Kind::Task,
            [](const Invocation& c) -> Answer {
              LUMORA_TRY(name, commands::text(c.args, "name", c.command));
              // bridge::play_sound already yields an Answer, so its result is passed on without
              // answer().
              return bridge::play_sound(c.app, name);
            }},
    Command{"native_info", Kind::Now, [](const Invocation& c) -> Answer { return bridge::native_info(c.app); }},
    Command{"update_state", Kind::Now, [](const Invocation& c) -> Answer { return bridge::update_state(c.app); }},
    Command{"update_restart", Kind::Task,
            [](const Invocation& c) -> Answer {
              // The restart call gives no result to check, so the command always answers null.
              updater::restart_to_update(c.app);
              return json(nullptr);
            }},
    Command{"push_register", Kind::Task,
            [](const Invocation& c) -> Answer { return answer(bridge::push_register(c.app)); }},
    Command{"push_unregister", Kind::Task,
            [](const Invocation& c) -> Answer { return answer(bridge::push_unregister(c.app)); }},
    Command{"push_token", Kind::Now, [](const Invocation&) -> Answer { return bridge::push_token(); }},
    Command{"incoming_pending", Kind::Task,
            [](const Invocation& c) -> Answer {
              // Every incoming command resolves the root through the bridge on each call, and
              // fails with the bridge's error if there is no root.
              LUMORA_TRY(root, bridge::incoming_root(c.app));
              json entries = json::array();
              // Builds {"entries": [...]} in the order incoming::pending returns the entries. An
              // empty list still gives an empty array, not null.
              for (const auto& entry : incoming::pending(root)) entries.push_back(incoming::to_json(entry));
              return json{{"entries", std::move(entries)}};
            }},
    Command{"incoming_read", Kind::Task,
            [](const Invocation& c) -> Answer {
              LUMORA_TRY(entry_id, commands::text(c.args, "entryId", c.command));
              LUMORA_TRY(id, commands::text(c.args, "id", c.command));
              LUMORA_TRY(offset, commands::u64(c.args, "offset", c.command));
              LUMORA_TRY(length, commands::u64(c.args, "length", c.command));
              LUMORA_TRY(root, bridge::incoming_root(c.app));
              // Every argument is checked before the root is looked up and the read is done, so a
              // bad offset or length never touches the files.
              LUMORA_TRY(base64, incoming::read(root, entry_id, id, offset, length));
              return json{{"base64", std::move(base64)}};
            }},
    Command{"incoming_clear", Kind::Task,
            [](const Invocation& c) -> Answer {
              LUMORA_TRY(entry_id, commands::text(c.args, "entryId", c.command));
              LUMORA_TRY(root, bridge::incoming_root(c.app));
              return answer(incoming::clear(root, entry_id));
            }},
    Command{"download_begin", Kind::Task,
            [](const Invocation& c) -> Answer {
              LUMORA_TRY(name, commands::text(c.args, "name", c.command));
              LUMORA_TRY(mime, commands::text(c.args, "mime", c.command));
              return answer(downloads::download_begin(c.app, std::move(name), std::move(mime)));
            }},
    Command{"download_append", Kind::Task,
            [](const Invocation& c) -> Answer {
              LUMORA_TRY(id, commands::u64(c.args, "id", c.command));
              LUMORA_TRY(base64, commands::text(c.args, "base64", c.command));
              return answer(downloads::download_append(id, std::move(base64)));
            }},
    Command{"download_finish", Kind::Task,
            [](const Invocation& c) -> Answer {
              // `id` may be absent or null, and downloads::download_finish receives the empty
              // optional as it is. `ok` stays required.
              LUMORA_TRY(id, commands::optional_u64(c.args, "id", c.command));
              LUMORA_TRY(ok, commands::boolean(c.args, "ok", c.command));
              return answer(downloads::download_finish(c.app, id, ok));
            }},
};

// Computed at compile time from TABLE, so the names list and the permissions built from it cannot
// drift from the commands actually served.
constexpr auto NAMES = [] {
  std::array<std::string_view, TABLE.size()> names;
  for (std::size_t i = 0; i < TABLE.size(); ++i) names[i] = TABLE[i].name;
  return names;
}();

// Exactly one of resolve or reject is called for each result.
void respond(const Invocation& call, Answer result) {
  if (result)
    call.responder->resolve(std::move(*result));
  else
    call.responder->reject(std::move(result.error()));
}

// The call is a parameter, so the coroutine's frame holds its own copy.
asio::awaitable<void> respond_when_done(asio::awaitable<Answer> (*wait)(const Invocation&), Invocation call) {
  // `call` is taken by value, so the coroutine frame keeps the invocation alive across the
  // suspension while `wait` runs.
  respond(call, co_await wait(call));
}

}  // namespace

std::span<const std::string_view> commands::names() { return NAMES; }

// A linear search over the table with an exact, case-sensitive byte comparison. An unknown name
// returns false with the responder untouched, so another handler may still answer it.
bool dispatch_command(Invocation call) {
  const auto it = std::find_if(TABLE.begin(), TABLE.end(), [&](const Command& c) { return c.name == call.command; });
  if (it == TABLE.end()) return false;
  if (it->kind == Kind::Now) {
    // A Now handler runs and answers on the calling thread before dispatch_command returns.
    respond(call, it->run(call));
    return true;
  }
  if (it->kind == Kind::Waits) {
    platform::runtime::spawn_coroutine(
        [wait = it->wait, call = std::move(call)] { return respond_when_done(wait, call); });
    return true;
  }
  // A Task handler runs and answers on a worker, so dispatch_command returns true before the
  // answer is sent.
  platform::runtime::spawn([run = it->run, call = std::move(call)] { respond(call, run(call)); });
  return true;
}

}  // namespace lumora
