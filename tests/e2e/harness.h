// End-to-end test harness: runs the real lumora-shell binary in an isolated
// desktop and serves it the fixture web app and fake desktop services.
//
// A typical test:
//
//   #include "e2e/harness.h"
//   using namespace lumora::e2e;
//
//   TEST(MainWindow, ShowsTheWebApp) {
//     Env env;                                  // Xvfb + private bus + temp HOME/XDG dirs
//     FakePortal portal(env.bus_address(), 1);  // colour scheme: dark
//     FixtureWebApp app;                        // https://localhost:47443 with the test cert
//     app.start();
//     Shell shell(env);                         // starts LUMORA_SHELL_BIN
//     auto main = shell.wait_for_window({.title = "Lumora"});
//     ASSERT_TRUE(main);
//     ASSERT_TRUE(app.wait_for_page());         // a fixture page is polling the control channel
//     EXPECT_EQ(app.eval_in_page("document.title"), "Inbox");
//   }
//
// Declare Env first: members are destroyed in reverse order, and the shell and
// the fake services must go before the X server and the bus they use.
//
// Pieces:
//   * Env: one X server (Xvfb, 1920x1080x24), one private D-Bus session bus
//     (no service activation), and temporary HOME and XDG folders, all removed
//     when the Env goes. X helpers (windows, pixels, screenshots, input) and the
//     ALSA capture of played audio hang off it.
//   * Shell: one process of lumora-shell (or any program) started in an Env,
//     with its stdout/stderr captured to files that can be read while it runs.
//   * FixtureWebApp: the web app's stand-in, an HTTPS server on the test
//     build's origin with a route table, a request log and a control channel
//     that evaluates script in the fixture pages the shell has loaded.
//   * FakePortal, FakeNotifications: the desktop portal's appearance setting
//     and a notification daemon, served on the Env's bus, recording calls.
//
// Everything here blocks the calling (test) thread only; the fixtures serve
// from threads of their own. All waits take a timeout and never hang a test.
//
// Debugging: set LUMORA_E2E_KEEP=1 to keep the temporary folders (their path
// is printed). When a test has failed, ~Shell prints the tail of the process's
// stderr and ~Env saves a screenshot under <build>/e2e-failures/.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::e2e {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Duration = std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// Small helpers

// Calls `predicate` every `interval` until it returns true or `timeout` has
// passed; returns the predicate's last result (it is always called at least
// once, and once more at the deadline).
bool wait_until(const std::function<bool()>& predicate, Duration timeout, Duration interval = 20ms);

// The whole content of a file; the empty text when it cannot be read.
std::string read_file(const std::string& path);

// Writes `content` to `path`, creating missing parent folders. Throws
// std::runtime_error when the file cannot be written.
void write_file(const std::string& path, std::string_view content);

// Absolute path of a file in the source tree, e.g. source_path("tests/fixtures/tls/cert.pem").
std::string source_path(std::string_view relative);

// A test's page-side script with the page values filled in as the built-in
// pages have them (src/page_values.h), so that a test names the loading
// screen's element and times as those pages do:
//   app.eval_in_page(page_script("!document.querySelector(__SPLASH_ELEMENT__)"))
std::string page_script(std::string_view script);

// A page expression, true once the page shows no loading screen.
std::string splash_gone();

// The processes below `root` (children, their children, …) whose name (as in
// /proc/<pid>/comm, at most 15 bytes) starts with `prefix`, e.g. the web
// engine's "WebKitWebProces" and "WebKitNetworkPr".
std::vector<pid_t> descendants_named(pid_t root, std::string_view prefix);

// Entries of a /proc folder of `pid` ("task": its threads, "fd": its open
// files); 0 once the process is gone.
std::size_t proc_entries(pid_t pid, const char* folder);

// Files in `dir` whose names end in `suffix`.
std::size_t files_ending(const std::string& dir, std::string_view suffix);

