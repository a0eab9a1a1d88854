// Fatal programming errors and start-up failures.
#pragma once

#include <string>

namespace lumora::platform {

// Reports "thread '<name>' panicked: <message>" on standard error and ends
// the process with status 101. Never returns.
[[noreturn]] void panic(const std::string& message);

// Names the calling thread in panic reports (the main thread is "main").
void set_thread_name(const std::string& name);

}  // namespace lumora::platform
