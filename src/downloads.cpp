#include "downloads.h"

#include <fstream>
#include <system_error>

#include "text/base64.h"

namespace lumora::downloads {

namespace {

const std::string WEBVIEW_SAVES = "the webview saves downloads on this platform";

}  // namespace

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
