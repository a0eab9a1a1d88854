// Quitting with a page that has unsent changes, with the real binary. The
// page keeps a backup of the draft being written in local storage, asks to
// stay (beforeunload) while there is one, and deletes the backup as it is
// unloaded: in a browser the unload runs only once the user has agreed to
// leave. Quitting by hand asks the user the leave-page question; an ending
// that nobody can answer (a signal) keeps the page as it was, with its draft
// backup on disk for the next start.
#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/inspector.h"

namespace lumora::e2e {
namespace {

const std::string DRAFT_PAGE = FixtureWebApp::page(R"(<div id="root"><textarea id="draft"></textarea></div>
<script>
  const draft = document.getElementById("draft");
  draft.addEventListener("input", () => localStorage.setItem("draft", draft.value));
  addEventListener("beforeunload", (event) => {
    if (!localStorage.getItem("draft")) return;
    event.preventDefault();
    event.returnValue = "unsent";
  });
  addEventListener("pagehide", () => localStorage.setItem("left", "pagehide"));
  addEventListener("unload", () => localStorage.removeItem("draft"));
</script>)",
                                                   "", "Inbox");

const std::string DIALOG_PAGE = "lumora-app://localhost/dialog.html";
const std::string READ_STORED = "({draft: localStorage.getItem('draft'), left: localStorage.getItem('left')})";

// How the test ends the program.
enum class Ending { close, ctrl_q, menu_quit, sigterm, sigint, sighup };

struct Started {
  Shell shell;
  std::optional<WindowInfo> main;
};

// Types a draft into the page, as a user does: the keys are the page's user
// activation, without which the engine asks nobody about leaving it.
void write_draft(Env& env, FixtureWebApp& app, const WindowInfo& main) {
  ASSERT_EQ(app.eval_in_page("document.getElementById('draft').focus(); true"), true);
  env.type(main, "Dear Ann");
  ASSERT_TRUE(wait_until([&] { return app.eval_in_page("localStorage.getItem('draft')") == "Dear Ann"; }, 10s));
}

void end_by_hand(Env& env, const WindowInfo& main, Ending ending) {
  switch (ending) {
    case Ending::close: env.request_close(main.id); break;
    case Ending::ctrl_q: env.key(main, "ctrl+q"); break;
    case Ending::menu_quit:
      // File: "Close Window", a separator, "Quit".
      env.open_first_menu(main);
      for (const char* key : {"Down", "Down", "Return"}) {
        env.xdotool({"key", key});
        env.round_trip(main);
      }
      break;
    default: FAIL() << "not an ending by hand";
  }
}

int signal_of(Ending ending) {
  return ending == Ending::sigterm ? SIGTERM : ending == Ending::sigint ? SIGINT : SIGHUP;
}

// Quitting by hand asks the standard leave-page question in the program's own
// dialog. "Stay on Page" keeps the program running with the page untouched;
// "Leave Page" quits, and the page's pagehide and unload handlers run (here
// deleting the draft's backup, as the user agreed to).
TEST(LeavePage, QuittingByHandAsksTheUserAndOnlyAConfirmedQuitGoesOn) {
  FixtureWebApp app;
  app.set_route("/", HttpResponse::html(DRAFT_PAGE));
  app.start();
  std::size_t pages = 0;
  for (Ending ending : {Ending::close, Ending::ctrl_q, Ending::menu_quit}) {
    SCOPED_TRACE(static_cast<int>(ending));
    Env env;
    Inspector inspector;
    {
      Shell shell(env, {.env = inspector.env()});
      auto main = shell.wait_for_window({.title = "Inbox"}, 30s);
      ASSERT_TRUE(main) << shell.stderr_text();
      ASSERT_TRUE(app.wait_for_page(30s, ++pages));
      write_draft(env, app, *main);

      end_by_hand(env, *main, ending);
      auto question = shell.wait_for_window({.title = "Lumora"});
      ASSERT_TRUE(question) << "no leave-page question";
      ASSERT_TRUE(inspector.wait_for(DIALOG_PAGE, "document.activeElement.id === 'primary'"));
      EXPECT_EQ(inspector.eval(DIALOG_PAGE, "[headline.textContent, detail.textContent, primary.textContent, "
                                            "secondary.textContent]"),
                Json::array({"Leave this page?", "Changes that you made may not be saved.", "Leave Page",
                             "Stay on Page"}));
      env.key(*question, "Escape");  // "Stay on Page"
      ASSERT_TRUE(env.wait_for_no_window({.title = "Lumora", .pid = shell.pid()}));
      ASSERT_TRUE(env.round_trip(*main));
      EXPECT_TRUE(shell.running());
      const auto still = env.window(main->id);
      EXPECT_TRUE(still && still->viewable) << "the window went away";
      EXPECT_EQ(app.eval_in_page(READ_STORED), (Json{{"draft", "Dear Ann"}, {"left", nullptr}}));

      // Asked again, the user leaves.
      end_by_hand(env, *main, ending);
      question = shell.wait_for_window({.title = "Lumora"});
      ASSERT_TRUE(question) << "no leave-page question the second time";
      ASSERT_TRUE(inspector.wait_for(DIALOG_PAGE, "document.activeElement.id === 'primary'"));
      env.key(*question, "Return");  // "Leave Page"
      EXPECT_EQ(shell.wait_exit(15s), 0);
    }
    Shell next(env);
    ASSERT_TRUE(next.wait_for_window({.title = "Inbox"}, 30s));
    ASSERT_TRUE(app.wait_for_page(30s, ++pages));
    EXPECT_EQ(app.eval_in_page(READ_STORED), (Json{{"draft", nullptr}, {"left", "pagehide"}}));
  }
}

// An ending that nobody can answer does not unload a page that asks to stay:
// its handlers do not run, and the draft's backup that it stored is there at
// the next start. The process still ends by the signal.
TEST(LeavePage, ASignalKeepsAPageThatAsksToStayWithWhatItStored) {
  FixtureWebApp app;
  app.set_route("/", HttpResponse::html(DRAFT_PAGE));
  app.start();
  std::size_t pages = 0;
  for (Ending ending : {Ending::sigterm, Ending::sigint, Ending::sighup}) {
    const int signal = signal_of(ending);
    SCOPED_TRACE(signal);
    Env env;
    {
      Shell shell(env);
      auto main = shell.wait_for_window({.title = "Inbox"}, 30s);
      ASSERT_TRUE(main) << shell.stderr_text();
      ASSERT_TRUE(app.wait_for_page(30s, ++pages));
      write_draft(env, app, *main);
      shell.signal(signal);
      EXPECT_EQ(shell.wait_exit(15s), 128 + signal);
    }
    Shell next(env);
    ASSERT_TRUE(next.wait_for_window({.title = "Inbox"}, 30s));
    ASSERT_TRUE(app.wait_for_page(30s, ++pages));
    EXPECT_EQ(app.eval_in_page(READ_STORED), (Json{{"draft", "Dear Ann"}, {"left", nullptr}}));
  }
}

// A signal while the leave-page question is on screen: nobody is there to
// answer it any more, so the page stays as it was and the program ends.
TEST(LeavePage, ASignalWhileTheQuestionIsOpenKeepsThePage) {
  FixtureWebApp app;
  app.set_route("/", HttpResponse::html(DRAFT_PAGE));
  app.start();
  Env env;
  {
    Shell shell(env);
    auto main = shell.wait_for_window({.title = "Inbox"}, 30s);
    ASSERT_TRUE(main) << shell.stderr_text();
    ASSERT_TRUE(app.wait_for_page(30s));
    write_draft(env, app, *main);
    env.key(*main, "ctrl+q");
    ASSERT_TRUE(shell.wait_for_window({.title = "Lumora"})) << "no leave-page question";
    shell.signal(SIGTERM);
    EXPECT_EQ(shell.wait_exit(15s), 128 + SIGTERM);
  }
  Shell next(env);
  ASSERT_TRUE(next.wait_for_window({.title = "Inbox"}, 30s));
  ASSERT_TRUE(app.wait_for_page(30s, 2));
  EXPECT_EQ(app.eval_in_page(READ_STORED), (Json{{"draft", "Dear Ann"}, {"left", nullptr}}));
}

// A page that the engine could keep for going back (its answer may be
// stored, nothing of it is still loading: here no control channel either)
// is unloaded all the same as the
// program ends, as a browser closes a tab: its unload handler runs, not only
// its pagehide handler. The title tells that the handlers are in place.
TEST(LeavePage, APageThatCouldBeKeptForGoingBackIsUnloadedAtTheEnd) {
  const std::string quiet_page = R"(<!doctype html><html><head><meta charset="utf-8"><title>Inbox</title></head>
<body><div id="root"></div><script>
  addEventListener("pagehide", () => localStorage.setItem("pagehide", "ran"));
  addEventListener("unload", () => localStorage.setItem("unload", "ran"));
  document.title = "Ready";
</script></body></html>)";
  const std::string read_back = FixtureWebApp::page("<div id=\"root\"></div>", "", "Inbox");
  struct Case {
    std::string name;
    int status;
  };
  for (const Case& c : {Case{"ctrl+q", 0}, Case{"SIGTERM", 128 + SIGTERM}}) {
    SCOPED_TRACE(c.name);
    FixtureWebApp app;
    // The fixture's answers forbid storing them unless a route says
    // otherwise, and such a page is never kept for going back.
    HttpResponse cacheable = HttpResponse::html(quiet_page);
    cacheable.headers = {{"Cache-Control", "private, max-age=0"}};
    app.set_route("/", cacheable);
    app.start();
    Env env;
    {
      Shell shell(env);
      auto main = shell.wait_for_window({.title = "Ready"}, 30s);
      ASSERT_TRUE(main) << shell.stderr_text();
      if (c.name == "ctrl+q") {
        env.key(*main, "ctrl+q");
      } else {
        shell.signal(SIGTERM);
      }
      EXPECT_EQ(shell.wait_exit(15s), c.status);
    }
    app.set_route("/", HttpResponse::html(read_back));
    Shell next(env);
    ASSERT_TRUE(next.wait_for_window({.title = "Inbox"}, 30s));
    ASSERT_TRUE(app.wait_for_page(30s));
    EXPECT_EQ(app.eval_in_page("[localStorage.getItem('pagehide'), localStorage.getItem('unload')]"),
              Json::array({"ran", "ran"}));
  }
}

}  // namespace
}  // namespace lumora::e2e
