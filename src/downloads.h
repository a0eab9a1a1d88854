// Downloads: the web view writes each download of window "main" into a
// numbered folder under the app cache; once complete, the save dialog lets the
// user pick its place. Also the piecewise-download commands, which the desktop
// answers with fixed refusals since the web view saves every download itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app/app.h"

namespace lumora::downloads {

// The temporary download folder's name under the app cache directory.
inline constexpr std::string_view FOLDER_NAME = "lumora-downloads";

// Number of the next download's folder, counting from 1 in every run.
std::atomic<std::uint64_t>& NEXT();

// Complete downloads waiting for their save dialog, oldest first, and whether
// a chain of dialogs is running.
struct Waiting {
  std::mutex mutex;
  std::deque<std::filesystem::path> queue;
  bool asking = false;
};
Waiting& WAITING();

// The folder of the latest place chosen in a save dialog of this run.
struct LastFolder {
  std::mutex mutex;
  std::optional<std::filesystem::path> folder;
};
LastFolder& LAST_FOLDER();

// The download callback of window "main"; it owns a new, empty table of
// downloads in progress (URL text -> temporary file).
std::function<bool(platform::Window&, platform::DownloadEvent&)> handler();

// The temporary file of download `number`: folder / number / a name made from
// the proposed path's file name (control characters dropped, at most 200
// characters and at most 239 bytes, cut at a character boundary and keeping
// the extension where it fits, "download" when nothing usable is left or
// what is left is "." or ".."). Always a file directly inside folder / number.
std::filesystem::path destination(const std::filesystem::path& folder, const std::filesystem::path& proposed,
                                  std::uint64_t number);
// Removes `folder` with its contents, at most once per process; errors ignored.
void sweep(const std::filesystem::path& folder);
// Queues a complete download for the save dialog; starts the chain of dialogs
// when none is running.
void ask_where(const platform::App& app, std::filesystem::path file);
// Shows the save dialog for the oldest queued download, or ends the chain.
void ask_next(platform::App app);
// The save dialog's answer for `file`: moves it to `chosen`, or where a
// symbolic link there points (rename, else a copy written beside it and
// renamed over it, so a failed copy leaves the file it was to replace as it
// was; in a folder that takes no new file, a copy written into the file
// already there), remembers the chosen folder, deletes the numbered folder,
// then asks for the next download.
void save_answer(const platform::App& app, const std::filesystem::path& file,
                 const std::optional<std::filesystem::path>& chosen);

// The largest Base64 text of one piece, in bytes.
inline constexpr std::size_t MAX_PIECE = 4 * 1024 * 1024;

// A piecewise download in progress: the file its pieces are written to.
struct Saving {
  std::filesystem::path file;
};
// Piecewise downloads by id. Nothing on the desktop adds an entry.
struct SavingTable {
  std::mutex mutex;
  std::map<std::uint64_t, Saving> entries;
};
SavingTable& SAVING();

// Removes and returns the piecewise download of `id`, if any.
std::optional<Saving> take(std::uint64_t id);
// Checks a Base64 piece for the download `id`: "piece too large" above
// MAX_PIECE bytes (checked before decoding), the decoder's error, or
// "no such download". The piece is not kept: the web view saves every
// download of the desktop, so no entry is ever there to take it.
std::expected<void, std::string> append(std::uint64_t id, std::string_view base64);

// The three commands.
std::expected<void, std::string> download_begin(const platform::App& app, std::string name, std::string mime);
std::expected<void, std::string> download_append(std::uint64_t id, std::string base64);
std::expected<void, std::string> download_finish(const platform::App& app, std::optional<std::uint64_t> id, bool ok);

}  // namespace lumora::downloads
