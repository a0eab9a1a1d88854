// Self-updating with the real binary: checks from the Help menu and in the
// background against the update feed served by the fixture web app, packages
// signed with the real signing tool, the restart question, the install over
// the program's file and the restart, and the reports of every failure.
//
// Each test runs a copy of the built program from its own temporary folder,
// so that an install (wanted or not) never replaces the build's output. The
// dialogs are read and answered through the web view's remote inspector; the
// event "update" is recorded by a listener in the fixture page.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "e2e/harness.h"
#include "e2e/inspector.h"
#include "platform/engine/painting.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

const std::string FEED(FixtureWebApp::kFeedPath);
// The running program's version; the feeds offer 0.4.0 as the newer one.
const std::string VERSION(config::VERSION_TEXT);
const std::string UP_TO_DATE = "Lumora is up to date. You have version " + VERSION + ".";
const std::string PACKAGE = "/desktop/lumora-shell-0.4.0";
const std::string DIALOG_PAGE = "lumora-app://localhost/dialog.html";
const std::string TEST_KEY = source_path("tests/fixtures/minisign/test.key");
const std::string OTHER_KEY = source_path("tests/fixtures/minisign/other.key");

const Json NONE = {{"state", "none"}, {"version", nullptr}};
const Json DOWNLOADING = {{"state", "downloading"}, {"version", "0.4.0"}};
const Json READY = {{"state", "ready"}, {"version", "0.4.0"}};

// A package that does nothing when started.
const std::string PLAIN_PACKAGE = "#!/bin/sh\nexit 0\n";

const Json QUESTION = {
    {"detail", "Lumora restarts to finish the update. If you are writing a message, finish or save it first."},
    {"headline", "Lumora 0.4.0 is ready to install."},
    {"primary", "Restart Now"},
    {"secondary", "Later"}};

Json notice(const std::string& headline, std::optional<std::string> detail = std::nullopt) {
  return {{"detail", detail ? Json(*detail) : Json(nullptr)}, {"headline", headline}, {"primary", "OK"},
          {"secondary", nullptr}};
}

// The feed's key for this machine.
std::string platform_key() {
  utsname names{};
  ::uname(&names);
  return std::string("linux-") + names.machine;
}

// A package signed with the signing tool. `comment`: the trusted comment;
// none leaves the tool's default, which states no version.
std::string sign(const std::string& folder, const std::string& bytes, const std::string& key,
                 std::optional<std::string> comment) {
  static int n = 0;
  const std::string package = folder + "/package-" + std::to_string(n++);
  write_file(package, bytes);
  std::vector<std::string> argv{"minisign", "-S", "-s", key, "-m", package, "-x", package + ".minisig"};
  if (comment) argv.insert(argv.end(), {"-t", *comment});
  const auto signed_ = run_command(argv);
  if (signed_.status != 0) throw std::runtime_error("minisign failed: " + signed_.err);
  const auto encoded = run_command({"base64", "-w0", package + ".minisig"});
  if (encoded.status != 0) throw std::runtime_error("base64 failed: " + encoded.err);
  return encoded.out;
}

Json feed(const std::string& version, const std::string& signature) {
  return {{"version", version},
          {"notes", "Fixture release"},
          {"pub_date", "2026-12-01T00:00:00Z"},
          {"platforms", {{platform_key(), {{"url", FixtureWebApp::url(PACKAGE)}, {"signature", signature}}}}}};
}

HttpResponse package_response(const std::string& bytes) {
  return HttpResponse{.status = 200, .content_type = "application/octet-stream", .body = bytes};
}

// A package that, once installed and started, records how it was started:
// its path, its arguments, and the web engine's painting switch as it found
// it in its environment ("unset" when absent).
std::string marker_script(const std::string& marker) {
  return "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$#\" \"$@\" \"${" + std::string(platform::painting::kCpuPaintingVariable) +
         "-unset}\" > '" + marker + "'\n";
}

// The program's first background check comes this long after its start.
// The two tests about it need the page (and one a menu check) before it, so
// the test build keeps it; the other tests wait it out only where it would
// meet them (Session::room_for).
constexpr auto FIRST_CHECK = std::chrono::duration_cast<Duration>(config::UPDATE_FIRST_CHECK);

// The fixture page records the event "update" from its start.
const std::string PAGE = FixtureWebApp::page("<div id=\"root\"><p>Inbox</p></div>", R"(<script>
  window.__updates = [];
  window.__listening = window.__LUMORA_NATIVE__.addListener("update", (record) => window.__updates.push(record));
</script>)", "Inbox");

// The most that one click of a table's case takes, with room for a loaded
// machine.
constexpr auto CASE_TIME = 12s;

// A copy of the program on the fixture web app, with a listener for the
// event "update" in the page and the web view's inspector.
//
// A test that clicks makes room first (room_for): when the program's first
// background check would come during what the test does next, the session
// lets that check pass and then starts its records afresh, so that the check
// adds nothing to what the test sees. (The feed answers 404 until a test
// offers one, so that check fails; its stderr line tells that it has ended.)
// After its first pass the background loop stays quiet for an hour.
struct Session {
  Env env;
  Inspector inspector;
  FixtureWebApp app;
  std::string program = env.root() + "/opt/lumora/lumora-shell";  // the copy that an install replaces
  std::string original;                                          // its bytes at the start
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point shown;  // once window "main" showed the page
  std::unique_ptr<Shell> shell;
  std::optional<WindowInfo> main;
  bool listening = false;
  bool first_check_passed = false;
  std::size_t lines_before = 0;  // update lines of the first background check

