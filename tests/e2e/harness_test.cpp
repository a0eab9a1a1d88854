// Tests of the end-to-end harness itself, against real fixtures: a TLS client
// against the fixture web app, a bare web view against its control channel,
// D-Bus clients against the fake services, aplay against the capture device.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "config.h"
#include "e2e/harness.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// A bare web view that trusts the test certificate: started as this test
// binary with kBrowserUrl set, it shows one window titled kBrowserTitle.

constexpr const char* kBrowserUrl = "LUMORA_E2E_FIXTURE_BROWSER";
constexpr const char* kBrowserTitle = "Fixture Browser";

// Loads the fixture certificate and makes the default WebKit context accept it for "localhost"
// before any view exists, so the first load over TLS succeeds without a prompt. Returns 2 when the
// certificate file cannot be read. Otherwise it returns 0 once gtk_main ends, which happens when
// the window is destroyed.
int run_fixture_browser(const char* url) {
  gtk_init(nullptr, nullptr);
  GError* err = nullptr;
  // This is the same certificate file that fetch() trusts and compares against, so the browser and
  // the TLS client both accept exactly one server identity.
  GTlsCertificate* cert = g_tls_certificate_new_from_file(source_path("tests/fixtures/tls/cert.pem").c_str(), &err);
  if (!cert) {
    std::fprintf(stderr, "fixture browser: %s\n", err->message);
    return 2;
  }
  // Only the host "localhost" is covered, so every URL the browser loads must use that host, as
  // FixtureWebApp::url gives it.
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_context_get_default(), cert, "localhost");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kBrowserTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  // Destroying the window ends the main loop, so the process exits whether the window is closed or
  // the browser is killed.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// This static initialiser runs before gtest's main. When kBrowserUrl is set, the process becomes
// the fixture browser and never returns to the test runner. std::_Exit skips atexit handlers and
// static destructors, so buffered output is flushed by hand first, or the browser's stderr could
// be lost.
[[maybe_unused]] const bool browser_mode = [] {
  if (const char* url = std::getenv(kBrowserUrl)) {
    const int status = run_fixture_browser(url);
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return false;
}();

// An evaluation result as text, for readable comparisons.
std::string show(const std::expected<Json, std::string>& r) {
  // For example, a result of 2 becomes "value 2", and an error "TypeError: bad" becomes "error
  // TypeError: bad". Both kinds of outcome then compare as plain strings in one EXPECT_EQ.
  return r ? "value " + r->dump() : "error " + r.error();
}

ShellOptions browser_at(const std::string& url) {
  // Re-runs this very test binary, found through /proc/self/exe, with kBrowserUrl set to the page
  // URL, so browser_mode above turns that child into the fixture browser.
  return ShellOptions{.env = {{kBrowserUrl, url}}, .program = fs::read_symlink("/proc/self/exe").string()};
}

// ---------------------------------------------------------------------------
// A TLS client for the fixture server.

struct Fetched {
  // Stays 0 when no HTTP reply arrived. The tests read that as refused, timed out or offline,
  // together with a non-empty error.
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string error;                           // transport or TLS failure
  // True only when the server presented the same certificate as the fixture file, compared
  // certificate by certificate, not merely one that validated.
  bool peer_is_test_cert = false;

  // Callers must pass lower-case names, because fetch stores names lower-cased. A header that is
  // absent gives an empty string rather than an error.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Makes one blocking request with a fresh session each call, so no connection or TLS state carries
// over between calls. With trust_test_cert false, the session keeps its default trust store, so
// the self-signed fixture certificate is refused. timeout_seconds bounds the whole exchange, which
// the hang tests rely on.
Fetched fetch(const std::string& method, const std::string& url, const std::string& body = {},
              bool trust_test_cert = true, guint timeout_seconds = 5) {
  Fetched out;
  GError* err = nullptr;
  GTlsDatabase* db = nullptr;
  if (trust_test_cert) {
    // This database holds only the fixture certificate as its trust anchor, so this client accepts
    // that server and nothing else.
    db = g_tls_file_database_new(source_path("tests/fixtures/tls/cert.pem").c_str(), &err);
    if (!db) {
      out.error = err->message;
      g_error_free(err);
      return out;
    }
  }
  SoupSession* session = trust_test_cert ? soup_session_new_with_options("timeout", timeout_seconds, "tls-database",
                                                                         db, nullptr)
                                         : soup_session_new_with_options("timeout", timeout_seconds, nullptr);
  SoupMessage* msg = soup_message_new(method.c_str(), url.c_str());
  // An empty body sends no body at all. A non-empty body always goes as text/plain, which is why
  // the echo and log tests see "text/plain".
  if (!body.empty()) {
    GBytes* b = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(msg, "text/plain", b);
    g_bytes_unref(b);
  }
  // Blocks until the whole response is read or the transport, TLS or time-out fails. On failure,
  // status stays 0 and only error is set.
  GBytes* answer = soup_session_send_and_read(session, msg, nullptr, &err);
  if (!answer) {
    out.error = err->message;
    g_error_free(err);
  } else {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(answer, &size));
    // g_bytes_get_data may return null for an empty body, so "" stands in to keep assign valid
    // with size 0.
    out.body.assign(data ? data : "", size);
    g_bytes_unref(answer);
    out.status = static_cast<int>(soup_message_get_status(msg));
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, soup_message_get_response_headers(msg));
    const char *name, *value;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      std::string n(name);
      // Names are lower-cased so that lookups ignore the server's casing. If a header repeats, the
      // later value overwrites the earlier one in the map.
      for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.headers[n] = value;
    }
    // The expected certificate is loaded anew for each response. If it fails to load,
    // peer_is_test_cert stays false instead of the call failing.
    GTlsCertificate* expected =
        g_tls_certificate_new_from_file(source_path("tests/fixtures/tls/cert.pem").c_str(), nullptr);
    GTlsCertificate* peer = soup_message_get_tls_peer_certificate(msg);
    out.peer_is_test_cert = expected && peer && g_tls_certificate_is_same(expected, peer);
    if (expected) g_object_unref(expected);
  }
  g_object_unref(msg);
  g_object_unref(session);
  if (db) g_object_unref(db);
  return out;
}

// ---------------------------------------------------------------------------
// Env and Shell

