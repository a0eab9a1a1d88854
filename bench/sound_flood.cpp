// What a page that floods the sound command costs the shell: `calls` calls
// of play_sound("sent") made in one tick, on the harness's capture device.
//
//   bench_sound_flood [calls] [rounds]     (10000, 3)
//
// Each start: the shell on the fixture web app; once the page answers, the
// threads (/proc/<pid>/task) and open files (/proc/<pid>/fd) of the shell's
// own process are read at rest; then the page makes the calls all at once and
// awaits every answer. Meanwhile the bench reads both counts every
// millisecond, keeping the largest, and pings the window the way a window
// manager does (_NET_WM_PING), one ping after the other: the longest a ping
// waited for its answer is the longest the flood held up the window's main
// loop. Before the flood the same pings give the window's answer time at
// rest. Reported per contender (medians over the rounds, then every round):
// threads and files at rest and at peak, the longest ping during the flood,
// the median ping at rest, the time until the page had every answer, and the
// clips that reached the device by then.
//
// With LUMORA_BENCH_BASELINE=<program>, an earlier build of the shell takes
// turns with this one, so that a change is measured before and after side by
// side under the same load. A start in which the program died, or did not
// answer every call with null, is counted and left out of the figures.
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app_bench.h"
#include "e2e/harness.h"

namespace {

using namespace lumora::e2e;
using namespace lumora::bench;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Pings a window back to back on a connection of its own until stopped; the
// answer time of each ping, in milliseconds. A ping still unanswered when
// stopped counts with the time it has waited so far.
class Pinger {
 public:
  Pinger(const std::string& display_name, unsigned long window)
      : thread_([this, display_name, window] { run(display_name, window); }) {}
  ~Pinger() { stop(); }

  std::vector<double> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return times_;
  }

 private:
  void run(const std::string& display_name, unsigned long window) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return;
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
    for (long stamp = 1; !stop_; ++stamp) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(ping);
      event.xclient.data.l[1] = stamp;
      event.xclient.data.l[2] = static_cast<long>(window);
      XSendEvent(display, window, False, NoEventMask, &event);
      XFlush(display);
      const auto sent = Clock::now();
      bool answered = false;
      while (!answered && !stop_) {
        while (!answered && XPending(display) > 0) {
          XEvent got;
          XNextEvent(display, &got);
          answered = got.type == ClientMessage && got.xclient.message_type == protocols &&
                     static_cast<Atom>(got.xclient.data.l[0]) == ping && got.xclient.data.l[1] == stamp;
        }
        if (!answered) {
          pollfd fd{ConnectionNumber(display), POLLIN, 0};
          ::poll(&fd, 1, 1);
        }
      }
      times_.push_back(ms_since(sent));
    }
    XCloseDisplay(display);
  }

  std::atomic<bool> stop_ = false;
  std::vector<double> times_;
  std::thread thread_;
};

