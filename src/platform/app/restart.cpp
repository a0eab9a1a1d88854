/*
 * Spawns the program file again without arguments, in the painting-adjusted child environment plus
 * the given variables, and does not wait for it.
 */
#include "platform/app/restart.h"

#include <glib.h>

#include "platform/app/gerror.h"
#include "platform/engine/painting.h"
#include "platform/update/program_file.h"

namespace lumora::platform {

std::expected<void, std::string> start_program_again(
    const std::vector<std::pair<std::string, std::string>>& variables) {
  std::string program = updater::program_file().string();
  char* argv[] = {program.data(), nullptr};
  char** environment = painting::child_environment();
  // g_environ_setenv returns the updated array, so it must be stored again; TRUE replaces a value
  // already set.
  for (const auto& [name, value] : variables)
    environment = g_environ_setenv(environment, name.c_str(), value.c_str(), TRUE);
  GError* error = nullptr;
  const bool started = g_spawn_async(nullptr, argv, environment, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error);
  // Freed whether or not the spawn succeeded.
  g_strfreev(environment);
  if (!started) return std::unexpected(take_error_message(error));
  return {};
}

}  // namespace lumora::platform
