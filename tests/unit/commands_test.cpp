/*
 * Exercises the command layer. The argument readers pull typed values out of a JSON argument
 * object. dispatch_command takes an Invocation, reports whether it knows the command name, and
 * answers through the Invocation's Responder. Recorder is that Responder here: it keeps the first
 * answer and the thread it arrived on, and it counts every answer, so tests can check both the
 * result and that each command is answered exactly once. Some commands answer before dispatch
 * returns and others answer later from another thread, hence Recorder's locking and timed wait.
 */
#include "commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "config.h"
#include "platform/desktop/notifier.h"
#include "platform/app/state.h"

namespace lumora {
namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------
// Argument reading

struct U64Case {
  const char* args;  // the argument object, as JSON text
  std::optional<std::uint64_t> value;  // none: an argument error
};

// Accepted: any JSON number whose value is a whole number from 0 to 2^64−1, even when written as
// 3.0, 1e3 or -0. 9007199254740993 is above 2^53, so it only comes back exact if read as an
// integer rather than through a double, and 18446744073709549568.0 is the largest double below
// 2^64. Refused: fractions, negatives, 2^64 and 1e20, strings, booleans, null, arrays, objects, a
// missing key, a key that differs only in case, and arguments that are not an object.
TEST(CommandArgs, UnsignedIntegers) {
  for (const auto& c : std::initializer_list<U64Case>{
           {R"({"id": 0})", 0},
           {R"({"id": 1})", 1},
           {R"({"id": 9007199254740993})", 9007199254740993ull},
           {R"({"id": 18446744073709551615})", 18446744073709551615ull},
           {R"({"id": 18446744073709549568.0})", 18446744073709549568ull},
           {R"({"id": 3.0})", 3},
           {R"({"id": 1e3})", 1000},
           {R"({"id": -0})", 0},
           {R"({"id": 5, "other": "ignored"})", 5},
           {R"({"id": -1})", std::nullopt},
           {R"({"id": -9223372036854775808})", std::nullopt},
           {R"({"id": 1.5})", std::nullopt},
           {R"({"id": 0.000001})", std::nullopt},
           {R"({"id": 18446744073709551616})", std::nullopt},
           {R"({"id": 1e20})", std::nullopt},
           {R"({"id": "1"})", std::nullopt},
           {R"({"id": true})", std::nullopt},
           {R"({"id": null})", std::nullopt},
           {R"({"id": [1]})", std::nullopt},
           {R"({"id": {}})", std::nullopt},
           {R"({})", std::nullopt},
           {R"({"Id": 1})", std::nullopt},
           {R"({"ID": 1})", std::nullopt},
           {R"([1])", std::nullopt},
           {R"(7)", std::nullopt},
       }) {
    const auto got = commands::u64(json::parse(c.args), "id", "download_append");
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.args << ": " << got.error();
      EXPECT_EQ(*got, *c.value) << c.args;
    } else {
      // gtest evaluates the streamed message, including *got, only when the assertion fails, which
      // is exactly when got holds a value.
      ASSERT_FALSE(got.has_value()) << c.args << " gave " << *got;
      // Every refusal must name both the key and the command, each in backticks.
      EXPECT_NE(got.error().find("`id`"), std::string::npos) << got.error();
      EXPECT_NE(got.error().find("`download_append`"), std::string::npos) << got.error();
    }
  }
}