  // `prepare` may change the options before the program starts.
  explicit Session(const std::function<void(Session&, ShellOptions&)>& prepare = {}) {
    fs::create_directories(fs::path(program).parent_path());
    fs::copy_file(LUMORA_SHELL_BIN, program);
    fs::permissions(program, fs::perms(0755));
    original = read_file(program);
    app.set_route("/", HttpResponse::html(PAGE));
    app.set_route(FEED, HttpResponse::text("no feed yet", 404));
    app.start();
    ShellOptions options;
    options.env = inspector.env();
    options.program = program;
    if (prepare) prepare(*this, options);
    started = std::chrono::steady_clock::now();
    shell = std::make_unique<Shell>(env, options);
    // (Generous waits: a loaded machine may take long to bring the page.)
    main = shell->wait_for_window({.title = "Inbox"}, 60s);
    shown = std::chrono::steady_clock::now();
    if (!main || !app.wait_for_page(60s)) return;
    wait_until([&] { return app.try_eval_in_page(splash_gone(), 2s) == Json(true); }, 60s, 100ms);
    listening = app.eval_in_page("window.__listening.then(() => true)") == true;
    EXPECT_EQ(app.request_count(FEED), 0u) << "the page came after the first background check";
  }
  bool ready() const { return main.has_value() && !app.pages().empty() && listening; }

  // Makes sure that the first background check does not come during the
  // next `needed`: when it would, waits until it has ended and its two
  // records ("none" for the claim and after the failure) have reached the
  // page, then forgets its requests, records and line.
  bool room_for(Duration needed = CASE_TIME) {
    if (first_check_passed) return true;
    // No feed between the cases: the check fails, with its own stderr line.
    app.set_route(FEED, HttpResponse::text("no feed yet", 404));
    if (std::chrono::steady_clock::now() + needed < started + FIRST_CHECK) return true;
    const auto failed_checks = [&] {
      const auto lines = update_lines();
      return std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("lumora: update check failed: "); });
    };
    const auto checks_before = failed_checks();
    const auto events_before = event_count();
    if (!wait_until([&] { return failed_checks() > checks_before; }, FIRST_CHECK + 40s, 50ms) ||
        !wait_until([&] { return event_count() >= events_before + 2; }, 10s, 50ms)) {
      ADD_FAILURE() << "no end of the first background check";
      return false;
    }
    EXPECT_EQ(events_after(events_before, {NONE, NONE}), Json::array({NONE, NONE}));
    app.clear_requests();
    app.eval_in_page("window.__updates = []; true");
    lines_before += update_lines().size();
    first_check_passed = true;
    return true;
  }

  // Chooses "Check for Updates…", the third of the program's items in the
  // Help menu of window "main".
  void check_for_updates() { env.choose_from_last_menu(*main, 2); }

  // Serves a feed announcing 0.4.0 and its package.
  void offer(const std::string& bytes, const std::string& signature, std::string served = {}) {
    app.set_route(FEED, HttpResponse::json(feed("0.4.0", signature)));
    app.set_route(PACKAGE, package_response(served.empty() ? bytes : served));
  }

  // The records of the event "update" that the page has received so far.
  Json events() { return app.eval_in_page("window.__updates"); }
  std::size_t event_count() { return events().size(); }
  // Waits until the records received after the first `from` equal `expected`;
  // returns those records.
  Json events_after(std::size_t from, const std::vector<Json>& expected, Duration timeout = 15s) {
    Json got;
    wait_until(
        [&] {
          const Json all = events();
          got = Json::array();
          for (std::size_t i = from; i < all.size(); ++i) got.push_back(all[i]);
          return got == Json(expected);
        },
        timeout, 100ms);
    return got;
  }
  Json update_state() { return app.eval_in_page("window.__LUMORA_NATIVE__.updateState()"); }
  // Calls update_restart from the page: [its answer, the records of the
  // event "update" that arrived before the answer].
  Json update_restart() {
    return app.eval_in_page(R"js((async () => {
      const before = window.__updates.length;
      const answer = await window.__LUMORA_NATIVE__.updateRestart();
      return [answer, window.__updates.slice(before)];
    })())js");
  }

  // The program's own update lines on stderr, after those of a first
  // background check that the session let pass.
  std::vector<std::string> update_lines() const {
    std::vector<std::string> lines;
    for (auto& line : shell->stderr_lines())
      if (line.starts_with("lumora: update")) lines.push_back(line);
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines_before, lines.size())));
    return lines;
  }

  std::vector<WindowInfo> dialogs() const { return env.windows({.title = "Lumora", .pid = shell->pid()}); }
  // Waits for a dialog window and returns what its page shows.
  std::optional<Json> wait_dialog(Duration timeout = 20s) {
    if (!shell->wait_for_window({.title = "Lumora"}, timeout)) return std::nullopt;
    if (!inspector.wait_for(DIALOG_PAGE, "document.readyState === 'complete' && !!window.__LUMORA_DIALOG__", 10s))
      return std::nullopt;
    auto payload = inspector.eval(DIALOG_PAGE, "window.__LUMORA_DIALOG__");
    if (!payload) return std::nullopt;
    return *payload;
  }
  // When the page of the dialog on screen began to load, in wall-clock ms.
  double dialog_made_at() {
    auto at = inspector.eval(DIALOG_PAGE, "performance.timeOrigin");
    return at && at->is_number() ? at->get<double>() : 0;
  }
  // Answers the dialog on screen with the keyboard, Return for its primary
  // button or Escape for its secondary one, and waits until it is gone.
  // Answers the restart question on screen with "Restart Now" (Return).
  bool restart_now() {
    if (!inspector.wait_for(DIALOG_PAGE, "document.activeElement.id === 'primary'")) return false;
    env.key(dialogs().at(0), "Return");
    return true;
  }
  // The names in the program's folder, sorted.
  std::vector<std::string> program_folder() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::path(program).parent_path()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  bool press(const std::string& button) {
    const auto windows = dialogs();
    if (windows.size() != 1 || !inspector.wait_for(DIALOG_PAGE, "document.activeElement.id === 'primary'")) {
      ADD_FAILURE() << "no dialog to answer with " << button;
      return false;
    }
    env.key(windows[0], button == "primary" ? "Return" : "Escape");
    return env.wait_for_no_window({.title = "Lumora", .pid = shell->pid()});
  }
};

