#include "downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <fstream>
#include <system_error>
#include <vector>

#include "base/report.h"
#include "base/system_error.h"
#include "base/try.h"
#include "platform/dialogs.h"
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



// Copies `from` to `to` without ever leaving a cut file under `to` or losing
// the file it replaces: the copy is written beside `to` under a temporary
// name, synced, then renamed over it; on failure the temporary copy goes and
// whatever was at `to` stays. The error is the system's text.
std::expected<void, std::string> copy_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(system_error_text(errno));
  struct stat info {};
  if (::fstat(in, &info) != 0) {
    const int error = errno;
    ::close(in);
    return std::unexpected(system_error_text(error));
  }
  std::filesystem::path folder = to.parent_path();
  if (folder.empty()) folder = ".";
  std::string temp = (folder / ("." + to.filename().string() + ".lumora-XXXXXX")).string();
  const int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return std::unexpected(system_error_text(error));
  }
  auto fail = [&](int error, bool out_open) {
    if (out_open) ::close(out);
    ::close(in);
    ::unlink(temp.c_str());
    return std::unexpected(system_error_text(error));
  };
  if (::fchmod(out, info.st_mode & 0777) != 0) return fail(errno, true);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno, true);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(errno, true);
      done += w;
    }
  }
  if (::fsync(out) != 0) return fail(errno, true);
  if (::close(out) != 0) return fail(errno, false);
  if (::rename(temp.c_str(), to.c_str()) != 0) return fail(errno, false);
  ::close(in);
  return {};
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
    std::error_code error;
    std::filesystem::rename(file, *chosen, error);
    if (error) {
      if (auto copied = copy_over(file, *chosen); !copied) report("could not save a download", copied.error());
    }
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
  LUMORA_TRY(bytes, text::decode_base64(base64));

  std::filesystem::path file;
  {
    auto& saving = SAVING();
    std::lock_guard lock(saving.mutex);
    const auto it = saving.entries.find(id);
    if (it == saving.entries.end()) return std::unexpected(std::string("no such download"));
    file = it->second.file;
  }
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return std::unexpected("could not write " + file.string());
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