TEST(CommandArgs, TextBooleanAndOptionals) {
  struct Case {
    const char* args;
    const char* key;
    char type;           // t text, b boolean, T optional text, U optional u64
    const char* result;  // the value read, as JSON text ("null" for none); nullptr: an argument error
  };
  for (const auto& c : std::initializer_list<Case>{
           {R"({"name": "report.pdf"})", "name", 't', R"("report.pdf")"},
           {R"({"name": ""})", "name", 't', R"("")"},
           {R"({"name": 1})", "name", 't', nullptr},
           {R"({"name": null})", "name", 't', nullptr},
           {R"({"name": ["a"]})", "name", 't', nullptr},
           {R"({})", "name", 't', nullptr},
           // camelCase keys: the underscore spelling counts as missing
           {R"({"entryId": "x"})", "entryId", 't', R"("x")"},
           {R"({"entry_id": "x"})", "entryId", 't', nullptr},
           {R"({"entryid": "x"})", "entryId", 't', nullptr},
           {R"({"ok": true})", "ok", 'b', "true"},
           {R"({"ok": false})", "ok", 'b', "false"},
           {R"({"ok": 0})", "ok", 'b', nullptr},
           {R"({"ok": "true"})", "ok", 'b', nullptr},
           {R"({"ok": null})", "ok", 'b', nullptr},
           {R"({})", "ok", 'b', nullptr},
           {R"({})", "path", 'T', "null"},
           {R"({"path": null})", "path", 'T', "null"},
           {R"({"path": "/inbox"})", "path", 'T', R"("/inbox")"},
           {R"({"path": 3})", "path", 'T', nullptr},
           {R"({})", "id", 'U', "null"},
           {R"({"id": null})", "id", 'U', "null"},
           {R"({"id": 7})", "id", 'U', "7"},
           {R"({"id": "7"})", "id", 'U', nullptr},
           {R"({"id": -7})", "id", 'U', nullptr},
           {R"({"id": 7.5})", "id", 'U', nullptr},
       }) {
    const auto args = json::parse(c.args);
    // got starts as an error so that a case whose type letter matches no reader cannot pass as a
    // success.
    std::expected<json, std::string> got = std::unexpected(std::string("no reader"));
    // Plain readers return an expected value: a value is turned into its JSON form, and an error
    // is passed through as it is.
    const auto take = [&](auto read) {
      if (read)
        got = json(*read);
      else
        got = std::unexpected(read.error());
    };
    // Optional readers return an expected optional: an error is passed through, and an empty
    // optional becomes JSON null. So for T and U, a missing key and an explicit null both read as
    // null, while t and b refuse both.
    const auto take_optional = [&](auto read) {
      if (!read)
        got = std::unexpected(read.error());
      else
        got = *read ? json(**read) : json(nullptr);
    };
    switch (c.type) {
      case 't': take(commands::text(args, c.key, "cmd")); break;
      case 'b': take(commands::boolean(args, c.key, "cmd")); break;
      case 'T': take_optional(commands::optional_text(args, c.key, "cmd")); break;
      case 'U': take_optional(commands::optional_u64(args, c.key, "cmd")); break;
    }
    if (c.result) {
      ASSERT_TRUE(got.has_value()) << c.args << " " << c.key << ": " << got.error();
      EXPECT_EQ(*got, json::parse(c.result)) << c.args << " " << c.key;
    } else {
      ASSERT_FALSE(got.has_value()) << c.args << " " << c.key << " gave " << got->dump();
      EXPECT_NE(got.error().find(std::string("`") + c.key + "`"), std::string::npos) << got.error();
      EXPECT_NE(got.error().find("`cmd`"), std::string::npos) << got.error();
    }
  }
}

// ---------------------------------------------------------------------------
// Dispatch

class Recorder final : public platform::Responder {
 public:
  // Both answers go through record, so resolve and reject count alike toward the exactly-once
  // checks.
  void resolve(json value) override { record(std::move(value)); }
  void reject(std::string error) override { record(std::unexpected(std::move(error))); }

  // Waits for the first answer.
  std::expected<json, std::string> wait() {
    std::unique_lock lock(mutex_);
    // Waits at most ten seconds, so a command that never answers fails with "no answer" instead of
    // hanging the test.
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ > 0; }))
      return std::unexpected(std::string("no answer"));
    // Only the first answer is kept; later answers just raise count_.
    return *first_;
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::thread::id thread() {
    std::lock_guard lock(mutex_);
    return thread_;
  }

 private:
  // Every call raises count_, but the answer and thread are stored only on the first call, so a
  // second answer cannot replace what wait returns. notify_all runs after the state is set, so a
  // woken waiter sees count_ above zero.
  void record(std::expected<json, std::string> answer) {
    std::lock_guard lock(mutex_);
    if (count_++ == 0) {
      first_ = std::move(answer);
      thread_ = std::this_thread::get_id();
    }
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
  std::optional<std::expected<json, std::string>> first_;
  std::thread::id thread_;
};

// Each call gets its own app: a ManagedState holding a Notifier, and a context whose package
// version is parsed from config::VERSION_TEXT, the version native_info must report. The
// dereference relies on that text parsing.
platform::App test_app() {
  auto state = std::make_shared<platform::ManagedState>();
  state->manage(std::make_shared<platform::Notifier>());
  platform::Context context;
  context.package.version = *text::parse_semver(config::VERSION_TEXT);
  return platform::App::unstarted(std::move(context), state);
}

