#include "downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <system_error>
#include <vector>

#include "base/report.h"
#include "base/system_error.h"
#include "base/try.h"
#include "platform/desktop/dialogs.h"
#include "text/base64.h"
#include "text/utf8.h"

namespace lumora::downloads {

namespace {

const std::string WEBVIEW_SAVES = "the webview saves downloads on this platform";
constexpr std::size_t MAX_NAME = 200;
// A file name holds at most 255 bytes, and the web view writes the download
// under the name with its own suffix (".wkdownload") until it is complete: a
// longer name fails the download before it starts.
constexpr std::size_t MAX_NAME_BYTES = 255 - 16;

// `name` cut to MAX_NAME_BYTES at a character boundary, keeping its
// extension (from its last dot on, unless the dot begins the name) when the
// part before it keeps at least one character.
std::string fit_name(std::string name) {
  if (name.size() <= MAX_NAME_BYTES) return name;
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    const std::string_view extension = std::string_view(name).substr(dot);
    const auto stem = text::utf8::first_bytes(std::string_view(name).substr(0, dot),
                                              MAX_NAME_BYTES > extension.size() ? MAX_NAME_BYTES - extension.size() : 0);
    if (!stem.empty()) return std::string(stem) + std::string(extension);
  }
  return std::string(text::utf8::first_bytes(name, MAX_NAME_BYTES));
}



// The file that a save to `chosen` writes: where a symbolic link there
// points, link by link, as a copy writes through links; `chosen` itself when
// it is no link or does not exist. The error is the system's error number.
std::expected<std::filesystem::path, int> through_links(std::filesystem::path path) {
  // The system's own limit on links followed in one path.
  for (int followed = 0; followed < 40; ++followed) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::error_code error;
    const auto target = std::filesystem::read_symlink(path, error);
    if (error) return std::unexpected(error.value());
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return std::unexpected(ELOOP);
}

// Writes what `in` holds from its start to `out`; 0 or the error number.
int copy_bytes(int in, int out) {
  if (::lseek(in, 0, SEEK_SET) < 0) return errno;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
    }
  }
}

// Replaces `to` with a copy of `in` without ever leaving a cut file under
// `to` or losing the file it replaces: the copy is written beside `to` under
// a short temporary name (the chosen name may already be as long as a name
// can be), synced, then renamed over it; on failure the temporary copy goes
// and whatever was at `to` stays.
std::expected<void, int> copy_beside(int in, mode_t mode, const std::filesystem::path& to) {
  std::filesystem::path folder = to.parent_path();
  if (folder.empty()) folder = ".";
  std::string temp = (folder / ".lumora-XXXXXX").string();
  const int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) return std::unexpected(errno);
  auto fail = [&](int error, bool out_open) {
    if (out_open) ::close(out);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  };
  if (::fchmod(out, mode & 0777) != 0) return fail(errno, true);
  if (const int error = copy_bytes(in, out)) return fail(error, true);
  if (::fsync(out) != 0) return fail(errno, true);
  if (::close(out) != 0) return fail(errno, false);
  if (::rename(temp.c_str(), to.c_str()) != 0) return fail(errno, false);
  return {};
}

// Overwrites the existing file `to` with `in` where it stands, as a copy does
// when its folder takes no new file. It is refused before anything is
// written when the file system lacks the room, so that a full disk does not
// cut the file it was to replace.
std::expected<void, int> copy_in_place(int in, off_t size, const std::filesystem::path& to) {
  const int out = ::open(to.c_str(), O_WRONLY | O_CLOEXEC);
  if (out < 0) return std::unexpected(errno);
  auto fail = [out](int error) {
    ::close(out);
    return std::unexpected(error);
  };
  struct stat held {};
  struct statvfs room {};
  if (::fstat(out, &held) != 0 || ::fstatvfs(out, &room) != 0) return fail(errno);
  const auto free_bytes = static_cast<unsigned long long>(room.f_bavail) * room.f_frsize;
  const auto held_bytes = static_cast<unsigned long long>(held.st_blocks) * 512;
  if (static_cast<unsigned long long>(size) > free_bytes + held_bytes) return fail(ENOSPC);
  // Written over the old bytes first and cut to length last: the blocks the
  // file holds stay its own while the copy needs them.
  if (const int error = copy_bytes(in, out)) return fail(error);
  if (::ftruncate(out, size) != 0 || ::fsync(out) != 0) return fail(errno);
  if (::close(out) != 0) return std::unexpected(errno);
  return {};
}