TEST(Env, GivesEachTestItsOwnFoldersDisplayAndBus) {
  // The root path is kept outside the block so it can be checked after both Env destructors have
  // run.
  std::string root;
  {
    Env a;
    Env b;
    root = a.root();
    // Two live Envs must not share a root, an X display or a session bus, or tests could not run
    // side by side.
    EXPECT_NE(a.root(), b.root());
    EXPECT_NE(a.display(), b.display());
    EXPECT_NE(a.bus_address(), b.bus_address());
    // Every folder must exist and lie under the root, so removing the root on teardown takes all
    // of them with it.
    for (const auto& dir : {a.home(), a.config_home(), a.data_home(), a.cache_home(), a.runtime_dir(), a.data_dir(),
                            a.audio_dir()}) {
      EXPECT_TRUE(fs::is_directory(dir)) << dir;
      EXPECT_TRUE(dir.starts_with(a.root() + "/")) << dir;
    }
    struct stat st {};
    ASSERT_EQ(::stat(a.runtime_dir().c_str(), &st), 0);
    // The runtime folder must be private to the user (mode 0700), as the XDG base directory rules
    // require of XDG_RUNTIME_DIR.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // xdotool reaching the display shows the Env's X server is up, with a screen of 1920 by 1080.
    const auto geometry = a.xdotool({"getdisplaygeometry"});
    EXPECT_EQ(geometry.status, 0) << geometry.err;
    EXPECT_EQ(geometry.out, "1920 1080\n");

    // Both buses answer, and they are different buses.
    for (Env* env : {&a, &b}) {
      // GetId on the bus daemon itself succeeds only if that address has a live bus behind it.
      const auto r = run_command({"gdbus", "call", "--address", env->bus_address(), "--dest", "org.freedesktop.DBus",
                                  "--object-path", "/org/freedesktop/DBus", "--method",
                                  "org.freedesktop.DBus.GetId"});
      EXPECT_EQ(r.status, 0) << r.err;
    }
  }
  // Destroying the Env must remove its whole folder tree.
  EXPECT_FALSE(fs::exists(root));
}

TEST(Shell, StartsWithTheEnvironmentOfItsEnv) {
  Env env;
  // EXTRA comes in through ShellOptions.env, and WAYLAND_DISPLAY is set in this test process only,
  // to check that it is not passed on.
  const std::vector<std::string> names{"HOME",         "XDG_CONFIG_HOME", "XDG_DATA_HOME",  "XDG_CACHE_HOME",
                                       "XDG_RUNTIME_DIR", "XDG_DATA_DIRS", "DISPLAY",       "DBUS_SESSION_BUS_ADDRESS",
                                       "GDK_BACKEND",  "ALSA_CONFIG_PATH", "EXTRA",         "WAYLAND_DISPLAY"};
  std::string script;
  // "${N-unset}" prints "unset" only when N is not set at all; a set but empty variable prints
  // nothing. The final pwd shows the working folder.
  for (const auto& n : names) script += "echo \"" + n + "=${" + n + "-unset}\"; ";
  script += "pwd";
  ::setenv("WAYLAND_DISPLAY", "wayland-test", 1);
  // WAYLAND_DISPLAY is set in this process just around the launch. The expected
  // "WAYLAND_DISPLAY=unset" means the Shell must drop it rather than inherit it, which keeps GTK
  // on the X backend.
  Shell shell(env, {.args = {"-c", script}, .env = {{"EXTRA", "yes"}}, .program = "sh"});
  ::unsetenv("WAYLAND_DISPLAY");
  ASSERT_EQ(shell.wait_exit(), 0);

  // XDG_DATA_DIRS must put the Env's data folder ahead of the system folders, and ALSA_CONFIG_PATH
  // must be the capture config, the default audio mode. The last line is pwd, so the program must
  // start in the Env's home.
  const std::string expected = "HOME=" + env.home() + "\nXDG_CONFIG_HOME=" + env.config_home() +
                               "\nXDG_DATA_HOME=" + env.data_home() + "\nXDG_CACHE_HOME=" + env.cache_home() +
                               "\nXDG_RUNTIME_DIR=" + env.runtime_dir() + "\nXDG_DATA_DIRS=" + env.data_dir() +
                               ":/usr/local/share:/usr/share\nDISPLAY=" + env.display() +
                               "\nDBUS_SESSION_BUS_ADDRESS=" + env.bus_address() +
                               "\nGDK_BACKEND=x11\nALSA_CONFIG_PATH=" + env.alsa_config_path(Audio::capture) +
                               "\nEXTRA=yes\nWAYLAND_DISPLAY=unset\n" + env.home() + "\n";
  EXPECT_EQ(shell.stdout_text(), expected);
}

