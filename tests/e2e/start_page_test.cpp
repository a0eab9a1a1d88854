// The start page and the loading screen in the real program: probing the web
// app's origin, the offline notice, the hand-over, the loading screen's page
// interface, reduced motion, the built-in pages' security policy, and how the
// screen looks in a light and a dark desktop.
//
// The start page is a built-in page, out of reach of the fixture's control
// channel; it is read through the web view's remote inspector.
#include <arpa/inet.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "e2e/harness.h"
#include "e2e/inspector.h"
#include "page_texts.h"
#include "page_values.h"

using namespace lumora::e2e;
using Clock = std::chrono::steady_clock;

namespace {

const std::string START = "lumora-app://localhost/index.html";
// The start page's pause between probes while offline (shorter in the test
// build than in others), and the time after which it gives up a probe.
constexpr int RETRY_DELAY_MS = lumora::page_values::START_RETRY_DELAY_MS;
constexpr double RETRY = RETRY_DELAY_MS / 1000.0;
constexpr double CHECK_TIMEOUT = lumora::page_values::START_CHECK_TIMEOUT_MS / 1000.0;

// The state of the loading screen on the page, or null without one.
const std::string SPLASH_STATE = page_script(R"js((() => {
  const hosts = document.querySelectorAll(__SPLASH_ELEMENT__);
  const host = hosts[0];
  if (!host) return null;
  const svg = host.querySelector("svg");
  const wing = host.querySelector(".lumora-splash-wing");
  const bar = host.querySelector(".lumora-splash-bar");
  const status = host.querySelector(".lumora-splash-status");
  const strong = status.querySelector("strong");
  return {
    url: location.href,
    hosts: hosts.length,
    parent: host.parentNode === document.documentElement ? "root" : String(host.parentNode && host.parentNode.nodeName),
    role: host.getAttribute("role"),
    label: host.getAttribute("aria-label"),
    offline: host.hasAttribute("data-offline"),
    title: strong ? strong.textContent : null,
    detail: strong && strong.nextSibling ? strong.nextSibling.textContent : null,
    statusNodes: status.childNodes.length,
    beat: host.style.getPropertyValue("--lumora-splash-beat"),
    drift: host.style.getPropertyValue("--lumora-splash-drift"),
    birdOpacity: getComputedStyle(svg).opacity,
    birdAnimation: getComputedStyle(svg).animationName,
    wingAnimation: getComputedStyle(wing).animationName,
    barDisplay: getComputedStyle(bar).display,
    barOpacity: getComputedStyle(bar).opacity,
    sliderAnimation: getComputedStyle(bar, "::after").animationName,
    statusDisplay: getComputedStyle(status).display,
    reducedMotion: matchMedia("(prefers-reduced-motion: reduce)").matches,
  };
})())js");

const std::string IS_OFFLINE = "location.href === '" + START + "' && " +
                               page_script("!!document.querySelector(__SPLASH_ELEMENT__ + '[data-offline]')");

// Makes the page note (in window.__offlineAt, wall-clock ms) when its screen
// turns into the offline notice, so that the test learns the moment without
// depending on how fast it polls.
const std::string WATCH_OFFLINE = page_script(R"js((() => {
  if (window.__offlineAt !== undefined) return true;
  const host = document.querySelector(__SPLASH_ELEMENT__);
  if (!host) return false;
  window.__offlineAt = null;
  const note = () => {
    if (window.__offlineAt === null && host.hasAttribute("data-offline")) window.__offlineAt = Date.now();
  };
  new MutationObserver(note).observe(host, { attributes: true });
  note();
  return true;
})())js");

// A wall-clock time of the page (ms since the epoch) on the test's clock.
Clock::time_point from_wall_clock(double ms) {
  const auto wall_now = std::chrono::system_clock::now();
  const auto steady_now = Clock::now();
  const auto wall = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double, std::milli>(ms)));
  return steady_now - std::chrono::duration_cast<Clock::duration>(wall_now - wall);
}

// When the page noted the offline notice (see WATCH_OFFLINE).
std::optional<Clock::time_point> offline_at(const Inspector& inspector, const std::string& url_prefix) {
  auto at = inspector.eval(url_prefix, "window.__offlineAt");
  if (!at || !at->is_number()) return std::nullopt;
  return from_wall_clock(at->get<double>());
}

