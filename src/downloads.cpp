#include "downloads.h"

#include <fstream>
#include <system_error>
#include <vector>

#include "platform/dialogs.h"
#include "report.h"
#include "text/base64.h"

namespace lumora::downloads {

namespace {

const std::string WEBVIEW_SAVES = "the webview saves downloads on this platform";
constexpr std::size_t MAX_NAME = 200;

// Decodes UTF-8 into scalar values. An invalid sequence gives U+FFFD and sets
// `valid` to false.
std::vector<char32_t> decode_utf8(std::string_view bytes, bool& valid) {
  std::vector<char32_t> out;
  valid = true;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    int length = 0;
    char32_t value = 0, min = 0;
    if (b0 < 0x80) {
      length = 1, value = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      length = 2, value = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3, value = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4, value = b0 & 0x07, min = 0x10000;
    }
    bool ok = length > 0 && i + length <= bytes.size();
    for (int k = 1; ok && k < length; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      value = (value << 6) | (b & 0x3F);
    }
    if (ok && (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))) ok = false;
    if (!ok) {
      valid = false;
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(value);
    i += length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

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
  bool valid = false;
  const auto scalars = decode_utf8(base, valid);
  if (valid) {
    std::size_t taken = 0;
    for (char32_t c : scalars) {
      if (is_control(c)) continue;
      if (taken == MAX_NAME) break;
      append_utf8(name, c);
      ++taken;
    }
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
  bool valid = false;
  for (char32_t c : decode_utf8(file.filename().string(), valid)) append_utf8(options.suggested_name, c);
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
      std::error_code copy_error;
      std::filesystem::copy_file(file, *chosen, std::filesystem::copy_options::overwrite_existing, copy_error);
      if (copy_error) report("could not save a download", copy_error.message());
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
  auto bytes = text::decode_base64(base64);
  if (!bytes) return std::unexpected(bytes.error());

  std::filesystem::path file;
  {
    auto& saving = SAVING();
    std::lock_guard lock(saving.mutex);
    const auto it = saving.entries.find(id);
    if (it == saving.entries.end()) return std::unexpected(std::string("no such download"));
    file = it->second.file;
  }
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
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
