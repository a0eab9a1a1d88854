// The cookie database's check at start: what counts as damaged, that the
// check changes nothing, that a damaged one is moved aside whole (journals
// included) and never replaces an earlier copy, and that a cookie file that
// cannot keep the sign-in is named once.
#include <gtest/gtest.h>
#include <glib.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/engine/cookie_database.h"

namespace lumora::platform {

void PrintTo(DatabaseState state, std::ostream* out) {
  constexpr const char* NAMES[] = {"usable", "damaged", "locked", "not_a_file"};
  *out << NAMES[static_cast<int>(state)];
}

namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;  // file name → content

// Files as a failure shows them: size and a digest of the content.
std::map<std::string, std::string> fingerprints(const Files& files) {
  std::map<std::string, std::string> out;
  for (const auto& [name, content] : files) {
    char* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(content.data()),
                                               content.size());
    out[name] = std::to_string(content.size()) + " bytes, SHA-256 " + std::string(digest).substr(0, 16);
    g_free(digest);
  }
  return out;
}

class CookieDatabase : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lumora-cookies-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    path_ = (folder_ / "cookies.sqlite").string();
    fs::create_directory(folder_ / "scratch");
  }
  void TearDown() override {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    fs::remove_all(folder_);
  }

  static void exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "") << sql;
  }

  // A sound database of a few pages, as the engine leaves it.
  void make_sound_database() {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    exec(db, "CREATE TABLE cookies (name TEXT, value TEXT);" + FILL);
    sqlite3_close(db);
  }

  // The files of a database that `setup` made, as a crash in the middle of
  // `cut_short` (a transaction never committed) leaves them: the main file,
  // and its hot journal or its WAL.
  Files crashed_database(const std::string& setup, const std::string& cut_short) {
    const fs::path scratch = folder_ / "scratch" / "cookies.sqlite";
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(scratch.c_str(), &db), SQLITE_OK);
    exec(db, setup);
    exec(db, cut_short);
    Files files;
    for (const auto& entry : fs::directory_iterator(scratch.parent_path()))
      files[entry.path().filename().string()] = read(entry.path());
    sqlite3_close(db);
    fs::remove_all(scratch.parent_path());
    fs::create_directory(scratch.parent_path());
    return files;
  }

  // A damaged database (its pages overwritten) with the companions of a
  // crash: a hot journal of a change cut short, and a WAL holding a commit
  // that never reached the main file.
  Files damaged_with_journals(unsigned seed) {
    Files files = crashed_database("CREATE TABLE cookies (name TEXT, value TEXT);" + FILL,
                                   "BEGIN; UPDATE cookies SET value = 'x' WHERE rowid = 1;");
    files["cookies.sqlite-wal"] =
        crashed_database("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                         "CREATE TABLE cookies (name TEXT, value TEXT);" +
                             FILL + "PRAGMA wal_checkpoint(TRUNCATE);",
                         "UPDATE cookies SET value = 'y' WHERE rowid = 2;")
            .at("cookies.sqlite-wal");
    files["cookies.sqlite"] = noise(files.at("cookies.sqlite").size(), seed);
    EXPECT_TRUE(files.contains("cookies.sqlite-journal"));
    return files;
  }

  static std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    return bytes;
  }

  static void write(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void write_all(const Files& files) const {
    for (const auto& [name, content] : files) write(folder_ / name, content);
  }
  Files contents() const {
    Files out;
    for (const auto& entry : fs::directory_iterator(folder_))
      if (entry.is_regular_file()) out[entry.path().filename().string()] = read(entry.path());
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder_))
      if (entry.path().filename() != "scratch") out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string prepare_and_tell(const std::string& path) {
    testing::internal::CaptureStderr();
    prepare_cookie_database(path);
    return testing::internal::GetCapturedStderr();
  }

  // 500 cookies of 64 random bytes each: some 40 pages.
  const std::string FILL =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)"
      " INSERT INTO cookies SELECT 'name' || i, hex(randomblob(64)) FROM n;";

  fs::path folder_;
  std::string path_;
  bool mounted_ = false;
};

