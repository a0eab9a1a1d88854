// The shell finds its way back by itself, with the real binary: after its web
// process or its network process has died, after the web app's server was
// away for a while, and after a damaged cookie database.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "config.h"
#include "e2e/harness.h"
#include "e2e/inspector.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

const std::string START = "lumora-app://localhost/index.html";
const std::string NATIVE_INFO = R"({"appVersion":")" + std::string(config::VERSION_TEXT) +
                                R"(","bridgeVersion":1,"capabilities":["app-update","app-return"],"platform":"linux"})";

// A page of the web app at any path, drawn at once.
HttpResponse app_page(std::string_view title = "Inbox") {
  return HttpResponse::html(FixtureWebApp::page("<div id=\"root\"><p>Mail</p></div>", "", title));
}

// The shell on the fixture web app, with its inspector.
struct Session {
  Env env;
  Inspector inspector;
  FixtureWebApp app;
  std::unique_ptr<Shell> shell;
  std::optional<WindowInfo> main;

  Session() {
    app.set_route("/", app_page());
    app.set_route("/mail/*", app_page());
    app.set_route("/check", HttpResponse::text("ok"));
    app.start();
    ShellOptions options;
    options.env = inspector.env();
    shell = std::make_unique<Shell>(env, options);
    main = shell->wait_for_window({}, 30s);
    if (main) app.wait_for_page(30s);
  }
  bool ready() const { return main.has_value() && !app.pages().empty(); }

