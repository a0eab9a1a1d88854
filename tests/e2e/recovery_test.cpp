// The shell finds its way back by itself, with the real binary: after its
// network process has died, and after a damaged cookie database.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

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

// The app data folder of the test build.
std::string app_data(const Env& env) { return env.data_home() + "/app.lumora.shell.test"; }

// A cookie database that is not one is moved aside, said so on stderr, and a
// new one keeps the sign-in for the next start.
TEST(Recovery, DamagedCookieDatabaseIsSetAsideAndSignInSurvivesTheNextStart) {
  Env env;
  std::string noise(64 * 1024, '\0');
  std::mt19937 random(19);
  for (auto& byte : noise) byte = static_cast<char>(random());
  write_file(app_data(env) + "/cookies.sqlite", noise);

  FixtureWebApp app;
  app.set_route("/", app_page());
  app.set_route("/sign-in", HttpResponse{.status = 200,
                                         .content_type = "text/plain",
                                         .body = "signed in",
                                         .headers = {{"Set-Cookie", "account=7; Max-Age=86400; Path=/; Secure; HttpOnly"}}});
  app.start();
  {
    Shell shell(env);
    auto main = shell.wait_for_window({}, 30s);
    ASSERT_TRUE(main);
    ASSERT_TRUE(app.wait_for_page(30s));
    ASSERT_EQ(app.eval_in_page("fetch('/sign-in').then((r) => r.status)"), 200);
    env.request_close(main->id);
    ASSERT_EQ(shell.wait_exit(15s), 0);

    std::vector<std::string> lines;
    for (const auto& line : shell.stderr_lines())
      if (line.starts_with("lumora: ")) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u) << shell.stderr_text();
    EXPECT_TRUE(lines[0].starts_with("lumora: the cookie database is damaged: ")) << lines[0];
  }
  std::vector<std::string> aside;
  for (const auto& entry : fs::directory_iterator(app_data(env)))
    if (entry.path().filename().string().starts_with("cookies.sqlite.damaged-")) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), noise);
  {
    Shell shell(env);
    ASSERT_TRUE(shell.wait_for_window({}, 30s));
    ASSERT_TRUE(app.wait_for_page(30s, 2));
    EXPECT_EQ(app.requests("/").back().header("cookie"), "account=7");
    EXPECT_EQ(shell.stderr_text().find("lumora: "), std::string::npos) << shell.stderr_text();
  }
}

}  // namespace
}  // namespace lumora::e2e
