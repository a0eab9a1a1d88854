// Links into the web app with the real binary: mailto: and product links
// handed over by a second start or given at the first, mailto: navigations
// inside the page, links to other sites, and the window title.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace lumora::e2e {
namespace {

// Records the in-page route changes that the web app's router would see.
const std::string ROUTE_RECORDER = R"(<script>
window.__routes = [];
addEventListener("popstate", function () { __routes.push(location.pathname + location.search); });
</script>)";

HttpResponse recording_page(std::string_view body = "<div id=\"root\"><p>Inbox</p></div>") {
  return HttpResponse::html(FixtureWebApp::page(body, ROUTE_RECORDER, "Inbox"));
}

// The page's route changes so far; null when the page does not answer.
Json routes(FixtureWebApp& app) {
  auto value = app.try_eval_in_page("window.__routes", 2s);
  return value ? *value : Json();
}

// Waits until the page has seen `count` route changes and returns them all.
Json wait_for_routes(FixtureWebApp& app, std::size_t count, Duration timeout = 20s) {
  Json seen;
  wait_until(
      [&] {
        seen = routes(app);
        return seen.is_array() && seen.size() >= count;
      },
      timeout, 100ms);
  return seen;
}

// Route lists for failure messages, long entries cut short.
std::string brief(const Json& seen) {
  if (!seen.is_array()) return seen.dump();
  std::string out = "[";
  for (const auto& route : seen) {
    std::string text = route.is_string() ? route.get<std::string>() : route.dump();
    if (text.size() > 80) text = text.substr(0, 80) + "... (" + std::to_string(text.size()) + " bytes)";
    out += (out.size() > 1 ? ", " : "") + text;
  }
  return out + "]";
}

// The address of the page now, path and query.
Json here(FixtureWebApp& app) { return app.eval_in_page("location.pathname + location.search"); }

// Starts the shell on the recording page and waits for the page; marks the
// document so that a reload would show.
struct Session {
  Env env;
  FixtureWebApp app;
  std::unique_ptr<Shell> shell;
  std::optional<WindowInfo> main;

  explicit Session(std::vector<std::string> args = {}, HttpResponse page = recording_page()) {
    app.set_route("/", std::move(page));
    app.start();
    shell = std::make_unique<Shell>(env, ShellOptions{.args = std::move(args)});
    main = shell->wait_for_window({.title = "Inbox"}, 30s);
    if (main && app.wait_for_page()) app.eval_in_page("window.__mark = 'first document'");
  }
  bool ready() const { return main.has_value() && !app.pages().empty(); }
  // The same document is still shown: no reload, no navigation away.
  bool same_document() {
    auto mark = app.try_eval_in_page("window.__mark", 2s);
    return mark && *mark == "first document" && app.pages().size() == 1;
  }
  // Another start of the program with `args`; it hands over and ends with 0.
  void second_start(std::vector<std::string> args) {
    Shell second(env, {.args = std::move(args)});
    EXPECT_EQ(second.wait_exit(15s), 0);
  }
};

const std::string MAILTO_PATH = "/compose/?mailto=mailto%3Asomeone%40example%2Ecom%3Fsubject%3DHello%2520there";

TEST(Links, SecondStartRoutesItsLinkIntoThePageWithoutAReload) {
  Session s;
  ASSERT_TRUE(s.ready());
  // Put window "main" out of sight first: the link must bring it back.
  s.env.xdotool({"windowunmap", std::to_string(s.main->id)});
  ASSERT_TRUE(wait_until([&] { auto w = s.env.window(s.main->id); return w && !w->viewable; }, 5s));

  s.second_start({"mailto:someone@example.com?subject=Hello%20there"});
  Json seen = wait_for_routes(s.app, 1);
  EXPECT_EQ(seen, Json::array({MAILTO_PATH}));
  EXPECT_EQ(here(s.app), MAILTO_PATH);
  EXPECT_TRUE(wait_until([&] { auto w = s.env.window(s.main->id); return w && w->viewable; }, 5s));
  EXPECT_TRUE(wait_until([&] { return s.env.focused_window() == s.main->id; }, 5s));

  s.second_start({"lumora://settings/domains/example.com"});
  seen = wait_for_routes(s.app, 2);
  EXPECT_EQ(seen, Json::array({MAILTO_PATH, "/settings/domains/example.com"}));
  EXPECT_EQ(here(s.app), "/settings/domains/example.com");

  EXPECT_TRUE(s.same_document());
  EXPECT_EQ(s.app.request_count("/compose/*"), 0u);
  EXPECT_EQ(s.app.request_count("/settings/*"), 0u);
  EXPECT_EQ(s.env.windows({.pid = s.shell->pid()}).size(), 1u);
}

