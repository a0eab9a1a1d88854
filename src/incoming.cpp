/*
 * Reads an inbox where each entry is a folder under a root, named by a 36-character id, holding
 * manifest.json and a files folder with one file per item id. parse_entry turns manifest bytes
 * into an Entry, using a JSON reader that also refuses a record or file field given twice. load
 * adds two checks: the manifest's id must match its folder, and every listed file must exist with
 * its stated byte count. read and clear check the ids first. pending removes expired folders, then
 * lists the root again and returns every entry that loads, in createdAt order.
 */
#include "incoming.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "base/system_error.h"
#include "base/try.h"
#include "text/ascii.h"
#include "text/base64.h"
#include "text/json.h"

namespace lumora::incoming {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A folder with no manifest.json at all is kept until its own modification time is more than this
// old.
constexpr std::uint64_t FOLDER_GRACE_NS = 3'600'000'000'000;  // one hour
// The sweep removes an entry whose createdAt is more than this many milliseconds before now; a
// createdAt in the future counts as age 0.
constexpr std::uint64_t EXPIRY_MS = 604'800'000;              // seven days


// Opens a file of the inbox for reading. The other process may have put a
// FIFO or a device where a file belongs: opening one of those blocks until a
// writer shows up, and would hold this worker for as long. So open without
// waiting and refuse anything but a regular file (a symbolic link to one is
// followed). The error is errno's, or "not a regular file".
std::expected<int, std::string> open_regular(const fs::path& path) {
  // O_NONBLOCK stays set on the descriptor, which changes nothing for reads of a regular file;
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(system_error_text(err));
  }
  // fstat checks the file actually opened, so a name swapped after the open cannot pass the check.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  return fd;
}

// Reads at most `limit` bytes of an open file. Closes it.
std::expected<std::string, std::string> read_up_to(int fd, std::uint64_t limit) {
  std::string bytes;
  std::array<char, 65536> buffer;
  // Stops at `limit` bytes or at end of file, so a caller that must tell a cut file from a whole
  // one asks for one byte more, as load does.
  while (bytes.size() < limit) {
    // For example, with limit 100000 the first read asks for 65536 bytes and the second for 34464.
    const auto want = std::min<std::uint64_t>(buffer.size(), limit - bytes.size());
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(system_error_text(err));
    }
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// ---- reading a manifest

// Thrown from the parser callback to stop at a field given twice.
struct DuplicateField : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Only these keys are checked for repeats, at record level and inside files; other keys and nested
// objects may repeat a key without error.
constexpr std::array ENTRY_FIELDS = {"id", "createdAt", "mailto", "to", "cc", "bcc", "subject", "text", "items"};
constexpr std::array FILE_FIELDS = {"id", "filename", "mimeType", "byteCount"};

template <std::size_t N>
bool is_field(const std::array<const char*, N>& fields, const std::string& key) {
  return std::any_of(fields.begin(), fields.end(), [&](const char* f) { return key == f; });
}

// Where the parser is: the record, its `items` list, one of its files, or
// anything else (ignored values).
enum class Place { Entry, Items, File, Other };

// One frame for each open object or array; `seen` holds only listed fields, and last_key lets the
// array that follows "items" be marked as Items.
struct Frame {
  Place place;
  std::vector<std::string> seen;  // record fields met so far
  std::string last_key;
};

// The JSON reader, with the records' duplicate-field rule added.
json parse_manifest(std::string_view bytes) {
  std::vector<Frame> stack;
  // Always returns true, so every value is kept; the callback only tracks nesting and throws on a
  // repeated field.
  auto callback = [&](int, json::parse_event_t event, json& parsed) -> bool {
    using E = json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        Place place = Place::Other;
        const bool object = event == E::object_start;
        // For {"items":[{"id":…}]} the frames are Entry, then Items, then File; a top-level array
        // is Other and is refused later by parse_entry's object check.
        if (stack.empty())
          place = object ? Place::Entry : Place::Other;
        else if (object && stack.back().place == Place::Items)
          place = Place::File;
        else if (!object && stack.back().place == Place::Entry && stack.back().last_key == "items")
          place = Place::Items;
        stack.push_back({place, {}, {}});
        break;
      }
      case E::object_end:
      case E::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case E::key: {
        // Key events come only inside an object, so the stack is not empty here.
        Frame& frame = stack.back();
        frame.last_key = parsed.get<std::string>();
        const bool field = (frame.place == Place::Entry && is_field(ENTRY_FIELDS, frame.last_key)) ||
                           (frame.place == Place::File && is_field(FILE_FIELDS, frame.last_key));
        if (field) {
          // For example, {"id":"a","id":"b"} throws "duplicate field `id`".
          if (std::ranges::find(frame.seen, frame.last_key) != frame.seen.end())
            throw DuplicateField("duplicate field `" + frame.last_key + "`");
          frame.seen.push_back(frame.last_key);
        }
        break;
      }
      case E::value:
        break;
    }
    return true;
  };
  // Throws json::exception on malformed text and DuplicateField on a repeat; parse_entry catches
  // both.
  json value = json::parse(bytes.begin(), bytes.end(), callback);
  text::refuse_nul_after_value(bytes);
  return value;
}

