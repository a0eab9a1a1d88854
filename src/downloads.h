// Downloads: the piecewise-download commands, which the desktop answers with
// fixed refusals since the web view saves every download itself.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"

namespace lumora::downloads {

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
// Appends a Base64 piece to the download `id`: "piece too large" above
// MAX_PIECE bytes (checked before decoding), the decoder's error, or
// "no such download".
std::expected<void, std::string> append(std::uint64_t id, std::string_view base64);

// The three commands.
std::expected<void, std::string> download_begin(const platform::App& app, std::string name, std::string mime);
std::expected<void, std::string> download_append(std::uint64_t id, std::string base64);
std::expected<void, std::string> download_finish(const platform::App& app, std::optional<std::uint64_t> id, bool ok);

}  // namespace lumora::downloads
