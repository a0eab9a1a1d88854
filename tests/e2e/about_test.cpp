// The program's own menu items and the About window, with the real binary:
// one About window at a time, its page, its links, Settings and the test
// notification, and the About window's place in the program's lifetime.
//
// The About page is a built-in page; it is read through the web view's
// remote inspector.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "e2e/harness.h"
#include "e2e/inspector.h"


namespace lumora::e2e {
namespace {

const std::string ABOUT_PAGE = "lumora-app://localhost/about.html";
const std::string ABOUT_TITLE = "About Lumora for Linux";
const std::string VERSION = "Version " + std::string(config::VERSION_TEXT);

// Records the in-page route changes that the web app's router would see.
const std::string ROUTE_RECORDER = R"(<script>
window.__routes = [];
addEventListener("popstate", function () { __routes.push(location.pathname + location.search); });
</script>)";

// The program's items in the Help menu, top to bottom.
enum class HelpItem { TestNotification = 0, About = 1, CheckForUpdates = 2, Settings = 3 };

// The program on a fixture page, with a notification daemon, the web view's
// inspector, and a recorder registered as the desktop's default browser.
struct Session {
  Env env;
  std::unique_ptr<Shell> window_manager;
  FakeNotifications daemon{env.bus_address()};
  std::unique_ptr<FakePortal> portal;
  Inspector inspector;
  FixtureWebApp app;
  DefaultBrowser browser{env};
  std::unique_ptr<Shell> shell;
  std::optional<WindowInfo> main;

  // `color_scheme`: the desktop portal's colour scheme, when there is one;
  // `gtk_dark`: the toolkit's own dark preference; `with_window_manager`: a
  // window manager that honours the standard hints manages the windows.
  explicit Session(std::optional<std::uint32_t> color_scheme = std::nullopt, bool gtk_dark = false,
                   bool with_window_manager = false) {
    if (with_window_manager) {
      window_manager = std::make_unique<Shell>(env, ShellOptions{.program = "metacity"});
      wait_until([&] { return !root_property("_NET_SUPPORTING_WM_CHECK").empty(); }, 10s, 50ms);
    }
    if (gtk_dark)
      write_file(env.config_home() + "/gtk-3.0/settings.ini", "[Settings]\ngtk-application-prefer-dark-theme=1\n");
    if (color_scheme) portal = std::make_unique<FakePortal>(env.bus_address(), *color_scheme);
    app.set_route("/", HttpResponse::html(FixtureWebApp::page("<div id=\"root\"><p>Inbox</p></div>", ROUTE_RECORDER,
                                                              "Inbox")));
    app.start();
    ShellOptions options;
    options.env = inspector.env();
    shell = std::make_unique<Shell>(env, options);
    main = shell->wait_for_window({.title = "Inbox"}, 30s);
    if (main && app.wait_for_page())
      wait_until([&] { return app.try_eval_in_page(splash_gone(), 2s) == Json(true); }, 20s, 100ms);
    // The window manager gives a new window the focus in its own time; keys
    // sent before that go to the window manager's own window.
    if (main && window_manager)
      wait_until([&] { return active_window() == main->id; }, 10s, 50ms);
  }
  bool ready() const { return main.has_value() && !app.pages().empty(); }

  // A property of the root window as xprop prints it; empty when unset.
  std::string root_property(const std::string& name) const {
    auto r = run_command({"xprop", "-root", "-notype", name}, {{"DISPLAY", env.display()}}, 5s);
    return r.status == 0 && r.out.find("not found") == std::string::npos ? r.out : "";
  }

  // The window that the window manager says is active; 0 when none.
  unsigned long active_window() const {
    const std::string value = root_property("_NET_ACTIVE_WINDOW");
    const auto hex = value.find("0x");
    return hex == std::string::npos ? 0 : std::stoul(value.substr(hex), nullptr, 16);
  }

  void choose(HelpItem item) { env.choose_from_last_menu(*main, static_cast<int>(item)); }