// The wall clock in ms, as pages read it.
double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What every session of a table ends with: the program's file unchanged,
// the program running.
void expect_untouched(Session& s) {
  EXPECT_EQ(read_file(s.program), s.original);
  EXPECT_TRUE(s.shell->running());
}

// While a check runs the item cannot be chosen: the keyboard passes over it,
// so the same three steps down the Help menu land on "Settings…". Once the
// check has ended the item is back and starts a new check.
TEST(Updater, TheItemCannotBeChosenWhileACheckRuns) {
  Session s;
  ASSERT_TRUE(s.ready());
  ASSERT_TRUE(s.room_for(2 * CASE_TIME));
  HttpResponse slow = HttpResponse::json({{"version", VERSION}, {"platforms", Json::object()}});
  slow.delay = 6s;
  s.app.set_route(FEED, slow);
  const auto events = s.event_count();
  s.check_for_updates();
  ASSERT_EQ(s.events_after(events, {NONE}), Json::array({NONE}));
  ASSERT_TRUE(wait_until([&] { return s.app.request_count(FEED) == 1u; }, 5s));

  s.check_for_updates();
  EXPECT_TRUE(wait_until([&] { return s.app.eval_in_page("location.pathname") == "/settings"; }, 5s, 100ms))
      << "the disabled item was chosen";
  auto shown = s.wait_dialog();
  ASSERT_TRUE(shown) << "no notice";
  EXPECT_EQ(*shown, notice(UP_TO_DATE));
  EXPECT_EQ(s.app.request_count(FEED), 1u);
  ASSERT_TRUE(s.press("primary"));

  s.app.set_route(FEED, HttpResponse::json({{"version", VERSION}, {"platforms", Json::object()}}));
  s.check_for_updates();
  EXPECT_TRUE(wait_until([&] { return s.app.request_count(FEED) == 2u; }, 10s)) << "the item stayed disabled";
  EXPECT_TRUE(s.wait_dialog());
}

// A check from the menu that finds nothing newer or cannot read the feed:
// the page sees "none" for the claim and again after it, and a notice tells
// the outcome; a failed check also writes its error on stderr, the same text
// as the notice's detail.
TEST(Updater, MenuCheckWithoutAnUpdateTellsTheOutcome) {
  Session s;
  ASSERT_TRUE(s.ready());
  struct Case {
    std::string name;
    HttpResponse feed;
    std::string headline;
    bool failed;  // a failed check: its error is the detail
    bool line_break = false;  // the error holds the feed's line break, which the line escapes
  };
  const std::string valid = sign(s.env.root(), "package", TEST_KEY, "version:" + VERSION);
  const Case cases[] = {
      {"same version", HttpResponse::json(feed(VERSION, valid)), UP_TO_DATE,
       false},
      // the notice names the program's version, not the feed's
      {"older version", HttpResponse::json(feed("0.3.9", valid)), UP_TO_DATE,
       false},
      {"feed not found", HttpResponse::text("no such release", 404), "Lumora could not check for updates.", true},
      {"feed not JSON", HttpResponse{.status = 200, .content_type = "application/json", .body = "{\"version\": \"0.4"},
       "Lumora could not check for updates.", true},
      {"version that forges a second line",
       HttpResponse::json(feed("0.4.0\nlumora: update install failed: forged", valid)),
       "Lumora could not check for updates.", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s.room_for());
    s.app.set_route(FEED, c.feed);
    const auto requests = s.app.request_count(FEED);
    const auto events = s.event_count();
    const auto lines = s.update_lines().size();
    s.check_for_updates();
    auto shown = s.wait_dialog();
    ASSERT_TRUE(shown) << "no notice";
    EXPECT_EQ(s.events_after(events, {NONE, NONE}), Json::array({NONE, NONE}));
    EXPECT_EQ(s.app.request_count(FEED), requests + 1);
    auto now = s.update_lines();
    if (c.failed) {
      ASSERT_EQ(now.size(), lines + 1) << testing::PrintToString(now);
      const std::string prefix = "lumora: update check failed: ";
      ASSERT_TRUE(now.back().starts_with(prefix)) << now.back();
      const std::string error = now.back().substr(prefix.size());
      EXPECT_FALSE(error.empty());
      if (c.line_break) {
        // The notice shows the text as it came; the line writes the break as "\n".
        const std::string detail = shown->value("detail", "");
        ASSERT_NE(detail.find('\n'), std::string::npos) << detail;
        std::string escaped;
        for (char ch : detail) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
        EXPECT_EQ(error, escaped);
        EXPECT_EQ(*shown, notice(c.headline, detail));
      } else {
        EXPECT_EQ(*shown, notice(c.headline, error));
      }
    } else {
      EXPECT_EQ(now.size(), lines) << testing::PrintToString(now);
      EXPECT_EQ(*shown, notice(c.headline));
    }
    EXPECT_EQ(s.dialogs().size(), 1u);
    EXPECT_EQ(s.update_state(), NONE);
    ASSERT_TRUE(s.press("primary"));
  }
  expect_untouched(s);
}