// The outcome of run_command.
struct CommandResult {
  int status = -1;   // exit code; 128 + signal number when killed; -1 when it timed out
  std::string out;   // everything written to stdout
  std::string err;   // everything written to stderr
};

// Runs a program (looked up in PATH) to completion with the test process's
// environment plus `env` (a value replaces an inherited variable). Kills it
// and reports status -1 when it runs longer than `timeout`.
CommandResult run_command(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {},
                          Duration timeout = 30s);

// ---------------------------------------------------------------------------
// Audio

// What a started program finds as ALSA configuration (see ShellOptions::audio).
enum class Audio {
  capture,  // the default PCM records every stream into Env::audio_dir(), at once (no real-time pacing)
  none,     // no PCM at all: opening "default" fails, device hints list nothing
  system,   // the machine's own ALSA configuration (ALSA_CONFIG_PATH left alone)
};

// One stream that a program played on the capture device: each opening of the
// default PCM makes one clip (one WAV file in Env::audio_dir()).
struct AudioClip {
  std::string path;
  int rate = 0;           // frames per second
  int channels = 0;
  int bits = 0;           // bits per sample
  int format_tag = 0;     // WAV format tag: 1 = integer PCM, 3 = IEEE float
  std::string data;       // the raw sample bytes, interleaved

  // Number of frames (one sample per channel).
  std::size_t frames() const;
  // Length in seconds at `rate`.
  double seconds() const;
  // The samples as signed 16-bit values (interleaved). Throws
  // std::runtime_error unless the clip is 16-bit integer PCM.
  std::vector<std::int16_t> samples_s16() const;
  // Largest absolute sample value relative to full scale (0.0 = digital
  // silence, 1.0 = full scale); works for 8/16/24/32-bit PCM and 32-bit float.
  double peak() const;
};

// ---------------------------------------------------------------------------
// X windows

// A top-level window of the Env's X server as seen at the time of the query.
struct WindowInfo {
  unsigned long id = 0;              // X window id
  std::string title;                 // _NET_WM_NAME, else WM_NAME
  std::string wm_instance;           // WM_CLASS, first part (res_name)
  std::string wm_class;              // WM_CLASS, second part (res_class)
  int pid = 0;                       // _NET_WM_PID, 0 when unset
  int x = 0, y = 0;                  // position of the top-left corner on the root window
  int width = 0, height = 0;         // size without the border
  bool viewable = false;             // mapped, and all its ancestors mapped
  bool override_redirect = false;    // popups and menus are override-redirect
  unsigned long transient_for = 0;   // WM_TRANSIENT_FOR, 0 when unset
  std::vector<std::string> state;    // _NET_WM_STATE atom names, e.g. "_NET_WM_STATE_SKIP_TASKBAR"
  std::vector<std::string> types;    // _NET_WM_WINDOW_TYPE atom names
  std::vector<std::string> allowed_actions;  // _NET_WM_ALLOWED_ACTIONS atom names, set by a window manager
  std::optional<std::pair<int, int>> min_size;  // WM_NORMAL_HINTS minimum size, when set
  std::optional<std::pair<int, int>> max_size;  // WM_NORMAL_HINTS maximum size, when set
  std::optional<bool> decorated;     // from _MOTIF_WM_HINTS when it sets decorations; nullopt when unset

  bool has_state(std::string_view atom) const;
};

// Selects windows; every field that is set must match.
struct WindowQuery {
  std::optional<std::string> title;     // exact title
  std::optional<std::string> wm_class;  // equals either part of WM_CLASS
  std::optional<int> pid;               // _NET_WM_PID
  bool viewable_only = true;            // skip unmapped windows
  bool include_override_redirect = false;  // include popups/menus/tooltips
};

// An RGB colour read from the screen.
struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;

  // Parses "#RRGGBB" (case-insensitive). Throws std::invalid_argument otherwise.
  static Rgb from_hex(std::string_view hex);
  // "#RRGGBB" in upper case.
  std::string hex() const;
  // True when every channel differs by at most `tolerance`.
  bool near(const Rgb& other, int tolerance = 2) const;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