ShellOptions with_inspector(const Inspector& inspector) {
  ShellOptions options;
  options.env = inspector.env();
  return options;
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A TCP listener on 127.0.0.1 that resets every connection at once, so that
// each request to it fails with a network error. It records when the
// connections came.
class ResettingListener {
 public:
  explicit ResettingListener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on port " + std::to_string(port));
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ResettingListener() { stop(); }

  int port() const { return port_; }

  void stop() {
    if (stopping_.exchange(true)) return;
    thread_.join();
    ::close(fd_);
  }

  std::vector<Clock::time_point> connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }

  // Connections grouped into attempts: a client may try more than once for
  // one request, within a moment.
  std::vector<Clock::time_point> attempts() const {
    std::vector<Clock::time_point> out;
    for (auto t : connections())
      if (out.empty() || t - out.back() > std::chrono::milliseconds(RETRY_DELAY_MS / 2)) out.push_back(t);
    return out;
  }

  // Leaves out the connections of one process: the shell's own, whose
  // update check comes to the same port, while its pages' requests come
  // from the web engine's network process.
  void leave_out(pid_t pid) { left_out_ = pid; }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const auto at = Clock::now();
      if (const pid_t pid = left_out_; pid <= 0 || !connected_from(client, pid)) {
        std::lock_guard lock(mu_);
        connections_.push_back(at);
      }
      // Reset rather than close: no TIME_WAIT left behind on the port.
      linger reset{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(client);
    }
  }

  // Whether process `pid` holds the other end of an accepted connection: the
  // client's socket, found in this network's TCP table by its two ports, is
  // one of the process's open files.
  bool connected_from(int client, pid_t pid) const {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(client, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    char ends[32];
    std::snprintf(ends, sizeof ends, ":%04X :%04X", ntohs(peer.sin_port), port_);
    const std::string client_port = std::string(ends).substr(0, 5), server_port = std::string(ends).substr(6);
    std::istringstream table(read_file("/proc/net/tcp"));
    std::string inode;
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
      if (local.ends_with(client_port) && remote.ends_with(server_port)) inode = node;
    }
    if (inode.empty()) return false;
    const std::string target = "socket:[" + inode + "]";
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code link_error;
      if (std::filesystem::read_symlink(fd.path(), link_error).string() == target) return true;
    }
    return false;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<pid_t> left_out_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Clock::time_point> connections_;
};

// Probes and navigations to the app's root, told apart by what they accept.
bool is_navigation(const HttpRequest& r) { return r.header("accept").find("text/html") != std::string::npos; }

// Waits until the web app's page is up and the bridge has let go of the
// loading screen it held over it.
bool app_page_without_screen(FixtureWebApp& app) {
  return app.wait_for_page(20s) &&
         wait_until([&] { return app.eval_in_page(splash_gone()) == true; }, 20s, 200ms);
}

std::vector<HttpRequest> requests_of(const FixtureWebApp& app, bool navigations) {
  std::vector<HttpRequest> out;
  for (auto& r : app.requests("/"))
    if (is_navigation(r) == navigations) out.push_back(r);
  return out;
}

// A screenshot of one window, as RGB pixels.
struct Shot {
  int width = 0, height = 0;
  std::vector<Rgb> pixels;
  Rgb at(int x, int y) const { return pixels[std::size_t(y) * width + x]; }
  // Pixels of a colour from row `top` down (the rows above hold the menu).
  int count_near(Rgb colour, int tolerance, int top = 0) const {
    int n = 0;
    for (std::size_t i = std::size_t(top) * width; i < pixels.size(); ++i) n += pixels[i].near(colour, tolerance);
    return n;
  }
};

Shot screenshot(const Env& env, const WindowInfo& window, const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  Shot shot;
  if (!env.screenshot(path)) {
    ADD_FAILURE() << "no screenshot";
    return shot;
  }
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pixbuf) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return shot;
  }
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int w = std::min(window.width, gdk_pixbuf_get_width(pixbuf) - window.x);
  const int h = std::min(window.height, gdk_pixbuf_get_height(pixbuf) - window.y);
  const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
  shot.width = w;
  shot.height = h;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const guchar* p = data + (y + window.y) * stride + (x + window.x) * channels;
      shot.pixels.push_back({p[0], p[1], p[2]});
    }
  g_object_unref(pixbuf);
  return shot;
}

// Takes screenshots until one shows what `ready` looks for (a slow machine
// may paint the first frames late) or the time is up; returns the last one.
Shot screenshot_when(const Env& env, const WindowInfo& window, const std::string& path,
                     const std::function<bool(const Shot&)>& ready, Duration timeout = 15s) {
  Shot shot;
  wait_until(
      [&] {
        shot = screenshot(env, window, path);
        return ready(shot);
      },
      timeout, 100ms);
  return shot;
}

constexpr int MENU_ROWS = 40;     // below these the web view shows the page
constexpr int BIRD_PIXELS = 300;  // the bird at full strength covers well over this

std::string screens_dir() { return std::string(LUMORA_BINARY_DIR) + "/e2e-screens"; }