struct Call {
  bool handled;
  std::shared_ptr<Recorder> recorder;
};

Call call(const std::string& command, json args = json::object()) {
  auto recorder = std::make_shared<Recorder>();
  // dispatch_command returns whether it took the command; the answer itself arrives through the
  // recorder, possibly after dispatch has returned.
  const bool handled = dispatch_command(platform::Invocation{test_app(), nullptr, command, std::move(args), recorder});
  return {handled, recorder};
}

const std::string WEBVIEW_SAVES = "the webview saves downloads on this platform";

TEST(DispatchCommand, AnswersEachCommandOnce) {
  struct Case {
    std::string command;
    json args;
    std::expected<json, std::string> answer;  // an argument error is matched by the key it names
  };
  // The size limit applies to the text. biggest_base64 is exactly 4 MiB of 'A', which is valid
  // base64, so it gets through to the lookup and returns "no such download". big_text is one byte
  // longer and is refused as "piece too large", even though its '!' would also fail decoding. With
  // "Zm9v!", the decoder's own error comes back for a missing download, so decoding runs before
  // the lookup.
  const std::string big_text(4 * 1024 * 1024 + 1, '!');
  const std::string biggest_base64(4 * 1024 * 1024, 'A');
  // When base64 is present but id is missing, the error names `id`. An empty base64 piece still
  // reaches the download lookup.
  const Case cases[] = {
      {"download_append", {{"id", 1}, {"base64", "Zm9v"}}, std::unexpected(std::string("no such download"))},
      {"download_append", {{"id", 1}, {"base64", ""}}, std::unexpected(std::string("no such download"))},
      {"download_append", {{"id", 1}, {"base64", "Zm9v!"}}, std::unexpected(std::string("Invalid symbol 33, offset 4."))},
      {"download_append", {{"id", 1}, {"base64", big_text}}, std::unexpected(std::string("piece too large"))},
      {"download_append", {{"id", 1}, {"base64", biggest_base64}}, std::unexpected(std::string("no such download"))},
      {"download_append", {{"id", "1"}, {"base64", "Zm9v"}}, std::unexpected(std::string("`id`"))},
      {"download_append", {{"base64", 5}}, std::unexpected(std::string("`id`"))},
      {"download_append", {{"id", 1}}, std::unexpected(std::string("`base64`"))},
      {"download_begin", {{"name", "a.pdf"}, {"mime", "application/pdf"}}, std::unexpected(WEBVIEW_SAVES)},
      {"download_begin", {{"name", "a.pdf"}}, std::unexpected(std::string("`mime`"))},
      {"download_finish", {{"ok", true}}, std::unexpected(WEBVIEW_SAVES)},
      {"download_finish", {{"id", nullptr}, {"ok", false}}, std::unexpected(WEBVIEW_SAVES)},
      {"download_finish", {{"id", 7}, {"ok", true}}, std::unexpected(WEBVIEW_SAVES)},
      {"download_finish", {{"id", 7}}, std::unexpected(std::string("`ok`"))},
      {"download_finish", {{"id", -1}, {"ok", true}}, std::unexpected(std::string("`id`"))},
      {"notify", {{"body", "b"}, {"silent", false}}, std::unexpected(std::string("`title`"))},
      {"notify", {{"title", "t"}, {"body", "b"}, {"silent", "no"}}, std::unexpected(std::string("`silent`"))},
      {"notify", {{"title", "t"}, {"body", "b"}, {"silent", false}, {"path", 1}}, std::unexpected(std::string("`path`"))},
      {"play_sound", json::object(), std::unexpected(std::string("`name`"))},
      {"play_sound", {{"name", "bell"}}, std::unexpected(std::string("unknown sound"))},
      {"notification_max_actions", json::object(), json(0u)},
      {"notification_permission", json::object(), json("granted")},
      {"request_notification_permission", json::object(), json("granted")},
      {"push_register", json::object(), std::unexpected(std::string("push is not available on this platform"))},
      {"push_unregister", json::object(), json(nullptr)},
      {"push_token", json::object(), json(nullptr)},
      {"update_state", json::object(), json{{"state", "none"}, {"version", nullptr}}},
      {"native_info", {{"ignored", 1}},
       json::parse(R"({"appVersion":")" + std::string(config::VERSION_TEXT) +
                   R"(","bridgeVersion":1,"capabilities":["app-update","app-return"],"platform":"linux"})")},
  };
  std::vector<std::shared_ptr<Recorder>> recorders;
  for (const auto& c : cases) {
    const auto [handled, recorder] = call(c.command, c.args);
    ASSERT_TRUE(handled) << c.command;
    recorders.push_back(recorder);
    const auto got = recorder->wait();
    // A value answer must match in both dump and JSON type. An error starting with a backtick is
    // an argument error, matched by the key it names plus the command name; any other error must
    // match exactly.
    if (c.answer) {
      ASSERT_TRUE(got.has_value()) << c.command << " " << c.args.dump().substr(0, 80) << ": " << got.error();
      EXPECT_EQ(got->dump(), c.answer->dump()) << c.command;
      // The dump alone cannot tell unsigned 0 from signed 0, so notification_max_actions must
      // answer with an unsigned number, as json(0u) is.
      EXPECT_EQ(got->type(), c.answer->type()) << c.command;
    } else if (c.answer.error().starts_with("`")) {
      ASSERT_FALSE(got.has_value()) << c.command << " gave " << got->dump();
      EXPECT_NE(got.error().find(c.answer.error()), std::string::npos) << got.error();
      EXPECT_NE(got.error().find("`" + c.command + "`"), std::string::npos) << got.error();
    } else {
      ASSERT_FALSE(got.has_value()) << c.command << " gave " << got->dump();
      EXPECT_EQ(got.error(), c.answer.error()) << c.command;
    }
  }
  // Exactly once: give late answers a moment to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // After the grace period each recorder must hold exactly one answer, whether the command
  // answered at once or from a task.
  for (std::size_t i = 0; i < recorders.size(); ++i) EXPECT_EQ(recorders[i]->count(), 1) << cases[i].command;
}