// Prints "#RRGGBB" in test failure messages.
void PrintTo(const Rgb& colour, std::ostream* os);

// Network: where it may (as root), each test process runs in a network
// namespace of its own (just a loopback device), entered before main by
// tests/e2e/private_network.cpp (linked into the test programs, not into the
// fixture server of `make run`, which must be reachable), so the
// fixture port is private to it and test runs of several build trees can
// share a machine. Elsewhere Env and FixtureWebApp hold the lock file
// /tmp/lumora-e2e-port.lock for their lifetime, and tests of all processes
// take turns.
namespace detail {
bool enter_private_network();  // false where it is not allowed
void acquire_port();  // internal, see above
void release_port();
}  // namespace detail

// ---------------------------------------------------------------------------
// Env: one isolated desktop for one test.

struct EnvOptions {
  bool x_server = true;     // start Xvfb
  bool session_bus = true;  // start a private dbus-daemon
};

class Env {
 public:
  // Creates the temporary folders, starts Xvfb (display picked by the server
  // itself) and a private session bus, and waits until both accept clients.
  // Throws std::runtime_error when either cannot be started.
  explicit Env(EnvOptions options = {});
  // Stops the X server and the bus and removes the temporary folders (unless
  // LUMORA_E2E_KEEP is set). Saves a screenshot first when the test failed.
  ~Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // Temporary folders, all below root(): HOME, XDG_CONFIG_HOME, XDG_DATA_HOME,
  // XDG_CACHE_HOME, XDG_RUNTIME_DIR (mode 0700) and the first entry of
  // XDG_DATA_DIRS (the system's /usr/local/share:/usr/share follow it so that
  // GSettings schemas and icon themes are found).
  const std::string& root() const;
  std::string home() const;
  std::string config_home() const;
  std::string data_home() const;
  std::string cache_home() const;
  std::string runtime_dir() const;
  std::string data_dir() const;
  // Where the capture device writes its clips (see Audio::capture).
  std::string audio_dir() const;

  // X display name, e.g. ":3". Empty without an X server.
  const std::string& display() const;
  // Address of the private session bus. Empty without a bus.
  const std::string& bus_address() const;
  // An address on which nothing listens: a "no session bus" environment.
  std::string dead_bus_address() const;

  // The variables a program started in this Env gets on top of the test
  // process's environment: DISPLAY, DBUS_SESSION_BUS_ADDRESS (the dead
  // address when `session_bus` is false), HOME, the XDG folders, GDK_BACKEND=x11,
  // NO_AT_BRIDGE=1, GSETTINGS_BACKEND=memory, GIO_USE_VFS=local, LANG and
  // LC_ALL=C.UTF-8, and ALSA_CONFIG_PATH by `audio`. (Shell also removes
  // WAYLAND_DISPLAY, XAUTHORITY and LANGUAGE from what it inherits.)
  std::map<std::string, std::string> environment(bool session_bus = true, Audio audio = Audio::capture) const;