TEST(Shell, ReportsExitStatusAndOutput) {
  struct Case {
    const char* script;
    std::optional<int> status;
    const char* out;
    const char* err;
  };
  // A shell killed by SIGTERM is reported as 128 + SIGTERM, the shell convention (143 on Linux).
  // Output without a trailing newline must come back byte for byte.
  const Case cases[] = {
      {"echo hello", 0, "hello\n", ""},
      {"echo oops >&2; exit 3", 3, "", "oops\n"},
      {"kill -TERM $$", 128 + SIGTERM, "", ""},
      {"printf 'a\\nb'; printf 'x\\ny\\n' >&2; exit 101", 101, "a\nb", "x\ny\n"},
  };
  // sh needs neither an X server nor a bus, so this Env starts without both, which keeps the loop
  // fast.
  Env env({.x_server = false, .session_bus = false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Shell shell(env, {.args = {"-c", c.script}, .program = "sh"});
    // wait_exit returns an optional status. A finished run gives its number here; the next test
    // shows std::nullopt for a program still running at the time-out.
    EXPECT_EQ(shell.wait_exit(5s), c.status);
    EXPECT_FALSE(shell.running());
    EXPECT_EQ(shell.stdout_text(), c.out);
    EXPECT_EQ(shell.stderr_text(), c.err);
  }
}

// A process that exists and is not a zombie (an orphan's zombie waits for
// whoever adopted it).
bool alive(pid_t pid) {
  // The /proc stat line reads "pid (comm) state ...". The command may itself contain ')', so the
  // last ')' is taken. For "123 (sleep) S ...", the ')' is at index 10 and index 12 holds 'S'.
  // Text with no ')' or nothing after it counts as not alive.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// sh backgrounds a sleep, writes its pid and then "started" to stderr, and waits. This gives the
// Shell a grandchild process to clean up.
TEST(Shell, OutputIsReadableWhileItRunsAndTeardownKillsTheGroup) {
  Env env({.x_server = false, .session_bus = false});
  pid_t child_of_shell = 0;
  pid_t pid = 0;
  {
    // The program starts a child of its own, as the shell's web processes are.
    Shell shell(env, {.args = {"-c", "sleep 60 & echo $! >&2; echo started >&2; wait"}, .program = "sh"});
    pid = shell.pid();
    // Reading stderr while the program runs: the test waits for the marker line instead of the
    // exit.
    ASSERT_TRUE(shell.wait_for_stderr("started"));
    EXPECT_TRUE(shell.running());
    // A short wait on a live program must return std::nullopt after 200 ms rather than block or
    // kill it.
    EXPECT_EQ(shell.wait_exit(200ms), std::nullopt);
    // The first stderr line is the sleep's pid, from $!; stoi throws if that line is not a number.
    child_of_shell = std::stoi(shell.stderr_lines().at(0));
    EXPECT_TRUE(alive(child_of_shell));
  }
  // Signal 0 only probes whether the pid exists. Failure means the Shell destructor ended and
  // reaped the sh process.
  EXPECT_NE(::kill(pid, 0), 0);
  // The sleep was not sh's to reap once sh died, so it may linger as a zombie of whoever adopted
  // it. alive() treats that as dead. The wait shows teardown signalled the whole process group,
  // not just sh.
  EXPECT_TRUE(wait_until([&] { return !alive(child_of_shell); }, 5s));
}

// "gdbus --session" finds the bus only through DBUS_SESSION_BUS_ADDRESS, so the call shows which
// bus the Shell's environment names.
TEST(Shell, RunsWithOrWithoutTheSessionBus) {
  Env env({.x_server = false});
  const std::string call =
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.GetId";
  Shell with_bus(env, {.args = {"-c", call}, .program = "sh"});
  EXPECT_EQ(with_bus.wait_exit(), 0) << with_bus.stderr_text();

  // With session_bus false, the address is replaced by env.dead_bus_address() rather than left
  // out. The call then fails instead of reaching some other session bus.
  Shell without(env, {.args = {"-c", "echo $DBUS_SESSION_BUS_ADDRESS; " + call}, .session_bus = false,
                      .program = "sh"});
  EXPECT_NE(without.wait_exit(), 0);
  EXPECT_EQ(without.stdout_text(), env.dead_bus_address() + "\n");
}

TEST(Helpers, WaitUntilAndRunCommand) {
  int calls = 0;
  // The predicate is polled every 1 ms until it returns true, so it runs exactly three times and
  // wait_until returns true.
  EXPECT_TRUE(wait_until([&] { return ++calls == 3; }, 1s, 1ms));
  EXPECT_EQ(calls, 3);
  const auto start = std::chrono::steady_clock::now();
  // A predicate that never holds makes wait_until return false, and only after the full 100 ms.
  EXPECT_FALSE(wait_until([] { return false; }, 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  const auto ok = run_command({"sh", "-c", "echo $GREETING; echo e >&2; exit 7"}, {{"GREETING", "hi"}});
  EXPECT_EQ(ok.status, 7);
  EXPECT_EQ(ok.out, "hi\n");
  EXPECT_EQ(ok.err, "e\n");
  // Both a run that exceeds its time-out and a program that cannot be started report status -1,
  // not an exit code.
  EXPECT_EQ(run_command({"sleep", "10"}, {}, 100ms).status, -1);
  EXPECT_EQ(run_command({"no-such-program-here"}).status, -1);

  // from_hex takes '#' and six hex digits in either case, and hex() writes upper case. near
  // accepts a difference of 2 per channel but not 3, as the two checks below show.
  EXPECT_EQ(Rgb::from_hex("#1c1918"), (Rgb{0x1C, 0x19, 0x18}));
  EXPECT_EQ(Rgb::from_hex("#F2F0EB").hex(), "#F2F0EB");
  EXPECT_TRUE((Rgb{10, 10, 10}).near(Rgb{12, 8, 10}));
  EXPECT_FALSE((Rgb{10, 10, 10}).near(Rgb{13, 10, 10}));
  // Each of these must be rejected: no '#', five digits, seven digits, and non-hex digits.
  for (const char* bad : {"1C1918", "#1C191", "#1C19188", "#GG0000"}) {
    EXPECT_THROW(Rgb::from_hex(bad), std::invalid_argument) << bad;
  }
}

// ---------------------------------------------------------------------------
// Fixture web app over TLS

TEST(FixtureWebApp, ServesTheAppPageOverTlsWithTheTestCertificate) {
  // url() is static, so every FixtureWebApp serves on one fixed address. The port-clash test below
  // depends on that.
  FixtureWebApp app;
  app.start();
  const auto page = fetch("GET", FixtureWebApp::url("/"));
  ASSERT_EQ(page.error, "");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.peer_is_test_cert);
  // The default page must hold the root element and load the control script, which is how later
  // tests reach the page.
  EXPECT_NE(page.body.find("<div id=\"root\">"), std::string::npos);
  EXPECT_NE(page.body.find("<script src=\"/__test/control.js\"></script>"), std::string::npos);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("cache-control"), "no-store");

  const auto script = fetch("GET", FixtureWebApp::url("/__test/control.js"));
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, read_file(source_path("tests/fixtures/webapp/control.js")));

  // The test build's update feed, offering the program's own version.
  EXPECT_EQ(FixtureWebApp::url(FixtureWebApp::kFeedPath), config::UPDATE_ENDPOINT);
  const auto feed = fetch("GET", std::string(config::UPDATE_ENDPOINT));
  EXPECT_EQ(feed.status, 200);
  // The feed lists no platforms and names config::VERSION_TEXT, the program's own version.
  EXPECT_EQ(Json::parse(feed.body), Json({{"platforms", Json::object()}, {"version", config::VERSION_TEXT}}));

  // A client that does not trust the test certificate is refused.
  const auto untrusted = fetch("GET", FixtureWebApp::url("/"), {}, false);
  EXPECT_EQ(untrusted.status, 0);
  EXPECT_NE(untrusted.error, "");
}

TEST(FixtureWebApp, RoutesByExactPathThenLongestPrefix) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, HttpResponse>> routes;
    const char* method;
    const char* path;
    int status;
    std::string body;
    std::pair<std::string, std::string> header;
  };
  // The cases fix the routing rules. A query string is ignored. A route ending in '*' matches by
  // prefix, and the longest prefix wins. An exact route beats a prefix with the same text. Unknown
  // paths give 404 "not found: <path>\n". The send endpoint and "/" exist by default, and "/" can
  // be replaced.
  const Case cases[] = {
      {"exact", {{"/x", HttpResponse::text("ex")}}, "GET", "/x", 200, "ex", {"content-type", "text/plain; charset=utf-8"}},
      {"query plays no part", {{"/x", HttpResponse::text("ex")}}, "GET", "/x?a=1", 200, "ex", {}},
      {"exact does not match longer", {{"/x", HttpResponse::text("ex")}}, "GET", "/x/y", 404, "not found: /x/y\n", {}},
      {"prefix", {{"/files/*", HttpResponse::text("pre")}}, "GET", "/files/a/b", 200, "pre", {}},
      {"longest prefix wins",
       {{"/files/*", HttpResponse::text("short")}, {"/files/deep/*", HttpResponse::text("long")}},
       "GET", "/files/deep/x", 200, "long", {}},
      {"exact beats prefix of same text",
       {{"/ab*", HttpResponse::text("prefix")}, {"/ab", HttpResponse::text("exact")}},
       "GET", "/ab", 200, "exact", {}},
      {"unknown path", {}, "GET", "/nope", 404, "not found: /nope\n", {}},
      {"status and extra header",
       {{"/teapot", HttpResponse{.status = 418, .content_type = "text/plain", .body = "stout",
                                 .headers = {{"X-Fixture", "yes"}}}}},
       "GET", "/teapot", 418, "stout", {"x-fixture", "yes"}},
      {"own cache-control kept",
       {{"/cached", HttpResponse{.body = "c", .headers = {{"Cache-Control", "max-age=60"}}}}},
       "GET", "/cached", 200, "c", {"cache-control", "max-age=60"}},
      {"json", {{"/j", HttpResponse::json({{"a", 1}}, 201)}}, "GET", "/j", 201, R"({"a":1})",
       {"content-type", "application/json"}},
      {"default send endpoint", {}, "POST", "/v1/workspace/w1/send", 200, R"({"ok":true})", {}},
      {"replacing the default page", {{"/", HttpResponse::html("replaced")}}, "GET", "/", 200, "replaced", {}},
  };
  FixtureWebApp app;
  app.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // reset_routes clears routes from earlier cases but keeps the defaults. The "default send
    // endpoint" case depends on both.
    app.reset_routes();
    for (const auto& [path, response] : c.routes) app.set_route(path, response);
    const auto r = fetch(c.method, FixtureWebApp::url(c.path));
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // An empty header name means the case checks no header.
    if (!c.header.first.empty()) EXPECT_EQ(r.header(c.header.first), c.header.second);
  }

  // A handler sees the request; remove_route takes a route away again.
  app.set_route("/echo", [](const HttpRequest& r) {
    // The handler sees the method, the query without '?', a header looked up with mixed-case
    // "Content-Type", and the raw body.
    return HttpResponse::text(r.method + " " + r.query + " " + r.header("Content-Type") + " " + r.body);
  });
  // fetch sends a non-empty body as text/plain, so the expected text is "POST q=1 text/plain
  // hello".
  EXPECT_EQ(fetch("POST", FixtureWebApp::url("/echo?q=1"), "hello").body, "POST q=1 text/plain hello");
  app.remove_route("/echo");
  EXPECT_EQ(fetch("GET", FixtureWebApp::url("/echo")).status, 404);
}