// The most threads and open files of a process while this object lived.
class Peaks {
 public:
  explicit Peaks(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            threads_ = std::max(threads_, proc_entries(pid, "task"));
            files_ = std::max(files_, proc_entries(pid, "fd"));
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~Peaks() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Valid after stop().
  std::size_t threads() const { return threads_; }
  std::size_t files() const { return files_; }

 private:
  std::atomic<bool> stop_ = false;
  std::size_t threads_ = 0, files_ = 0;
  std::thread thread_;
};

struct Start {
  bool ok = false;
  std::string failure;
  double threads_rest = 0, threads_peak = 0, files_rest = 0, files_peak = 0;
  double ping_longest = 0, ping_rest = 0, answered_ms = 0, clips = 0;
};

Start run_start(Kind kind, int calls) {
  Start out;
  Env env;
  FixtureWebApp app;
  app.start();
  Shell shell(env, program_of(kind, FixtureWebApp::url("/")));
  const auto window = shell.wait_for_window({}, 30s);
  if (!window || !app.wait_for_page(30s)) {
    out.failure = "the window or the page did not come";
    return out;
  }
  const pid_t pid = shell.pid();
  {
    Pinger rest(env.display(), window->id);
    std::this_thread::sleep_for(1s);
    out.ping_rest = median(rest.stop());
  }
  out.threads_rest = double(proc_entries(pid, "task"));
  out.files_rest = double(proc_entries(pid, "fd"));

  Peaks peaks(pid);
  Pinger pinger(env.display(), window->id);
  const auto started = Clock::now();
  const auto answered = app.try_eval_in_page(
      "Promise.all(Array.from({length: " + std::to_string(calls) +
          "}, () => window.__lumoraInvoke('play_sound', {name: 'sent'}).then(v => v === null, () => false)))"
          ".then(all => all.filter(Boolean).length)",
      120s);
  out.answered_ms = ms_since(started);
  const auto pings = pinger.stop();
  peaks.stop();
  out.clips = double(files_ending(env.audio_dir(), ".wav"));
  out.threads_peak = double(peaks.threads());
  out.files_peak = double(peaks.files());
  out.ping_longest = pings.empty() ? 0 : *std::max_element(pings.begin(), pings.end());
  if (!shell.running()) {
    out.failure = "the program died";
  } else if (!answered) {
    out.failure = "the page had no answer: " + answered.error();
  } else if (*answered != calls) {
    out.failure = "the page had " + answered->dump() + " null answers";
  } else {
    out.ok = true;
  }
  return out;
}

int parse(const char* text, const char* what) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || v < 1 || v > 100000) {
    std::fprintf(stderr, "bench_sound_flood: %s must be a whole number from 1 to 100000: %s\n", what, text);
    std::exit(2);
  }
  return int(v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3) {
    std::fprintf(stderr, "usage: bench_sound_flood [calls] [rounds]\n");
    return 2;
  }
  const int calls = argc > 1 ? parse(argv[1], "calls") : 10000;
  const int rounds = argc > 2 ? parse(argv[2], "rounds") : 3;
  std::vector<Kind> kinds;
  for (Kind k : contenders())
    if (k != Kind::Floor) kinds.push_back(k);

  std::map<Kind, std::vector<Start>> starts;
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      // Turn about, so that drift of the machine's load touches both alike.
      const Kind kind = kinds[r % 2 ? kinds.size() - 1 - i : i];
      std::fprintf(stderr, "round %d: %s\n", r + 1, name_of(kind));
      Start s = run_start(kind, calls);
      if (!s.ok) std::fprintf(stderr, "  %s\n", s.failure.c_str());
      starts[kind].push_back(std::move(s));
    }
  }

  std::printf("%d calls of play_sound(\"sent\") in one tick, capture device, %d round(s); load %s\n", calls, rounds,
              loadavg().c_str());
  std::printf("%-9s %7s %15s %15s %13s %11s %12s %7s\n", "", "failed", "threads", "open files", "longest ping",
              "rest ping", "answered in", "clips");
  std::printf("%-9s %7s %15s %15s %13s %11s %12s %7s\n", "", "", "rest -> peak", "rest -> peak", "ms", "ms", "ms",
              "");
  for (Kind kind : kinds) {
    std::vector<double> tr, tp, fr, fp, pl, pr, an, cl;
    int failed = 0;
    for (const Start& s : starts[kind]) {
      if (!s.ok) {
        ++failed;
        continue;
      }
      tr.push_back(s.threads_rest), tp.push_back(s.threads_peak), fr.push_back(s.files_rest);
      fp.push_back(s.files_peak), pl.push_back(s.ping_longest), pr.push_back(s.ping_rest);
      an.push_back(s.answered_ms), cl.push_back(s.clips);
    }
    std::printf("%-9s %7d %6.0f -> %5.0f %6.0f -> %5.0f %13.1f %11.2f %12.0f %7.0f\n", name_of(kind), failed,
                median(tr), median(tp), median(fr), median(fp), median(pl), median(pr), median(an), median(cl));
  }
  std::printf("every start (threads peak, files peak, longest ping ms, answered in ms, clips):\n");
  for (Kind kind : kinds) {
    std::printf("  %s:", name_of(kind));
    for (const Start& s : starts[kind]) {
      if (s.ok)
        std::printf(" [%.0f, %.0f, %.1f, %.0f, %.0f]", s.threads_peak, s.files_peak, s.ping_longest, s.answered_ms,
                    s.clips);
      else
        std::printf(" [failed: %s; threads peak %.0f, files peak %.0f]", s.failure.c_str(), s.threads_peak,
                    s.files_peak);
    }
    std::printf("\n");
  }
  return 0;
}