  // ---- X server
  // Top-level windows matching `query`, in stacking order (bottom first).
  std::vector<WindowInfo> windows(const WindowQuery& query = {}) const;
  // The current state of one window; nullopt once it is destroyed.
  std::optional<WindowInfo> window(unsigned long id) const;
  // Waits until a window matching `query` exists and returns the topmost one.
  std::optional<WindowInfo> wait_for_window(const WindowQuery& query, Duration timeout = 20s) const;
  // Waits until no window matches `query`.
  bool wait_for_no_window(const WindowQuery& query, Duration timeout = 10s) const;
  // The window that has the keyboard focus (the top-level window containing
  // it), 0 when none.
  unsigned long focused_window() const;
  // The colour of one pixel of the screen.
  Rgb pixel(int x, int y) const;
  // The colour of one pixel of a window, in window coordinates.
  Rgb pixel(const WindowInfo& window, int x, int y) const;
  // Saves the whole screen as PNG. Returns false when that failed.
  bool screenshot(const std::string& png_path) const;
  // Runs xdotool on this display, e.g. xdotool({"key", "ctrl+q"}).
  CommandResult xdotool(const std::vector<std::string>& args) const;
  // Focuses `window` and sends key strokes in xdotool's syntax, e.g.
  // "ctrl+comma", "alt+Left", "Return" (several separated by spaces).
  void key(const WindowInfo& window, const std::string& keys) const;
  // Focuses `window` and types `text` as key strokes.
  void type(const WindowInfo& window, const std::string& text) const;
  // Opens the first menu of `window`'s menu bar with F10 and waits until it
  // is on screen. Throws std::runtime_error when no menu opened.
  void open_first_menu(const WindowInfo& window) const;
  // Chooses the item at `index` (from 0) of the last menu of `window`'s menu
  // bar (Help) with the keyboard: F10 opens the first menu, Left wraps round.
  void choose_from_last_menu(const WindowInfo& window, int index) const;
  // Asks `window` to close the way a window manager does (WM_DELETE_WINDOW).
  void request_close(unsigned long window) const;
  // Pings the program that owns `window` the way a window manager does
  // (_NET_WM_PING) and waits for its answer. Once this returns true, the
  // program's main loop has handled every event sent to it before (keys,
  // clicks, close requests) and the X server has carried out what the program
  // asked for meanwhile (windows made, mapped, destroyed, retitled). So a
  // test can check that an input had no further effect on the program's
  // windows without waiting for a fixed time. False when no answer came
  // (the program is gone or hangs).
  bool round_trip(const WindowInfo& window, Duration timeout = 10s) const;
  // Moves the pointer to (x, y) in window coordinates and clicks `button`
  // (1 left, 2 middle, 3 right, 8 back, 9 forward).
  void click(const WindowInfo& window, int x, int y, int button = 1) const;

  // ---- audio (Audio::capture)
  // The clips played so far, oldest first.
  std::vector<AudioClip> audio_clips() const;
  // Waits until at least `count` clips exist (a clip appears once its
  // stream is closed); returns audio_clips() (possibly fewer on timeout).
  std::vector<AudioClip> wait_for_audio_clips(std::size_t count, Duration timeout = 10s) const;
  // The ALSA configuration file used for `audio` (empty for Audio::system).
  std::string alsa_config_path(Audio audio) const;

 private:
  friend class Shell;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Shell: one program started in an Env.

struct ShellOptions {
  std::vector<std::string> args;             // arguments after the program name
  std::map<std::string, std::string> env;    // added to / replacing Env::environment()
  std::vector<std::string> unset_env;        // removed from the environment
  bool session_bus = true;                   // false: DBUS_SESSION_BUS_ADDRESS = Env::dead_bus_address()
  Audio audio = Audio::capture;
  std::string cwd;                           // working folder; Env::home() when empty
  std::string program;                       // LUMORA_SHELL_BIN when empty; else a path or a name in PATH
};

class Shell {
 public:
  // Starts the program in its own process group with stdin from /dev/null
  // and stdout/stderr going to files below Env::root(). Throws
  // std::runtime_error when it cannot be started.
  explicit Shell(Env& env, ShellOptions options = {});
  // Kills the whole process group (SIGKILL) if it still runs and reaps it.
  // When the test failed, prints the tail of stderr to the test log.
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  pid_t pid() const;
  // True until the process has exited (reaps it when it has).
  bool running();
  // Waits for the process to exit. Returns its exit code (128 + the signal
  // number when a signal ended it), or nullopt when it still runs after
  // `timeout`.
  std::optional<int> wait_exit(Duration timeout = 10s);
  // Sends `signal` to the process (not its group).
  void signal(int signal);
  // Kills the process group with SIGKILL and reaps the process.
  void kill();