  // Where the page is, path and query.
  Json here() { return app.eval_in_page("location.pathname + location.search"); }
  // Moves the page to `path` and waits until it has loaded there.
  bool go(const std::string& path) {
    const auto n = app.pages().size();
    app.eval_in_page("setTimeout(() => location.assign(" + Json(path).dump() + "), 0); true");
    return app.wait_for_page(20s, n + 1);
  }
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

// The web processes below the shell that have started up: the engine has
// loaded the program's extension into them. (The engine itself cannot take
// a process that dies before it has even said hello.)
std::vector<pid_t> started_web_processes(const Shell& shell) {
  static const std::string extension =
      fs::canonical(LUMORA_BINARY_DIR "/web-extension/lumora-web-extension.so").string();
  std::vector<pid_t> out;
  for (pid_t pid : descendants_named(shell.pid(), "WebKitWebProces"))
    if (read_file("/proc/" + std::to_string(pid) + "/maps").find(extension) != std::string::npos) out.push_back(pid);
  return out;
}

// After its web process died, window "main" shows the page it was on again,
// with the bridge, the loading screen's dismissal, the menu's Settings… and
// links of a second start working as after a normal start.
TEST(Recovery, WebProcessDeathBringsThePageBackWithEverythingWorking) {
  Session s;
  ASSERT_TRUE(s.ready());
  ASSERT_TRUE(s.go("/mail/42?view=full"));
  const auto before = s.app.pages().size();
  const auto victims = started_web_processes(*s.shell);
  ASSERT_FALSE(victims.empty());
  for (pid_t pid : victims) ::kill(pid, SIGKILL);

  ASSERT_TRUE(s.app.wait_for_page(30s, before + 1)) << "no page after the web process died";
  EXPECT_EQ(s.here(), "/mail/42?view=full");
  EXPECT_EQ(s.native_info(), NATIVE_INFO);
  EXPECT_TRUE(wait_until([&] { return s.app.try_eval_in_page(splash_gone()) == Json(true); }, 20s, 100ms));

  s.env.key(*s.main, "ctrl+comma");
  EXPECT_TRUE(wait_until([&] { return s.app.try_eval_in_page("location.pathname", 2s) == Json("/settings"); }, 10s,
                         100ms));
  Shell second(s.env, {.args = {"mailto:someone@example.com"}});
  EXPECT_EQ(second.wait_exit(15s), 0);
  EXPECT_TRUE(wait_until(
      [&] {
        return s.app.try_eval_in_page("location.pathname + location.search", 2s) ==
               Json("/compose/?mailto=mailto%3Asomeone%40example%2Ecom");
      },
      10s, 100ms));
}

// Every window whose page died shows that page again: the About window,
// which shares window "main"'s web process, and an open in-app dialog (here
// the menu check's up-to-date notice), whose page still answers. Choosing
// About again afterwards focuses a live page.
TEST(Recovery, AboutAndAnOpenDialogShowTheirPagesAgainAfterTheirWebProcessDied) {
  const std::string about_page = "lumora-app://localhost/about.html";
  const std::string dialog_page = "lumora-app://localhost/dialog.html";
  Session s;
  ASSERT_TRUE(s.ready());
  ASSERT_TRUE(wait_until([&] { return s.app.try_eval_in_page(splash_gone(), 2s) == Json(true); }, 20s, 100ms));
  s.env.choose_from_last_menu(*s.main, 1);  // About Lumora
  auto about = s.shell->wait_for_window({.title = "About Lumora for Linux"}, 15s);
  ASSERT_TRUE(about);
  ASSERT_TRUE(s.inspector.wait_for(about_page, "document.readyState === 'complete'", 15s));
  s.env.choose_from_last_menu(*s.main, 2);  // Check for Updates…
  std::optional<WindowInfo> dialog;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& w : s.env.windows({.pid = s.shell->pid()}))
          if (w.transient_for == s.main->id) dialog = w;
        return dialog.has_value();
      },
      15s, 50ms));
  const std::string dialog_shown = "document.getElementById('headline').textContent.startsWith('Lumora is up to date')";
  ASSERT_TRUE(s.inspector.wait_for(dialog_page, dialog_shown, 15s));
  for (const auto& page : {about_page, dialog_page}) {
    auto marked = s.inspector.eval(page, "window.__mark = 'before'");
    ASSERT_TRUE(marked) << marked.error();
  }

  const auto before = s.app.pages().size();
  const auto victims = started_web_processes(*s.shell);
  ASSERT_GE(victims.size(), 2u);  // main's and About's, and the dialog's own
  for (pid_t pid : victims) ::kill(pid, SIGKILL);

  ASSERT_TRUE(s.app.wait_for_page(30s, before + 1)) << "window \"main\" did not come back";
  EXPECT_TRUE(s.inspector.wait_for(
      about_page,
      "window.__mark === undefined && document.readyState === 'complete' && "
      "document.querySelector('h1').textContent === 'Lumora for Linux' && "
      "document.getElementById('version').textContent.startsWith('Version ')",
      20s))
      << "the About page did not come back";
  ASSERT_TRUE(s.inspector.wait_for(dialog_page,
                                   "window.__mark === undefined && " + dialog_shown +
                                       " && document.activeElement.id === 'primary'",
                                   20s))
      << "the dialog's page did not come back";
  // The notice still answers: Return presses OK and the dialog goes.
  s.env.key(*dialog, "Return");
  EXPECT_TRUE(wait_until([&] { return !s.env.window(dialog->id); }, 10s)) << "the dialog does not answer";

  // Chosen again, About is the same window with a page that answers, drawn.
  s.env.choose_from_last_menu(*s.main, 1);
  EXPECT_TRUE(wait_until([&] { return s.env.focused_window() == about->id; }, 10s));
  EXPECT_EQ(s.env.windows({.title = "About Lumora for Linux", .pid = s.shell->pid()}).size(), 1u);
  EXPECT_EQ(s.inspector.eval(about_page, "document.getElementById('years').textContent.slice(0, 4)", 5s),
            Json("2019"));
  EXPECT_TRUE(wait_until([&] { return s.env.pixel(*about, 4, about->height - 4).hex() == "#F2F0EB"; }, 5s))
      << s.env.pixel(*about, 4, about->height - 4).hex();
  EXPECT_EQ(s.native_info(), NATIVE_INFO);
}