  std::vector<WindowInfo> about_windows() const { return env.windows({.title = ABOUT_TITLE, .pid = shell->pid()}); }
  std::optional<WindowInfo> wait_for_about() const { return shell->wait_for_window({.title = ABOUT_TITLE}, 15s); }
  std::string opened_urls() const { return browser.opened(); }
};

int local_year() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

TEST(About, OneWindowFocusedWhenChosenAgainAndBuiltAfreshAfterClosing) {
  Session s;
  ASSERT_TRUE(s.ready());
  s.choose(HelpItem::About);
  auto about = s.wait_for_about();
  ASSERT_TRUE(about) << "no About window";
  // 360 x 480, fixed size, centred on the 1920 x 1080 screen.
  const auto check_window = [&](const WindowInfo& w) {
    EXPECT_EQ(w.width, 360);
    EXPECT_EQ(w.height, 480);
    EXPECT_EQ(w.x, (1920 - 360) / 2);
    EXPECT_EQ(w.y, (1080 - 480) / 2);
    EXPECT_EQ(w.min_size, std::make_pair(360, 480));
    EXPECT_EQ(w.max_size, std::make_pair(360, 480));
    EXPECT_EQ(w.transient_for, 0ul);
  };
  check_window(*about);
  ASSERT_TRUE(s.inspector.wait_for(ABOUT_PAGE, "document.readyState === 'complete'", 15s));
  s.inspector.eval(ABOUT_PAGE, "window.__mark = 'first About'");

  // Chosen again from window "main": the same window, now focused.
  s.env.xdotool({"windowfocus", std::to_string(s.main->id)});
  ASSERT_TRUE(wait_until([&] { return s.env.focused_window() == s.main->id; }, 5s));
  s.choose(HelpItem::About);
  EXPECT_TRUE(wait_until([&] { return s.env.focused_window() == about->id; }, 10s));
  ASSERT_TRUE(s.env.round_trip(*s.main));  // the choice is handled, with all it made
  auto abouts = s.about_windows();
  ASSERT_EQ(abouts.size(), 1u);
  EXPECT_EQ(abouts[0].id, about->id);
  EXPECT_EQ(s.inspector.eval(ABOUT_PAGE, "window.__mark"), "first About");

  // Closing it leaves the program running; the next choice builds a new one.
  s.env.request_close(about->id);
  ASSERT_TRUE(s.env.wait_for_no_window({.title = ABOUT_TITLE}));
  EXPECT_TRUE(s.env.round_trip(*s.main));
  EXPECT_TRUE(s.shell->running());
  EXPECT_TRUE(s.env.window(s.main->id));
  s.choose(HelpItem::About);
  auto again = s.wait_for_about();
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, about->id);
  check_window(*again);
  ASSERT_TRUE(s.inspector.wait_for(ABOUT_PAGE, "document.readyState === 'complete'", 15s));
  EXPECT_EQ(s.inspector.eval(ABOUT_PAGE, "window.__mark === undefined"), true);
}

// What a window manager that honours the standard hints offers for each
// window (its buttons, menu and keys follow that list): window "main" the
// lot, the About window only moving and closing.
TEST(About, TheWindowManagerCannotMinimiseMaximiseOrResizeIt) {
  Session s(std::nullopt, false, true);
  ASSERT_TRUE(s.ready());
  ASSERT_FALSE(s.root_property("_NET_SUPPORTING_WM_CHECK").empty()) << "the window manager did not start";
  s.choose(HelpItem::About);
  ASSERT_TRUE(s.wait_for_about());
  std::optional<WindowInfo> about, main;
  ASSERT_TRUE(wait_until(
      [&] {
        about = s.wait_for_about();
        main = s.env.window(s.main->id);
        return about && main && !about->allowed_actions.empty() && !main->allowed_actions.empty();
      },
      10s, 50ms));
  const auto offers = [](const WindowInfo& w, const char* action) {
    return std::ranges::find(w.allowed_actions, std::string("_NET_WM_ACTION_") + action) != w.allowed_actions.end();
  };
  for (const char* action : {"MINIMIZE", "MAXIMIZE_HORZ", "MAXIMIZE_VERT", "RESIZE", "MOVE", "CLOSE"}) {
    SCOPED_TRACE(action);
    EXPECT_TRUE(offers(*main, action));
    const bool about_may = std::string(action) == "MOVE" || std::string(action) == "CLOSE";
    EXPECT_EQ(offers(*about, action), about_may);
  }
}