  // Paths of the files that receive the process's output.
  const std::string& stdout_path() const;
  const std::string& stderr_path() const;
  // What the process has written so far.
  std::string stdout_text() const;
  std::string stderr_text() const;
  // stderr split into lines (without the line ends).
  std::vector<std::string> stderr_lines() const;
  // Waits until stderr contains `needle`.
  bool wait_for_stderr(std::string_view needle, Duration timeout = 10s) const;

  // Waits for a window of this process (its pid is added to `query`).
  std::optional<WindowInfo> wait_for_window(WindowQuery query, Duration timeout = 20s) const;

 private:
  Env& env_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string stdout_path_, stderr_path_;
};

// The desktop's default handler of web, ftp and mail links in an Env: a
// recorder program registered for those schemes, which writes one line to a
// file each time it is started. `line` is the shell word it writes: the URL
// it is given ("$1") unless told otherwise.
class DefaultBrowser {
 public:
  explicit DefaultBrowser(const Env& env, std::string_view line = "\"$1\"");
  // The lines written so far.
  std::string opened() const;

 private:
  std::string record_;
};

// ---------------------------------------------------------------------------
// FixtureWebApp: the web app's stand-in on https://localhost:47443.

// A request as the fixture server received it.
struct HttpRequest {
  std::string method;                          // "GET", "POST", ...
  std::string path;                            // as sent, percent-encoding kept, without the query
  std::string query;                           // without "?"; empty when none
  std::map<std::string, std::string> headers;  // names in lower case; repeated headers joined with ", "
  std::string body;
  std::chrono::steady_clock::time_point received;

  // A header's value, the empty text when absent (name in any case).
  std::string header(std::string_view name) const;
};

// An answer of the fixture server.
struct HttpResponse {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";  // empty: no Content-Type
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  Duration delay{0};   // answer only after this long
  bool hang = false;   // never answer (until the server stops)

  // An answer the server would never make (a body shorter than its
  // Content-Length, a connection closed mid-body, a body without end),
  // written on the connection as it stands, in place of everything above.
  struct Raw {
    std::string bytes;             // status line, headers and any body, as sent
    std::string repeat;            // then sent again and again …
    std::size_t repeat_up_to = 0;  // … until this many bytes of it went, or the client left
    bool keep_open = false;        // then hold the connection until the client closes it
  };
  std::optional<Raw> raw;

  static HttpResponse html(std::string body, int status = 200);
  static HttpResponse text(std::string body, int status = 200);
  static HttpResponse json(const Json& body, int status = 200);
  // A redirect to `location` (taken as it is, relative or absolute).
  static HttpResponse redirect(std::string location, int status = 302);
  // Announces `length` bytes of body, sends `body` and closes the connection.
  static HttpResponse cut_short(std::string body, std::uint64_t length);
};

// Computes an answer. Runs on the server's thread: it must not call the
// blocking members of FixtureWebApp (eval_in_page, wait_*, stop).
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// One fixture document that has connected to the control channel.
struct FixturePage {
  std::string id;    // random id chosen by the document's control script
  std::string url;   // location.href when it first polled
  bool frame = false;  // true for documents in a frame
};

class FixtureWebApp {
 public:
  static constexpr int kPort = 47443;
  // The path of the test build's update feed.
  static constexpr std::string_view kFeedPath = "/desktop/latest.json";

  // Sets up the default routes; does not start serving (see start()).
  FixtureWebApp();
  // Stops the server.
  ~FixtureWebApp();
  FixtureWebApp(const FixtureWebApp&) = delete;
  FixtureWebApp& operator=(const FixtureWebApp&) = delete;

  // Starts serving HTTPS with tests/fixtures/tls on 127.0.0.1 and, where the
  // machine has IPv6, on ::1, port kPort, from a thread of its own. Throws
  // std::runtime_error when the port cannot be bound. Routes, the request log
  // and the page list survive stop() and start().
  void start();
  // Stops serving: listening sockets and open connections are closed, held
  // requests dropped, waiting evaluations fail. Does nothing when stopped.
  void stop();
  bool running() const;

