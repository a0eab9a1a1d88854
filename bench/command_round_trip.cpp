// Round trip of a command call from the page, against the floor: the bare
// script-message round trip of the web view, in the same page of the same run.
//
//   bench_commands [calls]
//
// The shell shows the fixture web app. The page times, with performance.now(),
// `calls` (default 10000, rounded up to tens) calls of each kind, in runs of
// ten that alternate between the kinds so that drift of the machine's load
// touches all three alike:
//   bare         a message that is no command call (a number) posted to the
//                command bridge's handler: the web view carries it to the
//                native side, which answers it at once without reading,
//                checking or dispatching anything;
//   native_info  through the invoke function: a "now" command, answered on
//                the main thread;
//   task         notification_max_actions through the invoke function: a
//                "task" command, answered from the async runtime.
// Every call must have answered as expected; else the run fails (exit 1).
//
// The page's clock moves in steps of 20 µs, an eighth of a bare round trip on
// a quiet machine, so the p50 of single calls moves in steps of that size.
// The calls therefore also run in runs of ten of a kind, each run timed as a
// whole: the median of those runs' mean times per call ("p50 of 10") is read
// to 2 µs, and its ratio to the bare one is the figure to compare.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using namespace lumora::e2e;

constexpr int kWarmUp = 100;

const char* TIMING_SCRIPT = R"js((async (calls, warmUp) => {
  const handler = window.webkit.messageHandlers.lumoraInvoke;
  const invoke = window.__lumoraInvoke;
  const kinds = {
    bare: () => handler.postMessage(0).then(() => "answered", () => "refused"),
    native_info: () => invoke("native_info").then((v) => v.platform),
    task: () => invoke("notification_max_actions").then((v) => String(v)),
  };
  const expected = {bare: "refused", native_info: "linux", task: "0"};
  const times = {};
  for (const kind of Object.keys(kinds)) times[kind] = {single: [], run: []};
  const RUN = 10;
  for (let i = 0; i < warmUp + calls; i += RUN) {
    for (const kind of Object.keys(kinds)) {
      const first = performance.now();
      let start = first;
      for (let j = 0; j < RUN; j++) {
        const answer = await kinds[kind]();
        const end = performance.now();
        if (answer !== expected[kind]) throw new Error(kind + " answered " + answer);
        if (i >= warmUp) times[kind].single.push(end - start);
        start = end;
      }
      if (i >= warmUp) times[kind].run.push((start - first) / RUN);
    }
  }
  return times;
}))js";

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  // Long enough that the figures hold from run to run: with a few thousand
  // calls, how soon the machine's idle processors wake moves the ratios by
  // a tenth or more between runs.
  int calls = 10000;
  if (argc > 1) calls = std::atoi(argv[1]);
  calls = (calls + 9) / 10 * 10;
  if (calls <= 0) {
    std::fprintf(stderr, "bench_commands: the number of calls must be a whole number above 0\n");
    return 2;
  }
  try {
    Env env;
    FixtureWebApp app;
    app.start();
    Shell shell(env);
    if (!app.wait_for_page()) {
      std::fprintf(stderr, "bench_commands: the web app did not come up\n");
      return 1;
    }
    // A cross-origin isolated page: its clock is not coarsened to whole
    // milliseconds.
    HttpResponse page = HttpResponse::html(FixtureWebApp::page("<div id=\"root\"><p>bench</p></div>", {}, "Bench"));
    page.headers = {{"Cross-Origin-Opener-Policy", "same-origin"}, {"Cross-Origin-Embedder-Policy", "require-corp"}};
    app.set_route("/bench", page);
    app.eval_in_page("setTimeout(() => location.assign('/bench'), 0); true");
    if (!app.wait_for_page(20s, 2) || app.eval_in_page("typeof window.__lumoraInvoke") != "function") {
      std::fprintf(stderr, "bench_commands: the web app did not come up with the invoke function\n");
      return 1;
    }
    const Json times = app.eval_in_page(std::string(TIMING_SCRIPT) + "(" + std::to_string(calls) + ", " +
                                            std::to_string(kWarmUp) + ")",
                                        Duration(600000));
    const auto column = [&](const char* kind, const char* which) {
      return times.at(kind).at(which).get<std::vector<double>>();
    };
    const double bare_p50 = percentile(column("bare", "single"), 0.5);
    const double bare_runs = percentile(column("bare", "run"), 0.5);
    std::printf("round trip from the page, %d calls each (ms)\n", calls);
    std::printf("%-12s %8s %8s %10s %10s %10s\n", "", "p50", "p99", "p50/bare", "p50 of 10", "/bare");
    for (const char* kind : {"bare", "native_info", "task"}) {
      const auto single = column(kind, "single");
      const auto runs = column(kind, "run");
      if (static_cast<int>(single.size()) != calls) throw std::runtime_error(std::string(kind) + ": calls missing");
      std::printf("%-12s %8.3f %8.3f %9.2fx %10.4f %9.2fx\n", kind, percentile(single, 0.5),
                  percentile(single, 0.99), percentile(single, 0.5) / bare_p50, percentile(runs, 0.5),
                  percentile(runs, 0.5) / bare_runs);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_commands: %s\n", e.what());
    return 1;
  }
}