TEST(About, PageShowsPlatformVersionCommitAndYears) {
  Session s;
  ASSERT_TRUE(s.ready());
  s.choose(HelpItem::About);
  ASSERT_TRUE(s.wait_for_about());
  ASSERT_TRUE(s.inspector.wait_for(ABOUT_PAGE, "document.readyState === 'complete'", 15s));
  auto shown = s.inspector.eval(ABOUT_PAGE, R"js((() => {
    const visible = (id) => { const e = document.getElementById(id); return !e.hidden && e.offsetParent !== null; };
    const icon = document.querySelector("main img");
    return {
      title: document.title,
      heading: document.querySelector("h1").textContent,
      platformShown: visible("platform"),
      version: document.getElementById("version").textContent,
      commit: document.getElementById("commit").textContent,
      commitShown: visible("commit"),
      years: document.getElementById("years").textContent,
      iconWidth: icon.naturalWidth,
      iconSize: icon.getBoundingClientRect().width + "x" + icon.getBoundingClientRect().height,
      support: document.querySelector("main a").textContent,
      footer: [...document.querySelectorAll("footer p")].map(p => p.textContent),
    };
  })())js");
  ASSERT_TRUE(shown) << shown.error();
  const int year = local_year();
  EXPECT_EQ((*shown)["title"], ABOUT_TITLE);
  EXPECT_EQ((*shown)["heading"], "Lumora for Linux");
  EXPECT_EQ((*shown)["platformShown"], true);
  EXPECT_EQ((*shown)["version"], VERSION);
  EXPECT_EQ((*shown)["commit"], "(" + std::string(config::COMMIT) + ")");
  EXPECT_EQ((*shown)["commitShown"], true);
  EXPECT_EQ((*shown)["years"], year > 2019 ? "2019\u2013" + std::to_string(year) : "2019");
  EXPECT_EQ((*shown)["iconWidth"], 512);
  EXPECT_EQ((*shown)["iconSize"], "96x96");
  EXPECT_EQ((*shown)["support"], "Get support");
  EXPECT_EQ((*shown)["footer"], Json::array({(*shown)["years"].get<std::string>() + " Lumora Labs",
                                             "Lumora is provided by Lumora Labs"}));
  // The page's own title change does not reach the window.
  EXPECT_EQ(s.about_windows().size(), 1u);
}

// The page's script once more, in a fresh copy of the page's body, under a
// chosen local year and with or without the About window's globals.
TEST(About, PageScriptYearsAndDefaults) {
  Session s;
  ASSERT_TRUE(s.ready());
  s.choose(HelpItem::About);
  ASSERT_TRUE(s.wait_for_about());
  ASSERT_TRUE(s.inspector.wait_for(ABOUT_PAGE, "document.readyState === 'complete'", 15s));
  // The page's files as shipped (the page's policy keeps it from fetching them).
  const std::string script = read_file(source_path("pages/about.js"));
  const std::string html = read_file(source_path("pages/about.html"));
  ASSERT_FALSE(script.empty() || html.empty());
  struct Case {
    int year;
    bool globals;
    std::string years, heading, version, title;
    bool commit_shown;
  };
  const std::string commit = std::string(config::COMMIT);
  for (const Case& c : {
           Case{2018, true, "2019", "Lumora for Linux", VERSION, ABOUT_TITLE, true},
           Case{2019, true, "2019", "Lumora for Linux", VERSION, ABOUT_TITLE, true},
           Case{2020, true, "2019\u20132020", "Lumora for Linux", VERSION, ABOUT_TITLE, true},
           Case{2031, false, "2019\u20132031", "Lumora", "Desktop app", "About Lumora", false},
       }) {
    SCOPED_TRACE(c.year);
    const std::string run = R"js((async () => {
      const html = )js" + Json(html).dump() + R"js(;
      const fresh = new DOMParser().parseFromString(html, 'text/html');
      document.body.innerHTML = fresh.body.innerHTML;
      document.title = fresh.title;
      const saved = [window.__LUMORA_VERSION__, window.__LUMORA_COMMIT__, window.__LUMORA_PLATFORM__];
      if (!)js" + std::string(c.globals ? "true" : "false") + R"js() {
        delete window.__LUMORA_VERSION__; delete window.__LUMORA_COMMIT__; delete window.__LUMORA_PLATFORM__;
      }
      const RealDate = Date;
      window.Date = class extends RealDate {
        constructor(...args) { if (args.length) super(...args); else super()js" + std::to_string(c.year) +
                            R"js(, 6, 1, 12); }
      };
      try {
)js" + script + R"js(
      } finally {
        window.Date = RealDate;
        [window.__LUMORA_VERSION__, window.__LUMORA_COMMIT__, window.__LUMORA_PLATFORM__] = saved;
      }
      const commit = document.getElementById('commit');
      return {
        years: document.getElementById('years').textContent,
        heading: document.querySelector('h1').innerText.trim(),
        version: document.getElementById('version').textContent,
        title: document.title,
        commitShown: !commit.hidden,
        commit: commit.textContent,
      };
    })())js";
    auto result = s.inspector.eval(ABOUT_PAGE, run);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["years"], c.years);
    EXPECT_EQ((*result)["heading"], c.heading);
    EXPECT_EQ((*result)["version"], c.version);
    EXPECT_EQ((*result)["title"], c.title);
    EXPECT_EQ((*result)["commitShown"], c.commit_shown);
    EXPECT_EQ((*result)["commit"], c.commit_shown ? "(" + commit + ")" : "");
  }
}