TEST(Links, SecondStartsWithoutOneRoutableLinkRouteNothing) {
  Session s;
  ASSERT_TRUE(s.ready());
  const std::vector<std::vector<std::string>> starts = {
      {"mailto:a@example.com", "mailto:b@example.com"},
      {"mailto:a@example.com", "--flag"},
      {"https://example.com/"},
      {"lumora://settings/domains/example"},
      {"lumora://SETTINGS/domains/example.com"},
      {"lumora://settings/domains/example.com/"},
      {"lumora://settings/domains/ex_ample.com"},
      {"mailto:" + std::string(8186, 'a')},  // 8193 bytes
      {"not a link"},
  };
  for (const auto& args : starts) {
    SCOPED_TRACE(args.front().substr(0, 40));
    s.env.xdotool({"windowunmap", std::to_string(s.main->id)});
    ASSERT_TRUE(wait_until([&] { auto w = s.env.window(s.main->id); return w && !w->viewable; }, 5s));
    s.second_start(args);
    // Window "main" comes to the front all the same.
    EXPECT_TRUE(wait_until([&] { auto w = s.env.window(s.main->id); return w && w->viewable; }, 5s));
  }
  // A routable link after all of them is the first and only route the page
  // sees before the next one's.
  const std::string at_limit = "mailto:" + std::string(8185, 'b');  // 8192 bytes
  s.second_start({at_limit});
  s.second_start({"lumora://settings/domains/example.com"});
  const Json seen = wait_for_routes(s.app, 2);
  EXPECT_TRUE(seen == Json::array({"/compose/?mailto=mailto%3A" + std::string(8185, 'b'),
                                   "/settings/domains/example.com"}))
      << brief(seen);
  EXPECT_TRUE(s.same_document());
}

TEST(Links, LinkOfTheFirstStartIsRoutedOnceTheWebAppHasLoaded) {
  Session s({"lumora://settings/domains/Mail.Example.com"});
  ASSERT_TRUE(s.ready());
  Json seen = wait_for_routes(s.app, 1);
  EXPECT_EQ(seen, Json::array({"/settings/domains/Mail.Example.com"}));
  EXPECT_EQ(here(s.app), "/settings/domains/Mail.Example.com");
  // Routed once: the next link's route follows it directly.
  s.second_start({"mailto:next@example.com"});
  EXPECT_EQ(wait_for_routes(s.app, 2),
            Json::array({"/settings/domains/Mail.Example.com", "/compose/?mailto=mailto%3Anext%40example%2Ecom"}));
  EXPECT_TRUE(s.same_document());
  EXPECT_EQ(s.app.request_count("/settings/*"), 0u);
}

TEST(Links, OfTwoRequestsBeforeTheWebAppHasLoadedOnlyTheSecondIsShown) {
  Env env;
  FixtureWebApp app;
  app.set_route("/", recording_page());
  // The web app is out of reach: the start page stays up and probes again.
  Shell first(env, {.args = {"mailto:first@example.com"}});
  ASSERT_TRUE(first.wait_for_window({.title = "Lumora"}, 30s));
  {
    Shell second(env, {.args = {"mailto:second@example.com"}});
    ASSERT_EQ(second.wait_exit(15s), 0);
  }
  app.start();
  ASSERT_TRUE(app.wait_for_page(30s));
  wait_for_routes(app, 1);
  // Only the second: the next link's route follows it directly.
  {
    Shell third(env, {.args = {"mailto:third@example.com"}});
    ASSERT_EQ(third.wait_exit(15s), 0);
  }
  EXPECT_EQ(wait_for_routes(app, 2), Json::array({"/compose/?mailto=mailto%3Asecond%40example%2Ecom",
                                                   "/compose/?mailto=mailto%3Athird%40example%2Ecom"}));
  EXPECT_EQ(app.pages().size(), 1u);
  EXPECT_EQ(app.request_count("/compose/*"), 0u);
}