TEST(FixtureWebApp, LogsRequestsButNotTheControlChannel) {
  FixtureWebApp app;
  app.start();
  EXPECT_EQ(fetch("POST", FixtureWebApp::url("/v1/workspace/abc/send"), R"({"to":"x"})").status, 200);
  EXPECT_EQ(fetch("POST", FixtureWebApp::url("/v1/workspace/def/send/"), "second").status, 200);
  EXPECT_EQ(fetch("GET", FixtureWebApp::url("/?from=test")).status, 200);
  // The control script's request must succeed and yet stay out of the log, so 3 entries are
  // expected, not 4.
  EXPECT_EQ(fetch("GET", FixtureWebApp::url("/__test/control.js")).status, 200);

  const auto all = app.requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].method, "POST");
  EXPECT_EQ(all[0].path, "/v1/workspace/abc/send");
  EXPECT_EQ(all[0].body, R"({"to":"x"})");
  EXPECT_EQ(all[0].header("content-type"), "text/plain");
  EXPECT_EQ(all[2].query, "from=test");
  // With '*', request_count counts by prefix; otherwise it counts the exact path with the query
  // stripped, so "/?from=test" counts as "/".
  EXPECT_EQ(app.request_count("/v1/workspace/*"), 2u);
  EXPECT_EQ(app.request_count("/v1/workspace/abc/send"), 1u);
  EXPECT_EQ(app.request_count("/"), 1u);
  EXPECT_EQ(app.request_count("/__test/*"), 0u);
  // With 0 ms, a count already reached returns true at once. A count never reached returns false
  // after 50 ms.
  EXPECT_TRUE(app.wait_for_requests("/v1/workspace/*", 2, 0ms));
  EXPECT_FALSE(app.wait_for_requests("/v1/workspace/*", 3, 50ms));

  app.clear_requests();
  EXPECT_EQ(app.request_count(), 0u);
}

TEST(FixtureWebApp, DelaysHangsStopsAndRestarts) {
  FixtureWebApp app;
  app.start();
  // The delay holds the response for 300 ms, checked against the wall clock below.
  app.set_route("/slow", HttpResponse{.body = "late", .delay = 300ms});
  auto start = std::chrono::steady_clock::now();
  const auto slow = fetch("GET", FixtureWebApp::url("/slow"));
  EXPECT_EQ(slow.body, "late");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // A hung request holds no one else up.
  app.set_route("/never", HttpResponse{.hang = true});
  Fetched never;
  // The request runs on a thread with a 2 s client time-out, because this route never answers. The
  // join then returns once fetch gives up.
  std::thread hung([&] { never = fetch("GET", FixtureWebApp::url("/never"), {}, true, 2); });
  // Waiting for the hung request to be logged makes sure the next fetch happens while the server
  // is holding it.
  ASSERT_TRUE(app.wait_for_requests("/never", 1, 2s));
  EXPECT_EQ(fetch("GET", FixtureWebApp::url("/")).status, 200);
  hung.join();
  EXPECT_EQ(never.status, 0);
  EXPECT_NE(never.error, "");
  EXPECT_EQ(app.request_count("/never"), 1u);

  // set_hang stalls every request, not one route, so a 1 s client time-out gives status 0.
  // Clearing it restores normal answers.
  app.set_hang(true);
  EXPECT_EQ(fetch("GET", FixtureWebApp::url("/"), {}, true, 1).status, 0);
  app.set_hang(false);
  EXPECT_EQ(fetch("GET", FixtureWebApp::url("/")).status, 200);

  app.stop();
  EXPECT_FALSE(app.running());
  const auto offline = fetch("GET", FixtureWebApp::url("/"));
  EXPECT_EQ(offline.status, 0);
  EXPECT_NE(offline.error, "");
  // With the server stopped, page evaluation must fail within its own 100 ms time-out and not
  // block.
  EXPECT_FALSE(app.try_eval_in_page("1", 100ms).has_value());

  app.start();
  EXPECT_TRUE(app.running());
  EXPECT_EQ(fetch("GET", FixtureWebApp::url("/slow")).body, "late");  // routes survive a restart
  // The three "/" requests are the one made during the hang (logged though never answered), the
  // one during set_hang(true), and the one after it. The offline one never arrived.
  EXPECT_EQ(app.request_count("/"), 3u);                              // and so does the log (hung one included)
}