using Fail = std::unexpected<std::string>;

std::expected<std::uint64_t, std::string> whole_number(const json& v, std::string_view key) {
  // Checked first so values above the signed 64-bit range are still accepted; -1 fails with "got
  // -1", 1.5 with "got 1.5", and "7" with "got string".
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // "-0" is read as a signed zero.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return Fail("invalid value for `" + std::string(key) + "`: expected a non-negative whole number, got " +
              (v.is_number() ? v.dump() : std::string(v.type_name())));
}

std::expected<std::string, std::string> string_of(const json& v, std::string_view key) {
  if (!v.is_string()) return Fail("invalid type for `" + std::string(key) + "`: expected a string, got " + v.type_name());
  return v.get<std::string>();
}

// Null when the key is absent; callers pass objects.
const json* member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::expected<const json*, std::string> required(const json& object, const char* key) {
  const json* v = member(object, key);
  if (!v) return Fail(std::string("missing field `") + key + "`");
  return v;
}

std::expected<std::optional<std::string>, std::string> optional_string(const json& object, const char* key) {
  const json* v = member(object, key);
  // An absent field and a null one are both read as not given, so to_json leaves the field out in
  // either case.
  if (!v || v->is_null()) return std::nullopt;
  LUMORA_TRY(s, string_of(*v, key));
  return s;
}

std::expected<std::optional<std::vector<std::string>>, std::string> optional_list(const json& object, const char* key) {
  const json* v = member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  // The first item that is not a string fails the whole list, and the error names the list's key.
  if (!v->is_array()) return Fail("invalid type for `" + std::string(key) + "`: expected a list, got " + v->type_name());
  std::vector<std::string> list;
  for (const json& item : *v) {
    LUMORA_TRY(s, string_of(item, key));
    list.push_back(std::move(s));
  }
  return list;
}

// All four fields are checked for presence before any type is checked, so a missing field is
// reported ahead of a wrong type.
std::expected<File, std::string> file_of(const json& v) {
  if (!v.is_object()) return Fail(std::string("invalid type for an item of `items`: expected an object, got ") + v.type_name());
  File file;
  LUMORA_TRY(id, required(v, "id"));
  LUMORA_TRY(filename, required(v, "filename"));
  LUMORA_TRY(mime, required(v, "mimeType"));
  LUMORA_TRY(count, required(v, "byteCount"));
  LUMORA_TRY(id_text, string_of(*id, "id"));
  LUMORA_TRY(filename_text, string_of(*filename, "filename"));
  LUMORA_TRY(mime_text, string_of(*mime, "mimeType"));
  LUMORA_TRY(byte_count, whole_number(*count, "byteCount"));
  return File{std::move(id_text), std::move(filename_text), std::move(mime_text), byte_count};
}

// ---- the sweep

// The manifest's createdAt as the sweep reads it: the first LIMIT bytes as
// any JSON value, its top-level createdAt when that is a whole number.
std::optional<std::uint64_t> sweep_created_at(const fs::path& folder) {
  // This is looser than load: there are no duplicate checks and no checks on other fields, only a
  // top-level whole-number createdAt.
  const auto fd = open_regular(folder / "manifest.json");
  if (!fd) return std::nullopt;
  const auto bytes = read_up_to(*fd, LIMIT);
  if (!bytes) return std::nullopt;
  // With exceptions off, a parse error gives a discarded value, which is not an object; a manifest
  // cut at LIMIT bytes fails here.
  const json value = json::parse(*bytes, nullptr, false);
  // As the load reads it: a NUL after the value makes it no manifest.
  if (!value.is_object() || text::read_stopped_at_nul(*bytes)) return std::nullopt;
  const json* created = member(value, "createdAt");
  if (!created) return std::nullopt;
  const auto n = whole_number(*created, "createdAt");
  if (!n) return std::nullopt;
  return *n;
}