// The policy that a built-in HTML page must carry, from the shipped scripts.
std::string expected_policy() {
  std::string script_src = "script-src 'self'";
  for (const auto name : lumora::page_texts::SCRIPTS) {
    const std::string path = source_path("pages/" + std::string(name));
    if (!std::filesystem::exists(path)) continue;
    const std::string bytes = lumora::page_texts::shipped("/" + std::string(name), read_file(path));
    script_src += " " + lumora::page_texts::sha256_source(bytes);
  }
  return "default-src 'none'; " + script_src +
         "; style-src 'self'; img-src 'self'; font-src 'self'; connect-src " + FixtureWebApp::origin() +
         "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace

// With nothing answering, the notice comes at once and the page keeps probing
// after each pause; the first probe that gets through leaves for the web app.
TEST(StartPage, ShowsTheOfflineNoticeProbesAfterEachPauseAndHandsOverOnceTheAppIsUp) {
  Env env;
  ResettingListener down(FixtureWebApp::kPort);
  Inspector inspector;
  Shell shell(env, with_inspector(inspector));
  down.leave_out(shell.pid());  // its update check
  ASSERT_TRUE(shell.wait_for_window({.title = "Lumora"}));

  ASSERT_TRUE(wait_until([&] { return !down.attempts().empty(); }, 20s)) << "no probe";
  ASSERT_TRUE(inspector.wait_for(START, IS_OFFLINE, 10s)) << "no offline notice";
  // The fade is a 300 ms transition; a loaded machine may draw it late.
  EXPECT_TRUE(inspector.wait_for(
      START, page_script("getComputedStyle(document.querySelector(__SPLASH_ELEMENT__ + ' > svg')).opacity === '0.45'"),
      10s))
      << "the bird did not fade to 0.45";
  auto state = inspector.eval(START, SPLASH_STATE);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["hosts"], 1);
  EXPECT_EQ((*state)["parent"], "root");
  EXPECT_EQ((*state)["role"], "status");
  EXPECT_EQ((*state)["title"], "Lumora is offline");
  EXPECT_EQ((*state)["detail"], "Check your connection. Trying again\u2026");
  EXPECT_EQ((*state)["statusNodes"], 2);
  EXPECT_EQ((*state)["label"], "Lumora is offline");
  EXPECT_EQ((*state)["birdAnimation"], "none");
  EXPECT_EQ((*state)["wingAnimation"], "none");
  EXPECT_EQ((*state)["barDisplay"], "none");
  EXPECT_EQ((*state)["statusDisplay"], "block");

  ASSERT_TRUE(wait_until([&] { return down.attempts().size() >= 4; }, 20s)) << down.attempts().size() << " probes";
  const auto probes = down.attempts();
  for (std::size_t i = 1; i < probes.size(); ++i) {
    const double gap = seconds_between(probes[i - 1], probes[i]);
    EXPECT_GE(gap, RETRY - 0.1) << "probe " << i;
    EXPECT_LE(gap, RETRY + 2.0) << "probe " << i;
  }
  // Still the notice, and still one screen.
  EXPECT_EQ(
      inspector.eval(START, page_script("document.querySelectorAll(__SPLASH_ELEMENT__ + '[data-offline]').length")), 1);

  down.stop();
  FixtureWebApp app;
  app.start();
  ASSERT_TRUE(app.wait_for_page(20s)) << "no hand-over to the web app";
  EXPECT_EQ(app.eval_in_page("location.href"), FixtureWebApp::url("/"));
  // The first probe that got through was followed by the navigation.
  ASSERT_GE(app.request_count("/"), 2u);
  EXPECT_FALSE(is_navigation(app.requests("/")[0]));
  EXPECT_TRUE(is_navigation(app.requests("/")[1]));
  // The start page replaced itself: no way back to it.
  EXPECT_EQ(app.eval_in_page("history.length"), 1);
}

// A probe that gets no answer is given up (after 10 s); the next follows a
// pause later. Until then the screen keeps loading.
TEST(StartPage, GivesUpAProbeWithoutAnswerAfterTenSeconds) {
  Env env;
  FixtureWebApp app;
  app.set_hang(true);
  app.start();
  Inspector inspector;
  Shell shell(env, with_inspector(inspector));
  ASSERT_TRUE(app.wait_for_requests("/", 1, 20s));
  const auto first = app.requests("/").front().received;
  ASSERT_TRUE(inspector.wait_for(START, WATCH_OFFLINE, 5s));

  auto loading = inspector.eval(START, SPLASH_STATE);
  ASSERT_TRUE(loading) << loading.error();
  EXPECT_EQ((*loading)["offline"], false);
  EXPECT_EQ((*loading)["barDisplay"], "block");
  EXPECT_EQ((*loading)["birdAnimation"], "lumora-splash-bob");
  EXPECT_EQ((*loading)["statusDisplay"], "none");
  EXPECT_EQ((*loading)["label"], "Opening Lumora");

  ASSERT_TRUE(inspector.wait_for(START, IS_OFFLINE, 15s));
  const auto noticed = offline_at(inspector, START);
  ASSERT_TRUE(noticed);
  // The abort timer starts after the page began to load and before the
  // request arrives (on a loaded machine the first probe's connection, with
  // the engine's network process starting and the TLS handshake, can take
  // more than a second): the limit is judged from each side.
  auto page_start = inspector.eval(START, "performance.timeOrigin");
  ASSERT_TRUE(page_start && page_start->is_number());
  EXPECT_GE(seconds_between(from_wall_clock(page_start->get<double>()), *noticed), CHECK_TIMEOUT - 0.05);
  EXPECT_LE(seconds_between(first, *noticed), CHECK_TIMEOUT + 1.5);

  ASSERT_TRUE(app.wait_for_requests("/", 2, 8s));
  const double next = seconds_between(*noticed, app.requests("/")[1].received);
  EXPECT_GE(next, RETRY - 0.1);
  EXPECT_LE(next, RETRY + 1.5);
}