TEST(FixtureWebApp, SecondServerOnThePortIsAnError) {
  FixtureWebApp first;
  first.start();
  FixtureWebApp second;
  // The port is taken, so start throws and leaves the second server not running, while the first
  // keeps serving.
  EXPECT_THROW(second.start(), std::runtime_error);
  EXPECT_FALSE(second.running());
  EXPECT_EQ(fetch("GET", FixtureWebApp::url("/")).status, 200);
}

// ---------------------------------------------------------------------------
// Control channel and X helpers, with a bare web view as the page's host

class WithBrowser : public ::testing::Test {
 protected:
  // The order matters. The server starts first so the browser's first load succeeds. Then the
  // window must be mapped. Then wait_for_page confirms the page's control script has polled the
  // server.
  void open(const std::string& path) {
    app.start();
    browser.emplace(env, browser_at(FixtureWebApp::url(path)));
    window = browser->wait_for_window({.title = kBrowserTitle});
    ASSERT_TRUE(window);
    ASSERT_TRUE(app.wait_for_page());
  }

  // Members are destroyed in reverse order: window, browser, app, env. So the browser is killed
  // before the server stops, and the X server and bus go last.
  Env env;
  FixtureWebApp app;
  // Held in an optional so the browser starts only inside open(), after the server and any routes
  // are set up.
  std::optional<Shell> browser;
  std::optional<WindowInfo> window;
};

