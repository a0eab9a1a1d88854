// The command bridge seen from the page: the invoke function, the capability
// check, the command table's answers, and the event script of the bridge.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "bridge.h"
#include "config.h"
#include "e2e/harness.h"
#include "e2e/inspector.h"

namespace lumora::e2e {
namespace {

const std::string START = "lumora-app://localhost/index.html";

// A call through the page's invoke function, as an expression: resolves with
// {"ok": the answer as JSON text} or {"error": the rejection, "type": its typeof}.
std::string invoke_expression(const std::string& command, const std::string& args_js) {
  return "window.__lumoraInvoke(" + Json(command).dump() + ", " + args_js +
         ").then(v => ({ok: JSON.stringify(v)}), e => ({error: e, type: typeof e}))";
}

Json answered(const std::string& json_text) { return Json{{"ok", json_text}}; }
Json refused(const std::string& text) { return Json{{"error", text}, {"type", "string"}}; }
Json acl_refusal(const std::string& command) { return refused("Command " + command + " not allowed by ACL"); }

const std::string NATIVE_INFO = R"({"appVersion":")" + std::string(config::VERSION_TEXT) +
                                R"(","bridgeVersion":1,"capabilities":["app-update","app-return"],"platform":"linux"})";

// The shell showing the fixture web app.
class WebApp : public ::testing::Test {
 protected:
  void SetUp() override {
    app.start();
    shell.emplace(env);
    ASSERT_TRUE(app.wait_for_page());
  }

  Json call(const std::string& command, const std::string& args_js = "undefined", bool frame = false) {
    return app.eval_in_page(invoke_expression(command, args_js), 10s, frame);
  }

  Env env;
  FixtureWebApp app;
  std::optional<Shell> shell;
};

TEST_F(WebApp, CommandsAnswerThePage) {
  struct Case {
    std::string command;
    std::string args;  // JavaScript
    Json expected;
  };
  const std::string big = "'A'.repeat(4194305)";
  const Case cases[] = {
      {"native_info", "undefined", answered(NATIVE_INFO)},
      {"native_info", "{ignored: [1, 2]}", answered(NATIVE_INFO)},
      {"update_state", "{}", answered(R"({"state":"none","version":null})")},
      {"push_token", "{}", answered("null")},
      {"push_register", "{}", refused("push is not available on this platform")},
      {"push_unregister", "{}", answered("null")},
      {"push_token", "{}", answered("null")},
      {"notification_permission", "{}", answered(R"("granted")")},
      {"request_notification_permission", "{}", answered(R"("granted")")},
      {"notification_max_actions", "{}", answered("0")},
      {"download_begin", "{name: 'a.pdf', mime: 'application/pdf'}",
       refused("the webview saves downloads on this platform")},
      {"download_finish", "{ok: true}", refused("the webview saves downloads on this platform")},
      {"download_finish", "{id: null, ok: false}", refused("the webview saves downloads on this platform")},
      {"download_finish", "{id: 3, ok: true}", refused("the webview saves downloads on this platform")},
      {"download_append", "{id: 1, base64: " + big + "}", refused("piece too large")},
      {"download_append", "{id: 1, base64: '!' + " + big + ".slice(1)}", refused("piece too large")},
      {"download_append", "{id: 1, base64: 'A'.repeat(4194304)}", refused("no such download")},
      {"download_append", "{id: 1, base64: 'Zm9v'}", refused("no such download")},
      {"download_append", "{id: 1, base64: 'Zm9v!'}", refused("Invalid symbol 33, offset 4.")},
      {"download_append", "{id: 1, base64: 'Zg='}", refused("Invalid padding")},
      // with no package waiting, only the unchanged state is published
      {"update_restart", "{}", answered("null")},
      // unknown names and other letter case never reach the command table
      {"Native_info", "{}", acl_refusal("Native_info")},
      {"NATIVE_INFO", "{}", acl_refusal("NATIVE_INFO")},
      {"no_such_command", "{}", acl_refusal("no_such_command")},
      {"plugin:notification|notify", "{}", acl_refusal("plugin:notification|notify")},
      {"", "{}", acl_refusal("")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.expected) << c.command << " " << c.args.substr(0, 60);
}

TEST_F(WebApp, ArgumentErrorsNameTheKeyAndTheCommand) {
  struct Case {
    std::string command, args, key;
  };
  const Case cases[] = {
      {"download_finish", "{id: 3}", "ok"},
      {"download_finish", "{id: -1, ok: true}", "id"},
      {"download_finish", "{id: 1.5, ok: true}", "id"},
      {"download_append", "{id: '1', base64: 'Zm9v'}", "id"},
      {"download_append", "{id: 2 ** 64, base64: 'Zm9v'}", "id"},
      {"download_append", "{ID: 1, base64: 'Zm9v'}", "id"},
      {"download_append", "{id: 1}", "base64"},
      {"download_begin", "{name: 'a.pdf', mime: null}", "mime"},
  };
  for (const auto& c : cases) {
    const Json got = call(c.command, c.args);
    ASSERT_TRUE(got.contains("error")) << c.command << " " << c.args << " gave " << got.dump();
    EXPECT_EQ(got["type"], "string");
    const std::string text = got["error"];
    EXPECT_NE(text.find("`" + c.key + "`"), std::string::npos) << text;
    EXPECT_NE(text.find("`" + c.command + "`"), std::string::npos) << text;
  }
}

TEST_F(WebApp, ManyCallsAtOnceEachSettleOnce) {
  const Json got = app.eval_in_page(R"js((async () => {
    const calls = [];
    for (let i = 0; i < 300; i++) {
      const command = ["native_info", "notification_permission", "download_append"][i % 3];
      calls.push(window.__lumoraInvoke(command, {id: i, base64: "QQ=="}).then(v => "ok", e => e));
    }
    const results = await Promise.all(calls);
    const count = {};
    for (const r of results) count[r] = (count[r] || 0) + 1;
    return count;
  })())js");
  EXPECT_EQ(got, Json({{"ok", 200}, {"no such download", 100}}));
}

