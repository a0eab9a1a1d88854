/*
 * Tests the bridge from native code to the page. emit_script turns an event name and a JSON
 * payload into a call to the page's handler, and emit sends it only when a window "main" exists.
 * incoming_root asks its resolver for a base path and stores the result only once a call succeeds.
 * The push functions stay stubs on this platform.
 */
#include "bridge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>


namespace lumora::bridge {
namespace {

using nlohmann::json;

// Emitted scripts guard the call, so a page that has not defined the handler simply ignores them.
const std::string PREFIX = "window.__lumoraNativeEmit&&window.__lumoraNativeEmit(";

TEST(Emit, Script) {
  struct Case {
    std::string event;
    json payload;
    std::string script;
  };
  const Case cases[] = {
      {"update", json{{"version", nullptr}, {"state", "none"}},
       PREFIX + R"("update",{"state":"none","version":null}))"},
      {"update", json{{"state", "ready"}, {"version", "0.3.11"}},
       PREFIX + R"("update",{"state":"ready","version":"0.3.11"}))"},
      {"a\"b", nullptr, PREFIX + R"("a\"b",null))"},
      {"a\\b", json::array({1, 2}), PREFIX + R"("a\\b",[1,2]))"},
      {"line\nbreak\ttab", json("say \"hi\""), PREFIX + R"("line\nbreak\ttab","say \"hi\""))"},
      {std::string("nul\0x", 5), json::object(), PREFIX + R"("nul\u0000x",{}))"},
      {"\x01\x1f", json{{"b", json{{"d", 1}, {"c", 2}}}, {"a", true}},
       PREFIX + R"("\u0001\u001f",{"a":true,"b":{"c":2,"d":1}}))"},
      // everything else unchanged
      {"\x7f caf\xc3\xa9 </script> \xe2\x80\xa8 '", 1.5, PREFIX + "\"\x7f caf\xc3\xa9 </script> \xe2\x80\xa8 '\",1.5)"},
  };
  for (const auto& c : cases) EXPECT_EQ(emit_script(c.event, c.payload), c.script);

  // Every control character comes back unchanged when the name is read as JSON.
  for (int ch = 0; ch < 0x20; ++ch) {
    const std::string name = "x" + std::string(1, static_cast<char>(ch)) + "y";
    const std::string script = emit_script(name, nullptr);
    ASSERT_TRUE(script.starts_with(PREFIX) && script.ends_with(",null)")) << script;
    // Cuts out the name's literal between PREFIX and the trailing ",null)", which is six
    // characters long.
    const std::string literal = script.substr(PREFIX.size(), script.size() - PREFIX.size() - 6);
    for (char c : literal) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "raw control character " << ch;
    // Parsing the literal as JSON must give back the original name, so the escaping loses nothing.
    EXPECT_EQ(json::parse(literal), name) << ch;
  }
}

TEST(Emit, WithoutWindowMainNothingHappens) {
  const auto app = platform::App::unstarted();
  // An unstarted app has no windows, so emit must do nothing and must not create a window.
  emit(app, "update", json{{"state", "none"}, {"version", nullptr}});
  EXPECT_TRUE(app.windows().empty());
}

TEST(IncomingRoot, StoredOnceAfterTheFirstSuccess) {
  using Result = std::expected<std::filesystem::path, std::string>;
  int calls = 0;
  const auto failing = [&]() -> Result {
    ++calls;
    return std::unexpected(std::string("no home directory"));
  };
  // A failure stores nothing, so each call asks again.
  EXPECT_EQ(incoming_root(failing), Result(std::unexpected(std::string("no home directory"))));
  EXPECT_EQ(incoming_root(failing), Result(std::unexpected(std::string("no home directory"))));
  EXPECT_EQ(calls, 2);

  // Several first calls at once: all answer the one path stored first.
  std::vector<Result> results(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Each thread offers a different base path, and all threads must get the same stored result.
      // A base of /data/3, for example, gives /data/3/incoming.
      results[i] = incoming_root([i]() -> Result { return std::filesystem::path("/data/" + std::to_string(i)); });
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(results[0].has_value()) << results[0].error();
  EXPECT_EQ(results[0]->filename(), "incoming");
  EXPECT_EQ(results[0]->parent_path().parent_path(), "/data");
  for (const auto& r : results) EXPECT_EQ(r, results[0]);

  // Later the resolver is not asked again, whatever it would say.
  calls = 0;
  // Once a path is stored, the resolver is not called again, so calls stays 0 and another path is
  // ignored.
  EXPECT_EQ(incoming_root(failing), results[0]);
  EXPECT_EQ(incoming_root([]() -> Result { return std::filesystem::path("/elsewhere"); }), results[0]);
  EXPECT_EQ(calls, 0);
}

TEST(PushToken, StaysNull) {
  auto app = platform::App::unstarted();
  // The token is null both before and after register and unregister: register refuses with the
  // platform message, while unregister succeeds.
  EXPECT_EQ(push_token(), json(nullptr));
  using Result = std::expected<void, std::string>;
  const Result refused = std::unexpected(std::string("push is not available on this platform"));
  EXPECT_EQ(push_register(app), refused);
  EXPECT_TRUE(push_unregister(app).has_value());
  EXPECT_EQ(push_token(), json(nullptr));
}

}  // namespace
}  // namespace lumora::bridge