// With "no-cors" any HTTP answer, an error status too, shows that the web
// app is reachable: one probe, then the navigation.
TEST(StartPage, AnyHttpAnswerCountsAsReachable) {
  for (int status : {200, 404, 500, 503}) {
    SCOPED_TRACE("status " + std::to_string(status));
    Env env;
    FixtureWebApp app;
    app.set_route("/", HttpResponse::html(FixtureWebApp::page("<p>answered</p>"), status));
    app.start();
    Shell shell(env);
    ASSERT_TRUE(app.wait_for_page(60s));
    EXPECT_EQ(app.eval_in_page("location.href"), FixtureWebApp::url("/"));
    EXPECT_EQ(requests_of(app, false).size(), 1u) << "probes";
    EXPECT_EQ(requests_of(app, true).size(), 1u) << "navigations";
  }
}

// A navigation that never gets an answer leaves the start page up; after
// 20 s it shows the notice, gives the load up and probes again, and the next
// navigation that is answered hands over.
TEST(StartPage, RetriesWhenTheAppPageNeverReplacesIt) {
  Env env;
  FixtureWebApp app;
  app.set_route("/", [](const HttpRequest& r) {
    HttpResponse response = HttpResponse::text("up");
    response.hang = is_navigation(r);
    return response;
  });
  app.start();
  Inspector inspector;
  Shell shell(env, with_inspector(inspector));
  ASSERT_TRUE(wait_until([&] { return !requests_of(app, true).empty(); }, 20s)) << "no navigation";
  const auto navigated = requests_of(app, true).front().received;
  ASSERT_EQ(requests_of(app, false).size(), 1u);

  // The web view may list the pending URL; the page is still the start page.
  ASSERT_TRUE(inspector.wait_for("", WATCH_OFFLINE, 5s));
  std::this_thread::sleep_until(navigated + 15s);
  auto waiting = inspector.eval(
      "", page_script("location.href + ' ' + !!document.querySelector(__SPLASH_ELEMENT__ + '[data-offline]')"));
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_EQ(*waiting, START + " false");

  ASSERT_TRUE(inspector.wait_for("", IS_OFFLINE, 10s)) << "no retry after the load hung";
  const auto noticed = offline_at(inspector, "");
  ASSERT_TRUE(noticed);
  // The timer starts as the navigation leaves: after the probe's answer, a
  // moment before the navigation arrives. The limit is judged from each side.
  EXPECT_GE(seconds_between(requests_of(app, false).front().received, *noticed), 19.95);
  EXPECT_LE(seconds_between(navigated, *noticed), 21.5);

  app.reset_routes();  // from now on the app answers
  ASSERT_TRUE(wait_until([&] { return requests_of(app, false).size() >= 2; }, 5s)) << "no probe after the retry";
  const double probed = seconds_between(*noticed, requests_of(app, false)[1].received);
  EXPECT_GE(probed, RETRY - 0.1);
  EXPECT_LE(probed, RETRY + 1.5);
  ASSERT_TRUE(app.wait_for_page(60s)) << "no hand-over after the hung load";
  EXPECT_EQ(app.eval_in_page("location.href"), FixtureWebApp::url("/"));
}

