#include "platform/update/program_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/system_error.h"
#include "text/ascii.h"

namespace lumora::platform::updater {

namespace {

std::string os_error(std::string_view what, const std::filesystem::path& path, int error) {
  return "could not " + std::string(what) + " " + path.string() + ": " + system_error_text(error);
}

// Whether `name` is a temporary file that replace_file made for a target
// named `target_name`.
bool is_install_leftover(std::string_view name, std::string_view target_name) {
  // The name replace_file's temporary file gets: "." + the target's name +
  // ".update-" + the six characters mkostemp fills in.
  const std::string prefix = "." + std::string(target_name) + ".update-";
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  return std::ranges::all_of(name.substr(prefix.size()), [](char c) { return text::is_ascii_alphanumeric(c); });
}

std::filesystem::path running_program() {
  std::error_code error;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return {};
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

// Removes the temporary files that earlier installs into `folder` left when
// they were killed before their rename: regular files only, under exactly
// the temporary name of `target_name`.
void remove_install_leftovers(const std::filesystem::path& folder, std::string_view target_name) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = readdir(dir)) {
    if (!is_install_leftover(entry->d_name, target_name)) continue;
    struct stat info {};
    if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    unlinkat(dirfd(dir), entry->d_name, 0);
  }
  closedir(dir);
}

}  // namespace

std::filesystem::path choose_program_file(const char* appimage, const char* appdir,
                                            const std::filesystem::path& running) {
  // Programs started from an AppImage inherit APPIMAGE and APPDIR from it, so
  // the pair names this program only while this program runs from inside the
  // mounted image that APPDIR names.
  if (!appimage || !*appimage || !appdir || !*appdir || running.empty()) return running;
  std::error_code error;
  const auto mount = std::filesystem::weakly_canonical(appdir, error);
  if (error || mount.empty()) return running;
  const auto inside = running.lexically_relative(mount);
  if (inside.empty() || *inside.begin() == ".." || *inside.begin() == ".") return running;
  return appimage;
}

std::filesystem::path program_file() {
  return choose_program_file(std::getenv("APPIMAGE"), std::getenv("APPDIR"), running_program());
}

std::expected<Replaced, std::string> replace_file(const std::filesystem::path& target,
                                                  std::span<const unsigned char> bytes, SyncFolder sync_folder) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  remove_install_leftovers(folder, target.filename().string());
  std::string temp = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("create a temporary file next to", target, errno));

  auto fail = [&](std::string_view what, const std::filesystem::path& path, int error, bool open) {
    if (open) close(fd);
    unlink(temp.c_str());
    return std::unexpected(os_error(what, path, error));
  };
  if (fchmod(fd, 0755) != 0) return fail("set the mode of", temp, errno, true);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", temp, errno, true);
    }
    written += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) return fail("sync", temp, errno, true);
  if (close(fd) != 0) return fail("close", temp, errno, false);
  if (rename(temp.c_str(), target.c_str()) != 0) return fail("replace", target, errno, false);

  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Replaced{os_error("open the folder of", target, errno)};
  const int synced = sync_folder(dir);
  const int sync_error = errno;
  close(dir);
  if (synced != 0) return Replaced{os_error("sync the folder of", target, sync_error)};
  return Replaced{};
}


}  // namespace lumora::platform::updater
