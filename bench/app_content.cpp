// Launch to the web app's own content: the shell against the floor, a bare
// WebKitGTK window of the same size loading the app page directly from the
// same https origin, trusting the test certificate the way the test build
// does.
//
//   bench_content [rounds]     (11)
//
// LUMORA_BENCH_BASELINE=<program> adds a third contender to every round, an
// earlier build of the shell, so that a change is measured before and after
// side by side in one run, under the same load.
//
// Shell and floor alternate, one fresh desktop (X server, bus, HOME) per
// start. The time of a start runs from the exec to the first screen frame in
// which the app page's band shows at the bottom of the window (in the shell:
// once the loading screen has gone). In between, for both where they apply:
//   window mapped        the program's top-level window is viewable
//   screen drawn         the loading screen's bird first shows (shell only;
//                        under load that may be the app page's, when the
//                        start page is replaced before its first frame)
//   probe sent           the server received the start page's probe (shell)
//   app navigation       the app document's navigation start (page clock)
//   app requested        the server received the app document's request
//   app loaded           the app document's load event ended (page clock)
//   app drawn            the frame after the app drew its inbox (page clock)
//   hold released        the loading screen starts to fade (shell only;
//                        page clock)
//   app content          the band shows: the loading screen is gone
// Page clock times come from the page itself (performance.timeOrigin and its
// navigation timing) in a beacon it sends once drawn; the wall clock of the
// exec is the common zero.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_bench.h"
#include "e2e/harness.h"

namespace {

using namespace lumora::e2e;
using namespace lumora::bench;
namespace fs = std::filesystem;

// Run by the app page as it draws its inbox. Once the next frame has come and
// the load is over, it waits for the loading screen to leave when there is
// one (the shell's hold released: the screen gets "data-leaving"), then sends
// its times.
const char* REPORT_TIMES = R"js(
    requestAnimationFrame(function () {
      var drawn = performance.now();
      var loaded = new Promise(function (resolve) {
        if (document.readyState === "complete") resolve();
        else addEventListener("load", function () { resolve(); });
      });
      var released = new Promise(function (resolve) {
        var holding = function () {
          var screen = document.querySelector(__SPLASH_ELEMENT__);
          return screen && !screen.hasAttribute("data-leaving");
        };
        if (!holding()) return resolve(null);
        var watch = new MutationObserver(function () {
          if (holding()) return;
          watch.disconnect();
          resolve(performance.now());
        });
        watch.observe(document.documentElement, { attributes: true, childList: true, subtree: true });
      });
      Promise.all([loaded, released]).then(function (done) {
        var nav = performance.getEntriesByType("navigation")[0] || {};
        navigator.sendBeacon("/__bench/times", JSON.stringify({
          origin: performance.timeOrigin, loadEnd: nav.loadEventEnd || 0, drawn: drawn, released: done[1] }));
      });
    });)js";


struct Step {
  const char* name;
  bool shell_only;
};
// In the order they happen.
const Step STEPS[] = {
    {"window mapped", false}, {"screen drawn", true}, {"probe sent", true},    {"app navigation", false},
    {"app requested", false}, {"app loaded", false},  {"app drawn", false},    {"hold released", true},
    {"app content", false},
};

using Times = std::map<std::string, double>;  // step → ms after the exec

const Rgb BIRD = Rgb::from_hex("#421d24");

// Web processes among the descendants of `root` now.
int web_processes(int root) {
  const auto tree = tree_of(root);
  return static_cast<int>(
      std::count_if(tree.begin(), tree.end(), [](int pid) { return comm_of(pid).starts_with("WebKitWebProces"); }));
}

double ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Whether the bird of the loading screen shows in the middle of the window.
bool bird_shows(Display* display, const WindowInfo& w) {
  const int x = w.x + w.width / 2 - 60, y = w.y + w.height / 2 - 60;
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 120, 140, AllPlanes, ZPixmap);
  if (!image) return false;
  bool found = false;
  for (int j = 0; j < 140 && !found; j += 2)
    for (int i = 0; i < 120 && !found; i += 2) {
      const unsigned long p = XGetPixel(image, i, j);
      const Rgb c{static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)};
      found = c.near(BIRD, 12);
    }
  XDestroyImage(image);
  return found;
}