// The start page's "to" leads only to an https page of the web app; anything
// else, a blob: URL of the web app's own origin among them, leads home.
TEST(StartPage, GoesOnToHttpsPagesOfTheWebAppOnly) {
  Env env;
  FixtureWebApp app;
  app.set_route("/mail/*", HttpResponse::html(FixtureWebApp::page("<div id='root'>Mail</div>")));
  app.start();
  Shell shell(env);
  ASSERT_TRUE(app.wait_for_page(30s));
  struct Case {
    std::string to;  // a script expression, evaluated on the page of the web app
    std::string lands;
  };
  for (const auto& c : std::vector<Case>{
           {"URL.createObjectURL(new Blob(['<p>blob</p>'], {type: 'text/html'}))", "/"},
           {"'blob:' + location.origin + '/mail/1'", "/"},
           {"'http://localhost:" + std::to_string(FixtureWebApp::kPort) + "/mail/2'", "/"},
           {"'https://elsewhere.example/mail/3'", "/"},
           {"'data:text/html,<p>data</p>'", "/"},
           {"'javascript:1'", "/"},
           {"location.origin + '/mail/4?x=1#m'", "/mail/4?x=1#m"},
           {"'/mail/5'", "/mail/5"},
       }) {
    const auto before = app.pages().size();
    const auto sent = app.eval_in_page("(() => { const to = " + c.to + "; setTimeout(() => location.assign('" + START +
                                       "?to=' + encodeURIComponent(to)), 0); return to; })()");
    ASSERT_TRUE(sent.is_string()) << sent;
    ASSERT_TRUE(app.wait_for_page(30s, before + 1)) << "no page of the web app after to=" << sent;
    EXPECT_EQ(app.eval_in_page("location.href"), FixtureWebApp::url(c.lands)) << sent;
  }
}

// The loading screen's page interface, on a page of the web app where the
// init script has loaded it and the bridge has already let go of its screen.
TEST(LoadingScreen, MountOfflineAndDismiss) {
  Env env;
  FixtureWebApp app;
  app.start();
  Shell shell(env);
  ASSERT_TRUE(app_page_without_screen(app)) << "the bridge never let go of its screen";

  const Json result = app.eval_in_page(page_script(R"js((async () => {
    const s = window.__lumoraSplash;
    const count = () => document.querySelectorAll(__SPLASH_ELEMENT__).length;
    const out = {};
    s.offline("Nothing", "mounted");
    s.dismiss();
    out.untouched = count();
    const first = s.mount(document.body);
    out.same = s.mount(document.documentElement, { fromRest: true }) === first;
    out.afterTwo = count();
    out.parent = first.parentNode === document.body;
    out.children = [...first.children].map((c) => c.localName + (c.className && c.className.baseVal === undefined ? "." + c.className : ""));
    s.offline("Offline title");
    out.status = first.querySelector(".lumora-splash-status").textContent;
    out.label = first.getAttribute("aria-label");
    out.offline = first.getAttribute("data-offline");
    s.offline("Second title", "second detail");
    out.again = first.querySelector(".lumora-splash-status").textContent;
    s.dismiss();
    out.leaving = first.getAttribute("data-leaving");
    const second = s.mount(document.body);
    out.fresh = second !== first;
    out.freshAttributes = second.getAttributeNames().sort().join(",");
    out.whileFading = count();
    await new Promise((r) => setTimeout(r, __SPLASH_REMOVE_MS__ + 200));
    out.oldGone = !first.isConnected;
    out.newStays = second.isConnected;
    s.dismiss();
    await new Promise((r) => setTimeout(r, __SPLASH_REMOVE_MS__ + 200));
    out.end = count();
    return out;
  })())js"));
  EXPECT_EQ(result["untouched"], 0);
  EXPECT_EQ(result["same"], true);
  EXPECT_EQ(result["afterTwo"], 1);
  EXPECT_EQ(result["parent"], true);
  EXPECT_EQ(result["children"], Json({"svg", "div.lumora-splash-bar", "div.lumora-splash-status"}));
  EXPECT_EQ(result["status"], "Offline title");
  EXPECT_EQ(result["label"], "Offline title");
  EXPECT_EQ(result["offline"], "");
  EXPECT_EQ(result["again"], "Second titlesecond detail");
  EXPECT_EQ(result["leaving"], "");
  EXPECT_EQ(result["fresh"], true);
  EXPECT_EQ(result["freshAttributes"], "aria-label,role,style");
  EXPECT_EQ(result["whileFading"], 2);
  EXPECT_EQ(result["oldGone"], true);
  EXPECT_EQ(result["newStays"], true);
  EXPECT_EQ(result["end"], 0);
}