// A web process that dies again as soon as it is up is not restarted in a
// tight loop: the shell waits longer each time.
TEST(Recovery, WebProcessThatKeepsDyingIsRestartedLessAndLessOften) {
  Session s;
  ASSERT_TRUE(s.ready());
  std::set<pid_t> known;
  std::vector<Duration> gaps;  // from each death to the next web process
  for (int death = 0; death < 4; ++death) {
    auto victims = started_web_processes(*s.shell);
    ASSERT_FALSE(victims.empty());
    const auto killed = std::chrono::steady_clock::now();
    for (pid_t pid : victims) ::kill(pid, SIGKILL);
    known.insert(victims.begin(), victims.end());
    ASSERT_TRUE(wait_until(
        [&] {
          for (pid_t pid : started_web_processes(*s.shell))
            if (!known.contains(pid)) return true;
          return false;
        },
        30s, 10ms))
        << "no web process after death " << death;
    gaps.push_back(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - killed));
    // The page is up again before the next death.
    ASSERT_TRUE(s.app.wait_for_page(30s, s.app.pages().size() + 1));
    for (pid_t pid : descendants_named(s.shell->pid(), "WebKitWebProces")) known.insert(pid);
  }
  // At once, then after 1 s, 2 s and 4 s.
  EXPECT_GE(gaps[1], 900ms);
  EXPECT_GE(gaps[2], 1900ms);
  EXPECT_GE(gaps[3], 3900ms);
  EXPECT_EQ(s.native_info(), NATIVE_INFO);
}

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

// A request made right after the network process died settles, failed or
// answered, within a bound, and so does every request of the page around
// the deaths; later ones are answered. (The script that asks goes down the
// fixture's control channel, whose waiting poll dies with the process.)
TEST(Recovery, RequestsRightAfterANetworkProcessDeathSettle) {
  Session s;
  ASSERT_TRUE(s.ready());
  const std::string origin = FixtureWebApp::origin();
  // Meanwhile the page makes a request every 20 ms and notes each outcome,
  // "unsettled" once 10 s have passed.
  auto started = s.inspector.eval(origin, R"js((() => {
    window.__outcomes = [];
    window.__requesting = setInterval(() => {
      const entry = {outcome: 'pending'};
      __outcomes.push(entry);
      const late = new Promise((done) => setTimeout(() => done('unsettled'), 10000));
      const outcome = fetch('/check?' + Math.random()).then((r) => 'answered ' + r.status, () => 'failed');
      Promise.race([outcome, late]).then((o) => { entry.outcome = o; });
    }, 20);
    return true;
  })())js");
  ASSERT_TRUE(started) << started.error();
  for (int death = 0; death < 3; ++death) {
    SCOPED_TRACE(death);
    ASSERT_TRUE(wait_until([&] { return !descendants_named(s.shell->pid(), "WebKitNetworkPr").empty(); }, 20s, 10ms));
    ASSERT_EQ(s.app.eval_in_page("fetch('/check').then((r) => r.status)", 20s), 200);
    ASSERT_GT(s.kill_all("WebKitNetworkPr"), 0u);
    const auto right_after = s.app.try_eval_in_page("fetch('/check').then((r) => r.status)", 10s);
    if (!right_after) EXPECT_NE(right_after.error().find("Load failed"), std::string::npos) << right_after.error();
  }
  ASSERT_EQ(s.inspector.eval(origin, "clearInterval(__requesting), true"), Json(true));
  EXPECT_TRUE(s.inspector.wait_for(origin, "__outcomes.every((e) => e.outcome !== 'pending')", 15s));
  EXPECT_EQ(s.inspector.eval(origin, "__outcomes.filter((e) => e.outcome === 'unsettled').length"), Json(0));
  EXPECT_EQ(s.app.eval_in_page("fetch('/check').then((r) => r.status)", 20s), 200);
}

