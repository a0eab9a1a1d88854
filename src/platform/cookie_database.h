// The check of the cookie database (SQLite) before the web engine opens it.
//
// The engine keeps every persistent cookie in memory only when its database
// cannot be opened or fails its integrity check, for as long as that file
// stays: the user would be signed out at each start. So a damaged database
// is moved aside, with its journal files, under a name that says what it is
// ("cookies.sqlite.damaged-20260101T120000Z"), and the engine starts a new
// one. This code deletes nothing; SQLite itself, opening the file for the
// check, may roll back or remove journal files, as it would for the engine.
#pragma once

#include <expected>
#include <string>

namespace lumora::platform {

// Whether the SQLite database at `path` can be used; the error says why not.
// One that does not exist yet can. A database that another process holds
// locked is taken as sound: it is in use, not damaged.
std::expected<void, std::string> check_database(const std::string& path);

// Moves the cookie database at `path` aside when check_database finds it
// damaged, and says so on standard error (one "lumora: the cookie database
// is damaged…" line, also when it cannot be moved).
void set_aside_if_damaged(const std::string& path);

}  // namespace lumora::platform