// Every animation keeps time with the wall clock: the delay either joins the
// running cycle (negative) or waits for the next one (positive); either way
// mount time + delay is a whole number of cycles. The style turns the
// properties into the animations' delays.
TEST(LoadingScreen, AnimationDelaysFollowTheWallClock) {
  Env env;
  FixtureWebApp app;
  app.start();
  Shell shell(env);
  ASSERT_TRUE(app_page_without_screen(app)) << "the bridge never let go of its screen";

  for (bool from_rest : {false, true}) {
    SCOPED_TRACE(from_rest ? "fromRest" : "joining");
    const Json row = app.eval_in_page(std::string(R"js((() => {
      const s = window.__lumoraSplash;
      const before = Date.now();
      const host = s.mount(document.body, { fromRest: )js") +
                                      (from_rest ? "true" : "false") + R"js( });
      const after = Date.now();
      const out = {
        before, after,
        beat: host.style.getPropertyValue("--lumora-splash-beat"),
        drift: host.style.getPropertyValue("--lumora-splash-drift"),
        wingDelay: getComputedStyle(host.querySelector(".lumora-splash-wing")).animationDelay,
        birdDelay: getComputedStyle(host.querySelector("svg")).animationDelay,
        sliderDelay: getComputedStyle(host.querySelector(".lumora-splash-bar"), "::after").animationDelay,
      };
      s.dismiss();
      return out;
    })())js");
    const double before = row["before"], after = row["after"];
    struct Timed {
      const char* key;  // the custom property, as the script set it
      double period;
      const char* css;  // the animation delay that the style computed from it
    };
    using namespace lumora::page_values;
    for (auto [key, period, css] :
         {Timed{"beat", SPLASH_BEAT_MS, "wingDelay"}, Timed{"drift", SPLASH_DRIFT_MS, "birdDelay"},
          Timed{"drift", SPLASH_DRIFT_MS, "sliderDelay"}}) {
      SCOPED_TRACE(key);
      const std::string text = row[key];
      ASSERT_TRUE(text.ends_with("ms")) << text;
      const double delay = std::stod(text);
      if (from_rest) {
        EXPECT_GT(delay, 0);
        EXPECT_LE(delay, period);
      } else {
        EXPECT_LE(delay, 0);
        EXPECT_GT(delay, -period);
      }
      // Some moment between before and after, plus the delay, is a cycle start.
      const double phase = std::fmod(before + delay, period);
      EXPECT_TRUE(phase == 0 || phase >= period - (after - before)) << "phase " << phase;
      const std::string computed = row[css];
      EXPECT_NEAR(std::stod(computed) * (computed.ends_with("ms") ? 1 : 1000), delay, 0.5) << computed;
    }
  }
}

// The start page loads the loading-screen script a second time after the
// init script; so does this page. The first definition, with its mounted
// screen, stays.
TEST(LoadingScreen, LoadingTheScriptTwiceKeepsTheFirstDefinition) {
  Env env;
  FixtureWebApp app;
  app.set_route("/splash-again.js",
                HttpResponse{.content_type = "text/javascript",
                             .body = lumora::page_texts::shipped("/splash.js", read_file(source_path("pages/splash.js")))});
  app.set_route("/", HttpResponse::html(FixtureWebApp::page(
                         "<p>twice</p>",
                         page_script("<script>window.__first = window.__lumoraSplash;"
                                     "window.__host = window.__lumoraSplash.mount(document.documentElement);</script>"
                                     "<script src=\"/splash-again.js\"></script>"
                                     "<script>window.__after = {"
                                     " same: window.__first === window.__lumoraSplash,"
                                     " host: window.__lumoraSplash.mount(document.documentElement) === window.__host,"
                                     " screens: document.querySelectorAll(__SPLASH_ELEMENT__).length };</script>"))));
  app.start();
  Shell shell(env);
  ASSERT_TRUE(app.wait_for_page(20s));
  // The control channel may answer while the parser still waits for the script.
  ASSERT_TRUE(wait_until([&] { return app.eval_in_page("window.__after !== undefined") == true; }, 10s, 100ms));
  EXPECT_EQ(app.eval_in_page("window.__after"), Json({{"host", true}, {"same", true}, {"screens", 1}}));
}

