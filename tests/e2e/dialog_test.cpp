// The in-app dialogs and their page in a real window and web view. Nothing in
// the program opens a dialog on its own yet, so this test binary doubles as a
// small host program: started with kDialogHost set, it builds the platform
// application with the program's own context and opens the dialogs that the
// test writes into a request file, printing each answer on stdout.
#include <glib.h>
#include <signal.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "dialog.h"
#include "e2e/harness.h"
#include "e2e/inspector.h"
#include "platform/app/app.h"
#include "platform/app/main_thread.h"


namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDialogHost = "LUMORA_E2E_DIALOG_HOST";            // the request file
constexpr const char* kDialogHostMain = "LUMORA_E2E_DIALOG_HOST_MAIN";  // also make a window "main":
                                                                        // "shown" or "hidden"
const std::string DIALOG_PAGE = "lumora-app://localhost/dialog.html";
const WindowQuery DIALOG{.title = "Lumora"};

// ---------------------------------------------------------------------------
// The host

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// One request: {"id", "message", "primary", "secondary" (text or null)}, or
// {"id", "message", "tell": true}.
void open_one(const platform::App& app, const Json& request) {
  const std::string id = request["id"];
  if (request.value("tell", false)) {
    dialog::tell(app, request["message"]);
  } else {
    std::optional<std::string> secondary;
    if (request["secondary"].is_string()) secondary = request["secondary"];
    dialog::ask(app, request["message"], request["primary"], secondary, [id](bool answer) {
      say("answer " + id + " " + (answer ? "true" : "false") + (platform::on_main_thread() ? " main" : " pool"));
    });
  }
  if (platform::on_main_thread()) {
    std::string labels;
    for (const auto& window : app.windows())
      if (window->label().starts_with("dialog-")) labels += (labels.empty() ? "" : ",") + window->label();
    say("after " + id + " " + labels);
  }
}

// Each line of the request file: {"thread": "main" | "worker", "open": [requests]},
// the requests opened one after the other on that thread.
struct Host {
  platform::App app;
  std::string path;
  std::size_t done = 0;
};

gboolean poll_requests(gpointer data) {
  auto& host = *static_cast<Host*>(data);
  std::istringstream lines(read_file(host.path));
  std::string line;
  for (std::size_t n = 0; std::getline(lines, line); ++n) {
    if (n < host.done) continue;
    ++host.done;
    const Json job = Json::parse(line);
    auto run = [app = host.app, requests = job["open"]] {
      for (const auto& request : requests) open_one(app, request);
    };
    if (job["thread"] == "worker") {
      std::thread(run).detach();
    } else {
      run();
    }
  }
  return G_SOURCE_CONTINUE;
}

[[noreturn]] void run_dialog_host(const std::string& path) {
  platform::Builder builder;
  builder.setup([path](platform::App& app) -> std::expected<void, std::string> {
    if (const char* main_window = std::getenv(kDialogHostMain)) {
      platform::WindowOptions main;
      main.visible = std::string_view(main_window) != "hidden";
      main.label = "main";
      main.page = "icon.png";
      main.title = "Host";
      main.inner_size = {800, 600};
      main.position = platform::Position{100, 50};
      main.shows_app_menu = false;
      if (auto made = app.create_window(std::move(main)); !made) return std::unexpected(made.error());
    }
    g_timeout_add(30, poll_requests, new Host{app, path});
    say("ready");
    return {};
  });
  static char name[] = "dialog-host";
  static char* argv[] = {name, nullptr};
  auto app = builder.build(config::build_context(), 1, argv);
  if (!app) {
    std::fprintf(stderr, "dialog host: %s\n", app.error().c_str());
    std::_Exit(2);
  }
  platform::run(*app);
}

// Takes over the test binary once main has started (all static objects are
// made by then), before the first test runs.
struct HostMode : testing::Environment {
  void SetUp() override {
    if (const char* path = std::getenv(kDialogHost)) run_dialog_host(path);
  }
};
[[maybe_unused]] testing::Environment* const host_mode = testing::AddGlobalTestEnvironment(new HostMode);

// ---------------------------------------------------------------------------
// The test side

Json ask(std::string id, std::string message, std::string primary, std::optional<std::string> secondary) {
  return {{"id", id}, {"message", message}, {"primary", primary},
          {"secondary", secondary ? Json(*secondary) : Json(nullptr)}};
}

enum class Main { none, shown, hidden };

struct DialogHost {
  Env env;
  Inspector inspector;
  std::string requests = env.root() + "/dialog-requests";
  std::vector<std::string> lines;
  std::optional<Shell> shell;

