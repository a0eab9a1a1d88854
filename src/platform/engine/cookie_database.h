// The check of the cookie database (SQLite) before the web engine opens it.
//
// The engine keeps every persistent cookie in memory only when its database
// cannot be opened or fails its integrity check, for as long as that file
// stays: the user would be signed out at each start. So a damaged database
// is moved aside, with its journal files, under a name that says what it is
// ("cookies.sqlite.damaged-20260101T120000Z"), and the engine starts a new
// one. Where the engine cannot keep cookies for another reason, the user is
// told so once at start; the program works on, signed in until it ends.
//
// The check writes nothing beside the database: SQLite rolls a hot journal
// back and takes in a WAL as it opens a database, so it looks at a private
// copy of the three, and what is moved aside is what was there. This code
// deletes nothing but that copy.
//
//   prepare_cookie_database(data + "/cookies.sqlite");   // before the engine
#pragma once

#include <expected>
#include <string>

namespace lumora::platform {

enum class DatabaseState {
  usable,      // sound, not there yet (the engine makes one), or in doubt
  damaged,     // the engine could not use it; the reason says why
  locked,      // another program holds it locked: the engine could neither read nor write it
  not_a_file,  // there, but not a regular file (a link to /dev/null, a folder…): nothing is kept in it
};

struct DatabaseCheck {
  DatabaseState state = DatabaseState::usable;
  std::string reason;  // what SQLite said of a damaged database
};

// What the SQLite database at `path` is to the engine, once SQLite has
// opened it (journals included). Changes nothing there; may wait a second
// for a program that holds the database locked.
DatabaseCheck check_database(const std::string& path);

// Moves the database at `path` and its journal files aside as a whole, to
// "<name>.damaged-<UTC time>", or "…-2", "…-3" when an earlier copy has that
// name: an existing file is never replaced. Returns the file name it chose,
// or why the database could not be moved.
std::expected<std::string, std::string> move_aside(const std::string& path);

// Whether the disk of `folder` has room for the cookie database to take in a
// sign-in; the error is the system's reason why not ("No space left on
// device"). Leaves nothing behind; in doubt, there is room.
std::expected<void, std::string> room_to_write(const std::string& folder);

// Readies the cookie database at `path` for the engine, once at start. A
// damaged one is moved aside and a line "lumora: the cookie database is
// damaged: …" says so (also when it cannot be moved). Where the engine will
// not be able to keep cookies (not a regular file, locked by another
// program, no room on the disk) one line "lumora: the sign-in will not be
// kept: <why>" says so. Never stops the program.
void prepare_cookie_database(const std::string& path);

}  // namespace lumora::platform
