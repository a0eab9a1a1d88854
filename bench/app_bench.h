// What the benchmarks that show the web app share: the app page, the
// contenders of a round and their programs, medians.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/harness.h"

namespace lumora::bench {

// The app page is drawn like the fixture web app draws its inbox (a loading
// state, then the inbox 100 ms after the script runs), with a band of one
// colour at the bottom of the viewport that shows only once the inbox is
// drawn. The band's colour:
constexpr const char* MARKER = "#1f6f8b";

// The page. `after_drawn` is script run in the same task as the drawing.
inline std::string app_page(std::string_view after_drawn = {}) {
  return std::string(R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Inbox</title>
<style>
  html, body { margin: 0; font: 15px sans-serif; background: #ffffff; color: #1a1a1a; }
  header { padding: 12px 20px; border-bottom: 1px solid #dddddd; font-weight: bold; }
  ul { list-style: none; margin: 0; padding: 0; }
  li { padding: 10px 20px; border-bottom: 1px solid #eeeeee; }
  footer { position: fixed; left: 0; right: 0; bottom: 0; height: 40px; background: #1f6f8b; }
</style>
</head>
<body>
<div id="root"><div class="loading" aria-busy="true">Loading…</div></div>
<script>
  setTimeout(function () {
    document.getElementById("root").innerHTML =
      "<header>Inbox</header><ul><li>Welcome to the fixture inbox</li><li>Second message</li></ul><footer></footer>";
)html") + std::string(after_drawn) +
         R"html(
  }, 100);
</script>
</body>
</html>
)html";
}

// The shell; the floor, a bare WebKitGTK window of the same size showing the
// app page from the same https origin, trusting the test certificate the way
// the test build does; and, with LUMORA_BENCH_BASELINE=<program>, an earlier
// build of the shell, so that a change is measured before and after side by
// side in one run, under the same load.
enum class Kind { Shell, Baseline, Floor };

inline const char* name_of(Kind k) { return k == Kind::Shell ? "shell" : k == Kind::Baseline ? "baseline" : "floor"; }

// The contenders of every round, in their order; says when there is a baseline.
inline std::vector<Kind> contenders() {
  const char* baseline = std::getenv("LUMORA_BENCH_BASELINE");
  if (!baseline || !*baseline) return {Kind::Shell, Kind::Floor};
  std::printf("baseline: %s\n", baseline);
  return {Kind::Shell, Kind::Baseline, Kind::Floor};
}

// How to start `kind`, the floor on the app page at `url`.
inline e2e::ShellOptions program_of(Kind kind, const std::string& url) {
  e2e::ShellOptions options;
  if (kind == Kind::Floor) {
    std::error_code ec;
    options.program = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "bare_webview";
    options.args = {"--trust", e2e::source_path("tests/fixtures/tls/cert.pem"), url};
  } else if (kind == Kind::Baseline) {
    options.program = std::getenv("LUMORA_BENCH_BASELINE");
  }
  return options;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// `root` and its descendants.
inline std::vector<int> tree_of(int root) {
  std::map<int, int> parent;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = first_line(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid;
    if (rest >> state >> ppid) parent[std::stoi(name)] = ppid;
  }
  std::vector<int> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, ppid] : parent)
      if (ppid == tree[i]) tree.push_back(pid);
  return tree;
}

inline std::string comm_of(int pid) { return first_line("/proc/" + std::to_string(pid) + "/comm"); }

inline std::string loadavg() { return first_line("/proc/loadavg"); }

}  // namespace lumora::bench