// A load of the web app that fails for lack of a connection shows the start
// page's offline notice, not the engine's error text; once the server is
// back the shell goes to the page that failed by itself. An HTTP error
// answer is a page like any other.
TEST(Recovery, ServerAwayShowsTheOfflineNoticeAndTheFailedPageOnceItIsBack) {
  Session s;
  ASSERT_TRUE(s.ready());
  s.app.stop();
  const auto assigned =
      s.inspector.eval(FixtureWebApp::origin(), "(setTimeout(() => location.assign('/mail/7?x=1'), 0), true)");
  ASSERT_TRUE(assigned) << assigned.error();
  EXPECT_TRUE(
      s.inspector.wait_for(START, page_script("!!document.querySelector(__SPLASH_ELEMENT__ + '[data-offline]')"), 20s))
      << "no offline notice";
  EXPECT_EQ(s.inspector.eval(START, page_script("document.querySelector(__SPLASH_ELEMENT__ + ' strong').textContent")),
            Json("Lumora is offline"));

  const auto before = s.app.pages().size();
  s.app.start();
  ASSERT_TRUE(s.app.wait_for_page(30s, before + 1)) << "the web app did not come back";
  EXPECT_EQ(s.here(), "/mail/7?x=1");
  EXPECT_EQ(s.native_info(), NATIVE_INFO);

  s.app.set_route("/broken", HttpResponse::html(FixtureWebApp::page("<div id='root'>Bad gateway</div>"), 502));
  ASSERT_TRUE(s.go("/broken"));
  EXPECT_EQ(s.here(), "/broken");
}

// How often the page at `path` was tried: requests for it that no request
// for "/" (the start page's probe) separates are one try, since the network
// library sends a request again at once when a kept-alive connection closes
// under it.
std::size_t tries(const FixtureWebApp& app, const std::string& path) {
  std::size_t n = 0;
  bool in_try = false;
  for (const auto& r : app.requests()) {
    if (r.path == path && !in_try) ++n;
    if (r.path == path) in_try = true;
    if (r.path == "/") in_try = false;
  }
  return n;
}

// A page whose connection drops while the rest of the web app answers is
// tried once more, then the shell goes to the web app's home: no endless
// back and forth with the start page, and no offline notice, since the
// origin answers. A later visit to the page is tried once more again; by the
// fourth visit in a row, waits that grew with each loss would keep the start
// page up long enough for its own load timer to call the app offline.
TEST(Recovery, PageWhoseConnectionDropsIsTriedOnceMoreThenHomeIsShown) {
  Session s;
  ASSERT_TRUE(s.ready());
  s.app.set_route("/mail/*", HttpResponse{.raw = HttpResponse::Raw{}});
  const std::string offline_notice =
      page_script("!!document.querySelector(__SPLASH_ELEMENT__ + '[data-offline]')");
  for (int visit = 1; visit <= 4; ++visit) {
    s.app.clear_requests();
    const auto before = s.app.pages().size();
    s.app.eval_in_page("setTimeout(() => location.assign('/mail/7'), 0); true");
    // The notice, once up, stays until the start page is replaced.
    bool offline = false;
    const bool home = wait_until(
        [&] {
          if (s.inspector.eval(START, offline_notice, 2s) == Json(true)) offline = true;
          return s.app.pages().size() > before;
        },
        40s, 100ms);
    ASSERT_TRUE(home) << "visit " << visit << ": no page of the web app; /mail/7 was tried "
                      << tries(s.app, "/mail/7") << " times";
    EXPECT_EQ(s.here(), "/") << "visit " << visit;
    EXPECT_FALSE(offline) << "visit " << visit;
    EXPECT_EQ(tries(s.app, "/mail/7"), 2u) << "visit " << visit;
  }
  EXPECT_EQ(s.native_info(), NATIVE_INFO);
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
