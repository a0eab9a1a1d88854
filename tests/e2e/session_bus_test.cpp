// The program when its session bus goes away under it: a daemon that
// crashed, a session torn down around a program that outlives it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace lumora::e2e {
namespace {

// A lost session bus quits the program the way an ending signal does (the
// page goes away as in a browser and what it stored in its last moment is
// there at the next start) but says so in one line of its own and ends with
// a status of its own, not as a SIGTERM that nobody sent.
TEST(SessionBus, LosingItQuitsWithOneLineAndAStatusOfItsOwn) {
  Env env;
  FixtureWebApp app;
  app.set_route("/", HttpResponse::html(FixtureWebApp::page("<div id=\"root\"><p>Inbox</p></div>", "", "Inbox")));
  app.start();
  {
    Shell shell(env);
    auto main = shell.wait_for_window({.title = "Inbox"}, 30s);
    ASSERT_TRUE(main) << shell.stderr_text();
    ASSERT_TRUE(app.wait_for_page(30s));
    ASSERT_EQ(app.eval_in_page("addEventListener('unload', () => localStorage.setItem('ending', 'bus lost')); true"),
              true);
    // The one dbus-daemon below the test process is the Env's bus.
    const auto daemons = descendants_named(getpid(), "dbus-daemon");
    ASSERT_EQ(daemons.size(), 1u);
    ASSERT_EQ(::kill(daemons[0], SIGKILL), 0);

    EXPECT_EQ(shell.wait_exit(20s), 69);
    std::vector<std::string> lines;
    std::ranges::copy_if(shell.stderr_lines(), std::back_inserter(lines),
                         [](const std::string& line) { return line.starts_with("lumora:"); });
    ASSERT_EQ(lines.size(), 1u) << shell.stderr_text();
    EXPECT_TRUE(lines[0].starts_with("lumora: the session bus was lost; quitting: ")) << lines[0];
    EXPECT_EQ(shell.stderr_text().find("CRITICAL"), std::string::npos) << shell.stderr_text();
  }
  // The next start finds no bus and runs as a first instance.
  Shell again(env);
  ASSERT_TRUE(again.wait_for_window({.title = "Inbox"}, 30s)) << again.stderr_text();
  ASSERT_TRUE(app.wait_for_page(30s, 2));
  EXPECT_EQ(app.eval_in_page("localStorage.getItem('ending')"), "bus lost");
}

}  // namespace
}  // namespace lumora::e2e