// The page's colours follow the desktop's light or dark setting.
TEST(About, ColoursInLightAndDark) {
  struct Case {
    const char* name;
    std::uint32_t portal;
    bool gtk_dark;
    const char* background;                  // on screen
    std::string foreground, muted, link, border;  // computed
  };
  const Case cases[] = {
      {"light", 2, false, "#F2F0EB", "rgb(41, 40, 39)", "rgb(87, 85, 81)", "rgb(113, 76, 182)", "rgb(203, 198, 189)"},
      {"dark", 1, true, "#1C1918", "rgb(242, 240, 235)", "rgb(184, 179, 171)", "rgb(196, 178, 255)",
       "rgb(87, 81, 77)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(c.portal, c.gtk_dark);
    ASSERT_TRUE(s.ready());
    s.choose(HelpItem::About);
    auto about = s.wait_for_about();
    ASSERT_TRUE(about);
    ASSERT_TRUE(s.inspector.wait_for(ABOUT_PAGE, "document.readyState === 'complete'", 15s));
    auto colours = s.inspector.eval(ABOUT_PAGE, R"js((() => {
      const style = (selector) => getComputedStyle(document.querySelector(selector));
      return {
        foreground: style("body").color,
        muted: style(".version").color,
        link: style("footer a").color,
        border: style("main a").borderTopColor,
      };
    })())js");
    ASSERT_TRUE(colours) << colours.error();
    EXPECT_EQ((*colours)["foreground"], c.foreground);
    EXPECT_EQ((*colours)["muted"], c.muted);
    EXPECT_EQ((*colours)["link"], c.link);
    EXPECT_EQ((*colours)["border"], c.border);
    EXPECT_TRUE(wait_until([&] { return s.env.pixel(*about, 4, about->height - 4).hex() == c.background; }, 5s))
        << s.env.pixel(*about, 4, about->height - 4).hex();
    EXPECT_EQ(s.env.pixel(*about, about->width - 4, 4).hex(), c.background);
  }
}