  // `gtk_dark`: the toolkit's own dark preference.
  explicit DialogHost(Main main = Main::none, bool gtk_dark = false) {
    write_file(requests, "");
    if (gtk_dark)
      write_file(env.config_home() + "/gtk-3.0/settings.ini", "[Settings]\ngtk-application-prefer-dark-theme=1\n");
    ShellOptions options{.env = inspector.env(), .program = fs::read_symlink("/proc/self/exe").string()};
    options.env[kDialogHost] = requests;
    if (main != Main::none) options.env[kDialogHostMain] = main == Main::shown ? "shown" : "hidden";
    shell.emplace(env, options);
    if (!wait_until([&] { return shell->stdout_text().find("ready\n") != std::string::npos; }, 20s))
      throw std::runtime_error("the dialog host did not start: " + shell->stderr_text());
  }

  // Opens the requests one after the other on the host's main thread or on a
  // thread of its own.
  void open(const std::vector<Json>& dialogs, bool worker = true) {
    lines.push_back(Json{{"thread", worker ? "worker" : "main"}, {"open", dialogs}}.dump());
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    write_file(requests + ".tmp", all);
    fs::rename(requests + ".tmp", requests);
  }

  std::vector<std::string> answers(const std::string& id) const {
    std::vector<std::string> found;
    std::istringstream out(shell->stdout_text());
    for (std::string line; std::getline(out, line);)
      if (line.starts_with("answer " + id + " ")) found.push_back(line.substr(8 + id.size()));
    return found;
  }
  std::optional<std::string> wait_answer(const std::string& id, Duration timeout = 10s) const {
    if (!wait_until([&] { return !answers(id).empty(); }, timeout)) return std::nullopt;
    return answers(id).front();
  }
  std::optional<WindowInfo> wait_dialog() const { return shell->wait_for_window(DIALOG); }

  // Opens one more notice and closes it, waiting for its answer: an answer
  // that an earlier dialog still had to give would have come before.
  void settle() {
    static int n = 0;
    const std::string id = "settle-" + std::to_string(n++);
    open({ask(id, "Settle", "OK", std::nullopt)});
    auto window = wait_dialog();
    ASSERT_TRUE(window) << "no dialog to settle with";
    env.request_close(window->id);
    EXPECT_EQ(wait_answer(id), "false pool");
  }
};

// The centre of the primary (0) or secondary (1) button of a dialog window
// `height` high with `buttons` buttons, from the page's layout: 24 of
// padding below the buttons, 38 per button, 8 between them.
std::pair<int, int> button_centre(int height, int buttons, int which) {
  const int from_bottom = 24 + 19 + (buttons - 1 - which) * 46;
  return {160, height - from_bottom};
}

