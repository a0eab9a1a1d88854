// Steady-state cost of the shell against the floor: a bare WebKitGTK window
// of the same size showing the same app page from the same https origin,
// trusting the test certificate the way the test build does.
//
//   bench_steady [rounds [settle-seconds [idle-seconds]]]     (3, 20, 60)
//
// Shell and floor alternate, one fresh desktop (X server, bus, HOME) per
// start. For each start the app page is taken as drawn when its marker band
// shows on screen (in the shell: once the loading screen is gone); then, after
// `settle` seconds, the private memory (USS: Private_Clean + Private_Dirty of
// /proc/<pid>/smaps_rollup) summed over the process tree, and, over the next
// `idle` seconds, the CPU time and the context switches (wake-ups) of the
// tree. The page has no control channel: nothing in it runs at idle.
//
// LUMORA_BENCH_BASELINE=<program> adds a third contender to every round, an
// earlier build of the shell, so that a change is measured before and after
// side by side in one run, under the same load.
//
// The floor paints the way the engine chooses by default. Under Xvfb, with
// no GPU, the shell tells its web processes to paint on the CPU instead (see
// src/platform/engine/painting.h); run with WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 in
// the environment to have both paint alike.
//
// LUMORA_BENCH_SMAPS=<folder> also keeps /proc/<pid>/smaps of every process
// at the memory reading and the wake-ups of every thread over the idle time,
// one file per process and start, for finding where a difference goes.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_bench.h"
#include "e2e/harness.h"

namespace {

using namespace lumora::e2e;
using namespace lumora::bench;
namespace fs = std::filesystem;



// The process groups we report separately: the program's own process, the
// web process(es), the network process, anything else (sandbox helpers).
const char* group_of(const std::string& comm, bool root) {
  if (root) return "ui";
  if (comm.starts_with("WebKitWebProces")) return "web";
  if (comm.starts_with("WebKitNetworkPr")) return "network";
  return "other";
}
constexpr const char* GROUPS[] = {"ui", "web", "network", "other"};

struct Private {
  long clean_kb = 0, dirty_kb = 0;
};

Private private_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Private p;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Private_Clean:")) p.clean_kb += std::atol(line.c_str() + 14);
    if (line.starts_with("Private_Dirty:")) p.dirty_kb += std::atol(line.c_str() + 14);
  }
  return p;
}

// utime + stime in clock ticks.
long cpu_ticks(const std::string& stat_path) {
  const std::string stat = first_line(stat_path);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields after the name, from 3 (state): utime is 14, stime 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

long context_switches(const std::string& status_path) {
  std::ifstream in(status_path);
  long total = 0;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
      total += std::atol(line.c_str() + line.find(':') + 1);
  return total;
}

struct ThreadSample {
  std::string name;
  long switches = 0;
};

struct ProcessSample {
  std::string comm;
  const char* group = "other";
  long ticks = 0;
  std::map<int, ThreadSample> threads;  // by tid
};

std::map<int, ProcessSample> sample_tree(int root) {
  std::map<int, ProcessSample> out;
  for (int pid : tree_of(root)) {
    ProcessSample p;
    p.comm = comm_of(pid);
    p.group = group_of(p.comm, pid == root);
    const std::string base = "/proc/" + std::to_string(pid);
    p.ticks = cpu_ticks(base + "/stat");
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(base + "/task", ec)) {
      ThreadSample t;
      t.name = first_line(task.path() / "comm");
      t.switches = context_switches(task.path() / "status");
      p.threads[std::stoi(task.path().filename())] = t;
    }
    out[pid] = std::move(p);
  }
  return out;
}

struct Figures {
  std::map<std::string, double> uss_mib;  // by group
  // Pages of the program's own that no other process maps: the part of USS
  // that does not depend on which libraries other programs on the machine
  // have in memory at the time.
  std::map<std::string, double> dirty_mib;
  std::map<std::string, double> uss_after_mib;  // at the end of the idle time
  std::map<std::string, double> cpu_pct;  // by group, of one core
  std::map<std::string, double> wakeups;  // by group, per second
  double total(const std::map<std::string, double>& m) const {
    double t = 0;
    for (const auto& [k, v] : m) t += v;
    return t;
  }
};