// Copies `from` to `to`, through a symbolic link at `to`. The error is the
// system's text.
std::expected<void, std::string> copy_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(system_error_text(errno));
  struct stat info {};
  if (::fstat(in, &info) != 0) {
    const int error = errno;
    ::close(in);
    return std::unexpected(system_error_text(error));
  }
  auto copied = copy_beside(in, info.st_mode, to);
  // A folder that takes no new file may still hold a file that can be
  // written: the copy goes into it.
  struct stat there {};
  if (!copied && (copied.error() == EACCES || copied.error() == EPERM) && ::stat(to.c_str(), &there) == 0 &&
      S_ISREG(there.st_mode))
    copied = copy_in_place(in, info.st_size, to);
  ::close(in);
  if (!copied) return std::unexpected(system_error_text(copied.error()));
  return {};
}

// Puts `file` at `chosen`: renamed there when it can be, else copied.
std::expected<void, std::string> move_to(const std::filesystem::path& file, const std::filesystem::path& chosen) {
  const auto target = through_links(chosen);
  if (!target) return std::unexpected(system_error_text(target.error()));
  std::error_code error;
  std::filesystem::rename(file, *target, error);
  if (!error) return {};
  return copy_over(file, *target);
}

void remove_numbered_folder(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::remove_all(file.parent_path(), ignored);
}

// Downloads in progress: URL text -> temporary file.
struct InProgress {
  std::mutex mutex;
  std::map<std::string, std::filesystem::path> entries;
};

bool download_requested(InProgress& table, const platform::App& app, platform::DownloadEvent& event) {
  const auto cache = app.app_cache_dir();
  if (!cache) return false;
  const auto folder = *cache / FOLDER_NAME;
  sweep(folder);
  const auto number = NEXT().fetch_add(1);
  auto path = destination(folder, event.path, number);
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return false;
  {
    std::lock_guard lock(table.mutex);
    table.entries[event.url] = path;
  }
  event.path = path.string();
  return true;
}

void download_finished(InProgress& table, const platform::App& app, const platform::DownloadEvent& event) {
  std::lock_guard lock(table.mutex);
  const auto it = table.entries.find(event.url);
  if (it == table.entries.end()) return;
  auto path = std::move(it->second);
  table.entries.erase(it);
  if (event.success) {
    ask_where(app, std::move(path));
  } else {
    remove_numbered_folder(path);
  }
}

}  // namespace

std::atomic<std::uint64_t>& NEXT() {
  static std::atomic<std::uint64_t> next{1};
  return next;
}

Waiting& WAITING() {
  static Waiting waiting;
  return waiting;
}

LastFolder& LAST_FOLDER() {
  static LastFolder last;
  return last;
}

std::function<bool(platform::Window&, platform::DownloadEvent&)> handler() {
  auto table = std::make_shared<InProgress>();
  return [table](platform::Window& window, platform::DownloadEvent& event) {
    if (event.kind == platform::DownloadEvent::Kind::Requested) return download_requested(*table, window.app(), event);
    download_finished(*table, window.app(), event);
    return true;
  };
}