// There are three cases: a readable createdAt decides by age; a manifest.json that exists but
// gives no createdAt keeps the folder; with no manifest, the folder's modification time decides.
bool expired_folder(const fs::path& folder, std::chrono::system_clock::time_point now, std::uint64_t now_ms) {
  if (const auto created = sweep_created_at(folder)) {
    const std::uint64_t age = *created > now_ms ? 0 : now_ms - *created;
    return age > EXPIRY_MS;
  }
  struct stat st {};
  if (::stat((folder / "manifest.json").c_str(), &st) == 0) return false;
  if (::stat(folder.c_str(), &st) != 0) return false;
  // 128-bit nanoseconds keep the products from overflowing, and a modification time in the future
  // gives a negative difference, so the folder is not expired.
  const __int128 now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const __int128 modified_ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return now_ns - modified_ns > static_cast<__int128>(FOLDER_GRACE_NS);
}

// The names in the root, in listing order; none when it cannot be listed.
std::vector<std::string> list(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return names;
  // At the first error while advancing, listing stops and keeps the names already read.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  return names;
}

}  // namespace

bool valid_id(std::string_view id) {
  // Accepts the 8-4-4-4-12 pattern of hex digits in either letter case, with dashes at 8, 13, 18
  // and 23.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !text::is_ascii_hex_digit(id[i])) return false;
  }
  return true;
}

std::expected<Entry, std::string> parse_entry(std::string_view bytes) {
  json v;
  try {
    v = parse_manifest(bytes);
  } catch (const json::exception& e) {
    return Fail(e.what());
  } catch (const DuplicateField& e) {
    return Fail(e.what());
  }
  // Reached when the text parses but its top level is, for example, an array or a number.
  if (!v.is_object()) return Fail(std::string("invalid type: expected an object, got ") + v.type_name());
  Entry entry;
  // Presence of the three required fields is checked before their types, and the optional fields
  // come before the items list, which sets the order in which errors are reported.
  LUMORA_TRY(id, required(v, "id"));
  LUMORA_TRY(created, required(v, "createdAt"));
  LUMORA_TRY(items, required(v, "items"));
  LUMORA_TRY(id_text, string_of(*id, "id"));
  LUMORA_TRY(created_at, whole_number(*created, "createdAt"));
  entry.id = std::move(id_text);
  entry.createdAt = created_at;
  LUMORA_TRY(mailto, optional_string(v, "mailto"));
  LUMORA_TRY(to, optional_list(v, "to"));
  LUMORA_TRY(cc, optional_list(v, "cc"));
  LUMORA_TRY(bcc, optional_list(v, "bcc"));
  LUMORA_TRY(subject, optional_string(v, "subject"));
  LUMORA_TRY(text, optional_string(v, "text"));
  entry.mailto = std::move(mailto);
  entry.to = std::move(to);
  entry.cc = std::move(cc);
  entry.bcc = std::move(bcc);
  entry.subject = std::move(subject);
  entry.text = std::move(text);
  if (!items->is_array()) return Fail(std::string("invalid type for `items`: expected a list, got ") + items->type_name());
  for (const json& item : *items) {
    LUMORA_TRY(file, file_of(item));
    entry.items.push_back(std::move(file));
  }
  return entry;
}

// Optional fields that were not given are left out, and "items" is always written, even when it is
// empty.
nlohmann::json to_json(const Entry& entry) {
  json out = json::object();
  out["id"] = entry.id;
  out["createdAt"] = entry.createdAt;
  if (entry.mailto) out["mailto"] = *entry.mailto;
  if (entry.to) out["to"] = *entry.to;
  if (entry.cc) out["cc"] = *entry.cc;
  if (entry.bcc) out["bcc"] = *entry.bcc;
  if (entry.subject) out["subject"] = *entry.subject;
  if (entry.text) out["text"] = *entry.text;
  json items = json::array();
  for (const File& f : entry.items)
    items.push_back({{"id", f.id}, {"filename", f.filename}, {"mimeType", f.mimeType}, {"byteCount", f.byteCount}});
  out["items"] = std::move(items);
  return out;
}