TEST(Dialog, AnswersByTheButtonOrKeyPressedExactlyOnce) {
  DialogHost host;
  enum class Act { ClickPrimary, ClickSecondary, Escape, Return, TabReturn, CloseRequest };
  struct Case {
    std::string id;
    std::optional<std::string> secondary;
    Act act;
    std::string answer;
  };
  const Case cases[] = {
      {"click-primary", "Later", Act::ClickPrimary, "true"},
      {"click-secondary", "Later", Act::ClickSecondary, "false"},
      {"escape-two", "Later", Act::Escape, "false"},
      {"escape-one", std::nullopt, Act::Escape, "true"},
      {"return", "Later", Act::Return, "true"},
      {"tab-return", "Later", Act::TabReturn, "false"},
      {"close-two", "Later", Act::CloseRequest, "false"},
      {"close-one", std::nullopt, Act::CloseRequest, "false"},
      {"click-one", std::nullopt, Act::ClickPrimary, "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    host.open({ask(c.id, "Restart now?\n\nThe update is ready.", "Restart", c.secondary)});
    auto window = host.wait_dialog();
    ASSERT_TRUE(window);
    const int buttons = c.secondary ? 2 : 1;
    ASSERT_EQ(window->height, buttons == 2 ? 294 : 248);
    ASSERT_TRUE(host.inspector.wait_for(DIALOG_PAGE, "document.activeElement.id === 'primary'"));
    switch (c.act) {
      case Act::ClickPrimary:
      case Act::ClickSecondary: {
        auto [x, y] = button_centre(window->height, buttons, c.act == Act::ClickPrimary ? 0 : 1);
        host.env.click(*window, x, y);
        break;
      }
      case Act::Escape: host.env.key(*window, "Escape"); break;
      case Act::Return: host.env.key(*window, "Return"); break;
      case Act::TabReturn: host.env.key(*window, "Tab Return"); break;
      case Act::CloseRequest: host.env.request_close(window->id); break;
    }
    EXPECT_EQ(host.wait_answer(c.id), c.answer + " pool");
    EXPECT_TRUE(host.env.wait_for_no_window({.title = "Lumora", .pid = host.shell->pid()}));
  }
  host.settle();
  for (const auto& c : cases) EXPECT_EQ(host.answers(c.id).size(), 1u) << c.id;
}

TEST(Dialog, ANewerDialogClosesTheOlderWhichAnswersFalse) {
  DialogHost host;
  // From the main thread: the window exists when open returns, numbered from
  // 0, and the older window is still there until the queued destruction runs.
  host.open({ask("first", "Restart now?", "Restart", "Later")}, false);
  ASSERT_TRUE(wait_until([&] { return host.shell->stdout_text().find("after first dialog-0\n") != std::string::npos; }, 10s))
      << host.shell->stdout_text();
  ASSERT_TRUE(host.wait_dialog());
  host.open({{{"id", "notice"}, {"message", "Could not install the update."}, {"tell", true}}}, false);
  ASSERT_TRUE(wait_until([&] { return host.shell->stdout_text().find("after notice dialog-0,dialog-1\n") != std::string::npos; }, 10s))
      << host.shell->stdout_text();
  EXPECT_EQ(host.wait_answer("first"), "false pool");
  ASSERT_TRUE(wait_until([&] { return host.env.windows({.title = "Lumora", .pid = host.shell->pid()}).size() == 1; }, 10s));
  ASSERT_TRUE(host.inspector.wait_for(DIALOG_PAGE, "document.getElementById('primary').textContent === 'OK'"));

  // Two requests in quick succession from another thread: only the second is
  // shown, the first answers false, and the notice shown before goes too.
  host.open({ask("a", "First question", "Yes", "No"), ask("b", "Second question", "Yes", "No")});
  EXPECT_EQ(host.wait_answer("a"), "false pool");
  auto window = host.wait_dialog();
  ASSERT_TRUE(window);
  ASSERT_TRUE(host.inspector.wait_for(DIALOG_PAGE, "document.getElementById('headline').textContent === 'Second question'"));
  ASSERT_TRUE(wait_until([&] { return host.env.windows({.title = "Lumora", .pid = host.shell->pid()}).size() == 1; }, 10s));
  window = host.wait_dialog();
  auto [x, y] = button_centre(window->height, 2, 0);
  host.env.click(*window, x, y);
  EXPECT_EQ(host.wait_answer("b"), "true pool");
  EXPECT_TRUE(host.env.wait_for_no_window({.title = "Lumora", .pid = host.shell->pid()}));
  host.settle();
  for (const char* id : {"first", "a", "b"}) EXPECT_EQ(host.answers(id).size(), 1u) << id;
}

TEST(Dialog, ALaterPressReplacesTheChoiceAndOtherQueriesAreNoAnswer) {
  DialogHost host;
  host.open({ask("q", "Restart now?", "Restart", "Later")});
  ASSERT_TRUE(host.wait_dialog());
  ASSERT_TRUE(host.inspector.wait_for(DIALOG_PAGE, "document.readyState === 'complete'"));
  // A query with more than the choice only reloads the page with the same dialog.
  // The page is left only after the inspector has fetched the evaluation's
  // result, which takes a second round trip (slow under the sanitizers).
  auto reload = host.inspector.eval(DIALOG_PAGE, "(() => { window.__mark = 1; setTimeout(() => { location.href = 'dialog.html?choice=primary&x=1'; }, 300); return true; })()");
  ASSERT_TRUE(reload) << reload.error();
  ASSERT_TRUE(host.inspector.wait_for(DIALOG_PAGE, "window.__mark === undefined && document.readyState === 'complete'"));
  EXPECT_EQ(host.inspector.eval(DIALOG_PAGE, "document.getElementById('headline').textContent"), "Restart now?");
  EXPECT_TRUE(host.answers("q").empty());
  // Two choices before the window is gone: the last one counts.
  auto pressed = host.inspector.eval(DIALOG_PAGE, "(() => { setTimeout(() => { document.getElementById('primary').click(); document.getElementById('secondary').click(); }, 300); return true; })()");
  ASSERT_TRUE(pressed) << pressed.error();
  EXPECT_EQ(host.wait_answer("q"), "false pool");
}

TEST(Dialog, IsSizedForItsTextAndPlacedOverMain) {
  DialogHost host(Main::shown);
  auto main = host.shell->wait_for_window({.title = "Host"});
  ASSERT_TRUE(main);
  host.open({ask("q", "Restart now?\n\nThe update is ready.", "Restart", "Later")});
  auto window = host.wait_dialog();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->width, 320);
  EXPECT_EQ(window->height, 294);
  EXPECT_EQ(window->x, main->x + (main->width - 320) / 2);
  EXPECT_EQ(window->y, main->y + (main->height - 294) / 2);
  EXPECT_EQ(window->transient_for, main->id);
  EXPECT_TRUE(window->has_state("_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_EQ(window->decorated, false);
  // The page fills the window exactly: no slack between the detail and the buttons.
  auto fit = host.inspector.eval(DIALOG_PAGE, R"js((() => {
    const box = (id) => document.querySelector(id).getBoundingClientRect();
    return [innerWidth, innerHeight, box('#detail').bottom + 22 - box('#primary').top,
            innerHeight - 24 - box('#secondary').bottom];
  })())js");
  ASSERT_TRUE(fit) << fit.error();
  EXPECT_EQ(*fit, Json::array({320, 294, 0, 0}));
}