TEST(DispatchCommand, NowCommandsAnswerBeforeReturningTasksOnAWorker) {
  for (const char* now : {"native_info", "update_state", "push_token"}) {
    const auto [handled, recorder] = call(now);
    ASSERT_TRUE(handled);
    // The count is read right after dispatch returns, with no wait, so these commands must answer
    // synchronously on the calling thread.
    EXPECT_EQ(recorder->count(), 1) << now << " was not answered at once";
    EXPECT_EQ(recorder->thread(), std::this_thread::get_id()) << now;
  }
  for (const char* task : {"notification_max_actions", "notification_permission", "push_unregister"}) {
    const auto [handled, recorder] = call(task);
    ASSERT_TRUE(handled);
    ASSERT_TRUE(recorder->wait().has_value()) << task;
    // These commands must answer from a thread other than the one that dispatched them.
    EXPECT_NE(recorder->thread(), std::this_thread::get_id()) << task << " ran on the caller's thread";
  }
}

TEST(DispatchCommand, OtherNamesAreNotTakenOver) {
  for (const char* name : {"", "Native_info", "NATIVE_INFO", "native_info ", "native-info", "nativeinfo",
                           "download_Append", "push_token\n", "plugin:notification|notify",
                           "update-restart", "update_restart_"}) {
    const auto [handled, recorder] = call(name);
    // Names must match exactly. Other case, spaces, hyphens, a trailing newline or underscore, and
    // plugin-style names are not handled, and their responder is never called.
    EXPECT_FALSE(handled) << name;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(recorder->count(), 0) << name;
  }
}

TEST(DispatchCommand, ManyTasksAtOnceEachAnsweredOnce) {
  std::vector<std::shared_ptr<Recorder>> recorders;
  for (int i = 0; i < 200; ++i) {
    // Odd i sends download_append, which must answer "no such download". Even i sends
    // notification_permission, which answers "granted" despite the extra arguments. Each recorder
    // must get its own command's answer, exactly once.
    auto [handled, recorder] = call(i % 2 ? "download_append" : "notification_permission",
                                     json{{"id", i}, {"base64", "QQ=="}});
    ASSERT_TRUE(handled);
    recorders.push_back(recorder);
  }
  for (std::size_t i = 0; i < recorders.size(); ++i) {
    const auto got = recorders[i]->wait();
    using Answer = std::expected<json, std::string>;
    const Answer expected = i % 2 ? Answer(std::unexpected(std::string("no such download"))) : Answer(json("granted"));
    EXPECT_EQ(got, expected) << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto& r : recorders) EXPECT_EQ(r->count(), 1);
}

}  // namespace
}  // namespace lumora
