/*
 * Spawns the program file with this process's arguments after the first, in the child environment
 * from painting, without waiting.
 */
#include "platform/restart.h"

#include <glib.h>

#include "platform/gerror.h"
#include "platform/painting.h"
#include "platform/program_file.h"

namespace lumora::platform {

std::expected<void, std::string> start_program_again(std::vector<std::string> command_line) {
  std::string program = updater::program_file().string();
  std::vector<char*> argv;
  argv.push_back(program.data());
  // The old first argument is dropped because the program file's path takes its place, so the
  // restart runs the file an update replaced.
  for (std::size_t i = 1; i < command_line.size(); ++i) argv.push_back(command_line[i].data());
  argv.push_back(nullptr);
  char** environment = painting::child_environment();
  GError* error = nullptr;
  const bool started = g_spawn_async(nullptr, argv.data(), environment, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error);
  g_strfreev(environment);
  if (!started) return std::unexpected(take_error_message(error));
  return {};
}

}  // namespace lumora::platform