std::filesystem::path destination(const std::filesystem::path& folder, const std::filesystem::path& proposed,
                                  std::uint64_t number) {
  std::string name;
  const std::string base = proposed.filename().string();
  if (text::utf8::valid(base)) {
    std::size_t taken = 0;
    for (char32_t c : text::utf8::decode(base)) {
      if (text::utf8::is_control(c)) continue;
      if (taken == MAX_NAME) break;
      text::utf8::append(name, c);
      ++taken;
    }
    name = fit_name(std::move(name));
  }
  // "." and ".." would name the numbered folder itself or the folder above
  // it, so the download would land outside its own folder.
  if (name.empty() || name == "." || name == "..") name = "download";
  return folder / std::to_string(number) / name;
}

void sweep(const std::filesystem::path& folder) {
  static std::once_flag SWEEP;
  std::call_once(SWEEP, [&folder] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
}

void ask_where(const platform::App& app, std::filesystem::path file) {
  {
    auto& waiting = WAITING();
    std::lock_guard lock(waiting.mutex);
    waiting.queue.push_back(std::move(file));
    if (waiting.asking) return;
    waiting.asking = true;
  }
  ask_next(app);
}

void ask_next(platform::App app) {
  std::filesystem::path file;
  {
    auto& waiting = WAITING();
    std::lock_guard lock(waiting.mutex);
    if (waiting.queue.empty()) {
      waiting.asking = false;
      return;
    }
    file = std::move(waiting.queue.front());
    waiting.queue.pop_front();
  }
  platform::SaveDialogOptions options;
  options.suggested_name = text::utf8::lossy(file.filename().string());
  {
    auto& last = LAST_FOLDER();
    std::lock_guard lock(last.mutex);
    options.start_folder = last.folder;
  }
  if (!options.start_folder) options.start_folder = app.download_dir();
  options.parent = app.window("main");
  app.state<platform::Dialogs>().save_file(std::move(options),
                                           [app, file](std::optional<std::filesystem::path> chosen) {
                                             save_answer(app, file, chosen);
                                           });
}

void save_answer(const platform::App& app, const std::filesystem::path& file,
                 const std::optional<std::filesystem::path>& chosen) {
  if (chosen) {
    if (auto moved = move_to(file, *chosen); !moved) report("could not save a download", moved.error());
    auto& last = LAST_FOLDER();
    std::lock_guard lock(last.mutex);
    if (chosen->has_parent_path()) {
      last.folder = chosen->parent_path();
    } else {
      last.folder.reset();
    }
  }
  remove_numbered_folder(file);
  ask_next(app);
}

SavingTable& SAVING() {
  static SavingTable table;
  return table;
}

std::optional<Saving> take(std::uint64_t id) {
  auto& saving = SAVING();
  std::lock_guard lock(saving.mutex);
  const auto it = saving.entries.find(id);
  if (it == saving.entries.end()) return std::nullopt;
  Saving entry = std::move(it->second);
  saving.entries.erase(it);
  return entry;
}

std::expected<void, std::string> append(std::uint64_t id, std::string_view base64) {
  if (base64.size() > MAX_PIECE) return std::unexpected(std::string("piece too large"));
  LUMORA_TRY_VOID(text::decode_base64(base64));
  auto& saving = SAVING();
  std::lock_guard lock(saving.mutex);
  if (!saving.entries.contains(id)) return std::unexpected(std::string("no such download"));
  return {};
}

std::expected<void, std::string> download_begin(const platform::App&, std::string, std::string) {
  return std::unexpected(WEBVIEW_SAVES);
}

std::expected<void, std::string> download_append(std::uint64_t id, std::string base64) { return append(id, base64); }

std::expected<void, std::string> download_finish(const platform::App&, std::optional<std::uint64_t> id, bool) {
  if (id) {
    if (auto entry = take(*id)) {
      std::error_code ignored;
      std::filesystem::remove_all(entry->file.parent_path(), ignored);
    }
  }
  return std::unexpected(WEBVIEW_SAVES);
}

}  // namespace lumora::downloads