// Arguments travel as JSON: what has no JSON form is dropped, and what cannot
// be written as JSON at all fails the call with a text.
TEST_F(WebApp, ArgumentsAreSentAsJson) {
  EXPECT_EQ(call("native_info", "{f: () => 1, u: undefined}"), answered(NATIVE_INFO));
  EXPECT_EQ(call("download_finish", "{id: undefined, ok: true}"), refused("the webview saves downloads on this platform"));
  for (const std::string args : {"{n: 1n}", "(() => { const o = {}; o.self = o; return o; })()"}) {
    const Json got = call("native_info", args);
    ASSERT_TRUE(got.contains("error")) << args << " gave " << got.dump();
    EXPECT_EQ(got["type"], "string") << args;
  }
}

TEST_F(WebApp, TheInvokeFunctionCannotBeReplacedAndHidesItsKey) {
  EXPECT_EQ(app.eval_in_page(R"js((() => {
    const before = window.__lumoraInvoke;
    try { window.__lumoraInvoke = () => Promise.resolve("fake"); } catch (e) {}
    try { delete window.__lumoraInvoke; } catch (e) {}
    return window.__lumoraInvoke === before && typeof before === "function";
  })())js"),
            true);
  const std::string source = app.eval_in_page("String(window.__lumoraInvoke)");
  EXPECT_FALSE(std::regex_search(source, std::regex("[0-9a-f]{32}"))) << "the function's text holds a key: " << source;
}

// What a frame may post to the message handler itself: no key, a guessed
// key, other shapes. Each must be rejected, never answered with a value.
const std::string FRAME_MESSAGES = R"js([
  JSON.stringify({cmd: "native_info", args: {}}),
  JSON.stringify({cmd: "native_info", args: {}, key: "guess"}),
  JSON.stringify({cmd: "native_info", args: {}, key: "0".repeat(32)}),
  JSON.stringify({cmd: "native_info", args: {}, key: null}),
  {cmd: "native_info", args: {}, key: "guess"},
  "native_info",
  JSON.stringify({cmd: 42, args: {}}),
])js";

// Run in a frame: what the frame sees, and the outcome of posting each message.
const std::string FRAME_PROBE = R"js(async (messages) => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lumoraInvoke;
  let top;
  try { top = typeof window.top.__lumoraInvoke; } catch (e) { top = "blocked"; }
  const out = {invoke: typeof window.__lumoraInvoke, handler: !!handler, top, results: []};
  for (const message of messages) {
    try {
      const value = await handler.postMessage(message);
      out.results.push({value: value === undefined ? null : value});
    } catch (e) {
      out.results.push({error: String(e && e.message || e)});
    }
  }
  return out;
})js";

void expect_refused(const Json& probe, const std::string& top) {
  EXPECT_EQ(probe["invoke"], "undefined");
  EXPECT_EQ(probe["handler"], true);
  EXPECT_EQ(probe["top"], top);
  ASSERT_EQ(probe["results"].size(), 7u) << probe.dump();
  for (const auto& result : probe["results"]) EXPECT_TRUE(result.contains("error")) << result.dump();
  // The guessed key of a well-formed call gets the refusal of the capability.
  EXPECT_EQ(probe["results"][1], Json({{"error", "Command native_info not allowed by ACL"}}));
}

