// Starting the program again, as the restart after an update does.
//
// The new process runs the program's file that an update replaces
// (program_file.h), so it is the new version, with this process's arguments,
// in this process's environment without the painting switches that this
// process set for its web processes (painting.h): the new one chooses them
// for itself. It opens the website data that this process leaves, so the web
// engine is shut down first (shut_down_web_engine of web_context.h).
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace lumora::platform {

// Starts the new process for `command_line` (program path first, as
// command_line() of app.h gives it) and does not wait for it.
std::expected<void, std::string> start_program_again(std::vector<std::string> command_line);

}  // namespace lumora::platform
