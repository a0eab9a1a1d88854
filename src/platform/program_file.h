// The program's own file, which an update replaces.
#pragma once

#include <expected>
#include <filesystem>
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

// Replaces `target` atomically: a temporary file in the same folder, mode
// 0755, written in full and synced, then renamed over the target. Temporary
// files that earlier, killed installs left beside the target go first.
std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::span<const unsigned char> bytes);

}  // namespace lumora::platform::updater
