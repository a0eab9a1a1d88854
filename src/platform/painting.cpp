/*
 * Sets the web processes' CPU painting switch when GL renders in software, and remembers having
 * set it so that the environments given to other started programs can drop it again.
 */
#include "platform/painting.h"

#include <gio/gio.h>

#include <string_view>

namespace lumora::platform::painting {

namespace {

// Set by choose_for_web_processes() on the main thread before other threads
// start; read-only after that.
bool g_set_here = false;

// Mesa's reading of a boolean variable.
bool mesa_true(const char* value) {
  if (!value) return false;
  const std::string_view v(value);
  return v == "1" || g_ascii_strcasecmp(value, "true") == 0 || g_ascii_strcasecmp(value, "y") == 0 ||
         g_ascii_strcasecmp(value, "yes") == 0;
}

}  // namespace

bool software_gl(const std::filesystem::path& dri, const char* always_software) {
  if (mesa_true(always_software)) return true;
  std::error_code ec;
  // With the error code, a missing or unreadable folder ends the loop at once and counts as
  // software GL; for example, no /dev/dri returns true.
  for (const auto& entry : std::filesystem::directory_iterator(dri, ec))
    if (entry.path().filename().string().starts_with("renderD")) return false;
  return true;
}

void choose_for_web_processes() {
  // A switch already in the environment is the user's, so nothing is changed.
  if (g_getenv(kCpuPaintingVariable)) return;
  if (!software_gl("/dev/dri", g_getenv("LIBGL_ALWAYS_SOFTWARE"))) return;
  g_setenv(kCpuPaintingVariable, "1", TRUE);
  g_set_here = true;
}

char** child_environment() {
  char** environment = g_get_environ();
  return g_set_here ? g_environ_unsetenv(environment, kCpuPaintingVariable) : environment;
}

void unset_switch_in(GAppLaunchContext* launch) {
  if (g_set_here) g_app_launch_context_unsetenv(launch, kCpuPaintingVariable);
}

}  // namespace lumora::platform::painting
