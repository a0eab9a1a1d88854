// The program's own file, which an update replaces.
#pragma once

#include <unistd.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace lumora::platform::updater {

// The file an update replaces, and which the restart after it starts:
// $APPIMAGE when this program runs from inside the image that $APPDIR names,
// else the running executable.
std::filesystem::path program_file();
// The decision of program_file over its inputs: the two variables (null
// when unset) and the running executable's path.
std::filesystem::path choose_program_file(const char* appimage, const char* appdir,
                                          const std::filesystem::path& running);

// A replacement that took place. Once the rename is done the new file is the
// target, for this start and the next; the folder's sync that follows only
// makes the rename outlast a crash of the machine, so its failure is told
// beside the success, never as a failure to replace.
struct Replaced {
  std::optional<std::string> unsynced;  // why the folder could not be synced, when it could not
};

// Syncs an open folder as fsync(2) does: 0, or -1 with errno set.
using SyncFolder = int (*)(int fd);

// Replaces `target` atomically: a temporary file in the same folder, mode
// 0755, written in full and synced, then renamed over the target, and the
// folder synced with `sync_folder`. Temporary files that earlier, killed
// installs left beside the target go first. An error means that the target
// is as it was.
std::expected<Replaced, std::string> replace_file(const std::filesystem::path& target,
                                                  std::span<const unsigned char> bytes,
                                                  SyncFolder sync_folder = ::fsync);

}  // namespace lumora::platform::updater