TEST(Dialog, WithoutMainIsCentredOnTheScreen) {
  DialogHost host;
  host.open({ask("q", "Restart now?", "Restart", std::nullopt)});
  auto window = host.wait_dialog();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->height, 221);
  EXPECT_EQ(window->x, (1920 - 320) / 2);
  EXPECT_EQ(window->y, (1080 - 221) / 2);
  EXPECT_EQ(window->transient_for, 0u);
}

// A dialog whose web process keeps dying shows its page again each time,
// but not in a tight loop: at once, then after 1 s, then after 2 s. Its
// page still answers afterwards.
TEST(Dialog, WhosePageKeepsDyingComesBackLessAndLessOftenAndStillAnswers) {
  DialogHost host;
  host.open({ask("q", "Restart now?", "Restart", "Later")});
  auto window = host.wait_dialog();
  ASSERT_TRUE(window);
  const std::string shown = "window.__mark === undefined && document.readyState === 'complete' && "
                            "document.getElementById('headline').textContent === 'Restart now?'";
  ASSERT_TRUE(host.inspector.wait_for(DIALOG_PAGE, shown));
  std::set<pid_t> known;
  std::vector<Duration> gaps;  // from each death to the next web process
  for (int death = 0; death < 3; ++death) {
    SCOPED_TRACE(death);
    auto marked = host.inspector.eval(DIALOG_PAGE, "window.__mark = 1");
    ASSERT_TRUE(marked) << marked.error();
    const auto victims = descendants_named(host.shell->pid(), "WebKitWebProces");
    ASSERT_FALSE(victims.empty());
    const auto killed = std::chrono::steady_clock::now();
    for (pid_t pid : victims) ::kill(pid, SIGKILL);
    known.insert(victims.begin(), victims.end());
    ASSERT_TRUE(wait_until(
        [&] {
          for (pid_t pid : descendants_named(host.shell->pid(), "WebKitWebProces"))
            if (!known.contains(pid)) return true;
          return false;
        },
        20s, 10ms));
    gaps.push_back(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - killed));
    ASSERT_TRUE(host.inspector.wait_for(DIALOG_PAGE, shown, 20s)) << "the page did not come back";
  }
  EXPECT_GE(gaps[1], 900ms);
  EXPECT_GE(gaps[2], 1900ms);
  ASSERT_TRUE(host.inspector.wait_for(DIALOG_PAGE, "document.activeElement.id === 'primary'"));
  host.env.key(*window, "Return");
  EXPECT_EQ(host.wait_answer("q"), "true pool");
  EXPECT_EQ(host.answers("q").size(), 1u);
}

// A window "main" that was never shown has no place on the screen to put
// the dialog over: no window is made, stderr has the one line with the
// platform's reason, and the dialog answers false.
TEST(Dialog, ThatCannotBeBuiltAnswersFalseWithOneStderrLine) {
  DialogHost host(Main::hidden);
  host.open({ask("unplaced", "Restart now?", "Restart", "Later")}, false);
  EXPECT_EQ(host.wait_answer("unplaced"), "false pool");
  ASSERT_TRUE(wait_until([&] { return host.shell->stdout_text().find("after unplaced \n") != std::string::npos; }, 10s))
      << host.shell->stdout_text();
  EXPECT_TRUE(host.env.windows({.title = "Lumora", .pid = host.shell->pid()}).empty());
  std::vector<std::string> ours;
  for (const auto& line : host.shell->stderr_lines())
    if (line.starts_with("lumora: ")) ours.push_back(line);
  EXPECT_EQ(ours, std::vector<std::string>{"lumora: could not open a dialog: the window is not realized"});
}

