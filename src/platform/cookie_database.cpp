#include "platform/cookie_database.h"

#include <glib.h>
#include <sqlite3.h>

#include <filesystem>
#include <string_view>

#include "base/report.h"

namespace lumora::platform {

std::optional<std::string> database_fault(const std::string& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  sqlite3* db = nullptr;
  std::optional<std::string> fault;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* check = nullptr;
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check(1)", -1, &check, nullptr);
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(check);
    if (rc == SQLITE_ROW) {
      const auto* answer = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
      if (!answer || std::string_view(answer) != "ok") fault = answer ? answer : "the integrity check failed";
      rc = SQLITE_OK;
    }
  }
  if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED && rc != SQLITE_NOMEM)
    fault = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  sqlite3_finalize(check);
  sqlite3_close(db);
  return fault;
}

void set_aside_if_damaged(const std::string& path) {
  const auto fault = database_fault(path);
  if (!fault) return;
  GDateTime* now = g_date_time_new_now_utc();
  char* stamp = g_date_time_format(now, "%Y%m%dT%H%M%SZ");
  g_date_time_unref(now);
  const std::string aside = path + ".damaged-" + stamp;
  g_free(stamp);
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    report("the cookie database is damaged and could not be moved aside", *fault + " (" + ec.message() + ")");
    return;
  }
  for (const char* journal : {"-wal", "-shm", "-journal"}) {
    std::error_code ignored;
    if (std::filesystem::exists(path + journal, ignored))
      std::filesystem::rename(path + journal, aside + journal, ignored);
  }
  report("the cookie database is damaged",
         *fault + "; it was moved to " + std::filesystem::path(aside).filename().string() + " and a new one started");
}

}  // namespace lumora::platform