Figures measure(Kind kind, int round, int settle_s, int idle_s) {
  Env env;
  Shell program(env, program_of(kind, FixtureWebApp::url("/")));
  auto window = program.wait_for_window({}, 30s);
  if (!window) throw std::runtime_error(std::string(name_of(kind)) + ": no window");
  const Rgb marker = Rgb::from_hex(MARKER);
  const bool drawn = wait_until(
      [&] {
        auto now = env.window(window->id);
        return now && env.pixel(*now, now->width / 2, now->height - 10).near(marker, 6);
      },
      60s, 10ms);
  if (!drawn) throw std::runtime_error(std::string(name_of(kind)) + ": the app page was not drawn within 60 s");

  std::this_thread::sleep_for(std::chrono::seconds(settle_s));
  Figures f;
  for (const char* g : GROUPS) f.uss_mib[g] = f.dirty_mib[g] = f.uss_after_mib[g] = f.cpu_pct[g] = f.wakeups[g] = 0;
  const char* keep = std::getenv("LUMORA_BENCH_SMAPS");
  const std::string tag = std::string(name_of(kind)) + "-" + std::to_string(round);
  for (int pid : tree_of(program.pid())) {
    const std::string comm = comm_of(pid);
    const Private p = private_kb(pid);
    f.uss_mib[group_of(comm, pid == program.pid())] += (p.clean_kb + p.dirty_kb) / 1024.0;
    f.dirty_mib[group_of(comm, pid == program.pid())] += p.dirty_kb / 1024.0;
    if (keep && *keep) {
      // Files of /proc tell no size: copied as a stream.
      std::error_code ec;
      fs::create_directories(keep, ec);
      std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
      std::ofstream(std::string(keep) + "/" + tag + "-" + comm + "-" + std::to_string(pid) + ".smaps") << in.rdbuf();
    }
  }

  const auto before = sample_tree(program.pid());
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  const auto after = sample_tree(program.pid());
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ofstream threads;
  if (keep && *keep) threads.open(std::string(keep) + "/" + tag + ".wakeups");
  for (const auto& [pid, p] : after) {
    const Private mem = private_kb(pid);
    f.uss_after_mib[p.group] += (mem.clean_kb + mem.dirty_kb) / 1024.0;
    const auto was = before.find(pid);
    const long ticks = p.ticks - (was == before.end() ? 0 : was->second.ticks);
    f.cpu_pct[p.group] += ticks / tick / idle_s * 100.0;
    for (const auto& [tid, t] : p.threads) {
      long switches = t.switches;
      if (was != before.end())
        if (auto old = was->second.threads.find(tid); old != was->second.threads.end()) switches -= old->second.switches;
      f.wakeups[p.group] += static_cast<double>(switches) / idle_s;
      if (threads.is_open() && switches > 0)
        threads << p.comm << "\t" << pid << "\t" << t.name << "\t" << tid << "\t" << switches << "\n";
    }
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int settle_s = argc > 2 ? std::atoi(argv[2]) : 20;
  const int idle_s = argc > 3 ? std::atoi(argv[3]) : 60;
  if (rounds <= 0 || settle_s < 0 || idle_s <= 0) {
    std::fprintf(stderr, "usage: bench_steady [rounds [settle-seconds [idle-seconds]]]\n");
    return 2;
  }
  try {
    FixtureWebApp app;
    app.set_route("/", HttpResponse::html(app_page()));
    app.start();
    std::printf("steady state: %d rounds, memory %d s after the app page is drawn, idle CPU over %d s\n", rounds,
                settle_s, idle_s);
    std::printf("load average at the start: %s\n", loadavg().c_str());
    std::fflush(stdout);
    const std::vector<Kind> kinds = contenders();
    std::map<Kind, std::vector<Figures>> runs;
    for (int i = 0; i < rounds; ++i)
      for (Kind kind : kinds) {
        const Figures f = measure(kind, i, settle_s, idle_s);
        runs[kind].push_back(f);
        std::printf("  round %d %s: USS %.1f MiB, CPU %.3f %%, %.1f wake-ups/s\n", i + 1, name_of(kind),
                    f.total(f.uss_mib), f.total(f.cpu_pct), f.total(f.wakeups));
        std::fflush(stdout);
      }
    std::printf("load average at the end: %s\n", loadavg().c_str());

    using Field = std::map<std::string, double> Figures::*;
    const auto med = [&](Kind kind, Field field, const char* group) {
      std::vector<double> v;
      for (const auto& f : runs[kind]) v.push_back(group ? (f.*field).at(group) : f.total(f.*field));
      return median(v);
    };
    // Each value with `digits` decimals; differences signed.
    const auto report = [&](const char* title, Field field, const char* unit, int digits) {
      const bool with_baseline = runs.contains(Kind::Baseline);
      std::printf("%s (%s), medians\n", title, unit);
      std::printf("  %-8s %9s %9s %11s", "", "shell", "floor", "shell-floor");
      if (with_baseline) std::printf(" %9s %11s", "baseline", "base-floor");
      std::printf("\n");
      for (const char* group : {"ui", "web", "network", "other", static_cast<const char*>(nullptr)}) {
        const double s = med(Kind::Shell, field, group), fl = med(Kind::Floor, field, group);
        std::printf("  %-8s %9.*f %9.*f %+11.*f", group ? group : "tree", digits, s, digits, fl, digits, s - fl);
        if (with_baseline) {
          const double b = med(Kind::Baseline, field, group);
          std::printf(" %9.*f %+11.*f", digits, b, digits, b - fl);
        }
        std::printf("\n");
      }
      const double s = med(Kind::Shell, field, nullptr), fl = med(Kind::Floor, field, nullptr);
      if (fl <= 0) return;
      std::printf("  ratio    %.2fx", s / fl);
      if (with_baseline) std::printf(", baseline %.2fx", med(Kind::Baseline, field, nullptr) / fl);
      std::printf("\n");
    };
    report("private memory (USS) of the process tree", &Figures::uss_mib, "MiB", 1);
    report("of which written (Private_Dirty)", &Figures::dirty_mib, "MiB", 1);
    report("private memory at the end of the idle time", &Figures::uss_after_mib, "MiB", 1);
    report("idle CPU of the process tree", &Figures::cpu_pct, "% of one core", 3);
    report("wake-ups (context switches) of the process tree at idle", &Figures::wakeups, "per second", 1);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_steady: %s\n", e.what());
    return 1;
  }
}