  // "https://localhost:47443"
  static std::string origin();
  // origin() + path, e.g. url("/settings") = "https://localhost:47443/settings".
  static std::string url(std::string_view path);
  // The same address over plain http, which the fixture does not serve.
  static std::string http_url(std::string_view path);

  // ---- routes
  // Default routes: "/" (the app page: tests/fixtures/webapp/index.html, a
  // #root that shows "Loading…" with class "loading" and then draws an
  // inbox), "/__test/control.js" (the control script),
  // "/v1/workspace/*" (200 {"ok":true} for any method, the send endpoint),
  // and the update feed of the test build (kFeedPath), which offers nothing
  // newer than the program's own version, so that the program's background
  // check finds nothing to say. Any other path answers 404 with a plain-text
  // body.
  //
  // A route's path matches the request path exactly, or, when it ends in
  // "*", every path that starts with what comes before the "*"; the longest
  // match wins. The query plays no part. Every answer carries
  // "Cache-Control: no-store" unless the route sets Cache-Control itself.
  void set_route(const std::string& path, HttpResponse response);
  void set_route(const std::string& path, HttpHandler handler);
  void remove_route(const std::string& path);
  // Back to the default routes only.
  void reset_routes();
  // While on, every request except the control channel's is accepted and
  // then never answered; those requests stay held until the server stops.
  void set_hang(bool on);

  // A complete fixture document: `body` inside <body>, `head` appended to
  // <head>, with the control script included first, so eval_in_page works on it.
  static std::string page(std::string_view body, std::string_view head = {}, std::string_view title = "Fixture");

  // ---- request log (control-channel traffic is not logged)
  // Requests received so far, oldest first; with a path, only those whose
  // path equals it (or starts with it when it ends in "*").
  std::vector<HttpRequest> requests(std::string_view path = {}) const;
  std::size_t request_count(std::string_view path = {}) const;
  // Waits until request_count(path) >= count.
  bool wait_for_requests(std::string_view path, std::size_t count = 1, Duration timeout = 10s) const;
  // Forgets the logged requests.
  void clear_requests();

  // ---- control channel
  // Every fixture document includes /__test/control.js, which long-polls
  // the server for scripts, evaluates each with global (indirect) eval,
  // awaits the value when it is a promise and posts back the JSON of the
  // value (undefined becomes null) or the error as text (a thrown or
  // rejected string as it is, an Error as String(error)). Top-level
  // documents and frames poll separately. The control script uses
  // XMLHttpRequest and sendBeacon, never fetch, so that the page's fetch (and
  // whatever wraps it) sees none of this traffic.

