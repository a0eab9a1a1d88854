/*
 * Checks a SQLite database before it is used and moves a damaged one aside. check_database opens
 * an existing file read-write, waits up to a second on locks, and runs an integrity check that
 * stops at the first problem. Every failing SQLite code becomes an error text unless
 * in_use_or_fault counts it as a sign of use. set_aside_if_damaged acts only on that error: it
 * renames the file with a UTC time stamp, moves its journal files with it, and reports either
 * outcome.
 */
#include "platform/cookie_database.h"

#include <glib.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/report.h"

namespace lumora::platform {

namespace {

// These deleters close the handle and finalize the statement on every early return. The statement
// is declared after the database, so it is destroyed first; sqlite3_close does not close a
// connection that still has open statements.
struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// What SQLite's `rc` says of the database: busy, locked and out of memory
// say that it is in use (or this process is short of memory), not damaged.
std::expected<void, std::string> in_use_or_fault(int rc, sqlite3* db) {
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED || rc == SQLITE_NOMEM) return {};
  // A failed open may still return a handle that holds SQLite's message. Without a handle, only
  // the generic text for the code is left.
  return std::unexpected(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

}  // namespace

std::expected<void, std::string> check_database(const std::string& path) {
  // A missing file counts as sound. Opening without SQLITE_OPEN_CREATE would fail here rather than
  // create the file.
  if (!std::filesystem::exists(path)) return {};
  sqlite3* opened = nullptr;
  const int open_rc = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE, nullptr);
  const std::unique_ptr<sqlite3, CloseDatabase> db(opened);
  if (open_rc != SQLITE_OK) return in_use_or_fault(open_rc, db.get());
  // Another process's lock is waited on for up to 1000 ms. If it is still held, SQLITE_BUSY
  // follows, which counts as in use.
  sqlite3_busy_timeout(db.get(), 1000);
  sqlite3_stmt* prepared = nullptr;
  // With a limit of 1, the check stops after the first problem. A sound database yields a single
  // row holding the text "ok".
  const int prepare_rc = sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check(1)", -1, &prepared, nullptr);
  const std::unique_ptr<sqlite3_stmt, FinalizeStatement> check(prepared);
  if (prepare_rc != SQLITE_OK) return in_use_or_fault(prepare_rc, db.get());
  const int step_rc = sqlite3_step(check.get());
  if (step_rc != SQLITE_ROW) return in_use_or_fault(step_rc, db.get());
  const auto* answer = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
  if (!answer) return std::unexpected("the integrity check failed");
  // Any other text is SQLite's description of the first problem, and it is returned as the fault.
  if (std::string_view(answer) != "ok") return std::unexpected(answer);
  return {};
}

void set_aside_if_damaged(const std::string& path) {
  const auto sound = check_database(path);
  if (sound) return;
  const std::string& fault = sound.error();
  GDateTime* now = g_date_time_new_now_utc();
  char* stamp = g_date_time_format(now, "%Y%m%dT%H%M%SZ");
  g_date_time_unref(now);
  const std::string aside = path + ".damaged-" + stamp;
  g_free(stamp);
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  // When the main file cannot be renamed, its journals are left in place beside it.
  if (ec) {
    report("the cookie database is damaged and could not be moved aside", fault + " (" + ec.message() + ")");
    return;
  }
  // The journals take the same suffix, so each stays paired with the file it belongs to. Their
  // failures are ignored because the main file is already aside.
  for (const char* journal : {"-wal", "-shm", "-journal"}) {
    std::error_code ignored;
    if (std::filesystem::exists(path + journal, ignored))
      std::filesystem::rename(path + journal, aside + journal, ignored);
  }
  report("the cookie database is damaged",
         fault + "; it was moved to " + std::filesystem::path(aside).filename().string() + " and a new one started");
}

}  // namespace lumora::platform
