// The web view's own file chooser, which a page's <input type=file> opens
// (an upload in the web app), used with the keyboard as people do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace lumora::e2e {
namespace {

// An input that fills the page, so that a click anywhere opens the chooser.
const std::string UPLOAD_PAGE = FixtureWebApp::page(
    R"(<input type="file" id="upload" style="position:fixed;left:0;top:0;width:100vw;height:100vh">)", "", "Upload");

// The lines of GLib's log functions (GTK's and WebKit's among them) on stderr,
// e.g. "(lumora-shell:123): Gtk-CRITICAL **: …".
std::vector<std::string> glib_log_lines(const Shell& shell) {
  std::vector<std::string> found;
  for (const auto& line : shell.stderr_lines())
    if (line.find("-CRITICAL **") != std::string::npos || line.find("-WARNING **") != std::string::npos)
      found.push_back(line);
  return found;
}

// Ctrl+L, a path typed into the location entry and Return choose the file:
// the page gets it, and GTK has nothing to complain about on the way.
TEST(FileChooser, APathTypedAfterCtrlLIsChosenWithoutComplaint) {
  Env env;
  FixtureWebApp app;
  app.set_route("/", HttpResponse::html(UPLOAD_PAGE));
  app.start();
  const std::string file = env.home() + "/attachment.txt";
  write_file(file, "the file to send");
  Shell shell(env);
  auto main = shell.wait_for_window({.title = "Upload"}, 30s);
  ASSERT_TRUE(main) << shell.stderr_text();
  ASSERT_TRUE(app.wait_for_page(30s));
  ASSERT_TRUE(wait_until([&] { return app.try_eval_in_page(splash_gone(), 2s) == Json(true); }, 30s, 100ms));

  env.click(*main, main->width / 2, main->height / 2);
  std::optional<WindowInfo> chooser;
  ASSERT_TRUE(wait_until(
      [&] {
        for (auto& w : env.windows({.pid = shell.pid()}))
          if (w.id != main->id) chooser = w;
        return chooser.has_value();
      },
      20s))
      << "no file chooser";
  EXPECT_EQ(chooser->transient_for, main->id);
  env.key(*chooser, "ctrl+l");
  env.type(*chooser, file);
  // The chooser takes Return once it has looked the typed path up, as a
  // person sees when its Open button wakes up: press until it has gone.
  const auto chooser_gone = [&] { return !env.window(chooser->id) || !env.window(chooser->id)->viewable; };
  for (int attempt = 0; attempt < 6 && !chooser_gone(); ++attempt) {
    env.key(*chooser, "Return");
    wait_until(chooser_gone, 5s);
  }
  ASSERT_TRUE(chooser_gone()) << "the chooser did not take the path";
  ASSERT_TRUE(wait_until(
      [&] {
        return app.try_eval_in_page("Array.from(document.getElementById('upload').files, (f) => f.name)", 2s) ==
               Json::array({"attachment.txt"});
      },
      20s))
      << "the page did not get the file";
  // Every key has been handled, the last release included.
  ASSERT_TRUE(env.round_trip(*main));
  EXPECT_EQ(glib_log_lines(shell), std::vector<std::string>{}) << shell.stderr_text();
}

}  // namespace
}  // namespace lumora::e2e
