// How long play_sound and notify take to answer, as the page sees it, with an
// audio device (the harness's capture device) and without any, side by side
// in one run. The answer must not wait for decoding or playing, so both
// columns should agree within the noise.
//
//   bench_sound [calls] [rounds] [overlap-gap-ms]
//
// `calls` per command and device (default 200), spread over `rounds` sessions
// per device (default 4, run in the order with, without, without, with, ...
// so that drift of the machine's load touches both sides alike; sessions
// differ more among themselves than calls within one do, so several per side
// make the figures steadier and show the noise). Each session
// starts the shell on the fixture web app with a fake notification daemon,
// warms up with a few calls, then times each call in the page with
// performance.now() around window.__lumoraInvoke(...).
//
// Paced (the default): each call is timed on its own, and the next one comes
// only once the previous call's sound has reached the device (with the device)
// and a short pause has passed, so each call finds the machine as quiet as on
// the other side. A call that waited for its sound would carry the decoding,
// the opening of the device and the play in its own time.
//
// With `overlap-gap-ms`, the page makes the calls back to back instead, that
// many milliseconds between an answer and the next call, without waiting for
// any sound: the plays of earlier calls then run while later ones are timed.
// The capture device starts a few processes for every play, so on a busy
// machine this side also measures that extra load.
//
// Every call must answer null, the daemon must have received every
// notification, and with the device every play must have reached it; else
// the run fails (exit 1) rather than report figures of calls that did
// something else.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace {

using namespace lumora::e2e;

constexpr int kWarmUp = 5;
constexpr Duration kPause = 20ms;  // between paced calls, on both sides

struct Times {
  std::vector<double> play_sound, notify;  // milliseconds
  // The median of each session, which shows how much a side moves between
  // sessions: the noise to hold the difference between the sides against.
  std::vector<double> play_sound_sessions, notify_sessions;
};

struct Command {
  const char* name;
  Json args;
};

const Command kPlaySound{"play_sound", {{"name", "sent"}}};
const Command kNotify{"notify", {{"title", "Bench"}, {"body", "Answer time"}, {"silent", false}}};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// `count` calls of `command` in the page, each timed; `gap_ms` between an
// answer and the next call. A call that rejects, or answers anything but
// null, rejects the whole script.
std::string timing_script(const Command& command, int count, int gap_ms) {
  const std::string n = std::to_string(count), gap = std::to_string(gap_ms);
  return "(async () => {"
         " const invoke = window.__lumoraInvoke, times = [];"
         " for (let i = 0; i < " + n + "; i++) {"
         "  if (i > 0 && " + gap + " > 0) await new Promise(r => setTimeout(r, " + gap + "));"
         "  const t0 = performance.now();"
         "  const v = await invoke(" + Json(command.name).dump() + ", " + command.args.dump() + ");"
         "  times.push(performance.now() - t0);"
         "  if (v !== null && v !== undefined) throw 'call answered ' + JSON.stringify(v);"
         " }"
         " return times; })()";
}

// Linear interpolation between the closest ranks.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const double at = p * double(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(at));
  const auto hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - double(lo));
}

// Finished clips on the capture device (cheaper than Env::audio_clips(),
// which reads them all).
std::size_t clip_count(const Env& env) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(env.audio_dir(), ec))
    if (e.path().extension() == ".wav") ++n;
  return n;
}

// Times `count` calls (after the warm-up ones, which are not kept).
std::vector<double> time_calls(Env& env, FixtureWebApp& app, bool device, const Command& command, int count,
                               std::optional<int> overlap_gap_ms) {
  if (overlap_gap_ms) {
    app.eval_in_page(timing_script(command, kWarmUp, *overlap_gap_ms), 60s);
    return app.eval_in_page(timing_script(command, count, *overlap_gap_ms), 600s).get<std::vector<double>>();
  }
  std::vector<double> times;
  for (int i = 0; i < kWarmUp + count; ++i) {
    const std::size_t clips = device ? clip_count(env) : 0;
    const double ms = app.eval_in_page(timing_script(command, 1, 0), 30s).at(0).get<double>();
    if (i >= kWarmUp) times.push_back(ms);
    if (device && !wait_until([&] { return clip_count(env) > clips; }, 30s, 2ms))
      fail(std::string("the sound of a call of ") + command.name + " did not reach the device");
    std::this_thread::sleep_for(kPause);
  }
  return times;
}