// A package whose download or signature fails is reported and dropped: the
// page sees "downloading" and then "none", and nothing waits.
TEST(Updater, RefusedPackageIsReportedAndNotKept) {
  Session s;
  ASSERT_TRUE(s.ready());
  const std::string bytes = PLAIN_PACKAGE;
  const std::string root = s.env.root();
  struct Case {
    std::string name;
    std::string signature;
    std::string served;                 // the bytes served; empty: the signed ones
    std::optional<std::string> error;   // the exact error, where the program fixes it
    bool missing = false;               // the package's address answers 404
  };
  const Case cases[] = {
      {"signed with another key", sign(root, bytes, OTHER_KEY, "version:0.4.0"), "", std::nullopt},
      {"signed for another version", sign(root, bytes, TEST_KEY, "version:0.5.0"), "",
       "The update was signed for version 0.5.0 but the update endpoint announced version 0.4.0. The endpoint "
       "response may have been tampered with to force installing a different release."},
      {"signature states no version", sign(root, bytes, TEST_KEY, std::nullopt), "",
       "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
       "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
      {"bytes changed after signing", sign(root, bytes, TEST_KEY, "version:0.4.0"), bytes + "echo changed\n",
       std::nullopt},
      {"package not found", sign(root, bytes, TEST_KEY, "version:0.4.0"), "", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s.room_for());
    s.offer(bytes, c.signature, c.served);
    if (c.missing) s.app.set_route(PACKAGE, HttpResponse::text("gone", 404));
    const auto packages = s.app.request_count(PACKAGE);
    const auto events = s.event_count();
    const auto lines = s.update_lines().size();
    s.check_for_updates();
    auto shown = s.wait_dialog();
    ASSERT_TRUE(shown) << "no notice";
    EXPECT_EQ(s.events_after(events, {NONE, DOWNLOADING, NONE}), Json::array({NONE, DOWNLOADING, NONE}));
    EXPECT_EQ(s.app.request_count(PACKAGE), packages + 1);
    auto now = s.update_lines();
    ASSERT_EQ(now.size(), lines + 1) << testing::PrintToString(now);
    const std::string prefix = "lumora: update download failed: ";
    ASSERT_TRUE(now.back().starts_with(prefix)) << now.back();
    const std::string error = now.back().substr(prefix.size());
    EXPECT_FALSE(error.empty());
    if (c.error) EXPECT_EQ(error, *c.error);
    EXPECT_EQ(*shown, notice("Lumora found version 0.4.0 but could not download it.", error));
    EXPECT_EQ(s.update_state(), NONE);
    ASSERT_TRUE(s.press("primary"));
  }
  expect_untouched(s);
}

// The feed and the package travel over https only, and a package that
// arrives cut short is a failed download with that reason, not a package
// whose signature fails. Each refusal is the check's or the download's usual
// stderr line and notice, with the reason as their detail.
TEST(Updater, TransfersOutsideHttpsOrCutShortAreReported) {
  Session s;
  ASSERT_TRUE(s.ready());
  const std::string bytes = PLAIN_PACKAGE;
  const std::string signature = sign(s.env.root(), bytes, TEST_KEY, "version:0.4.0");
  const std::string plain_feed = FixtureWebApp::http_url(FEED);
  const std::string plain_package = FixtureWebApp::http_url(PACKAGE);
  struct Case {
    std::string name;
    HttpResponse feed;
    HttpResponse package;
    bool check_failed;  // else the download failed
    std::string error;
  };
  const Case cases[] = {
      {"feed redirected to http", HttpResponse::redirect(plain_feed), package_response(bytes), true,
       "the update feed was redirected to an address that is not https: " + plain_feed},
      {"package redirected to http", HttpResponse::json(feed("0.4.0", signature)),
       HttpResponse::redirect(plain_package), false,
       "the update package was redirected to an address that is not https: " + plain_package},
      {"package cut short", HttpResponse::json(feed("0.4.0", signature)),
       HttpResponse::cut_short(bytes.substr(0, 10), bytes.size()), false,
       "the update package was cut short: 10 of " + std::to_string(bytes.size()) + " bytes arrived"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s.room_for());
    s.app.set_route(FEED, c.feed);
    s.app.set_route(PACKAGE, c.package);
    const auto events = s.event_count();
    const auto lines = s.update_lines().size();
    s.check_for_updates();
    auto shown = s.wait_dialog();
    ASSERT_TRUE(shown) << "no notice";
    if (c.check_failed) {
      EXPECT_EQ(s.events_after(events, {NONE, NONE}), Json::array({NONE, NONE}));
      EXPECT_EQ(*shown, notice("Lumora could not check for updates.", c.error));
    } else {
      EXPECT_EQ(s.events_after(events, {NONE, DOWNLOADING, NONE}), Json::array({NONE, DOWNLOADING, NONE}));
      EXPECT_EQ(*shown, notice("Lumora found version 0.4.0 but could not download it.", c.error));
    }
    auto now = s.update_lines();
    ASSERT_EQ(now.size(), lines + 1) << testing::PrintToString(now);
    EXPECT_EQ(now.back(), std::string(c.check_failed ? "lumora: update check failed: " : "lumora: update download failed: ") +
                              c.error);
    EXPECT_EQ(s.update_state(), NONE);
    ASSERT_TRUE(s.press("primary"));
  }
  expect_untouched(s);
}

// "Restart Now" replaces the program's file with the package and starts it;
// the old process ends with status 0. Before that, update_restart with no
// package waiting only publishes the unchanged record.
TEST(Updater, RestartNowInstallsThePackageAndStartsIt) {
  Session s;
  ASSERT_TRUE(s.ready());
  ASSERT_TRUE(s.room_for(2 * CASE_TIME));
  const std::string marker = s.env.home() + "/restarted";
  const std::string bytes = marker_script(marker);

  const auto events = s.event_count();
  const Json answer = s.update_restart();
  EXPECT_EQ(answer, Json::array({nullptr, Json::array({NONE})}));
  // (The check's records below follow this one directly.)
  EXPECT_EQ(s.event_count(), events + 1);
  EXPECT_TRUE(s.shell->running());
  EXPECT_EQ(read_file(s.program), s.original);

  // A menu check downloads the package and asks at once.
  s.offer(bytes, sign(s.env.root(), bytes, TEST_KEY, "version:0.4.0"));
  s.check_for_updates();
  auto shown = s.wait_dialog();
  ASSERT_TRUE(shown) << "no restart question";
  ASSERT_EQ(*shown, QUESTION);
  EXPECT_EQ(s.events_after(events + 1, {NONE, DOWNLOADING, READY}), Json::array({NONE, DOWNLOADING, READY}));
  EXPECT_EQ(s.update_state(), READY);
  EXPECT_EQ(s.app.request_count(FEED), 1u);
  EXPECT_EQ(s.app.request_count(PACKAGE), 1u);
  ASSERT_TRUE(s.restart_now());
  EXPECT_EQ(s.shell->wait_exit(20s), 0);
  ASSERT_TRUE(wait_until([&] { return !read_file(marker).empty(); }, 10s)) << "the installed program did not start";
  // The installed package ran from the program's own path, with the
  // program's (empty) arguments, and without the painting switch that the
  // shell set for its own web processes (here, where GL renders in software).
  ASSERT_TRUE(platform::painting::software_gl("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE")))
      << "the shell sets no painting switch on this machine";
  EXPECT_EQ(read_file(marker), s.program + "\n0\nunset\n");
  EXPECT_EQ(read_file(s.program), bytes);
  struct stat info {};
  ASSERT_EQ(::stat(s.program.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(s.program_folder(), std::vector<std::string>{"lumora-shell"});
  EXPECT_TRUE(s.update_lines().empty()) << testing::PrintToString(s.update_lines());
}

// A program that a click on a `mailto:` link started (the desktop entry
// hands it the link) opens the composer on it once: the restart after an
// update passes no link, so the installed program does not open it again.
TEST(Updater, TheRestartPassesNoLaunchLink) {
  Session s([](Session&, ShellOptions& options) { options.args = {"mailto:someone@example.com"}; });
  ASSERT_TRUE(s.ready());
  ASSERT_TRUE(s.room_for(2 * CASE_TIME));
  EXPECT_TRUE(wait_until(
      [&] {
        return s.app.try_eval_in_page("location.pathname + location.search", 2s) ==
               Json("/compose/?mailto=mailto%3Asomeone%40example%2Ecom");
      },
      10s, 100ms))
      << "the launch link was not routed";
  const std::string marker = s.env.home() + "/restarted";
  const std::string bytes = marker_script(marker);
  s.offer(bytes, sign(s.env.root(), bytes, TEST_KEY, "version:0.4.0"));
  s.check_for_updates();
  auto shown = s.wait_dialog();
  ASSERT_TRUE(shown) << "no restart question";
  ASSERT_EQ(*shown, QUESTION);
  ASSERT_TRUE(s.restart_now());
  EXPECT_EQ(s.shell->wait_exit(20s), 0);
  ASSERT_TRUE(wait_until([&] { return !read_file(marker).empty(); }, 10s)) << "the installed program did not start";
  EXPECT_EQ(read_file(marker), s.program + "\n0\nunset\n");
}

// The install writes the running program's file and nothing else around it:
// an APPIMAGE inherited from another AppImage program (which passes it on to
// everything it starts) names a file that stays as it is, and the temporary
// file that an install killed half-way left beside the program goes, while
// the folder's other files stay.
TEST(Updater, TheInstallReplacesOnlyTheRunningProgram) {
  std::string other;
  Session s([&](Session& session, ShellOptions& options) {
    other = session.env.root() + "/Other.AppImage";
    write_file(other, "another program");
    fs::create_directories(session.env.root() + "/mount-of-other");
    options.env["APPIMAGE"] = other;
    options.env["APPDIR"] = session.env.root() + "/mount-of-other";
  });
  ASSERT_TRUE(s.ready());
  ASSERT_TRUE(s.room_for(2 * CASE_TIME));
  const fs::path folder = fs::path(s.program).parent_path();
  write_file(folder / ".lumora-shell.update-k1LLed", "half of an earlier package");
  write_file(folder / ".other-tool.update-Ab12Cd", "another program's temporary file");
  write_file(folder / "notes.txt", "the user's notes");
  const std::string marker = s.env.home() + "/restarted";
  const std::string bytes = marker_script(marker);
  s.offer(bytes, sign(s.env.root(), bytes, TEST_KEY, "version:0.4.0"));
  s.check_for_updates();
  auto shown = s.wait_dialog();
  ASSERT_TRUE(shown) << "no restart question";
  ASSERT_EQ(*shown, QUESTION);
  ASSERT_TRUE(s.restart_now());
  EXPECT_EQ(s.shell->wait_exit(20s), 0);
  ASSERT_TRUE(wait_until([&] { return !read_file(marker).empty(); }, 10s)) << "the installed program did not start";
  EXPECT_EQ(read_file(marker), s.program + "\n0\nunset\n");
  EXPECT_EQ(read_file(s.program), bytes);
  EXPECT_EQ(read_file(other), "another program");
  EXPECT_EQ(s.program_folder(), (std::vector<std::string>{".other-tool.update-Ab12Cd", "lumora-shell", "notes.txt"}));
  EXPECT_TRUE(s.update_lines().empty()) << testing::PrintToString(s.update_lines());
}

// The restart after an update keeps the sign-in: the installed program (the
// real one again) starts with the persistent cookie that the old process got,
// and with what the page stored before the restart, even in the same script
// turn as the call that restarts, and as it went away.
TEST(Updater, TheRestartedProgramKeepsTheSignIn) {
  Session s;
  ASSERT_TRUE(s.ready());
  // (The first background check may come at any point here: it finds the
  // same package, or finds it waiting, and asks nothing.)
  s.app.set_route("/sign-in", HttpResponse{.status = 200,
                                           .content_type = "text/plain",
                                           .body = "signed in",
                                           .headers = {{"Set-Cookie", "account=7; Max-Age=86400; Path=/; Secure; HttpOnly"}}});
  ASSERT_EQ(s.app.eval_in_page("fetch('/sign-in').then((r) => r.status)"), 200);
  const std::string bytes = read_file(LUMORA_SHELL_BIN);
  s.offer(bytes, sign(s.env.root(), bytes, TEST_KEY, "version:0.4.0"));
  s.check_for_updates();
  ASSERT_TRUE(s.wait_dialog()) << "no restart question";
  ASSERT_TRUE(s.inspector.wait_for(DIALOG_PAGE, "document.activeElement.id === 'primary'"));
  s.app.eval_in_page(
      "localStorage.setItem('draft', 'stored the moment before the restart');"
      "addEventListener('pagehide', () => localStorage.setItem('pagehide', 'stored as the page went away')); true");
  ASSERT_TRUE(s.press("secondary"));
  // Written in the same script turn as the call that restarts (whose answer
  // may never come back: the page goes with the process).
  (void)s.app.try_eval_in_page(
      "localStorage.setItem('same turn', 'stored with the restart'); window.__LUMORA_NATIVE__.updateRestart(); true");
  EXPECT_EQ(s.shell->wait_exit(20s), 0);
  ASSERT_TRUE(s.app.wait_for_page(60s, 2)) << "the installed program did not load the web app";
  const auto loads = s.app.requests("/");
  ASSERT_FALSE(loads.empty());
  EXPECT_EQ(loads.back().header("cookie"), "account=7");
  EXPECT_EQ(s.app.eval_in_page("localStorage.getItem('draft')"), "stored the moment before the restart");
  EXPECT_EQ(s.app.eval_in_page("localStorage.getItem('pagehide')"), "stored as the page went away");
  EXPECT_EQ(s.app.eval_in_page("localStorage.getItem('same turn')"), "stored with the restart");
}

// The update restart asks nobody about leaving the page: a page with unsent
// changes that asks to stay (beforeunload, after the user typed in it) is
// not unloaded, so its unload handler, which deletes the draft's backup as
// though the user had agreed to leave, does not run, and the installed
// program finds the backup.
TEST(Updater, TheRestartKeepsAPageThatAsksToStayWithWhatItStored) {
  Session s;
  ASSERT_TRUE(s.ready());
  ASSERT_EQ(s.app.eval_in_page(R"js(
    localStorage.setItem("draft", "unsent");
    addEventListener("beforeunload", (event) => { event.preventDefault(); event.returnValue = "unsent"; });
    addEventListener("pagehide", () => localStorage.setItem("left", "pagehide"));
    addEventListener("unload", () => localStorage.removeItem("draft"));
    addEventListener("keydown", () => { window.__typed = true; });
    true)js"),
            true);
  // A key press is the page's user activation, without which the engine
  // lets the page go without asking.
  s.env.key(*s.main, "a");
  ASSERT_TRUE(wait_until([&] { return s.app.eval_in_page("window.__typed === true") == true; }, 10s));
  const std::string bytes = read_file(LUMORA_SHELL_BIN);
  s.offer(bytes, sign(s.env.root(), bytes, TEST_KEY, "version:0.4.0"));
  s.check_for_updates();
  ASSERT_TRUE(s.wait_dialog()) << "no restart question";
  ASSERT_TRUE(s.restart_now());
  EXPECT_EQ(s.shell->wait_exit(20s), 0);
  ASSERT_TRUE(s.app.wait_for_page(60s, 2)) << "the installed program did not load the web app";
  EXPECT_EQ(s.app.eval_in_page("[localStorage.getItem('draft'), localStorage.getItem('left')]"),
            Json::array({"unsent", nullptr}));
}

// The install is done once the package is renamed over the program: when the
// disk then fails to sync the program's folder, the program still restarts
// into the new version (which is what the next start would run anyway) and
// only writes why on stderr; nobody is told that it stays at the current one.
TEST(Updater, AFolderSyncThatFailsAfterTheInstallStillRestarts) {
  std::string folder;
  Session s([&](Session& session, ShellOptions& options) {
    folder = fs::path(session.program).parent_path().string();
    // Added to what the test run preloads already (the sanitizer's run keeps
    // libraries loaded that way), not in its place.
    const char* preloaded = std::getenv("LD_PRELOAD");
    options.env["LD_PRELOAD"] =
        std::string(LUMORA_FAIL_FOLDER_SYNC_LIB) + (preloaded && *preloaded ? std::string(" ") + preloaded : "");
    options.env["LUMORA_TEST_FAIL_SYNC_OF"] = folder;
  });
  ASSERT_TRUE(s.ready());
  ASSERT_TRUE(s.room_for(2 * CASE_TIME));
  const std::string marker = s.env.home() + "/restarted";
  const std::string bytes = marker_script(marker);
  s.offer(bytes, sign(s.env.root(), bytes, TEST_KEY, "version:0.4.0"));
  s.check_for_updates();
  auto shown = s.wait_dialog();
  ASSERT_TRUE(shown) << "no restart question";
  ASSERT_EQ(*shown, QUESTION);
  ASSERT_TRUE(s.restart_now());
  EXPECT_EQ(s.shell->wait_exit(20s), 0) << "notice on screen: "
                                         << testing::PrintToString(s.inspector.eval(DIALOG_PAGE, "window.__LUMORA_DIALOG__"));
  ASSERT_TRUE(wait_until([&] { return !read_file(marker).empty(); }, 10s)) << "the installed program did not start";
  EXPECT_EQ(read_file(s.program), bytes);
  EXPECT_EQ(s.program_folder(), std::vector<std::string>{"lumora-shell"});
  EXPECT_EQ(s.update_lines(), std::vector<std::string>{"lumora: update installed, but its folder was not synced: "
                                                       "could not sync the folder of " + s.program +
                                                       ": Input/output error"});
}

// update_restart while the question is on screen takes the package: it
// answers null after "none" was published. The install fails here (the file
// to replace, as $APPIMAGE names it for a program that runs from inside the
// image folder $APPDIR, is a folder), which is written on stderr
// and told in a notice that replaces the question; the program runs on and
// the next check fetches the package anew.
TEST(Updater, FailedInstallIsReportedAndTheNextCheckFetchesAgain) {
  std::string folder;
  Session s([&](Session& session, ShellOptions& options) {
    folder = session.env.root() + "/Lumora.AppImage";
    fs::create_directories(folder);
    options.env["APPIMAGE"] = folder;
    options.env["APPDIR"] = fs::path(session.program).parent_path().parent_path().string();
  });
  ASSERT_TRUE(s.ready());
  ASSERT_TRUE(s.room_for(2 * CASE_TIME));
  const std::string bytes = PLAIN_PACKAGE;
  s.offer(bytes, sign(s.env.root(), bytes, TEST_KEY, "version:0.4.0"));
  s.check_for_updates();
  auto shown = s.wait_dialog();
  ASSERT_TRUE(shown) << "no restart question";
  ASSERT_EQ(*shown, QUESTION);
  const auto question = s.dialogs();
  ASSERT_EQ(question.size(), 1u);

  const Json answer = s.update_restart();
  EXPECT_EQ(answer, Json::array({nullptr, Json::array({NONE})}));

  const std::string prefix = "lumora: update install failed: ";
  ASSERT_TRUE(s.shell->wait_for_stderr(prefix, 20s));
  ASSERT_TRUE(s.inspector.wait_for(DIALOG_PAGE, "window.__LUMORA_DIALOG__.primary === 'OK'", 20s));
  auto lines = s.update_lines();
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  ASSERT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  const std::string error = lines[0].substr(prefix.size());
  EXPECT_FALSE(error.empty());
  // The notice took the question's place.
  EXPECT_TRUE(wait_until([&] {
    const auto now = s.dialogs();
    return now.size() == 1 && now[0].id != question[0].id;
  }, 10s));
  EXPECT_EQ(s.inspector.eval(DIALOG_PAGE, "window.__LUMORA_DIALOG__"),
            notice("Lumora could not install the update. It stays at the current version.", error));
  EXPECT_TRUE(s.shell->running());
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  for (const auto& entry : fs::directory_iterator(s.env.root()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".Lumora.AppImage")) << "left behind: " << entry.path();
  EXPECT_EQ(read_file(s.program), s.original);
  EXPECT_EQ(s.update_state(), NONE);
  ASSERT_TRUE(s.press("primary"));

  // The package was dropped: the next click fetches it again and asks again.
  const auto events = s.event_count();
  s.check_for_updates();
  auto again = s.wait_dialog();
  ASSERT_TRUE(again) << "no restart question after a new check";
  EXPECT_EQ(*again, QUESTION);
  EXPECT_EQ(s.events_after(events, {NONE, DOWNLOADING, READY}), Json::array({NONE, DOWNLOADING, READY}));
  EXPECT_EQ(s.app.request_count(FEED), 2u);
  EXPECT_EQ(s.app.request_count(PACKAGE), 2u);
  ASSERT_TRUE(s.press("secondary"));
  EXPECT_TRUE(s.shell->running());
}

// The background check comes about 30 s after the start without a click: it
// downloads a newer package silently. The package then waits: a click asks
// without another request to the feed, a click while the question is on
// screen shows nothing new, and "Later" or closing the question keeps the
// package for the next click. (After its first pass the background loop
// stays quiet for an hour, so nothing else interferes with the clicks.)
TEST(Updater, BackgroundCheckDownloadsSilentlyAndThePackageWaitsForTheQuestion) {
  const std::string bytes = PLAIN_PACKAGE;
  Session s([&](Session& session, ShellOptions&) {
    session.offer(bytes, sign(session.env.root(), bytes, TEST_KEY, "version:0.4.0"));
  });
  ASSERT_TRUE(s.ready());
  const auto events = s.event_count();
  EXPECT_EQ(s.events_after(events, {NONE, DOWNLOADING, READY}, FIRST_CHECK + 30s),
            Json::array({NONE, DOWNLOADING, READY}));
  const auto requests = s.app.requests(FEED);
  ASSERT_EQ(requests.size(), 1u);
  // The program sets its wait going after it was started and before its
  // window showed the page: the limit is judged from each side.
  EXPECT_GE(requests[0].received - s.started, FIRST_CHECK);
  EXPECT_LE(requests[0].received - s.shown, FIRST_CHECK + 15s);
  // A question would be on its way to the screen once the program has
  // handled what came before the record "ready": each round trip through
  // its main loop lets that loop's queued work run.
  ASSERT_TRUE(s.env.round_trip(*s.main));
  ASSERT_TRUE(s.env.round_trip(*s.main));
  EXPECT_TRUE(s.dialogs().empty());
  EXPECT_EQ(s.app.request_count(FEED), 1u);
  EXPECT_EQ(s.app.request_count(PACKAGE), 1u);
  EXPECT_TRUE(s.update_lines().empty()) << testing::PrintToString(s.update_lines());
  EXPECT_EQ(s.update_state(), READY);

  // A click asks; the claim publishes the unchanged record.
  const double clicked = wall_ms();
  s.check_for_updates();
  auto shown = s.wait_dialog();
  ASSERT_TRUE(shown) << "no restart question";
  EXPECT_EQ(*shown, QUESTION);
  EXPECT_GT(s.dialog_made_at(), clicked) << "the question came before the click";
  EXPECT_EQ(s.events_after(events + 3, {READY}), Json::array({READY}));

  // A click while the question is on screen: the record once more, and the
  // question stays the only dialog.
  const auto question = s.dialogs();
  ASSERT_EQ(question.size(), 1u);
  s.check_for_updates();
  EXPECT_EQ(s.events_after(events + 4, {READY}), Json::array({READY}));
  ASSERT_TRUE(s.env.round_trip(*s.main));
  ASSERT_TRUE(s.env.round_trip(*s.main));
  const auto still = s.dialogs();
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].id, question[0].id);

  // "Later", then closing through the window manager: each time the package
  // stays, the answer publishes nothing, and the next click asks again.
  enum class Answer { Later, Close };
  for (Answer answer : {Answer::Later, Answer::Close}) {
    SCOPED_TRACE(answer == Answer::Later ? "later" : "closed");
    const auto before = s.event_count();
    if (answer == Answer::Later) {
      ASSERT_TRUE(s.press("secondary"));
    } else {
      s.env.request_close(s.dialogs().at(0).id);
      ASSERT_TRUE(s.env.wait_for_no_window({.title = "Lumora", .pid = s.shell->pid()}));
    }
    // (The click's record below is the next one.)
    EXPECT_EQ(s.event_count(), before);
    EXPECT_EQ(s.update_state(), READY);
    s.check_for_updates();
    auto again = s.wait_dialog();
    ASSERT_TRUE(again) << "no question after the answer";
    EXPECT_EQ(*again, QUESTION);
    EXPECT_EQ(s.events_after(before, {READY}), Json::array({READY}));
  }
  ASSERT_TRUE(s.press("secondary"));
  EXPECT_EQ(s.app.request_count(FEED), 1u);
  EXPECT_EQ(s.app.request_count(PACKAGE), 1u);
  EXPECT_EQ(read_file(s.program), s.original);
  EXPECT_TRUE(s.shell->running());
}