Times measure(Kind kind, FixtureWebApp& app) {
  Env env;
  Display* display = XOpenDisplay(env.display().c_str());
  if (!display) throw std::runtime_error("cannot open the X display " + env.display());
  app.clear_requests();
  const auto wall_zero = std::chrono::system_clock::now();
  const auto zero = std::chrono::steady_clock::now();
  Shell program(env, program_of(kind, FixtureWebApp::url("/")));
  Times t;
  const auto mark = [&](const char* step) {
    if (!t.contains(step)) t[step] = ms_between(zero, std::chrono::steady_clock::now());
  };
  const Rgb marker = Rgb::from_hex(MARKER);
  std::optional<WindowInfo> window;
  const auto deadline = zero + 60s;
  while (!t.contains("app content")) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error(std::string(name_of(kind)) + ": no app content within 60 s");
    if (!window) {
      auto found = env.windows({.pid = program.pid()});
      if (found.empty()) found = env.windows({});
      if (!found.empty()) {
        window = found.back();
        mark("window mapped");
      }
    } else {
      const Rgb band = env.pixel(*window, window->width / 2, window->height - 10);
      if (kind != Kind::Floor && !t.contains("screen drawn") && bird_shows(display, *window)) mark("screen drawn");
      if (band.near(marker, 6)) mark("app content");
    }
    std::this_thread::sleep_for(2ms);
  }
  XCloseDisplay(display);
  t["web processes"] = web_processes(program.pid());

  // The server's log: the probe asks for anything, the navigation for a document.
  for (const auto& request : app.requests("/")) {
    const bool document = request.header("accept").find("text/html") != std::string::npos;
    const char* step = document ? "app requested" : "probe sent";
    if (!t.contains(step)) t[step] = ms_between(zero, request.received);
  }
  if (!app.wait_for_requests("/__bench/times", 1, 10s))
    throw std::runtime_error(std::string(name_of(kind)) + ": the app page sent no times");
  const Json page = Json::parse(app.requests("/__bench/times").front().body);
  const double origin = page.at("origin").get<double>() -
                        std::chrono::duration<double, std::milli>(wall_zero.time_since_epoch()).count();
  t["app navigation"] = origin;
  t["app loaded"] = origin + page.at("loadEnd").get<double>();
  t["app drawn"] = origin + page.at("drawn").get<double>();
  if (!page.at("released").is_null()) t["hold released"] = origin + page.at("released").get<double>();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 11;
  if (rounds <= 0) {
    std::fprintf(stderr, "usage: bench_content [rounds]\n");
    return 2;
  }
  try {
    FixtureWebApp app;
    app.set_route("/", HttpResponse::html(app_page(page_script(REPORT_TIMES))));
    app.set_route("/__bench/times", HttpResponse::text(""));
    app.start();
    std::printf("launch to the app's own content: %d alternating rounds of shell and floor\n", rounds);
    std::printf("load average at the start: %s\n", loadavg().c_str());
    std::fflush(stdout);
    const std::vector<Kind> kinds = contenders();
    std::map<Kind, std::vector<Times>> runs;
    for (int i = 0; i < rounds; ++i)
      for (Kind kind : kinds) {
        Times t = measure(kind, app);
        std::printf("  round %2d %-8s:", i + 1, name_of(kind));
        for (const auto& step : STEPS)
          if (t.contains(step.name)) std::printf(" %s %.0f,", step.name, t[step.name]);
        std::printf(" ms; %.0f web processes\n", t["web processes"]);
        std::fflush(stdout);
        runs[kind].push_back(std::move(t));
      }
    std::printf("load average at the end: %s\n", loadavg().c_str());

    const auto med = [&](Kind kind, const char* step) {
      std::vector<double> v;
      for (auto& t : runs[kind])
        if (t.contains(step)) v.push_back(t[step]);
      return median(v);
    };
    // Steps in the order of the shell's medians; each one's part of the whole.
    const auto table = [&](Kind kind) {
      std::vector<const Step*> order;
      for (const auto& step : STEPS) order.push_back(&step);
      std::stable_sort(order.begin(), order.end(),
                       [&](const Step* a, const Step* b) { return med(kind, a->name) < med(kind, b->name); });
      const double total = med(kind, "app content");
      std::printf("%s, medians in ms after the exec; step: since the step before; share: of launch to app content\n",
                  name_of(kind));
      std::printf("  %-16s %7s %7s %7s %7s\n", "", name_of(kind), "step", "share", "floor");
      double before = 0;
      for (const Step* step : order) {
        const double s = med(kind, step->name);
        std::printf("  %-16s %7.0f %+7.0f %6.1f%%", step->name, s, s - before, (s - before) / total * 100);
        if (!step->shell_only) std::printf(" %7.0f", med(Kind::Floor, step->name));
        std::printf("\n");
        before = s;
      }
    };
    table(Kind::Shell);
    if (runs.contains(Kind::Baseline)) table(Kind::Baseline);
    const double floor_total = med(Kind::Floor, "app content");
    std::printf("launch to app content: shell %.0f ms", med(Kind::Shell, "app content"));
    if (runs.contains(Kind::Baseline)) std::printf(", baseline %.0f ms", med(Kind::Baseline, "app content"));
    std::printf(", floor %.0f ms; ratio to the floor: shell %.2fx", floor_total,
                med(Kind::Shell, "app content") / floor_total);
    if (runs.contains(Kind::Baseline))
      std::printf(", baseline %.2fx", med(Kind::Baseline, "app content") / floor_total);
    std::printf("\n");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_content: %s\n", e.what());
    return 1;
  }
}