TEST_F(WithBrowser, EvaluatesScriptsInThePage) {
  open("/");
  struct Case {
    const char* script;
    const char* result;  // as show() gives it
  };
  // Results come back as JSON. undefined becomes null, and promises are awaited. A throw or
  // rejection becomes an error: "Name: message" for Error objects, the bare value for a rejected
  // string.
  const Case cases[] = {
      {"1 + 1", "value 2"},
      {"document.title", R"(value "Inbox")"},
      {"let x = 3; x * 2", "value 6"},
      {"undefined", "value null"},
      {"Promise.resolve({a: [1, 'x', true]})", R"(value {"a":[1,"x",true]})"},
      {"new Promise(r => setTimeout(() => r('later'), 50))", R"(value "later")"},
      {"typeof __fixtureControl.page", R"(value "string")"},
      {"throw new TypeError('bad')", "error TypeError: bad"},
      {"Promise.reject('piece too large')", "error piece too large"},
      {"nosuchname", "error ReferenceError: Can't find variable: nosuchname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(show(app.try_eval_in_page(c.script)), c.result);
  }
  // A cyclic object cannot be turned into JSON, so evaluation must come back as an error that
  // mentions TypeError rather than hang.
  const auto cyclic = app.try_eval_in_page("const o = {}; o.self = o; o");
  ASSERT_FALSE(cyclic.has_value());
  EXPECT_NE(cyclic.error().find("TypeError"), std::string::npos) << cyclic.error();
  // eval_in_page throws std::runtime_error where try_eval_in_page returns the error as a value.
  EXPECT_THROW(app.eval_in_page("throw 'no'"), std::runtime_error);

  // The fixture app draws its inbox into #root; the page's own requests are
  // logged, the control channel's are not.
  EXPECT_TRUE(wait_until([&] { return app.eval_in_page("document.querySelector('#root header')?.textContent") ==
                                      "Inbox"; }, 5s));
  // A fetch made by the page goes through the page's own origin, so the fixture server logs it
  // like any other request.
  EXPECT_EQ(app.eval_in_page("fetch('/v1/workspace/w9/send', {method: 'POST', body: 'hi'}).then(r => r.status)"),
            200);
  const auto sends = app.requests("/v1/workspace/w9/send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].body, "hi");
  EXPECT_EQ(app.request_count("/__test/*"), 0u);
  // The one page that has polled is listed with its full URL.
  EXPECT_EQ(app.pages().size(), 1u);
  EXPECT_EQ(app.pages()[0].url, FixtureWebApp::url("/"));
}

TEST_F(WithBrowser, FollowsNavigationFramesAndServerRestarts) {
  // From these calls, page() takes body markup, head markup and a title. The form test passes a
  // style in the head, and document.title reads the third argument.
  app.set_route("/other", HttpResponse::html(FixtureWebApp::page("<p>other</p>", {}, "Other")));
  app.set_route("/framed", HttpResponse::html(FixtureWebApp::page(
                               "<iframe src=\"/inner\" width=\"300\" height=\"200\"></iframe>", {}, "Outer")));
  app.set_route("/inner", HttpResponse::html(FixtureWebApp::page("<p>inner</p>", {}, "Inner")));
  open("/");

  // The navigation is deferred with setTimeout so the evaluation can answer 'going' before the
  // page unloads; navigating at once would lose the reply.
  EXPECT_EQ(app.eval_in_page("setTimeout(() => location.assign('/other'), 0); 'going'"), "going");
  // wait_for_page's second argument counts pages that have polled in total. The third page below
  // makes pages().size() equal 3.
  ASSERT_TRUE(app.wait_for_page(10s, 2));
  EXPECT_EQ(app.eval_in_page("document.title"), "Other");

  EXPECT_EQ(app.eval_in_page("setTimeout(() => location.assign('/framed'), 0); 'going'"), "going");
  ASSERT_TRUE(app.wait_for_page(10s, 3));
  EXPECT_EQ(app.eval_in_page("document.title"), "Outer");
  // The third argument true evaluates in the framed page, which reports its own title and sees a
  // different top window.
  EXPECT_EQ(app.eval_in_page("document.title", 10s, true), "Inner");
  EXPECT_EQ(app.eval_in_page("window.top !== window", 10s, true), true);
  EXPECT_EQ(app.pages().size(), 3u);  // frames are not counted as pages

  // The page's control script reconnects after the server was away.
  app.stop();
  app.start();
  EXPECT_EQ(app.eval_in_page("document.title", 10s), "Outer");

  // Without any polling page, evaluation fails within its time-out.
  browser->kill();
  app.stop();
  app.start();
  const auto none = app.try_eval_in_page("1", 500ms);
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().find("no fixture page polled"), std::string::npos) << none.error();
}

TEST_F(WithBrowser, ReadsWindowsPixelsAndSendsInput) {
  app.set_route("/form", HttpResponse::html(FixtureWebApp::page(
                             "<input id=\"field\" autofocus style=\"position:absolute;left:0;top:0;width:300px\">"
                             "<button id=\"button\" style=\"position:absolute;left:400px;top:300px;"
                             "width:200px;height:100px\" onclick=\"window.clicked=(window.clicked||0)+1\">b</button>",
                             "<style>html,body{margin:0;background:#3366CC}</style>", "Form")));
  open("/form");

  // The window belongs to the browser's process and has the 800 by 600 default size set in
  // run_fixture_browser. Its WM instance is this test binary's file name, since the browser runs
  // as that binary.
  EXPECT_EQ(window->pid, browser->pid());
  EXPECT_EQ(window->width, 800);
  EXPECT_EQ(window->height, 600);
  EXPECT_TRUE(window->viewable);
  EXPECT_EQ(window->wm_instance, fs::read_symlink("/proc/self/exe").filename().string());
  ASSERT_EQ(env.windows({.title = kBrowserTitle}).size(), 1u);
  EXPECT_TRUE(env.windows({.title = "No Such Window"}).empty());
  EXPECT_EQ(env.window(window->id)->title, kBrowserTitle);

  const Rgb blue = Rgb::from_hex("#3366CC");
  // (700, 550) lies outside the input and outside the button (x 400 to 600, y 300 to 400), so it
  // shows the page's blue background. Painting is asynchronous, hence the wait.
  EXPECT_TRUE(wait_until([&] { return env.pixel(*window, 700, 550).near(blue); }, 10s))
      << env.pixel(*window, 700, 550).hex();

  // The field has autofocus, so typed text lands in it.
  env.type(*window, "hello");
  EXPECT_TRUE(wait_until([&] { return app.eval_in_page("document.getElementById('field').value") == "hello"; }, 5s));
  EXPECT_EQ(env.focused_window(), window->id);
  // Select all, delete, then type x: the field must end up as exactly "x".
  env.key(*window, "ctrl+a BackSpace x");
  EXPECT_TRUE(wait_until([&] { return app.eval_in_page("document.getElementById('field').value") == "x"; }, 5s));

  // (500, 350) is the button's centre: 400 + 200 / 2 and 300 + 100 / 2.
  env.click(*window, 500, 350);
  EXPECT_TRUE(wait_until([&] { return app.eval_in_page("window.clicked || 0") == 1; }, 5s));

  const std::string png = env.root() + "/screen.png";
  ASSERT_TRUE(env.screenshot(png));
  // A screenshot file must start with the eight-byte PNG signature.
  EXPECT_EQ(read_file(png).substr(0, 8), "\x89PNG\r\n\x1a\n");

  browser->kill();
  // Once the browser is killed, its window must vanish from the X server, and window() must return
  // no value.
  EXPECT_TRUE(env.wait_for_no_window({.title = kBrowserTitle}));
  EXPECT_FALSE(env.window(window->id).has_value());
}

// ---------------------------------------------------------------------------
// Fake desktop services

// A D-Bus client on an Env's bus.
class BusClient {
 public:
  // Connects straight to the given address as a client. The message-bus flag makes the connection
  // register with the bus and get a unique name, which the portal test compares as the sender. On
  // failure, connection_ stays null.
  explicit BusClient(const std::string& address) {
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~BusClient() {
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }

  // Calls a method; returns the reply in GVariant text form, or "error "
  // and the D-Bus error name.
  std::string call(const char* dest, const char* path, const char* interface,
                                               const char* method, GVariant* args) {
    // The call waits up to 5000 ms. A floating args variant is consumed by the call.
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, dest, path, interface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!reply) {
      // The remote D-Bus error name is preferred so tests can compare names. Local failures such
      // as time-outs carry no remote name and fall back to the message.
      gchar* name = g_dbus_error_get_remote_error(err);
      std::string e = "error " + std::string(name ? name : err->message);
      g_free(name);
      g_error_free(err);
      return e;
    }
    // Printing with type annotations gives text such as "(<uint32 1>,)", which the tests compare
    // as plain strings.
    gchar* text = g_variant_print(reply, TRUE);
    std::string out(text);
    g_free(text);
    g_variant_unref(reply);
    return out;
  }

  // Collects the signals of `interface` (delivered while wait_for_signals runs).
  void subscribe(const char* interface) {
    // Null sender, member, path and arg0 match every signal of the interface. GDBus runs the
    // callback in the main context that was the thread default at subscription, which
    // wait_for_signals then drives.
    g_dbus_connection_signal_subscribe(
        connection_, nullptr, interface, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* params,
           gpointer self) {
          gchar* text = g_variant_print(params, TRUE);
          static_cast<BusClient*>(self)->signals_.push_back(std::string(name) + " " + text);
          g_free(text);
        },
        this, nullptr);
  }
  // Signals are delivered only while the default main context is iterated, so this drains pending
  // events until count signals have arrived or 5 s pass. It returns everything collected, even
  // when there are fewer.
  std::vector<std::string> wait_for_signals(std::size_t count) {
    wait_until([&] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      return signals_.size() >= count;
    }, 5s, 5ms);
    return signals_;
  }

  GDBusConnection* connection() const { return connection_; }

 private:
  GDBusConnection* connection_ = nullptr;
  std::vector<std::string> signals_;
};

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";