// A background check that finds a package already waiting leaves it
// waiting and asks nothing; only a click puts the question up. The package
// comes from a menu check, answered "Later", before the first background pass.
// On a loaded machine that check may end too late for it; such a session
// shows nothing here, and a fresh one tries again.
TEST(Updater, BackgroundCheckFindingAWaitingPackageAsksNothing) {
  const std::string bytes = PLAIN_PACKAGE;
  std::unique_ptr<Session> session;
  std::size_t events = 0;
  for (int attempt = 0; attempt < 3 && !session; ++attempt) {
    session = std::make_unique<Session>([&](Session& fresh, ShellOptions&) {
      fresh.offer(bytes, sign(fresh.env.root(), bytes, TEST_KEY, "version:0.4.0"));
    });
    Session& s = *session;
    ASSERT_TRUE(s.ready());
    events = s.event_count();
    s.check_for_updates();
    auto shown = s.wait_dialog();
    ASSERT_TRUE(shown) << "no restart question";
    ASSERT_EQ(*shown, QUESTION);
    ASSERT_TRUE(s.press("secondary"));
    ASSERT_EQ(s.events_after(events, {NONE, DOWNLOADING, READY}), Json::array({NONE, DOWNLOADING, READY}));
    if (std::chrono::steady_clock::now() - s.started >= FIRST_CHECK - 2s) session.reset();
  }
  ASSERT_TRUE(session) << "each time too late to come before the background check";
  Session& s = *session;

  // The background pass: its claim publishes the unchanged record, and then
  // no question comes.
  EXPECT_EQ(s.events_after(events + 3, {READY}, FIRST_CHECK + 30s), Json::array({READY}));
  EXPECT_GE(std::chrono::steady_clock::now() - s.started, FIRST_CHECK);
  ASSERT_TRUE(s.env.round_trip(*s.main));
  ASSERT_TRUE(s.env.round_trip(*s.main));
  EXPECT_TRUE(s.dialogs().empty()) << "the background check asked";
  EXPECT_EQ(s.update_state(), READY);
  EXPECT_EQ(s.app.request_count(FEED), 1u);
  EXPECT_EQ(s.app.request_count(PACKAGE), 1u);

  const double clicked = wall_ms();
  s.check_for_updates();
  auto again = s.wait_dialog();
  ASSERT_TRUE(again) << "no question after a click";
  EXPECT_EQ(*again, QUESTION);
  EXPECT_GT(s.dialog_made_at(), clicked) << "the question came before the click";
  ASSERT_TRUE(s.press("secondary"));
}

}  // namespace
}  // namespace lumora::e2e