TEST(About, LinksOpenInTheDefaultBrowserAndThePageStays) {
  Session s;
  ASSERT_TRUE(s.ready());
  s.choose(HelpItem::About);
  auto about = s.wait_for_about();
  ASSERT_TRUE(about);
  ASSERT_TRUE(s.inspector.wait_for(ABOUT_PAGE, "document.readyState === 'complete'", 15s));
  s.inspector.eval(ABOUT_PAGE, "window.__mark = 'kept'");
  auto links = s.inspector.eval(ABOUT_PAGE, R"js([...document.querySelectorAll("a")].map(a => {
    const r = a.getBoundingClientRect();
    return {href: a.href, x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)};
  }))js");
  ASSERT_TRUE(links && links->size() == 3) << (links ? links->dump() : links.error());

  std::string expected;
  for (const auto& link : *links) {
    s.env.click(*about, link["x"].get<int>(), link["y"].get<int>());
    expected += link["href"].get<std::string>() + "\n";
    EXPECT_TRUE(wait_until([&] { return s.opened_urls() == expected; }, 10s)) << s.opened_urls();
  }
  // Other schemes are refused and open nothing; the page stays. A link
  // followed after them is the next thing the browser gets.
  for (const char* target : {"mailto:desk@example.com", "data:text/html,x", "ftp://elsewhere.example/f"})
    s.inspector.eval(ABOUT_PAGE, std::string("location.href = '") + target + "'; true");
  s.env.click(*about, (*links)[0]["x"].get<int>(), (*links)[0]["y"].get<int>());
  expected += (*links)[0]["href"].get<std::string>() + "\n";
  EXPECT_TRUE(wait_until([&] { return s.opened_urls().size() >= expected.size(); }, 10s)) << s.opened_urls();
  EXPECT_EQ(s.opened_urls(), expected);
  EXPECT_EQ(s.inspector.eval(ABOUT_PAGE, "location.href + ' ' + window.__mark"), ABOUT_PAGE + " kept");
  EXPECT_EQ(s.about_windows().size(), 1u);
  EXPECT_TRUE(s.app.request_count("/settings") == 0);
}

TEST(Menu, SettingsShowsTheSettingsPathInTheWebApp) {
  Session s;
  ASSERT_TRUE(s.ready());
  s.app.eval_in_page("window.__mark = 'first document'");
  s.env.key(*s.main, "ctrl+comma");
  EXPECT_TRUE(wait_until([&] { return s.app.try_eval_in_page("window.__routes", 2s) == Json::array({"/settings"}); },
                         10s, 100ms));
  EXPECT_EQ(s.app.eval_in_page("location.pathname + ' ' + window.__mark"), "/settings first document");
  // The same through the menu.
  s.app.eval_in_page("history.replaceState(null, '', '/'); true");
  s.choose(HelpItem::Settings);
  EXPECT_TRUE(wait_until(
      [&] { return s.app.try_eval_in_page("window.__routes", 2s) == Json::array({"/settings", "/settings"}); }, 10s,
      100ms));
}

TEST(Menu, TestNotificationReachesTheDaemon) {
  Session s;
  ASSERT_TRUE(s.ready());
  s.choose(HelpItem::TestNotification);
  ASSERT_TRUE(s.daemon.wait_for_notifications(1));
  // One from the page after it: the next the daemon gets.
  s.app.eval_in_page("window.__lumoraNotificationsReady.then(() => { new Notification('Next'); return true; })");
  ASSERT_TRUE(s.daemon.wait_for_notifications(2));
  const auto received = s.daemon.notifications();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].summary, "Lumora");
  EXPECT_EQ(received[0].body, "Notifications are working.");
  EXPECT_EQ(received[1].summary, "Next");
}

TEST(About, EscapeAndCtrlWCloseItLikeADialog) {
  Session s;
  ASSERT_TRUE(s.ready());
  for (const char* keys : {"Escape", "ctrl+w"}) {
    SCOPED_TRACE(keys);
    s.choose(HelpItem::About);
    auto about = s.wait_for_about();
    ASSERT_TRUE(about);
    ASSERT_TRUE(s.inspector.wait_for(ABOUT_PAGE, "document.readyState === 'complete'", 15s));
    s.env.key(*about, keys);
    EXPECT_TRUE(s.env.wait_for_no_window({.title = ABOUT_TITLE}, 5s));
    EXPECT_TRUE(s.shell->running());
  }
  // Window "main" is no dialog: Escape leaves it open.
  s.env.key(*s.main, "Escape");
  EXPECT_TRUE(s.env.round_trip(*s.main));
  EXPECT_TRUE(s.env.window(s.main->id));
  EXPECT_TRUE(s.shell->running());
}