TEST(DialogPage, ShowsTheTextsAsPlainText) {
  DialogHost host;
  struct Case {
    Json request;
    Json shown;  // [headline, detail or null when hidden, primary, secondary or null when hidden]
  };
  const Case cases[] = {
      {ask("plain", "Update ready", "OK", std::nullopt), {"Update ready", nullptr, "OK", nullptr}},
      {ask("empty", "Update ready\n\n", "OK", ""), {"Update ready", nullptr, "OK", nullptr}},
      {ask("markup", "<b>bold</b> & co\n\nline one\nline   two", "<i>Yes</i>", "<u>No</u>"),
       {"<b>bold</b> & co", "line one\nline   two", "<i>Yes</i>", "<u>No</u>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    host.open({c.request});
    ASSERT_TRUE(host.wait_dialog());
    ASSERT_TRUE(host.inspector.wait_for(DIALOG_PAGE, "document.getElementById('headline').textContent === " +
                                                         c.shown[0].dump()));
    auto shown = host.inspector.eval(DIALOG_PAGE, R"js((() => {
      const el = (id) => document.getElementById(id);
      const visible = (id) => getComputedStyle(el(id)).display !== 'none' ? el(id).textContent : null;
      return [el('headline').textContent, visible('detail'), el('primary').textContent, visible('secondary'),
              document.querySelectorAll('main *').length];
    })())js");
    ASSERT_TRUE(shown) << shown.error();
    Json expected = c.shown;
    expected.push_back(6);  // icon, heading, detail, button box, two buttons: no element from the texts
    EXPECT_EQ(*shown, expected);
    if (c.shown[1].is_string()) {
      // Line feeds break the line (two rows; one row without them), runs of
      // spaces collapse.
      auto layout = host.inspector.eval(DIALOG_PAGE, R"js((() => {
        const detail = document.getElementById('detail');
        return [detail.getBoundingClientRect().height, getComputedStyle(detail).whiteSpace];
      })())js");
      ASSERT_TRUE(layout) << layout.error();
      EXPECT_EQ(*layout, Json::array({38, "pre-line"}));
    }
    host.env.key(*host.wait_dialog(), "Escape");
    ASSERT_TRUE(host.wait_answer(c.request["id"]));
    ASSERT_TRUE(host.env.wait_for_no_window({.title = "Lumora", .pid = host.shell->pid()}));
  }
}

TEST(DialogPage, ALongDetailScrollsAboveButtonsAtTheBottom) {
  DialogHost host;
  std::string detail;
  for (int i = 0; i < 60; ++i) detail += "Line " + std::to_string(i) + " of the release notes\n";
  host.open({ask("long", "What's new\n\n" + detail, "Restart", "Later")});
  auto window = host.wait_dialog();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->height, 480);
  auto layout = host.inspector.eval(DIALOG_PAGE, R"js((() => {
    const detail = document.getElementById('detail');
    return [detail.scrollHeight > detail.clientHeight, getComputedStyle(detail).overflowY,
            innerHeight - 24 - document.getElementById('secondary').getBoundingClientRect().bottom,
            document.querySelector('img').getBoundingClientRect().height];
  })())js");
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_EQ(*layout, Json::array({true, "auto", 0, 72}));
}

// The page's colours follow the desktop's light or dark setting.
TEST(DialogPage, ColoursInLightAndDark) {
  struct Case {
    std::string name;
    bool gtk_dark;
    std::string background, primary_button, detail;
  };
  const Case cases[] = {
      {"light", false, "#F2F0EB", "#292827", "rgb(87, 85, 81)"},
      {"dark", true, "#1C1918", "#F2F0EB", "rgb(184, 179, 171)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialogHost host(Main::none, c.gtk_dark);
    host.open({ask("q", "Restart now?\n\nThe update is ready.", "Restart", "Later")});
    auto window = host.wait_dialog();
    ASSERT_TRUE(window);
    ASSERT_TRUE(host.inspector.wait_for(DIALOG_PAGE, "document.fonts.status === 'loaded'"));
    auto detail = host.inspector.eval(DIALOG_PAGE, "getComputedStyle(document.getElementById('detail')).color");
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ(*detail, c.detail);
    const int y = button_centre(window->height, 2, 0).second;
    // Away from the text: the window's corner, and the button's left padding.
    EXPECT_TRUE(wait_until([&] { return host.env.pixel(*window, 4, 4).near(Rgb::from_hex(c.background)); }, 5s))
        << host.env.pixel(*window, 4, 4).hex();
    EXPECT_TRUE(host.env.pixel(*window, 34, y).near(Rgb::from_hex(c.primary_button))) << host.env.pixel(*window, 34, y).hex();
  }
}

}  // namespace
}  // namespace lumora::e2e
