// The commit id that the About window shows: read when the program is built,
// six characters, and a stand-in where the sources are no git checkout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "config.h"

namespace fs = std::filesystem;

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The commit id that tools/commit-id.cmake writes for the tree at `source`.
std::string commit_id_of(const fs::path& source, const fs::path& scratch) {
  const fs::path output = scratch / "commit.cpp";
  fs::remove(output);
  run("'" LUMORA_CMAKE_COMMAND "' -DSOURCE_DIR='" + source.string() + "' -DOUTPUT='" + output.string() +
      "' -P '" LUMORA_SOURCE_DIR "/tools/commit-id.cmake'");
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  std::smatch m;
  const std::string s = text.str();
  if (!std::regex_search(s, m, std::regex("COMMIT = \"([^\"]*)\""))) return "<no id in " + s + ">";
  return m[1];
}

std::string git(const fs::path& repo, const std::string& args) {
  return run("git -C '" + repo.string() + "' -c user.name=Test -c user.email=test@example.com " + args);
}

TEST(CommitId, BuiltProgramCarriesSixCharacters) {
  EXPECT_TRUE(std::regex_match(std::string(lumora::config::COMMIT), std::regex("[0-9a-f]{6}")))
      << lumora::config::COMMIT;
}

TEST(CommitId, FollowsTheCheckedOutCommitAndHasAStandInWithoutGit) {
  const fs::path scratch = fs::temp_directory_path() / ("lumora-commit-id-" + std::to_string(::getpid()));
  fs::remove_all(scratch);
  const fs::path repo = scratch / "repo", plain = scratch / "plain";
  fs::create_directories(repo / "unpacked");
  fs::create_directories(plain);
  ASSERT_EQ(git(repo, "init -q"), "");

  EXPECT_EQ(commit_id_of(plain, scratch), "000000") << "no git checkout";
  EXPECT_EQ(commit_id_of(repo, scratch), "000000") << "a repository without commits";

  git(repo, "commit -q --allow-empty -m first");
  const std::string first = git(repo, "rev-parse HEAD");
  EXPECT_EQ(commit_id_of(repo, scratch), first.substr(0, 6));
  // A new commit gives a new id on the next build, without configuring again.
  git(repo, "commit -q --allow-empty -m second");
  const std::string second = git(repo, "rev-parse HEAD");
  ASSERT_NE(first, second);
  EXPECT_EQ(commit_id_of(repo, scratch), second.substr(0, 6));
  // Sources unpacked inside another project's repository are not that commit.
  EXPECT_EQ(commit_id_of(repo / "unpacked", scratch), "000000");
  fs::remove_all(scratch);
}

}  // namespace
