// The web engine's web processes, in the real shell: the program's extension
// runs in the web process of window "main" while the loading screen that it
// watches still comes and goes on the web app's page, and the processes paint
// on the CPU where GL renders in software.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

TEST(WebProcessExtension, RunsInTheWebProcessWhileTheLoadingScreenComesAndGoes) {
  Env env;
  FixtureWebApp app;
  app.start();
  Shell shell(env);
  ASSERT_TRUE(shell.wait_for_window({}, 30s)) << shell.stderr_text();
  ASSERT_TRUE(app.wait_for_page(30s)) << shell.stderr_text();

  const auto web = descendants_named(shell.pid(), "WebKitWebProces");
  ASSERT_FALSE(web.empty());
  const std::string extension = fs::canonical(LUMORA_BINARY_DIR "/web-extension/lumora-web-extension.so").string();
  for (pid_t pid : web)
    EXPECT_NE(read_file("/proc/" + std::to_string(pid) + "/maps").find(extension), std::string::npos)
        << "web process " << pid << " does not run " << extension;
  for (pid_t pid : descendants_named(shell.pid(), "WebKitNetworkPr"))
    EXPECT_EQ(read_file("/proc/" + std::to_string(pid) + "/maps").find(extension), std::string::npos);

  // The fixture inbox draws at once: the loading screen leaves as usual.
  EXPECT_TRUE(wait_until(
      [&] {
        auto gone = app.try_eval_in_page(page_script("document.querySelectorAll(__SPLASH_ELEMENT__).length === 0"), 5s);
        return gone && *gone == true;
      },
      20s, 100ms));
}

// The value of `name` in the starting environment of process `pid`.
std::optional<std::string> environment_value(pid_t pid, const std::string& name) {
  const std::string all = read_file("/proc/" + std::to_string(pid) + "/environ");
  const std::string key = name + "=";
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = std::min(all.find('\0', at), all.size());
    if (all.compare(at, key.size(), key) == 0) return all.substr(at + key.size(), end - at - key.size());
    at = end + 1;
  }
  return std::nullopt;
}

// Told by the shell to paint on the CPU, without compositing through GL, when
// GL renders in software; a setting of the user's stands. The default
// browser, which the shell also starts, gets the user's environment, not the
// shell's switches.
TEST(Painting, WebProcessesPaintOnTheCpuWhereGlIsSoftwareAndNoOtherProgramIsTold) {
  const std::string switches[] = {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "WEBKIT_DISABLE_COMPOSITING_MODE"};
  struct Case {
    std::map<std::string, std::string> env;
    std::string web;      // each switch in the web process
    std::string browser;  // each switch in the browser, "-" when unset
  };
  const Case cases[] = {
      {{{"LIBGL_ALWAYS_SOFTWARE", "1"}}, "1", "-"},
      {{{"LIBGL_ALWAYS_SOFTWARE", "1"}, {switches[0], "0"}, {switches[1], "0"}}, "0", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.web);
    Env env;
    // Writes down the switches as the browser sees them.
    DefaultBrowser browser(env, "\"${" + switches[0] + ":--} ${" + switches[1] + ":--}\"");
    FixtureWebApp app;
    app.set_route("/", HttpResponse::html(FixtureWebApp::page(
                           "<div id='root'><a target='_blank' href='https://elsewhere.example/' "
                           "style='position:fixed;inset:0;display:block'>elsewhere</a></div>")));
    app.start();
    ShellOptions options;
    options.env = c.env;
    for (const auto& name : switches)
      if (!c.env.contains(name)) options.unset_env.push_back(name);
    Shell shell(env, options);
    auto main = shell.wait_for_window({}, 30s);
    ASSERT_TRUE(main) << shell.stderr_text();
    ASSERT_TRUE(app.wait_for_page(30s)) << shell.stderr_text();

    const auto web = descendants_named(shell.pid(), "WebKitWebProces");
    ASSERT_FALSE(web.empty());
    for (pid_t pid : web)
      for (const auto& name : switches) EXPECT_EQ(environment_value(pid, name), c.web) << name << ", web process " << pid;

    // Clicks reach the page once the loading screen is gone.
    ASSERT_TRUE(wait_until([&] { return app.try_eval_in_page(splash_gone()) == Json(true); },
                           20s, 100ms));
    env.click(*main, main->width / 2, main->height / 2);
    EXPECT_TRUE(wait_until([&] { return !browser.opened().empty(); }, 10s)) << shell.stderr_text();
    EXPECT_EQ(browser.opened(), c.browser + " " + c.browser + "\n");
  }
}

// The About window shows its page in window "main"'s web process: no web
// process has to start before its page can be drawn.
TEST(WebProcess, TheAboutWindowStartsNoneOfItsOwn) {
  Env env;
  FixtureWebApp app;
  app.start();
  Shell shell(env);
  auto main = shell.wait_for_window({}, 30s);
  ASSERT_TRUE(main);
  ASSERT_TRUE(app.wait_for_page(30s));
  const auto before = descendants_named(shell.pid(), "WebKitWebProces");
  ASSERT_EQ(before.size(), 1u);
  for (int opening = 0; opening < 2; ++opening) {
    SCOPED_TRACE(opening);
    env.choose_from_last_menu(*main, 1);  // About Lumora
    auto about = shell.wait_for_window({.title = "About Lumora for Linux"}, 15s);
    ASSERT_TRUE(about);
    EXPECT_EQ(descendants_named(shell.pid(), "WebKitWebProces"), before);
    env.request_close(about->id);
    ASSERT_TRUE(env.wait_for_no_window({.title = "About Lumora for Linux"}));
  }
  // The web app goes on in that process.
  EXPECT_EQ(app.eval_in_page("1 + 1"), 2);
}

}  // namespace
}  // namespace lumora::e2e