  // Top-level documents that have connected so far, oldest first.
  std::vector<FixturePage> pages() const;
  // Waits until at least `count` top-level documents have connected
  // (count 1: the first fixture page of the test has loaded).
  bool wait_for_page(Duration timeout = 20s, std::size_t count = 1) const;
  // Evaluates `script` in the document whose poll arrived last (a frame's
  // document when `frame` is true) and returns the JSON of its value, or the
  // error text: the script's error, "no fixture page polled the control
  // channel within …", or "… took the script but did not answer within …".
  //
  // Navigation: the old document keeps answering until the new one has
  // replaced it, and a script that navigates must let its answer out first.
  // So:
  //   const auto n = app.pages().size();
  //   app.eval_in_page("setTimeout(() => location.assign('/other'), 0)");
  //   ASSERT_TRUE(app.wait_for_page(10s, n + 1));   // now the new page answers
  std::expected<Json, std::string> try_eval_in_page(const std::string& script, Duration timeout = 10s,
                                                   bool frame = false);
  // Like try_eval_in_page, but throws std::runtime_error with the error text
  // (gtest reports it as the test's failure).
  Json eval_in_page(const std::string& script, Duration timeout = 10s, bool frame = false);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Fake desktop services on an Env's bus. Each connects to the bus on a thread
// of its own, owns its well-known name before the constructor returns (throws
// std::runtime_error when it cannot), and releases it in the destructor.

// A method call received by a fake service.
struct DBusCall {
  std::string sender;     // unique bus name of the caller
  std::string interface;
  std::string method;
  std::string args;       // the argument tuple in GVariant text form, e.g. "('org.freedesktop.appearance', 'color-scheme')"
};

// org.freedesktop.portal.Desktop at /org/freedesktop/portal/desktop with the
// interface org.freedesktop.portal.Settings (version 2): Read (answers the
// value wrapped in a second variant, as the real portal does), ReadOne,
// ReadAll, and the SettingChanged signal. It knows one setting,
// org.freedesktop.appearance color-scheme (uint32: 0 no preference,
// 1 dark, 2 light); unknown settings, and color-scheme while unset, answer
// org.freedesktop.portal.Error.NotFound.
class FakePortal {
 public:
  explicit FakePortal(const std::string& bus_address, std::optional<std::uint32_t> color_scheme = 0);
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // Changes the colour scheme and, when it is set, emits SettingChanged.
  void set_color_scheme(std::optional<std::uint32_t> value);
  // Every call received so far, oldest first.
  std::vector<DBusCall> calls() const;
  // Calls of one method (e.g. "ReadOne"); all calls when `method` is empty.
  std::size_t call_count(std::string_view method = {}) const;
  // Waits until call_count(method) >= count.
  bool wait_for_calls(std::string_view method, std::size_t count = 1, Duration timeout = 10s) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A Notify call received by FakeNotifications.
struct ReceivedNotification {
  std::uint32_t id = 0;  // the id that Notify answered (0 when it answered an error)
  std::string app_name;
  std::uint32_t replaces_id = 0;
  std::string app_icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;  // as sent: key, label, key, label, ...
  // Hints: string values as they are, others in GVariant text form
  // (e.g. "byte 0x01", "true", "uint32 5").
  std::map<std::string, std::string> hints;
  std::int32_t expire_timeout = -1;
};

// org.freedesktop.Notifications at /org/freedesktop/Notifications: Notify
// (ids count up from 1, a replaces_id other than 0 is answered with itself),
// CloseNotification (emits NotificationClosed with reason 3), GetCapabilities
// (default "body", "actions") and GetServerInformation
// ("Fixture Notifications", "lumora-tests", "1.0", "1.2").
class FakeNotifications {
 public:
  explicit FakeNotifications(const std::string& bus_address);
  ~FakeNotifications();
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  // While set, Notify answers the D-Bus error `error_name` with `message`
  // (the call is still recorded, with id 0). nullopt: answer normally.
  void set_failure(std::optional<std::string> error_name,
                   std::string message = "the fixture refuses notifications");
  // While on, Notify calls are recorded (with id 0) and never answered, like
  // a daemon that hangs. Turning it off answers the held calls with an error;
  // so does the destructor.
  void set_hang(bool on);
  // While on, each notification is clicked and dismissed the moment it is
  // shown: right after its Notify answer come ActionInvoked (id, "default")
  // and NotificationClosed (id, reason 2).
  void set_dismiss_at_once(bool on);
  // What GetCapabilities answers from now on.
  void set_capabilities(std::vector<std::string> capabilities);
  // Notify calls received so far, oldest first.
  std::vector<ReceivedNotification> notifications() const;
  // Ids passed to CloseNotification, oldest first.
  std::vector<std::uint32_t> closed() const;
  // Every call received so far (all methods), oldest first.
  std::vector<DBusCall> calls() const;
  // Calls of one method; all calls when `method` is empty.
  std::size_t call_count(std::string_view method = {}) const;
  // Waits until at least `count` Notify calls have arrived.
  bool wait_for_notifications(std::size_t count = 1, Duration timeout = 10s) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::e2e