// One session of the shell with or without the device; appends its times.
void run_session(Audio audio, int calls, std::optional<int> overlap_gap_ms, Times& out) {
  const bool device = audio == Audio::capture;
  Env env;
  FakeNotifications daemon(env.bus_address());
  FixtureWebApp app;
  // The app page as always, but cross-origin isolated: there the page clock
  // counts in tens of microseconds instead of whole milliseconds.
  HttpResponse page = HttpResponse::html(read_file(source_path("tests/fixtures/webapp/index.html")));
  page.headers = {{"Cross-Origin-Opener-Policy", "same-origin"}, {"Cross-Origin-Embedder-Policy", "require-corp"}};
  app.set_route("/", page);
  app.start();
  Shell shell(env, {.audio = audio});
  if (!app.wait_for_page(30s)) fail("the fixture page did not load");
  if (app.eval_in_page("window.__lumoraNotificationsReady.then(() => true)", 30s) != true)
    fail("the notification bridge did not get ready");
  if (app.eval_in_page("self.crossOriginIsolated") != true) fail("the page is not cross-origin isolated");

  const std::size_t per_command = kWarmUp + calls;
  auto play = time_calls(env, app, device, kPlaySound, calls, overlap_gap_ms);
  // Let the plays end before the next command is timed, so that it does not
  // share the machine with them on one side only.
  if (device && env.wait_for_audio_clips(per_command, 60s).size() != per_command)
    fail("the device received " + std::to_string(clip_count(env)) + " plays of " + std::to_string(per_command));

  auto notify = time_calls(env, app, device, kNotify, calls, overlap_gap_ms);
  if (!daemon.wait_for_notifications(per_command, 30s) || daemon.notifications().size() != per_command)
    fail("the daemon received " + std::to_string(daemon.notifications().size()) + " notifications of " +
         std::to_string(per_command));
  if (device && env.wait_for_audio_clips(2 * per_command, 60s).size() != 2 * per_command)
    fail("the device received " + std::to_string(clip_count(env)) + " plays of " + std::to_string(2 * per_command));
  if (!device && clip_count(env) != 0) fail("sound reached a device that should not exist");
  for (const auto& line : shell.stderr_lines())
    if (line.starts_with("lumora:")) fail("the shell reported: " + line);
  if (!shell.running()) fail("the shell exited during the run");

  out.play_sound.insert(out.play_sound.end(), play.begin(), play.end());
  out.notify.insert(out.notify.end(), notify.begin(), notify.end());
  out.play_sound_sessions.push_back(percentile(play, 0.5));
  out.notify_sessions.push_back(percentile(notify, 0.5));
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return sum / double(v.size());
}

// The smallest step between two different times: the page clock's resolution
// as far as these samples show it.
double resolution(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double step = INFINITY;
  for (std::size_t i = 1; i < v.size(); ++i)
    if (v[i] - v[i - 1] > 1e-9) step = std::min(step, v[i] - v[i - 1]);
  return step;
}

std::string list(const std::vector<double>& v) {
  std::string out;
  for (double x : v) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%.3f", out.empty() ? "" : ", ", x);
    out += text;
  }
  return out;
}

void report(const char* name, const std::vector<double>& with, const std::vector<double>& without) {
  const double wm = percentile(with, 0.5), w9 = percentile(with, 0.9), wa = mean(with);
  const double nm = percentile(without, 0.5), n9 = percentile(without, 0.9), na = mean(without);
  std::printf("%-19s %8.3f %8.3f %8.3f   %8.3f %8.3f %8.3f   %6.2fx %6.2fx %6.2fx\n", name, wm, w9, wa, nm, n9, na,
              wm / nm, w9 / n9, wa / na);
}

int parse(const char* text, const char* what) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || v < 0 || v > 100000) {
    std::fprintf(stderr, "bench_sound: %s must be a whole number: %s\n", what, text);
    std::exit(2);
  }
  return int(v);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? parse(argv[1], "calls") : 200;
  const int rounds = argc > 2 ? parse(argv[2], "rounds") : 4;
  const std::optional<int> overlap = argc > 3 ? std::optional(parse(argv[3], "overlap-gap-ms")) : std::nullopt;
  if (argc > 4 || calls < 2 || rounds < 1) {
    std::fprintf(stderr, "usage: bench_sound [calls >= 2] [rounds >= 1] [overlap-gap-ms]\n");
    return 2;
  }

  Times with, without;
  try {
    for (int r = 0; r < rounds; ++r) {
      // This round's share of the calls; the first rounds take the remainder.
      const int share = calls / rounds + (r < calls % rounds ? 1 : 0);
      if (share == 0) continue;
      const bool device_first = r % 2 == 0;
      for (int i = 0; i < 2; ++i) {
        const bool device = (i == 0) == device_first;
        std::fprintf(stderr, "round %d: %s device, %d calls of each command\n", r + 1, device ? "with" : "without",
                     share);
        run_session(device ? Audio::capture : Audio::none, share, overlap, device ? with : without);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_sound: %s\n", e.what());
    return 1;
  }

  std::vector<double> all = with.play_sound;
  for (const auto* v : {&with.notify, &without.play_sound, &without.notify}) all.insert(all.end(), v->begin(), v->end());
  std::printf("Answer time of the command as the page sees it, in ms: %d calls per case, %d session(s) per side, ",
              calls, rounds);
  if (overlap)
    std::printf("back to back %d ms apart", *overlap);
  else
    std::printf("each after the previous sound has played");
  std::printf("; page clock steps of %.3f ms\n", resolution(all));
  std::printf("%-19s %28s   %28s   %23s\n", "", "with audio device", "without audio device", "ratio with/without");
  std::printf("%-19s %8s %8s %8s   %8s %8s %8s   %7s %7s %7s\n", "command", "median", "p90", "mean", "median",
              "p90", "mean", "median", "p90", "mean");
  report("play_sound(\"sent\")", with.play_sound, without.play_sound);
  report("notify", with.notify, without.notify);
  std::printf("medians of the sessions, with / without: play_sound %s / %s; notify %s / %s\n",
              list(with.play_sound_sessions).c_str(), list(without.play_sound_sessions).c_str(),
              list(with.notify_sessions).c_str(), list(without.notify_sessions).c_str());
  return 0;
}
