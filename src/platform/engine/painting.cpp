/*
 * Decides once at startup whether GL renders in software and, if so, sets each engine switch the
 * user left unset, recording which ones it set. child_environment and unset_switches_in then strip
 * only those recorded switches from what the shell passes to the programs it starts.
 */
#include "platform/engine/painting.h"

#include <gio/gio.h>

#include <iterator>
#include <string_view>

namespace lumora::platform::painting {

namespace {

// The order here fixes the index of each switch's flag in g_set_here.
constexpr const char* SWITCHES[] = {kCpuPaintingVariable, kNoCompositingVariable};

// Set by choose_for_web_processes() on the main thread before other threads
// start; read-only after that.
bool g_set_here[std::size(SWITCHES)] = {};

// Mesa's reading of a boolean variable.
bool mesa_true(const char* value) {
  if (!value) return false;
  const std::string_view v(value);
  // Only "1" or, in any case, "true", "y" or "yes" count; "0", "no", "" and an unset variable give
  // false.
  return v == "1" || g_ascii_strcasecmp(value, "true") == 0 || g_ascii_strcasecmp(value, "y") == 0 ||
         g_ascii_strcasecmp(value, "yes") == 0;
}

}  // namespace

bool software_gl(const std::filesystem::path& dri, const char* always_software) {
  if (mesa_true(always_software)) return true;
  std::error_code ec;
  // Errors are swallowed into ec, so a missing or unreadable folder gives no entries and counts as
  // software GL.
  for (const auto& entry : std::filesystem::directory_iterator(dri, ec))
    if (entry.path().filename().string().starts_with("renderD")) return false;
  return true;
}

void choose_for_web_processes() {
  if (!software_gl("/dev/dri", g_getenv("LIBGL_ALWAYS_SOFTWARE"))) return;
  for (std::size_t i = 0; i < std::size(SWITCHES); ++i) {
    // A value the user set, even "0", is kept and never flagged, so children inherit it.
    if (g_getenv(SWITCHES[i])) continue;
    g_setenv(SWITCHES[i], "1", TRUE);
    g_set_here[i] = true;
  }
}

char** child_environment() {
  char** environment = g_get_environ();
  for (std::size_t i = 0; i < std::size(SWITCHES); ++i)
    if (g_set_here[i]) environment = g_environ_unsetenv(environment, SWITCHES[i]);
  return environment;
}

void unset_switches_in(GAppLaunchContext* launch) {
  for (std::size_t i = 0; i < std::size(SWITCHES); ++i)
    if (g_set_here[i]) g_app_launch_context_unsetenv(launch, SWITCHES[i]);
}

}  // namespace lumora::platform::painting
