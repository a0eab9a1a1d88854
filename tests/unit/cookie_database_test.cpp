// The cookie database's check at start: what counts as damaged, and that a
// damaged one is moved aside whole (journals included) and never deleted.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/cookie_database.h"

namespace lumora::platform {
namespace {

namespace fs = std::filesystem;

class CookieDatabase : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lumora-cookies-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    path_ = (folder_ / "cookies.sqlite").string();
  }
  void TearDown() override { fs::remove_all(folder_); }

  // A sound database of a few pages, as the engine leaves it.
  void make_sound_database() {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE cookies (name TEXT, value TEXT);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)"
                           " INSERT INTO cookies SELECT 'name' || i, hex(randomblob(64)) FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }

  static void write(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder_)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path folder_;
  std::string path_;
};

TEST_F(CookieDatabase, OnlyADatabaseThatCannotBeReadIsDamaged) {
  EXPECT_TRUE(check_database(path_)) << "none yet: the engine makes one";

  write(path_, "");
  EXPECT_TRUE(check_database(path_)) << "an empty file is an empty database";

  make_sound_database();
  EXPECT_TRUE(check_database(path_));

  const std::string sound = read(path_);
  write(path_, sound.substr(0, sound.size() / 2));
  const auto truncated = check_database(path_);
  ASSERT_FALSE(truncated);
  EXPECT_FALSE(truncated.error().empty());

  write(path_, std::string(4096, 'x'));
  const auto noise = check_database(path_);
  ASSERT_FALSE(noise);
  EXPECT_EQ(noise.error(), "file is not a database");
}

TEST_F(CookieDatabase, ADatabaseThatAnotherProcessHoldsLockedIsInUseNotDamaged) {
  make_sound_database();
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  EXPECT_TRUE(check_database(path_));
  testing::internal::CaptureStderr();
  set_aside_if_damaged(path_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(names(), (std::vector<std::string>{"cookies.sqlite"}));

  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
}

TEST_F(CookieDatabase, ADamagedDatabaseIsMovedAsideWholeAndASoundOneIsLeftAlone) {
  make_sound_database();
  const std::string sound = read(path_);
  testing::internal::CaptureStderr();
  set_aside_if_damaged(path_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(names(), (std::vector<std::string>{"cookies.sqlite"}));
  EXPECT_EQ(read(path_), sound);

  const std::string noise(4096, 'x');
  write(path_, noise);
  testing::internal::CaptureStderr();
  set_aside_if_damaged(path_);
  const std::string said = testing::internal::GetCapturedStderr();

  const auto left = names();
  ASSERT_EQ(left.size(), 1u) << testing::PrintToString(left);
  const std::string aside = left[0];
  EXPECT_TRUE(aside.starts_with("cookies.sqlite.damaged-")) << aside;
  EXPECT_EQ(aside.size(), std::string("cookies.sqlite.damaged-20260101T120000Z").size()) << aside;
  EXPECT_EQ(read(folder_ / aside), noise);
  EXPECT_EQ(said, "lumora: the cookie database is damaged: file is not a database; it was moved to " + aside +
                      " and a new one started\n");
}

}  // namespace
}  // namespace lumora::platform