// Frames get no invoke function, and their own messages to the handler are
// refused, from the app's origin or another one; the top frame is served.
TEST_F(WebApp, FramesAreRefused) {
  app.set_route("/inner", HttpResponse::html(FixtureWebApp::page("<p>inner</p>", {}, "Inner")));
  app.set_route("/framed", HttpResponse::html(FixtureWebApp::page(
                               "<div id=\"root\"><p>outer</p></div><iframe src=\"/inner\"></iframe>", {}, "Outer")));
  EXPECT_EQ(app.eval_in_page("setTimeout(() => location.assign('/framed'), 0); 'going'"), "going");
  ASSERT_TRUE(app.wait_for_page(10s, 2));
  ASSERT_EQ(app.eval_in_page("document.title"), "Outer");
  ASSERT_EQ(app.eval_in_page("document.title", 10s, true), "Inner");
  EXPECT_EQ(call("native_info"), answered(NATIVE_INFO));

  // A frame of the app's own origin.
  expect_refused(app.eval_in_page("(" + FRAME_PROBE + ")(" + FRAME_MESSAGES + ")", 10s, true), "function");

  // A frame of another (opaque) origin, driven from the top page by messages.
  const Json probe = app.eval_in_page(R"js((async () => {
    const html = "<script>addEventListener('message', async (e) => {" +
                 "parent.postMessage(await (" + )js" + Json(FRAME_PROBE).dump() + R"js( + ")(e.data), '*');" +
                 "}, {once: true});</scr" + "ipt>";
    const frame = document.createElement("iframe");
    frame.src = "data:text/html;charset=utf-8," + encodeURIComponent(html);
    await new Promise((resolve) => { frame.onload = resolve; document.body.appendChild(frame); });
    return await new Promise((resolve) => {
      addEventListener("message", (e) => resolve(e.data), {once: true});
      frame.contentWindow.postMessage()js" + FRAME_MESSAGES + R"js(, "*");
    });
  })())js");
  expect_refused(probe, "blocked");

  // The top frame is still served afterwards.
  EXPECT_EQ(call("native_info"), answered(NATIVE_INFO));
}

// The exact script that bridge::emit evaluates reaches the page's listeners,
// with names and payloads that need escaping.
TEST_F(WebApp, EmitScriptReachesTheListeners) {
  ASSERT_EQ(app.eval_in_page(R"js((async () => {
    window.__received = [];
    for (const name of ["update", "we\"ird\\na\nme\u0001"]) {
      await window.__LUMORA_NATIVE__.addListener(name, (payload) => window.__received.push([name, payload]));
    }
    return true;
  })())js"),
            true);
  const std::string weird = "we\"ird\\na\nme\x01";
  const Json update = {{"state", "ready"}, {"version", "0.3.11"}};
  const Json odd = {{"quote", "\"</script>"}, {"list", {1, nullptr, true}}};
  EXPECT_EQ(app.eval_in_page("(" + bridge::emit_script("update", update) + ", true)"), true);
  EXPECT_EQ(app.eval_in_page("(" + bridge::emit_script(weird, odd) + ", true)"), true);
  EXPECT_EQ(app.eval_in_page("(" + bridge::emit_script("nobody-listens", nullptr) + ", true)"), true);
  EXPECT_EQ(app.eval_in_page("window.__received"), Json::array({Json::array({"update", update}), Json::array({weird, odd})}));
}

// The built-in start page in window "main" may call the commands too. With
// the web app out of reach the start page stays on screen.
TEST(CommandBridge, TheStartPageIsServed) {
  Env env;
  Inspector inspector;
  ShellOptions options;
  options.env = inspector.env();
  Shell shell(env, options);
  ASSERT_TRUE(shell.wait_for_window({.title = "Lumora"}));
  ASSERT_TRUE(inspector.wait_for(START, "typeof window.__lumoraInvoke === 'function'", 15s));
  const auto eval = [&](const std::string& expression) {
    auto got = inspector.eval(START, expression);
    return got ? *got : Json{{"inspector", got.error()}};
  };
  EXPECT_EQ(eval(invoke_expression("native_info", "undefined")), answered(NATIVE_INFO));
  EXPECT_EQ(eval(invoke_expression("update_state", "{}")), answered(R"({"state":"none","version":null})"));
  EXPECT_EQ(eval(invoke_expression("Native_info", "{}")), acl_refusal("Native_info"));
}

}  // namespace
}  // namespace lumora::e2e
