// The program's extension of the web engine's web processes, in the real
// shell: the web process of window "main" runs it, and the loading screen
// that it watches still comes and goes on the web app's page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The processes below `root` whose name starts with `prefix`.
std::vector<pid_t> descendants_named(pid_t root, const std::string& prefix) {
  std::vector<pid_t> tree{root}, named;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const fs::path task = "/proc/" + std::to_string(tree[i]) + "/task";
    std::error_code ec;
    for (const auto& thread : fs::directory_iterator(task, ec)) {
      std::istringstream children(read_text(thread.path() / "children"));
      for (pid_t child; children >> child;) {
        tree.push_back(child);
        if (read_text("/proc/" + std::to_string(child) + "/comm").starts_with(prefix)) named.push_back(child);
      }
    }
  }
  return named;
}

TEST(WebProcessExtension, RunsInTheWebProcessWhileTheLoadingScreenComesAndGoes) {
  Env env;
  FixtureWebApp app;
  app.start();
  Shell shell(env);
  ASSERT_TRUE(shell.wait_for_window({}, 30s)) << shell.stderr_text();
  ASSERT_TRUE(app.wait_for_page(30s)) << shell.stderr_text();

  const auto web = descendants_named(shell.pid(), "WebKitWebProces");
  ASSERT_FALSE(web.empty());
  const std::string extension = fs::canonical(LUMORA_BINARY_DIR "/web-extension/lumora-web-extension.so").string();
  for (pid_t pid : web)
    EXPECT_NE(read_text("/proc/" + std::to_string(pid) + "/maps").find(extension), std::string::npos)
        << "web process " << pid << " does not run " << extension;
  for (pid_t pid : descendants_named(shell.pid(), "WebKitNetworkPr"))
    EXPECT_EQ(read_text("/proc/" + std::to_string(pid) + "/maps").find(extension), std::string::npos);

  // The fixture inbox draws at once: the loading screen leaves as usual.
  EXPECT_TRUE(wait_until(
      [&] {
        auto gone = app.try_eval_in_page("document.querySelectorAll('lumora-splash').length === 0", 5s);
        return gone && *gone == true;
      },
      20s, 100ms));
}

}  // namespace
}  // namespace lumora::e2e