// A valid id holds no slash and is not "..", so the joined path is always one folder directly
// under root.
std::expected<fs::path, std::string> entry_dir(const fs::path& root, std::string_view entry_id) {
  if (!valid_id(entry_id)) return Fail("invalid entry id");
  return root / entry_id;
}

std::expected<Entry, std::string> load(const fs::path& root, std::string_view entry_id) {
  LUMORA_TRY(dir, entry_dir(root, entry_id));
  const auto fd = open_regular(dir / "manifest.json");
  // Every open failure, including "not a regular file", is reported as "no such entry".
  if (!fd) return Fail("no such entry");
  // LIMIT + 1 lets a manifest longer than LIMIT be refused instead of being cut and parsed.
  LUMORA_TRY(bytes, read_up_to(*fd, LIMIT + 1));
  if (bytes.size() > LIMIT) return Fail("manifest too large");
  auto entry = parse_entry(bytes);
  if (!entry) return Fail("bad manifest: " + entry.error());
  // ASCII case is ignored because valid_id accepts either case; equality with the valid entry_id
  // also makes the manifest's id valid.
  if (entry->id.size() != 36 || !text::ascii_iequals(entry->id, entry_id)) return Fail("manifest does not match its entry");
  const fs::path files = dir / "files";
  for (const File& file : entry->items) {
    // stat follows links and only compares the size; read opens the file later through
    // open_regular.
    if (!valid_id(file.id)) return Fail("invalid file id");
    struct stat st {};
    if (::stat((files / file.id).c_str(), &st) != 0) return Fail("missing file");
    if (static_cast<std::uint64_t>(st.st_size) != file.byteCount) return Fail("file size does not match its manifest");
  }
  return entry;
}

std::expected<std::string, std::string> read(const fs::path& root, std::string_view entry_id, std::string_view file_id,
                                             std::uint64_t offset, std::uint64_t length) {
  if (!valid_id(file_id)) return Fail("invalid file id");
  // Checked before load, so an oversized request touches no file.
  if (length > LIMIT) return Fail("read too large");
  LUMORA_TRY(entry, load(root, entry_id));
  // The path below uses the manifest's spelling of the id, which load has just checked with stat,
  // rather than the caller's.
  const auto file = std::ranges::find_if(entry.items, [&](const File& f) { return text::ascii_iequals(f.id, file_id); });
  if (file == entry.items.end()) return Fail("no such file");
  // offset + length <= byteCount, without overflow.
  if (offset > file->byteCount || length > file->byteCount - offset) return Fail("range outside the file");
  // load has checked the file's length against byteCount, so the range fits an off_t.
  const fs::path path = root / entry_id / "files" / file->id;
  LUMORA_TRY(fd, open_regular(path));
  // pread uses no shared file position, and each short read resumes at offset + got.
  std::string bytes(length, '\0');
  std::uint64_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, bytes.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(system_error_text(err));
    }
    // The file is shorter than load's stat found it to be.
    if (n == 0) {
      ::close(fd);
      return Fail("unexpected end of file");
    }
    got += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return text::encode_base64(bytes);
}

std::expected<void, std::string> clear(const fs::path& root, std::string_view entry_id) {
  LUMORA_TRY(dir, entry_dir(root, entry_id));
  std::error_code ec;
  fs::remove_all(dir, ec);
  // A folder that is already gone counts as cleared; pending ignores this result anyway.
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(ec.message());
  return {};
}

std::vector<Entry> pending(const fs::path& root) { return pending(root, std::chrono::system_clock::now()); }

std::vector<Entry> pending(const fs::path& root, std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  // A time before the epoch counts as 0 ms.
  const std::uint64_t now_ms =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();

  // First pass: only names that are valid ids and are directories (links followed) are checked for
  // expiry.
  for (const std::string& name : list(root)) {
    if (!valid_id(name)) continue;
    const fs::path folder = root / name;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (expired_folder(folder, now, now_ms)) (void)clear(root, name);
  }

  std::vector<Entry> entries;
  // The root is listed again so that folders just removed are skipped; entries that fail to load
  // are left out without an error.
  for (const std::string& name : list(root))
    if (auto entry = load(root, name)) entries.push_back(std::move(*entry));
  // A stable sort keeps listing order among entries with equal createdAt.
  std::ranges::stable_sort(entries, {}, &Entry::createdAt);
  return entries;
}

}  // namespace lumora::incoming