TEST_F(CookieDatabase, OnlyADatabaseThatCannotBeReadIsDamaged) {
  EXPECT_EQ(check_database(path_).state, DatabaseState::usable) << "none yet: the engine makes one";

  write(path_, "");
  EXPECT_EQ(check_database(path_).state, DatabaseState::usable) << "an empty file is an empty database";

  make_sound_database();
  EXPECT_EQ(check_database(path_).state, DatabaseState::usable);

  const std::string sound = read(path_);
  write(path_, sound.substr(0, sound.size() / 2));
  const auto truncated = check_database(path_);
  EXPECT_EQ(truncated.state, DatabaseState::damaged);
  EXPECT_FALSE(truncated.reason.empty());

  write(path_, std::string(4096, 'x'));
  const auto garbage = check_database(path_);
  EXPECT_EQ(garbage.state, DatabaseState::damaged);
  EXPECT_EQ(garbage.reason, "file is not a database");
}

// What SQLite opens first (a hot journal it would roll back, a WAL it would
// take in) is part of the database: the check judges the database as the
// engine will find it, and leaves every file as it was.
TEST_F(CookieDatabase, TheCheckChangesNothingAndJudgesWhatTheEngineWillFind) {
  const std::string table = "PRAGMA cache_size = 2; CREATE TABLE cookies (name TEXT, value TEXT);" + FILL;
  struct Case {
    std::string name;
    std::function<Files()> make;
    DatabaseState state;
  };
  const Case cases[] = {
      {"a damaged database with its hot journal and its WAL", [&] { return damaged_with_journals(1); },
       DatabaseState::damaged},
      // Read alone, its main file is out of order; rolled back, it is sound.
      {"a transaction cut short with its hot journal",
       [&] { return crashed_database(table, "BEGIN; UPDATE cookies SET value = hex(randomblob(70));"); },
       DatabaseState::usable},
      {"a database whose last changes are in its WAL",
       [&] {
         return crashed_database(
             "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; CREATE TABLE cookies (name TEXT, value TEXT);" +
                 FILL,
             "SELECT 1;");
       },
       DatabaseState::usable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : names()) fs::remove(folder_ / name);
    const Files before = c.make();
    ASSERT_GE(before.size(), 2u) << "the crash left no journal";
    write_all(before);

    EXPECT_EQ(check_database(path_).state, c.state);
    EXPECT_EQ(fingerprints(contents()), fingerprints(before));
  }
}

TEST_F(CookieDatabase, ADamagedDatabaseIsMovedAsideWholeAndASoundOneIsLeftAlone) {
  make_sound_database();
  const std::string sound = read(path_);
  EXPECT_EQ(prepare_and_tell(path_), "");
  EXPECT_EQ(names(), (std::vector<std::string>{"cookies.sqlite"}));
  EXPECT_EQ(read(path_), sound);

  const std::string garbage(4096, 'x');
  write(path_, garbage);
  const std::string said = prepare_and_tell(path_);

  const auto left = names();
  ASSERT_EQ(left.size(), 1u) << testing::PrintToString(left);
  const std::string aside = left[0];
  EXPECT_TRUE(aside.starts_with("cookies.sqlite.damaged-")) << aside;
  EXPECT_EQ(aside.size(), std::string("cookies.sqlite.damaged-20260101T120000Z").size()) << aside;
  EXPECT_EQ(read(folder_ / aside), garbage);
  EXPECT_EQ(said, "lumora: the cookie database is damaged: file is not a database; it was moved to " + aside +
                      " and a new one started\n");
}

TEST_F(CookieDatabase, ADamagedDatabaseGoesAsideWithItsHotJournalAndItsWal) {
  Files damaged = damaged_with_journals(2);
  write_all(damaged);
  const std::string fault = check_database(path_).reason;
  ASSERT_FALSE(fault.empty());

  const std::string said = prepare_and_tell(path_);

  const auto left = names();
  ASSERT_EQ(left.size(), 3u) << testing::PrintToString(left);
  const std::string aside = left[0];
  EXPECT_EQ(said, "lumora: the cookie database is damaged: " + fault + "; it was moved to " + aside +
                      " and a new one started\n");
  EXPECT_EQ(fingerprints(contents()), fingerprints({{aside, damaged["cookies.sqlite"]},
                                                    {aside + "-journal", damaged["cookies.sqlite-journal"]},
                                                    {aside + "-wal", damaged["cookies.sqlite-wal"]}}));
}