TEST(FakePortal, AnswersTheColourSchemeAsThePortalDoes) {
  Env env({.x_server = false});
  struct Case {
    std::optional<std::uint32_t> scheme;
    const char* read_one;
    const char* read;
    const char* read_all;
  };
  // ReadOne returns the value in one variant, while Read wraps it twice. With no scheme set, both
  // reads fail with NotFound and ReadAll returns an empty dictionary.
  const Case cases[] = {
      {1, "(<uint32 1>,)", "(<<uint32 1>>,)", "({'org.freedesktop.appearance': {'color-scheme': <uint32 1>}},)"},
      {2, "(<uint32 2>,)", "(<<uint32 2>>,)", "({'org.freedesktop.appearance': {'color-scheme': <uint32 2>}},)"},
      {0, "(<uint32 0>,)", "(<<uint32 0>>,)", "({'org.freedesktop.appearance': {'color-scheme': <uint32 0>}},)"},
      {std::nullopt, "error org.freedesktop.portal.Error.NotFound", "error org.freedesktop.portal.Error.NotFound",
       "(@a{sa{sv}} {},)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme ? std::to_string(*c.scheme) : "unset");
    FakePortal portal(env.bus_address(), c.scheme);
    BusClient client(env.bus_address());
    auto read = [&](const char* method, const char* ns, const char* key) {
      return client.call(kPortalName, kPortalPath, kSettingsInterface, method, g_variant_new("(ss)", ns, key));
    };
    EXPECT_EQ(read("ReadOne", "org.freedesktop.appearance", "color-scheme"), c.read_one);
    EXPECT_EQ(read("Read", "org.freedesktop.appearance", "color-scheme"), c.read);
    // The "^as" format needs a null-terminated array of strings.
    const char* all_namespaces[] = {"org.freedesktop.*", nullptr};
    EXPECT_EQ(client.call(kPortalName, kPortalPath, kSettingsInterface, "ReadAll",
                          g_variant_new("(^as)", all_namespaces)),
              c.read_all);
    EXPECT_EQ(read("ReadOne", "org.freedesktop.appearance", "accent-color"),
              "error org.freedesktop.portal.Error.NotFound");
    EXPECT_EQ(read("ReadOne", "org.gnome.desktop.interface", "color-scheme"),
              "error org.freedesktop.portal.Error.NotFound");
    EXPECT_EQ(client.call(kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", kSettingsInterface, "version")),
              "(<uint32 2>,)");
    // ReadOne ran three times, plus one Read and one ReadAll, giving 5. The Properties Get is not
    // counted among the 5.
    EXPECT_EQ(portal.call_count("ReadOne"), 3u);
    EXPECT_EQ(portal.call_count("Read"), 1u);
    EXPECT_EQ(portal.call_count(), 5u);
    const auto calls = portal.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].interface, kSettingsInterface);
    EXPECT_EQ(calls[0].args, "('org.freedesktop.appearance', 'color-scheme')");
    // The recorded sender is the client's unique bus name.
    EXPECT_EQ(calls[0].sender, g_dbus_connection_get_unique_name(client.connection()));
  }
}