TEST(Links, MailtoNavigationInThePageIsRefusedAndRouted) {
  Session s;
  ASSERT_TRUE(s.ready());
  // 8193 bytes: refused with no effect. Then one of 8192 bytes, written in capitals.
  s.app.eval_in_page("setTimeout(() => { location.href = 'mailto:' + 'a'.repeat(8186); }, 0); true");
  s.app.eval_in_page("setTimeout(() => { location.href = 'MAILTO:Help@Example.com?x=' + 'c'.repeat(8166); }, 300); true");
  wait_for_routes(s.app, 1);
  // A later one is the next route the page sees: the refused one came to nothing.
  s.app.eval_in_page("setTimeout(() => { location.href = 'mailto:next@example.com'; }, 0); true");
  const Json seen = wait_for_routes(s.app, 2);
  EXPECT_TRUE(seen == Json::array({"/compose/?mailto=mailto%3AHelp%40Example%2Ecom%3Fx%3D" + std::string(8166, 'c'),
                                   "/compose/?mailto=mailto%3Anext%40example%2Ecom"}))
      << brief(seen);
  EXPECT_TRUE(s.same_document());
}

// Starts the shell on a recording page made of `body`, waits until the page
// takes clicks, and marks the document so that a reload would show.
std::optional<WindowInfo> start_clickable(Env& env, FixtureWebApp& app, std::unique_ptr<Shell>& shell,
                                          const std::string& body) {
  app.set_route("/", recording_page(body));
  app.start();
  shell = std::make_unique<Shell>(env);
  auto main = shell->wait_for_window({.title = "Inbox"}, 30s);
  if (!main || !app.wait_for_page()) return std::nullopt;
  app.eval_in_page("window.__mark = 'first document'");
  // Clicks reach the page once the loading screen is gone.
  if (!wait_until([&] { return app.try_eval_in_page(splash_gone()) == Json(true); }, 20s, 100ms)) return std::nullopt;
  return main;
}

// Links to other sites: the same window goes nowhere, a new window goes to
// the desktop's default browser.
TEST(Links, OtherSitesOpenInTheDefaultBrowserOnlyFromNewWindows) {
  const std::string page =
      "<style>a{position:fixed;left:0;width:100%;height:20%;display:block}</style>"
      "<a id='same' style='top:0' href='https://elsewhere.example/same'>same window</a>"
      "<a id='ftp' style='top:20%' target='_blank' href='ftp://elsewhere.example/file'>ftp</a>"
      "<a id='mail' style='top:40%' target='_blank' href='mailto:desk@example.com'>mail</a>"
      "<a id='site' style='top:60%' target='_blank' href='https://elsewhere.example/blank'>site</a>"
      "<a id='next' style='top:80%' target='_blank' href='https://elsewhere.example/next'>next</a>";
  Env env;
  DefaultBrowser browser(env);
  FixtureWebApp app;
  std::unique_ptr<Shell> shell;
  auto main = start_clickable(env, app, shell, page);
  ASSERT_TRUE(main);
  const int fifth = main->height / 5;
  const auto click = [&](int slot) { env.click(*main, main->width / 2, fifth * slot + fifth / 2); };

  click(0);  // same window, https
  click(1);  // new window, ftp
  click(2);  // new window, mailto
  Json seen = wait_for_routes(app, 1);
  EXPECT_EQ(seen, Json::array({"/compose/?mailto=mailto%3Adesk%40example%2Ecom"}));

  // What the browser gets; each click's link before the next's, so that
  // nothing else went to the browser before or between them.
  click(3);  // new window, https
  EXPECT_TRUE(wait_until([&] { return !browser.opened().empty(); }, 10s));
  EXPECT_EQ(browser.opened(), "https://elsewhere.example/blank\n");
  click(4);  // new window, https
  EXPECT_TRUE(wait_until([&] { return browser.opened().find("/next") != std::string::npos; }, 10s));
  EXPECT_EQ(browser.opened(), "https://elsewhere.example/blank\nhttps://elsewhere.example/next\n");

  EXPECT_EQ(app.eval_in_page("window.__mark"), "first document");
  EXPECT_EQ(here(app), "/compose/?mailto=mailto%3Adesk%40example%2Ecom");
  EXPECT_EQ(app.pages().size(), 1u);
  EXPECT_EQ(env.windows({.pid = shell->pid()}).size(), 1u);
}