// With reduced motion preferred, nothing moves and no bar is shown; else the
// bird flaps and bobs and the bar slides.
TEST(LoadingScreen, ReducedMotionStopsTheAnimations) {
  // One run of a case; `too_late` when the probe gave up (CHECK_TIMEOUT after
  // the page's start) before the frames were taken: the offline notice stops
  // every animation, so such a run shows nothing about motion.
  const auto run = [](bool reduced, bool& too_late) {
    Env env;
    if (reduced) write_file(env.config_home() + "/gtk-3.0/settings.ini", "[Settings]\ngtk-enable-animations=0\n");
    FixtureWebApp app;
    app.set_hang(true);  // the probe waits: the screen keeps loading
    app.start();
    Inspector inspector;
    Shell shell(env, with_inspector(inspector));
    auto window = shell.wait_for_window({.title = "Lumora"});
    ASSERT_TRUE(window);
    ASSERT_TRUE(inspector.wait_for(START, page_script("!!document.querySelector(__SPLASH_ELEMENT__)"), 15s));
    ASSERT_TRUE(inspector.wait_for(START, WATCH_OFFLINE, 5s));
    if (!reduced)
      EXPECT_TRUE(inspector.wait_for(
          START, "getComputedStyle(document.querySelector('.lumora-splash-bar')).opacity === '1'", 5s))
          << "the bar did not fade in";

    auto state = inspector.eval(START, SPLASH_STATE);
    ASSERT_TRUE(state) << state.error();
    if ((*state)["offline"] == true) {
      too_late = true;
      return;
    }
    EXPECT_EQ((*state)["reducedMotion"], reduced);
    EXPECT_EQ((*state)["offline"], false);
    EXPECT_EQ((*state)["birdAnimation"], reduced ? "none" : "lumora-splash-bob");
    EXPECT_EQ((*state)["wingAnimation"], reduced ? "none" : "lumora-splash-flap");
    EXPECT_EQ((*state)["barDisplay"], reduced ? "none" : "block");
    if (!reduced) EXPECT_EQ((*state)["sliderAnimation"], "lumora-splash-slide");

    // What the screen shows: frames a moment apart differ only with motion.
    const Rgb mark = Rgb::from_hex("#421D24");
    const std::string dir = screens_dir();
    std::vector<Shot> frames{screenshot_when(env, *window, dir + "/motion-0.png", [&](const Shot& shot) {
      return shot.count_near(mark, 6, MENU_ROWS) > BIRD_PIXELS;
    })};
    ASSERT_GT(frames[0].count_near(mark, 6, MENU_ROWS), BIRD_PIXELS) << "the bird never showed";
    // Later frames, each once the page's clock has gone on 300 ms.
    auto clock = inspector.eval(START, "document.timeline.currentTime");
    ASSERT_TRUE(clock && clock->is_number()) << (clock ? clock->dump() : clock.error());
    for (int i = 1; i < 3; ++i) {
      ASSERT_TRUE(inspector.wait_for(
          START, "document.timeline.currentTime >= " + std::to_string(clock->get<double>() + 300.0 * i), 10s));
      frames.push_back(screenshot(env, *window, dir + "/motion-" + std::to_string(i) + ".png"));
    }
    if (inspector.eval(START, "window.__offlineAt !== null") != Json(false)) {
      too_late = true;
      return;
    }
    // A moving bird turns pixels from the background to the mark (some 170
    // levels apart); the first paint's edges may differ a little from later
    // ones, which is not motion.
    int changed = 0;
    for (std::size_t f = 1; f < frames.size(); ++f) {
      ASSERT_EQ(frames[f].pixels.size(), frames[0].pixels.size());
      for (std::size_t i = 0; i < frames[0].pixels.size(); ++i) changed += !frames[0].pixels[i].near(frames[f].pixels[i], 96);
    }
    if (reduced)
      EXPECT_EQ(changed, 0);
    else
      EXPECT_GT(changed, 20);
  };
  for (bool reduced : {false, true}) {
    SCOPED_TRACE(reduced ? "reduced motion" : "motion");
    bool too_late = true;
    for (int attempt = 0; attempt < 3 && too_late && !HasFatalFailure(); ++attempt) {
      too_late = false;
      run(reduced, too_late);
    }
    EXPECT_FALSE(too_late) << "each time the probe gave up before the frames were taken";
  }
}

