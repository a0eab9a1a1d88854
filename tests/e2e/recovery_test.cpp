// The shell finds its way back by itself, with the real binary: after its
// network process has died.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace lumora::e2e {
namespace {

const std::string NATIVE_INFO =
    R"({"appVersion":"0.3.10","bridgeVersion":1,"capabilities":["app-update","app-return"],"platform":"linux"})";

// A page of the web app at any path, drawn at once.
HttpResponse app_page(std::string_view title = "Inbox") {
  return HttpResponse::html(FixtureWebApp::page("<div id=\"root\"><p>Mail</p></div>", "", title));
}

// The shell on the fixture web app.
struct Session {
  Env env;
  FixtureWebApp app;
  std::unique_ptr<Shell> shell;
  std::optional<WindowInfo> main;

  Session() {
    app.set_route("/", app_page());
    app.set_route("/check", HttpResponse::text("ok"));
    app.start();
    shell = std::make_unique<Shell>(env);
    main = shell->wait_for_window({}, 30s);
    if (main) app.wait_for_page(30s);
  }
  bool ready() const { return main.has_value() && !app.pages().empty(); }

  // The page's answer to native_info through the bridge; the error text when
  // the page does not answer.
  Json native_info(Duration timeout = 5s) {
    auto answer = app.try_eval_in_page("window.__lumoraInvoke('native_info').then((v) => JSON.stringify(v))", timeout);
    return answer ? *answer : Json(answer.error());
  }
  // Kills the engine's processes named `prefix` below the shell; how many.
  std::size_t kill_all(const std::string& prefix) {
    const auto pids = descendants_named(shell->pid(), prefix);
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    return pids.size();
  }
};

// After the network process died, the page's requests and commands work
// again without a reload: the test certificate stays trusted in the network
// process that the engine starts next.
TEST(Recovery, NetworkProcessDeathLeavesThePageWorking) {
  Session s;
  ASSERT_TRUE(s.ready());
  s.app.eval_in_page("window.__mark = 'same document'; true");
  ASSERT_GT(s.kill_all("WebKitNetworkPr"), 0u);
  EXPECT_TRUE(wait_until(
      [&] { return s.app.try_eval_in_page("fetch('/check').then((r) => r.status)", 2s) == Json(200); }, 20s, 200ms));
  EXPECT_EQ(s.native_info(), NATIVE_INFO);
  EXPECT_EQ(s.app.eval_in_page("window.__mark"), "same document");
  // A new load of the page is trusted too.
  const auto before = s.app.pages().size();
  s.app.eval_in_page("setTimeout(() => location.reload(), 0); true");
  EXPECT_TRUE(s.app.wait_for_page(20s, before + 1));
}

}  // namespace
}  // namespace lumora::e2e