// Two starts that find a damaged database in one second: the second copy
// gets a name of its own, and the first keeps its files.
TEST_F(CookieDatabase, AMovedAsideCopyIsNeverReplaced) {
  // Both starts come right after a second begins, so they fall in it.
  const gint64 second = g_get_real_time() / G_USEC_PER_SEC;
  while (g_get_real_time() / G_USEC_PER_SEC == second) g_usleep(1000);
  const Files first = {{"cookies.sqlite", noise(8192, 4)}, {"cookies.sqlite-wal", noise(4096, 5)}};
  const Files second_start = {{"cookies.sqlite", noise(8192, 6)}, {"cookies.sqlite-wal", noise(4096, 7)}};
  write_all(first);
  prepare_and_tell(path_);
  write_all(second_start);
  prepare_and_tell(path_);

  const auto left = names();
  ASSERT_EQ(left.size(), 4u) << testing::PrintToString(left);
  // "…Z", "…Z-2", "…Z-2-wal", "…Z-wal"
  const std::string earlier = left[0], later = left[1];
  EXPECT_EQ(later, earlier + "-2");
  EXPECT_EQ(fingerprints(contents()), fingerprints({{earlier, first.at("cookies.sqlite")},
                                                    {earlier + "-wal", first.at("cookies.sqlite-wal")},
                                                    {later, second_start.at("cookies.sqlite")},
                                                    {later + "-wal", second_start.at("cookies.sqlite-wal")}}));
}

// A cookie file that is no file, or that another program holds locked: the
// engine could keep nothing in it. One line says so, and it is left as it is.
TEST_F(CookieDatabase, ACookieFileThatCannotKeepTheSignInIsNamedAndLeftAlone) {
  make_sound_database();
  const std::string sound = read(path_);
  fs::rename(path_, folder_ / "elsewhere.sqlite");
  struct Case {
    std::string name;
    std::function<void()> make;
    DatabaseState state;
  };
  const Case cases[] = {
      {"a link to /dev/null", [&] { fs::create_symlink("/dev/null", path_); }, DatabaseState::not_a_file},
      {"a folder", [&] { fs::create_directory(path_); }, DatabaseState::not_a_file},
      // Opened for reading, a fifo would hold the start up.
      {"a fifo", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }, DatabaseState::not_a_file},
      {"a link to a sound database", [&] { fs::create_symlink(folder_ / "elsewhere.sqlite", path_); },
       DatabaseState::usable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_);
    c.make();
    EXPECT_EQ(check_database(path_).state, c.state);
    EXPECT_EQ(prepare_and_tell(path_),
              c.state == DatabaseState::usable ? ""
                                               : "lumora: the sign-in will not be kept: " + path_ +
                                                     " is not a regular file\n");
    EXPECT_EQ(names(), (std::vector<std::string>{"cookies.sqlite", "elsewhere.sqlite"}));
  }
  EXPECT_EQ(read(folder_ / "elsewhere.sqlite"), sound);
}

TEST_F(CookieDatabase, ADatabaseThatAnotherProgramHoldsLockedIsNamedNotMovedAside) {
  make_sound_database();
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  EXPECT_EQ(check_database(path_).state, DatabaseState::locked);
  EXPECT_EQ(prepare_and_tell(path_),
            "lumora: the sign-in will not be kept: another program holds the cookie database locked\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"cookies.sqlite"}));

  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(check_database(path_).state, DatabaseState::usable) << "a moment's lock is no lock";
}

// The folder on a full disk: a small file system of its own (a mount, so
// root only), filled up.
TEST_F(CookieDatabase, AFullDiskIsNamedOnce) {
  EXPECT_TRUE(room_to_write(folder_.string()));
  EXPECT_EQ(names(), (std::vector<std::string>{})) << "the look leaves nothing behind";

  // Mounts made here stay in this thread's namespace of its own.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "no small file system can be mounted here (that needs root): " << std::strerror(errno);
  mounted_ = true;
  EXPECT_TRUE(room_to_write(folder_.string())) << "empty, it has room";
  {
    std::ofstream fill(folder_ / "fill", std::ios::binary);
    const std::string block(4096, 'f');
    while (fill.write(block.data(), block.size())) {
    }
  }
  const auto room = room_to_write(folder_.string());
  ASSERT_FALSE(room);
  EXPECT_EQ(room.error(), "No space left on device");
  EXPECT_EQ(prepare_and_tell(path_),
            "lumora: the sign-in will not be kept: no room on the disk for the cookie database (No space left on "
            "device)\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"fill"}));
}

}  // namespace
}  // namespace lumora::platform
