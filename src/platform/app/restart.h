// Starting the program again, as the restart after an update does.
//
// The new process runs the program's file that an update replaces
// (program_file.h), so it is the new version, in this process's environment
// without the painting switches that this process set for its web processes
// (painting.h): the new one chooses them for itself. It gets no arguments:
// the link that this process was started with (a click on a `mailto:` link
// starts the program with it) has been routed already, and the new process
// would open it again. It opens the website data that this process leaves, so
// the web engine is shut down first where it can be (shut_down_web_engine of
// web_context.h).
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace lumora::platform {

// Starts the new process, with `variables` (name, value) set in its
// environment on top of the above, and does not wait for it.
std::expected<void, std::string> start_program_again(
    const std::vector<std::pair<std::string, std::string>>& variables = {});

}  // namespace lumora::platform