// Alt and a title's first letter open that menu from the keyboard; Return
// then chooses its first entry.
TEST(Menu, AltAndALetterOpenTheMenuOfThatTitle) {
  Session s;
  ASSERT_TRUE(s.ready());
  const auto menus_open = [&] {
    return s.env.windows({.pid = s.shell->pid(), .include_override_redirect = true}).size() -
           s.env.windows({.pid = s.shell->pid()}).size();
  };
  // Help: its first entry is Send Test Notification.
  s.env.key(*s.main, "alt+h");
  ASSERT_TRUE(wait_until([&] { return menus_open() == 1; }, 5s));
  s.env.xdotool({"key", "Return"});
  EXPECT_TRUE(s.daemon.wait_for_notifications(1));
  ASSERT_TRUE(wait_until([&] { return menus_open() == 0; }, 5s));
  // File: its first entry is Close Window, which here ends the program.
  s.env.key(*s.main, "alt+f");
  ASSERT_TRUE(wait_until([&] { return menus_open() == 1; }, 5s));
  s.env.xdotool({"key", "Return"});
  EXPECT_EQ(s.shell->wait_exit(10s), 0);
}

// Closing a menu leaves the page whole where the menu was. Here, as on a
// desktop without a compositing manager, the X server draws nothing under a
// menu that goes, and the window must paint the spot again itself.
TEST(Menu, ClosingAMenuLeavesNoHoleInThePage) {
  Env env;
  FixtureWebApp app;
  const Rgb page = Rgb::from_hex("#2E6B4F");
  // The app shows text, so the loading screen goes as soon as the app has
  // drawn (not at the hold's limit); the text is transparent, so the page
  // stays one colour.
  app.set_route("/", HttpResponse::html(FixtureWebApp::page(
                         "<div id=\"root\"><p>Inbox</p></div>",
                         "<style>html, body { background: #2E6B4F; color: transparent; }</style>", "Inbox")));
  app.start();
  Shell shell(env);
  auto main = shell.wait_for_window({.title = "Inbox"}, 30s);
  ASSERT_TRUE(main);
  ASSERT_TRUE(app.wait_for_page());
  // The page, not the loading screen, is drawn.
  ASSERT_TRUE(wait_until([&] { return env.pixel(*main, 300, 400) == page; }, 20s, 100ms));
  const auto menu = [&]() -> std::optional<WindowInfo> {
    for (const auto& w : env.windows({.pid = shell.pid(), .include_override_redirect = true}))
      if (w.override_redirect) return w;
    return std::nullopt;
  };
  for (const char* keys : {"alt+f", "alt+h"}) {
    SCOPED_TRACE(keys);
    env.key(*main, keys);
    std::optional<WindowInfo> open;
    ASSERT_TRUE(wait_until([&] { return (open = menu()).has_value(); }, 5s));
    // The menu is on screen over the page.
    ASSERT_TRUE(wait_until([&] { return env.pixel(*open, open->width / 2, open->height / 2) != page; }, 5s));
    env.xdotool({"key", "Escape"});
    ASSERT_TRUE(wait_until([&] { return !menu(); }, 5s));
    // Every 8th pixel of the menu's place below the menu bar shows the page.
    const int top = std::max(open->y, main->y + 40), bottom = std::min(open->y + open->height, main->y + main->height);
    const int left = std::max(open->x, main->x), right = std::min(open->x + open->width, main->x + main->width);
    ASSERT_LT(top, bottom);
    std::string unpainted;
    EXPECT_TRUE(wait_until(
        [&] {
          unpainted.clear();
          for (int y = top; y < bottom && unpainted.empty(); y += 8)
            for (int x = left; x < right && unpainted.empty(); x += 8)
              if (env.pixel(x, y) != page)
                unpainted = env.pixel(x, y).hex() + " at " + std::to_string(x) + "," + std::to_string(y);
          return unpainted.empty();
        },
        5s, 100ms))
        << unpainted;
  }
}

TEST(About, ClosingMainWithAboutOpenEndsTheProgramWithZero) {
  Session s;
  ASSERT_TRUE(s.ready());
  s.choose(HelpItem::About);
  ASSERT_TRUE(s.wait_for_about());
  s.env.request_close(s.main->id);
  EXPECT_EQ(s.shell->wait_exit(10s), 0);
}

}  // namespace
}  // namespace lumora::e2e