TEST(FakePortal, SignalsChangesAndOwnsItsName) {
  Env env({.x_server = false});
  FakePortal portal(env.bus_address(), 2);
  // The first portal owns the well-known name, so a second one on the same bus must throw.
  EXPECT_THROW(FakePortal(env.bus_address()), std::runtime_error);

  BusClient client(env.bus_address());
  client.subscribe(kSettingsInterface);
  portal.set_color_scheme(1);
  // Setting no scheme emits no signal, so exactly two signals arrive, in order.
  portal.set_color_scheme(std::nullopt);  // unset: no signal
  portal.set_color_scheme(0);
  EXPECT_EQ(client.wait_for_signals(2),
            (std::vector<std::string>{
                "SettingChanged ('org.freedesktop.appearance', 'color-scheme', <uint32 1>)",
                "SettingChanged ('org.freedesktop.appearance', 'color-scheme', <uint32 0>)"}));
  EXPECT_EQ(client.call(kPortalName, kPortalPath, kSettingsInterface, "ReadOne",
                        g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme")),
            "(<uint32 0>,)");
  EXPECT_TRUE(portal.wait_for_calls("ReadOne", 1, 0ms));
}

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";

// Builds Notify arguments: app name, replaces id, icon, summary, body, actions, hints, and an
// expire time-out of 5000. The action list is null-terminated for "^as", and the hints builder is
// consumed by "a{sv}".
GVariant* notify_args(const char* summary, const char* body, std::uint32_t replaces = 0) {
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("app.lumora.shell"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  g_variant_builder_add(&hints, "{sv}", "transient", g_variant_new_boolean(TRUE));
  const char* actions[] = {"default", "Open", nullptr};
  return g_variant_new("(susss^asa{sv}i)", "Lumora", replaces, "mail-icon", summary, body, actions, &hints, 5000);
}

TEST(FakeNotifications, RecordsNotificationsAndAnswersLikeADaemon) {
  Env env({.x_server = false});
  FakeNotifications notes(env.bus_address());
  BusClient client(env.bus_address());
  client.subscribe(kNotificationsName);
  auto call = [&](const char* method, GVariant* args) {
    return client.call(kNotificationsName, kNotificationsPath, kNotificationsName, method, args);
  };

  // Ids start at 1 and rise by one. Replacing id 2 answers with 2 and uses up no new id, so the
  // next new notification gets 3.
  EXPECT_EQ(call("Notify", notify_args("Lumora", "Notifications are working.")), "(uint32 1,)");
  EXPECT_EQ(call("Notify", notify_args("Second", "")), "(uint32 2,)");
  EXPECT_EQ(call("Notify", notify_args("Replacing", "", 2)), "(uint32 2,)");
  EXPECT_EQ(call("GetCapabilities", nullptr), "(['body', 'actions'],)");
  notes.set_capabilities({"body"});
  EXPECT_EQ(call("GetCapabilities", nullptr), "(['body'],)");
  EXPECT_EQ(call("GetServerInformation", nullptr),
            "('Fixture Notifications', 'lumora-tests', '1.0', '1.2')");

  // While a failure name is set, Notify answers with that D-Bus error. The call is still recorded,
  // with id 0.
  notes.set_failure("org.freedesktop.DBus.Error.Failed");
  EXPECT_EQ(call("Notify", notify_args("Refused", "")),
            "error org.freedesktop.DBus.Error.Failed");
  notes.set_failure(std::nullopt);
  EXPECT_EQ(call("Notify", notify_args("Again", "")), "(uint32 3,)");

  // CloseNotification replies with an empty tuple and emits NotificationClosed carrying the id and
  // reason 3.
  EXPECT_EQ(call("CloseNotification", g_variant_new("(u)", 3u)), "()");
  EXPECT_EQ(client.wait_for_signals(1),
            std::vector<std::string>{"NotificationClosed (uint32 3, uint32 3)"});
  EXPECT_EQ(notes.closed(), std::vector<std::uint32_t>{3});

  // Five notifications are recorded, including the refused one.
  ASSERT_TRUE(notes.wait_for_notifications(5, 0ms));
  const auto all = notes.notifications();
  ASSERT_EQ(all.size(), 5u);
  const auto& first = all[0];
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(first.app_name, "Lumora");
  EXPECT_EQ(first.app_icon, "mail-icon");
  EXPECT_EQ(first.summary, "Lumora");
  EXPECT_EQ(first.body, "Notifications are working.");
  EXPECT_EQ(first.actions, (std::vector<std::string>{"default", "Open"}));
  EXPECT_EQ(first.hints, (std::map<std::string, std::string>{
                             {"desktop-entry", "app.lumora.shell"}, {"urgency", "byte 0x01"}, {"transient", "true"}}));
  EXPECT_EQ(first.expire_timeout, 5000);
  EXPECT_EQ(all[2].replaces_id, 2u);
  EXPECT_EQ(all[3].summary, "Refused");
  EXPECT_EQ(all[3].id, 0u);
  EXPECT_EQ(notes.call_count("Notify"), 5u);
  EXPECT_EQ(notes.call_count("GetCapabilities"), 2u);
  EXPECT_EQ(notes.calls().back().method, "CloseNotification");
}

// ---------------------------------------------------------------------------
// Audio

// A 16-bit PCM WAV file with a ramp of `frames` frames on `channels` channels.
std::string make_wav(int rate, int channels, int frames, std::vector<std::int16_t>& samples) {
  // The samples form a ramp, (i * 37) % 20000 - 10000, running from -10000 up to 9999. For
  // example, i = 0 gives -10000 and i = 1 gives -9963.
  samples.clear();
  for (int i = 0; i < frames * channels; ++i) samples.push_back(static_cast<std::int16_t>((i * 37) % 20000 - 10000));
  auto le = [](std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  // Each sample takes 2 bytes. For 44100 Hz, 2 channels and 4410 frames, that is 8820 samples, a
  // data size of 17640 and a RIFF size of 36 + 17640 = 17676.
  const std::uint32_t data_size = static_cast<std::uint32_t>(samples.size() * 2);
  std::string w = "RIFF";
  le(w, 36 + data_size, 4);
  w += "WAVEfmt ";
  le(w, 16, 4);
  le(w, 1, 2);
  le(w, static_cast<std::uint32_t>(channels), 2);
  le(w, static_cast<std::uint32_t>(rate), 4);
  // Byte rate and block align for 16-bit samples: 44100 × 2 × 2 = 176400 bytes per second, and 2 ×
  // 2 = 4 bytes per frame.
  le(w, static_cast<std::uint32_t>(rate * channels * 2), 4);
  le(w, static_cast<std::uint32_t>(channels * 2), 2);
  le(w, 16, 2);
  w += "data";
  le(w, data_size, 4);
  // Casting to uint16 keeps each sample's bit pattern, written as two little-endian bytes.
  for (auto s : samples) le(w, static_cast<std::uint16_t>(s), 2);
  return w;
}

TEST(Audio, CaptureRecordsEachStreamAndNoneHasNoDevice) {
  Env env({.x_server = false, .session_bus = false});
  struct Case {
    int rate, channels, frames;
  };
  // Two formats, stereo at 44100 Hz and mono at 22050 Hz, so each clip's header must match its own
  // stream.
  const Case cases[] = {{44100, 2, 4410}, {22050, 1, 1000}};
  std::vector<std::vector<std::int16_t>> played;
  for (const auto& c : cases) {
    std::vector<std::int16_t> samples;
    const std::string path = env.root() + "/tone-" + std::to_string(c.rate) + ".wav";
    write_file(path, make_wav(c.rate, c.channels, c.frames, samples));
    played.push_back(samples);
    // aplay runs with the Env's default audio, the capture device, so each playback should become
    // one clip.
    Shell aplay(env, {.args = {"-q", path}, .program = "aplay"});
    ASSERT_EQ(aplay.wait_exit(), 0) << aplay.stderr_text();
  }
  // Clips come back in playback order, which the index-by-index comparison with cases depends on.
  const auto clips = env.wait_for_audio_clips(2);
  ASSERT_EQ(clips.size(), 2u);
  for (std::size_t i = 0; i < clips.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(clips[i].rate, cases[i].rate);
    EXPECT_EQ(clips[i].channels, cases[i].channels);
    EXPECT_EQ(clips[i].bits, 16);
    EXPECT_EQ(clips[i].format_tag, 1);
    // The device may pad the end with silence up to a whole period.
    const auto got = clips[i].samples_s16();
    // The clip holds at least the played samples, and those must match exactly.
    ASSERT_GE(got.size(), played[i].size());
    EXPECT_TRUE(std::equal(played[i].begin(), played[i].end(), got.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(played[i].size()), got.end(),
                            [](std::int16_t s) { return s == 0; }));
    EXPECT_GE(clips[i].frames(), static_cast<std::size_t>(cases[i].frames));
    // The ramp's largest magnitude is 10000, so the peak is 10000 / 32768 ≈ 0.305.
    EXPECT_NEAR(clips[i].peak(), 10000.0 / 32768.0, 0.01);
  }
  // 4410 frames at 44100 Hz is 0.1 s, and the tolerance allows for padding.
  EXPECT_NEAR(clips[0].seconds(), 0.1, 0.05);

  std::vector<std::int16_t> unused;
  write_file(env.root() + "/none.wav", make_wav(8000, 1, 800, unused));
  // Audio::none leaves aplay with no default PCM, so it must fail and add no third clip.
  Shell silent(env, {.args = {"-q", env.root() + "/none.wav"}, .audio = Audio::none, .program = "aplay"});
  EXPECT_NE(silent.wait_exit(), 0);
  EXPECT_NE(silent.stderr_text().find("Unknown PCM default"), std::string::npos) << silent.stderr_text();
  EXPECT_EQ(env.audio_clips().size(), 2u);
}

// ---------------------------------------------------------------------------
// The real binary

TEST(ShellSmoke, MapsTheMainWindow) {
  // This full Env has an X server and a bus. The portal answers with colour scheme 2, and the
  // server runs for the start page's sake.
  Env env;
  FakePortal portal(env.bus_address(), 2);
  FixtureWebApp app;
  app.start();
  // A Shell built with only an Env runs the real program with default options.
  Shell shell(env);
  // Up to 30 s is allowed for the main window to map, more than the fixture tests allow.
  const auto main = shell.wait_for_window({.title = "Lumora"}, 30s);
  ASSERT_TRUE(main) << shell.stderr_text();
  EXPECT_TRUE(main->viewable);
  EXPECT_TRUE(shell.running());

  // The start page goes on to the fixture app, whose control channel works
  // inside the shell's own web view.
  ASSERT_TRUE(app.wait_for_page(30s)) << shell.stderr_text();
  // The start page must end at the fixture app's root URL, reached through the shell's own web
  // view.
  EXPECT_EQ(app.eval_in_page("location.href"), FixtureWebApp::url("/"));
  EXPECT_EQ(app.eval_in_page("document.title"), "Inbox");
}

}  // namespace
}  // namespace lumora::e2e
