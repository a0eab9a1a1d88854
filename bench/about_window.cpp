// How soon the About window shows its page: the time from the menu choice
// (the Return that chooses "About Lumora") to the first frame on screen with
// the page drawn (its icon and its heading's text), against a bare web view
// window opened by a Return in the same way and showing the same page from
// disk (bare_about). The first opening in a process and the later ones are
// reported apart.
//
//   bench_about [runs] [openings]
//
// `runs` processes per side (default 5), the sides taking turns so that drift
// of the machine's load touches them alike; in each, `openings` (default 6)
// openings, each closed through the window manager's close before the next.
// With LUMORA_BENCH_BASELINE naming another build's lumora-shell, that build
// is a third side.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace {

using namespace lumora::e2e;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// The icon's tile (a gradient from #5a2832 to #2f1318) and the heading's
// text colour (#292827) in the light scheme.
bool is_tile(unsigned long p) {
  const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
  return r >= 0x2c && r <= 0x5e && g >= 0x10 && g <= 0x2c && b >= 0x15 && b <= 0x36 && r > g + 20;
}
bool is_text(unsigned long p) {
  const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
  return std::abs(r - 0x29) < 10 && std::abs(g - 0x28) < 10 && std::abs(b - 0x27) < 10;
}

// Whether the window's page is on screen: most of the 96 x 96 icon and some
// text.
bool page_drawn(Display* display, const WindowInfo& w) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), w.x, w.y, w.width, w.height, AllPlanes, ZPixmap);
  if (!image) return false;
  int tile = 0, text = 0;
  for (int y = 0; y < w.height; ++y)
    for (int x = 0; x < w.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      tile += is_tile(p);
      text += is_text(p);
    }
  XDestroyImage(image);
  return tile > 4000 && text > 150;
}

// Milliseconds from the Return to the page on screen, for each opening.
std::vector<double> openings(Env& env, Display* display, const WindowInfo& opener, bool through_menu,
                             const std::string& title, pid_t pid, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    if (through_menu) {
      // Help is the last menu; About Lumora its second entry.
      env.key(opener, "F10");
      std::this_thread::sleep_for(300ms);
      env.xdotool({"key", "Left"});
      std::this_thread::sleep_for(300ms);
      env.xdotool({"key", "Down", "Down"});
    } else {
      env.xdotool({"windowfocus", "--sync", std::to_string(opener.id)});
    }
    std::this_thread::sleep_for(300ms);
    const auto start = Clock::now();
    env.xdotool({"key", "Return"});
    std::optional<WindowInfo> window;
    while (!(window && page_drawn(display, *window))) {
      if (Clock::now() - start > 30s) fail("no page in the window \"" + title + "\" within 30 s");
      if (!window) window = env.windows({.title = title, .pid = pid}).empty()
                                ? std::nullopt
                                : std::optional(env.windows({.title = title, .pid = pid}).back());
      else std::this_thread::sleep_for(2ms);
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    env.request_close(window->id);
    if (!env.wait_for_no_window({.title = title, .pid = pid}, 10s)) fail("the window \"" + title + "\" stays");
    std::this_thread::sleep_for(500ms);
  }
  return times;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string list(const std::vector<double>& v) {
  std::string out;
  for (double t : v) out += (out.empty() ? "" : " ") + std::to_string(static_cast<int>(t + 0.5));
  return out;
}

}  // namespace

int main(int argc, char** argv) try {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const int count = argc > 2 ? std::atoi(argv[2]) : 6;
  const std::string floor_program = std::string(LUMORA_BINARY_DIR) + "/bench/bare_about";
  const std::string page = "file://" + source_path("pages/about.html");
  struct Side {
    std::string name, program;  // program: empty for the floor
    std::vector<double> first, later;
  };
  std::vector<Side> sides{{"shell", LUMORA_SHELL_BIN, {}, {}}, {"floor", "", {}, {}}};
  if (const char* baseline = std::getenv("LUMORA_BENCH_BASELINE")) sides.push_back({"baseline", baseline, {}, {}});
  for (int run = 0; run < runs; ++run) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(k + run) % sides.size()];
      Env env;
      Display* display = XOpenDisplay(env.display().c_str());
      if (!display) fail("cannot open the display");
      std::vector<double> times;
      if (!side.program.empty()) {
        FixtureWebApp app;
        app.set_route("/", HttpResponse::html(FixtureWebApp::page("<div id=\"root\"><p>Inbox</p></div>", "", "Inbox")));
        app.start();
        Shell shell(env, {.program = side.program});
        auto main = shell.wait_for_window({.title = "Inbox"}, 60s);
        if (!main || !app.wait_for_page(30s)) fail("the shell did not show the web app");
        if (!wait_until([&] { return app.try_eval_in_page(splash_gone(), 2s) == Json(true); }, 30s, 100ms))
          fail("the loading screen stays");
        std::this_thread::sleep_for(1s);
        times = openings(env, display, *main, true, "About Lumora for Linux", shell.pid(), count);
      } else {
        Shell floor(env, {.args = {page}, .program = floor_program});
        auto launcher = floor.wait_for_window({.title = "floor launcher"}, 60s);
        if (!launcher) fail("the floor did not start");
        std::this_thread::sleep_for(1s);
        times = openings(env, display, *launcher, false, "floor about", floor.pid(), count);
      }
      XCloseDisplay(display);
      std::printf("%s run %d: %s ms\n", side.name.c_str(), run + 1, list(times).c_str());
      side.first.push_back(times.front());
      side.later.insert(side.later.end(), times.begin() + 1, times.end());
    }
  }
  const Side& floor = sides[1];
  std::printf("About window, menu choice to page on screen (medians, %d runs, %d openings each):\n", runs, count);
  for (const Side& side : sides) {
    std::printf("  %-8s first opening %5.0f ms (%.2fx the floor), later openings %5.0f ms (%.2fx)\n",
                side.name.c_str(), median(side.first), median(side.first) / median(floor.first), median(side.later),
                median(side.later) / median(floor.later));
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_about: %s\n", e.what());
  return 1;
}
