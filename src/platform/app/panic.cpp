/*
 * Keeps a per-thread name for panic reports, and reports a panic before ending the process with
 * status 101.
 */
#include "platform/app/panic.h"

#include <pthread.h>

#include "base/report.h"

namespace lumora::platform {

namespace {
thread_local std::string thread_name;
}

void set_thread_name(const std::string& name) {
  thread_name = name;
  // Linux limits a thread's name to 15 bytes, so the longer name goes only into the reports.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void panic(const std::string& message) {
  std::string name = thread_name.empty() ? "<unnamed>" : thread_name;
  report_line("thread '" + name + "' panicked: " + message);
  end_process(101);
}

}  // namespace lumora::platform