// A script opening a window, and the context menu's "Open Link in New
// Window", go where a link with a target goes; the script gets no window.
TEST(Links, WindowsFromScriptsAndTheContextMenuFollowTheNewWindowRule) {
  const std::string page =
      "<script>window.__opened = [];</script>"
      "<style>button,a{position:fixed;left:0;width:100%;height:25%;display:block}</style>"
      "<button style='top:0' onclick=\"__opened.push(window.open('ftp://elsewhere.example/file'))\">ftp</button>"
      "<button style='top:25%' onclick=\"__opened.push(window.open('mailto:desk@example.com?subject=Script'))\">mail</button>"
      "<button style='top:50%' onclick=\"__opened.push(window.open('https://elsewhere.example/script', 'x', 'popup'))\">"
      "site</button>"
      "<a style='top:75%' href='https://elsewhere.example/context'>link</a>";
  Env env;
  DefaultBrowser browser(env);
  FixtureWebApp app;
  std::unique_ptr<Shell> shell;
  auto main = start_clickable(env, app, shell, page);
  ASSERT_TRUE(main);
  const int quarter = main->height / 4;
  const auto click = [&](int slot, int button = 1) {
    env.click(*main, main->width / 2, quarter * slot + quarter / 2, button);
  };

  click(0);  // ftp: nowhere
  click(1);  // mailto: the composer
  Json seen = wait_for_routes(app, 1);
  EXPECT_EQ(seen, Json::array({"/compose/?mailto=mailto%3Adesk%40example%2Ecom%3Fsubject%3DScript"}));

  click(2);  // https: the default browser, and nothing went there before
  EXPECT_TRUE(wait_until([&] { return !browser.opened().empty(); }, 10s));
  EXPECT_EQ(browser.opened(), "https://elsewhere.example/script\n");
  EXPECT_EQ(app.eval_in_page("__opened"), Json::array({nullptr, nullptr, nullptr}));

  // The link's context menu: Open Link, then Open Link in New Window.
  click(3, 3);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto all = env.windows({.include_override_redirect = true});
        return std::any_of(all.begin(), all.end(), [](const WindowInfo& w) { return w.override_redirect; });
      },
      5s));
  env.xdotool({"key", "Down", "Down", "Return"});
  EXPECT_TRUE(wait_until([&] { return browser.opened().find("/context") != std::string::npos; }, 10s));
  // The script's window once more: once it is there, the context menu's
  // link has gone to the browser once.
  click(2);
  EXPECT_TRUE(wait_until([&] { return std::ranges::count(browser.opened(), '\n') >= 3; }, 10s));
  EXPECT_EQ(browser.opened(), "https://elsewhere.example/script\nhttps://elsewhere.example/context\n"
                              "https://elsewhere.example/script\n");

  EXPECT_TRUE(wait_until([&] { return env.windows({.pid = shell->pid()}).size() == 1u; }, 5s));
  EXPECT_EQ(app.eval_in_page("window.__mark"), "first document");
  EXPECT_EQ(app.pages().size(), 1u);
}

TEST(Links, WindowTitleFollowsThePageTitle) {
  Session s;
  ASSERT_TRUE(s.ready());
  const auto title_becomes = [&](const std::string& title) {
    return wait_until([&] { auto w = s.env.window(s.main->id); return w && w->title == title; }, 10s);
  };
  struct Case {
    const char* page_title;  // a JavaScript string literal
    std::string window_title;
  };
  for (const Case& c : {Case{"'Drafts (2)'", "Drafts (2)"}, Case{"''", "Lumora"}, Case{"'Sent'", "Sent"},
                        Case{"'\\u3000\\u2003 \\u00a0'", "Lumora"}, Case{"'\\u00e9t\\u00e9'", "\xC3\xA9t\xC3\xA9"}}) {
    SCOPED_TRACE(c.page_title);
    s.app.eval_in_page(std::string("document.title = ") + c.page_title + "; true");
    EXPECT_TRUE(title_becomes(c.window_title)) << s.env.window(s.main->id).value_or(WindowInfo{}).title;
  }
}

}  // namespace
}  // namespace lumora::e2e
