// The web engine's helper processes that die before they have finished
// starting (the out-of-memory killer, a crashing graphics driver), with the
// real binary: the program says so, starts again and shows the web app, and a
// helper that can never start ends it after a few restarts instead of a loop.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

const std::string RESTARTING = "lumora: the web engine could not start a helper process, starting Lumora again: ";
const std::string GIVING_UP =
    "lumora: the web engine could not start a helper process after 3 restarts in a row, giving up: ";
const std::string SHORT_READ = "readPIDFromPeer: ";

HttpResponse app_page() {
  return HttpResponse::html(FixtureWebApp::page("<div id=\"root\"><p>Mail</p></div>", "", "Inbox"));
}

// The children of process `pid`, of all its threads.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream children(read_file(task.path() / "children"));
    for (pid_t child; children >> child;) out.push_back(child);
  }
  return out;
}

bool is_helper(pid_t pid) {
  const std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
  return name.starts_with("WebKitWebProces") || name.starts_with("WebKitNetworkPr");
}

// This test process adopts what the shell's processes leave behind when they
// end, the program that one of them started again among them, so that the
// test sees their ends and their statuses.
void adopt_orphans() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

// The processes of the shell's group that this process has adopted.
std::vector<pid_t> adopted(pid_t group) {
  std::vector<pid_t> out;
  for (pid_t pid : children_of(::getpid()))
    if (::getpgid(pid) == group) out.push_back(pid);
  return out;
}

// Those of them that are the program, not the engine's helpers (a helper of
// an ended process that has not ended yet, or has not been reaped).
std::vector<pid_t> adopted_programs(pid_t group) {
  std::vector<pid_t> out;
  for (pid_t pid : adopted(group))
    if (!is_helper(pid)) out.push_back(pid);
  return out;
}

// Kills, from a thread of its own, each of the web engine's helper processes
// that a process of the shell's group starts, the moment it appears (before
// it can report to the engine), until `stop` says so.
class HelperKiller {
 public:
  HelperKiller(pid_t group, std::function<bool()> stop)
      : thread_([this, group, stop = std::move(stop)] {
          while (!done_ && !stop()) {
            std::vector<pid_t> tree{group};
            for (pid_t pid : adopted(group)) tree.push_back(pid);
            for (std::size_t i = 0; i < tree.size(); ++i) {
              for (pid_t child : children_of(tree[i])) {
                if (!is_helper(child)) {
                  tree.push_back(child);
                } else if (!killed_.contains(child)) {
                  ::kill(child, SIGKILL);
                  killed_.insert(child);
                }
              }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  ~HelperKiller() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_ = false;
  std::set<pid_t> killed_;  // the thread's own
  std::thread thread_;
};

// The program's own lines on stderr.
std::vector<std::string> lumora_lines(const Shell& shell) {
  std::vector<std::string> lines;
  for (auto& line : shell.stderr_lines())
    if (line.starts_with("lumora: ")) lines.push_back(line);
  return lines;
}

// A web process killed before it has started: the program says so in one
// line and comes back, a first instance again, on the web app, without the
// link it was started with (it is the old process's; a second start's link
// goes to the new one).
TEST(HelperStart, AHelperThatDiesStartingBringsTheProgramBack) {
  adopt_orphans();
  Env env;
  FixtureWebApp app;
  app.set_route("/", app_page());
  app.set_route("/compose/*", app_page());
  app.start();
  Shell shell(env, {.args = {"mailto:launch@example.com"}});
  {
    HelperKiller killer(shell.pid(), [&] { return shell.stderr_text().find(RESTARTING) != std::string::npos; });
    ASSERT_EQ(shell.wait_exit(60s), 0) << "the first process did not end by a restart";
  }
  std::vector<pid_t> again;
  ASSERT_TRUE(wait_until([&] { return !(again = adopted_programs(shell.pid())).empty(); }, 10s));
  ASSERT_EQ(again.size(), 1u);
  const auto main = env.wait_for_window({.title = "Inbox", .pid = again[0]}, 60s);
  ASSERT_TRUE(main) << "no window of the program started again";
  ASSERT_TRUE(app.wait_for_page(60s));
  EXPECT_EQ(app.eval_in_page("location.pathname + location.search"), "/");
  EXPECT_EQ(app.eval_in_page("window.__lumoraInvoke('native_info').then((v) => v.platform)"), "linux");

  const auto lines = lumora_lines(shell);
  ASSERT_EQ(lines.size(), 1u) << shell.stderr_text();
  EXPECT_TRUE(lines[0].starts_with(RESTARTING + SHORT_READ)) << lines[0];

  Shell second(env, {.args = {"mailto:second@example.com"}});
  EXPECT_EQ(second.wait_exit(15s), 0);
  EXPECT_TRUE(wait_until(
      [&] {
        return app.try_eval_in_page("location.pathname + location.search", 2s) ==
               Json("/compose/?mailto=mailto%3Asecond%40example%2Ecom");
      },
      10s, 100ms));
  EXPECT_EQ(adopted_programs(shell.pid()), again);
}

// Helpers that never start: the program starts again three times, then says
// that it gives up and ends with status 101; nothing of it is left running.
TEST(HelperStart, AHelperThatNeverStartsEndsTheProgramAfterThreeRestarts) {
  adopt_orphans();
  Env env;
  FixtureWebApp app;
  app.set_route("/", app_page());
  app.start();
  Shell shell(env);
  HelperKiller killer(shell.pid(), [] { return false; });
  ASSERT_EQ(shell.wait_exit(60s), 0);

  // The statuses of the programs started again, in the order of their ends.
  std::vector<int> statuses;
  const bool all_ended = wait_until(
      [&] {
        for (pid_t pid : adopted(shell.pid())) {
          const bool program = !is_helper(pid);
          int status = 0;
          if (::waitpid(pid, &status, WNOHANG) == pid && program)
            statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        return ::kill(-shell.pid(), 0) != 0;
      },
      120s, 10ms);
  ASSERT_TRUE(all_ended) << "the program still runs";
  EXPECT_EQ(statuses, (std::vector<int>{0, 0, 101}));

  const auto lines = lumora_lines(shell);
  ASSERT_EQ(lines.size(), 4u) << shell.stderr_text();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lines[i].starts_with(RESTARTING + SHORT_READ)) << lines[i];
  EXPECT_TRUE(lines[3].starts_with(GIVING_UP + SHORT_READ)) << lines[3];
}

}  // namespace
}  // namespace lumora::e2e
