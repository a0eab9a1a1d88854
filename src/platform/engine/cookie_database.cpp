#include "platform/engine/cookie_database.h"

#include <fcntl.h>
#include <glib.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/report.h"
#include "base/system_error.h"

namespace lumora::platform {

namespace {

namespace fs = std::filesystem;

// The files SQLite keeps beside a database, which belong to it: a WAL holds
// committed changes not yet in the main file, a hot journal the pages that
// undo a change cut short.
constexpr const char* JOURNALS[] = {"-wal", "-shm", "-journal"};

// How long the check waits for a program that holds the database locked, as
// one that writes holds it for a moment.
constexpr auto LOCK_WAIT = std::chrono::seconds(1);

// What a sign-in needs on the disk: the database's pages that a few cookies
// fill, and the journal that a write of them makes beside it.
constexpr off_t SIGN_IN_ROOM = 64 * 1024;

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// What an integrity check of a private copy says of the database: its answer
// ("ok" or the first fault found), or a fault of the file itself. Whatever
// else fails (no room for the copy's own journal, no memory) says nothing of
// the database.
DatabaseCheck judge_copy(const std::string& copy) {
  sqlite3* opened = nullptr;
  sqlite3_open_v2(copy.c_str(), &opened, SQLITE_OPEN_READWRITE, nullptr);
  const std::unique_ptr<sqlite3, CloseDatabase> db(opened);
  if (!db) return {};
  sqlite3_stmt* prepared = nullptr;
  sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check(1)", -1, &prepared, nullptr);
  const std::unique_ptr<sqlite3_stmt, FinalizeStatement> check(prepared);
  if (check && sqlite3_step(check.get()) == SQLITE_ROW) {
    const auto* answer = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
    if (answer && std::string_view(answer) == "ok") return {};
    return {DatabaseState::damaged, answer ? answer : "the integrity check failed"};
  }
  const int rc = sqlite3_errcode(db.get());
  if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB) return {DatabaseState::damaged, sqlite3_errmsg(db.get())};
  return {};
}

// Looks at the database as the engine will find it once SQLite has done
// what opening it does first (roll a hot journal back, take in a WAL), in a
// private copy: done on the database itself, the look would change what it
// looks at, and a damaged one would lose its journals before it is moved
// aside. In doubt (no copy can be made) the database is left to the engine.
DatabaseCheck check_copy(const std::string& path) {
  // Beside the database, not in the shared temporary folder: the copy holds
  // the sign-in, and stays where the user's website data is kept.
  std::string pattern = (fs::path(path).parent_path() / ".cookie-check-XXXXXX").string();
  if (!g_mkdtemp_full(pattern.data(), 0700)) return {};
  const fs::path folder = pattern;
  const std::string copy = (folder / fs::path(path).filename()).string();
  std::error_code ec;
  bool copied = fs::copy_file(path, copy, ec);
  // The WAL index is SQLite's own, made again from the WAL.
  for (const char* journal : {"-wal", "-journal"}) {
    std::error_code missing;
    if (copied && fs::exists(path + journal, missing)) copied = fs::copy_file(path + journal, copy + journal, ec);
  }
  const DatabaseCheck found = copied ? judge_copy(copy) : DatabaseCheck{};
  fs::remove_all(folder, ec);
  return found;
}

// Renames `from` to `to` unless `to` exists; the error number otherwise.
int rename_without_replacing(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system that cannot rename that way: a new link never replaces.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  return unlink(from.c_str()) == 0 ? 0 : errno;
}

bool taken(const std::string& name) {
  struct stat info {};
  if (lstat(name.c_str(), &info) == 0) return true;
  for (const char* journal : JOURNALS)
    if (lstat((name + journal).c_str(), &info) == 0) return true;
  return false;
}

constexpr std::string_view NOT_KEPT = "the sign-in will not be kept";

}  // namespace

DatabaseCheck check_database(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return {};
  // Opened, a fifo would hold the start up and a device would take in nothing.
  if (!S_ISREG(info.st_mode)) return {DatabaseState::not_a_file, {}};
  // Opening takes no lock and leaves the journals alone; a database that
  // cannot be opened cannot be used by the engine either.
  sqlite3* opened = nullptr;
  const int open_rc = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
  const std::unique_ptr<sqlite3, CloseDatabase> db(opened);
  if (open_rc != SQLITE_OK) return {DatabaseState::damaged, db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(open_rc)};
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods)
    return {};
  // The lock that any reader takes: another program that holds the database
  // for itself (or writes it at this moment) refuses it, and while it is
  // held nobody changes the main file under the copy.
  const auto deadline = std::chrono::steady_clock::now() + LOCK_WAIT;
  int lock_rc;
  while ((lock_rc = file->pMethods->xLock(file, SQLITE_LOCK_SHARED)) == SQLITE_BUSY &&
         std::chrono::steady_clock::now() < deadline)
    g_usleep(10'000);
  if (lock_rc == SQLITE_BUSY) return {DatabaseState::locked, {}};
  if (lock_rc != SQLITE_OK) return {};
  const DatabaseCheck found = check_copy(path);
  file->pMethods->xUnlock(file, SQLITE_LOCK_NONE);
  return found;
}

std::expected<std::string, std::string> move_aside(const std::string& path) {
  GDateTime* now = g_date_time_new_now_utc();
  char* stamp = g_date_time_format(now, "%Y%m%dT%H%M%SZ");
  g_date_time_unref(now);
  const std::string base = path + ".damaged-" + stamp;
  g_free(stamp);
  // Two starts in one second, or a clock set back, would give a name again.
  constexpr int NAMES = 1000;
  for (int n = 1; n <= NAMES; ++n) {
    const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    if (taken(aside)) continue;
    if (const int error = rename_without_replacing(path, aside)) {
      if (error == EEXIST) continue;
      return std::unexpected(system_error_text(error));
    }
    for (const char* journal : JOURNALS) {
      struct stat info {};
      if (lstat((path + journal).c_str(), &info) == 0) rename_without_replacing(path + journal, aside + journal);
    }
    return fs::path(aside).filename().string();
  }
  return std::unexpected("every name for it is taken");
}

std::expected<void, std::string> room_to_write(const std::string& folder) {
  // A file without a name goes with its descriptor, whatever ends the process.
  const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ENOSPC || errno == EDQUOT) return std::unexpected(system_error_text(errno));
    return {};
  }
  const int error = posix_fallocate(fd, 0, SIGN_IN_ROOM);
  close(fd);
  if (error == ENOSPC || error == EDQUOT) return std::unexpected(system_error_text(error));
  return {};
}

void prepare_cookie_database(const std::string& path) {
  const DatabaseCheck found = check_database(path);
  switch (found.state) {
    case DatabaseState::not_a_file:
      report(NOT_KEPT, path + " is not a regular file");
      return;
    case DatabaseState::locked:
      report(NOT_KEPT, "another program holds the cookie database locked");
      return;
    case DatabaseState::damaged: {
      const auto aside = move_aside(path);
      if (!aside) {
        report("the cookie database is damaged and could not be moved aside",
               found.reason + " (" + aside.error() + ")");
        return;
      }
      report("the cookie database is damaged", found.reason + "; it was moved to " + *aside + " and a new one started");
      break;
    }
    case DatabaseState::usable:
      break;
  }
  if (const auto room = room_to_write(fs::path(path).parent_path().string()); !room)
    report(NOT_KEPT, "no room on the disk for the cookie database (" + room.error() + ")");
}

}  // namespace lumora::platform