// The built-in pages carry the production policy, and the web view enforces
// it: no inline script or style, no connection to any origin but the web
// app's. The page's own files load; only HTML responses carry the policy.
TEST(StartPage, BuiltInPagesAreServedUnderThePolicy) {
  Env env;
  ResettingListener foreign(0);  // would see any connection that got out
  Inspector inspector;
  Shell shell(env, with_inspector(inspector));  // nothing on the app's port: the start page stays
  ASSERT_TRUE(inspector.wait_for(START, page_script("!!document.querySelector(__SPLASH_ELEMENT__)"), 60s));

  const std::string loopback = "http://127.0.0.1:" + std::to_string(foreign.port()) + "/";
  const std::string named = "http://localhost:" + std::to_string(foreign.port()) + "/";
  auto result = inspector.eval(START, page_script(R"js((async () => {
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
    const out = {};
    const script = document.createElement("script");
    script.textContent = "window.__inlineRan = true;";
    document.head.appendChild(script);
    out.inlineScript = window.__inlineRan === true;
    const style = document.createElement("style");
    style.textContent = "html { outline: 7px solid rgb(255, 0, 0); }";
    document.head.appendChild(style);
    out.inlineStyle = getComputedStyle(document.documentElement).outlineStyle;
    out.fetches = {};
    for (const url of [")js" + loopback + R"js(", ")js" + named + R"js("]) {
      out.fetches[url] = await fetch(url, { mode: "no-cors", cache: "no-store" }).then(() => "answered", () => "failed");
    }
    await document.fonts.ready;
    out.fontFaces = (await document.fonts.load('460 13px "Geist Variable"')).length;
    out.hostFont = getComputedStyle(document.querySelector(__SPLASH_ELEMENT__)).fontFamily;
    const icon = new Image();
    icon.src = "icon.png";
    await icon.decode().catch(() => {});
    out.icon = [icon.naturalWidth, icon.naturalHeight];
    await new Promise((r) => setTimeout(r, 200));
    out.violations = [...new Set(violations)].sort();
    return out;
  })())js"),
                               20s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["inlineScript"], false);
  EXPECT_EQ((*result)["inlineStyle"], "none");
  EXPECT_EQ((*result)["fetches"][loopback], "failed");
  EXPECT_EQ((*result)["fetches"][named], "failed");
  EXPECT_TRUE(foreign.connections().empty()) << "a blocked fetch reached the network";
  EXPECT_EQ((*result)["violations"], Json({"connect-src", "script-src-elem", "style-src-elem"}));
  EXPECT_GE((*result)["fontFaces"], 1);
  EXPECT_TRUE(std::string((*result)["hostFont"]).starts_with("\"Geist Variable\"")) << (*result)["hostFont"];
  EXPECT_EQ((*result)["icon"], Json({512, 512}));

  // The responses of a reload: the page with the policy, its files without.
  auto responses = inspector.record_responses(START, "location.reload()", 3s);
  ASSERT_TRUE(responses) << responses.error();
  std::map<std::string, Json> by_path;
  for (const Json& r : *responses) {
    const std::string url = r["url"];
    if (url.starts_with("lumora-app://localhost/")) by_path[url.substr(std::string("lumora-app://localhost").size())] = r;
  }
  auto policy_of = [&](const std::string& path) -> std::optional<std::string> {
    for (const auto& [name, value] : by_path.at(path)["headers"].items())
      if (g_ascii_strcasecmp(name.c_str(), "content-security-policy") == 0) return value.get<std::string>();
    return std::nullopt;
  };
  for (const char* path : {"/index.html", "/index.css", "/splash.css", "/splash.js", "/index.js",
                           "/fonts/geist-latin-wght-normal.woff2"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(by_path.contains(path)) << "not loaded by the start page";
    EXPECT_EQ(by_path[path]["status"], 200);
    if (std::string(path) == "/index.html")
      EXPECT_EQ(policy_of(path), expected_policy());
    else
      EXPECT_EQ(policy_of(path), std::nullopt);
  }
}

// The loading screen in a light and a dark desktop: the colours of its
// palette on screen, over the whole window.
TEST(LoadingScreen, LooksRightInLightAndDark) {
  struct Case {
    const char* name;
    std::uint32_t portal;     // the desktop portal's colour scheme
    bool gtk_dark;            // the toolkit's own dark preference
    const char *background, *mark, *track;
  };
  const Case cases[] = {
      {"light", 2, false, "#F2F0EB", "#421D24", "#DEDBD4"},
      {"dark", 1, true, "#1C1918", "#D4C7FF", "#3F3A38"},
      // A desktop that states its preference only through the portal: the
      // window takes the dark background, and the screen must match it.
      {"dark-portal-only", 1, false, "#1C1918", "#D4C7FF", "#3F3A38"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    if (c.gtk_dark)
      write_file(env.config_home() + "/gtk-3.0/settings.ini", "[Settings]\ngtk-application-prefer-dark-theme=1\n");
    FakePortal portal(env.bus_address(), c.portal);
    FixtureWebApp app;
    app.set_hang(true);  // keeps the screen loading
    app.start();
    Inspector inspector;
    Shell shell(env, with_inspector(inspector));
    auto window = shell.wait_for_window({.title = "Lumora"});
    ASSERT_TRUE(window);
    ASSERT_TRUE(inspector.wait_for(START, page_script("!!document.querySelector(__SPLASH_ELEMENT__)"), 15s));
    const Rgb background = Rgb::from_hex(c.background), mark = Rgb::from_hex(c.mark), track = Rgb::from_hex(c.track);
    // The bird and the bar (faded in after 400 ms) on screen.
    const Shot shot = screenshot_when(env, *window, screens_dir() + "/loading-" + c.name + ".png", [&](const Shot& s) {
      return s.count_near(mark, 1, MENU_ROWS) > BIRD_PIXELS && s.count_near(track, 1, MENU_ROWS) > 30;
    });
    ASSERT_GT(shot.width, 200);
    // The screen covers the page: its colour at the bottom corners and most
    // of the window.
    EXPECT_EQ(shot.at(10, shot.height - 10).hex(), c.background);
    EXPECT_EQ(shot.at(shot.width - 10, shot.height - 10).hex(), c.background);
    EXPECT_GT(shot.count_near(background, 0), shot.width * shot.height * 8 / 10);
    // The bird and the bar's slider in the mark colour, the bar's track.
    EXPECT_GT(shot.count_near(mark, 1, MENU_ROWS), BIRD_PIXELS);
    EXPECT_GT(shot.count_near(track, 1, MENU_ROWS), 30);
  }
}
