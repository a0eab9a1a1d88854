// The inbox of shared items: entry folders that another process writes under
// the inbox root, each with a manifest and a folder of files. This module
// lists, checks, reads and deletes them; it never writes one. It keeps no
// state between calls: the folders on disk are read again every time.
//
//   <root>/<entry id>/manifest.json   an Entry as a JSON object, at most 1 MiB
//   <root>/<entry id>/files/<file id> exactly byteCount bytes
//
// An id is 36 bytes: "-" at 8, 13, 18 and 23, a hex digit of either case
// elsewhere. Ids are compared without regard to ASCII case, but a folder or
// file is always looked up under the id as written. Only checked ids are
// ever joined to a path.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::incoming {

struct File {
  std::string id;
  std::string filename;
  std::string mimeType;
  std::uint64_t byteCount = 0;
  friend bool operator==(const File&, const File&) = default;
};

struct Entry {
  std::string id;
  std::uint64_t createdAt = 0;
  std::optional<std::string> mailto;
  std::optional<std::vector<std::string>> to;
  std::optional<std::vector<std::string>> cc;
  std::optional<std::vector<std::string>> bcc;
  std::optional<std::string> subject;
  std::optional<std::string> text;
  std::vector<File> items;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Manifest and read limit, in bytes.
inline constexpr std::uint64_t LIMIT = 1'048'576;

// True when `id` obeys the id rule.
bool valid_id(std::string_view id);

// Parses manifest bytes as an Entry: exact keys, unknown keys ignored, a field
// given twice or a required one missing is an error, null for an optional
// field is absent, integers are non-negative whole numbers without fraction or
// exponent. The error is the JSON reader's description.
std::expected<Entry, std::string> parse_entry(std::string_view bytes);
// The answer form: id, createdAt and items always, the optional fields only
// when present; keys sorted.
nlohmann::json to_json(const Entry& entry);

// The entry folder (root joined with the id as written), or "invalid entry id".
std::expected<std::filesystem::path, std::string> entry_dir(const std::filesystem::path& root, std::string_view entry_id);
// The entry's manifest, checked against its folder and files.
std::expected<Entry, std::string> load(const std::filesystem::path& root, std::string_view entry_id);
// Bytes [offset, offset + length) of one file of an entry, in Base64.
std::expected<std::string, std::string> read(const std::filesystem::path& root, std::string_view entry_id,
                                             std::string_view file_id, std::uint64_t offset, std::uint64_t length);
// Removes the entry folder with everything in it, without following symbolic
// links. A folder that is not there is success.
std::expected<void, std::string> clear(const std::filesystem::path& root, std::string_view entry_id);
// Sweeps expired and abandoned entry folders, then answers the entries that
// load, oldest first (stable for equal createdAt). Never fails.
std::vector<Entry> pending(const std::filesystem::path& root);
// The same at a given wall-clock time.
std::vector<Entry> pending(const std::filesystem::path& root, std::chrono::system_clock::time_point now);

}  // namespace lumora::incoming
