// How the web engine's web processes paint page content.
//
// The engine paints layers through GL whenever it has GL. Where GL is a
// software rasterizer (a machine without a GPU render node, or Mesa told to
// render in software), that is CPU painting through an emulated GPU: each
// layer's tiles, the rasterizer's render targets and glyph atlases all live
// in the web process's heap, and the engine keeps what it made for as long as
// the page lives, far more than the engine's own CPU painting path, which
// paints the same pixels with the 2D library's raster back end on worker
// threads (bench/NOTES.md has the figures). There the web processes are told
// to use that path; with a GPU the engine's choice stands.
//
// The engine reads its switch from the environment that its web processes
// inherit; an explicit setting of the user's is left as it is. Programs the
// shell starts for other reasons get their environment without the switch
// that the shell set.
#pragma once

#include <filesystem>

typedef struct _GAppLaunchContext GAppLaunchContext;

namespace lumora::platform::painting {

inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Whether GL in this session renders in software: `dri` (the DRM device
// folder) has no render node, or `always_software` (the value of Mesa's
// LIBGL_ALWAYS_SOFTWARE, or null) is one of Mesa's true values.
bool software_gl(const std::filesystem::path& dri, const char* always_software);

// Sets the switch for the web processes to come when GL renders in software
// and the user set nothing. Call before any other thread starts: it changes
// the process environment.
void choose_for_web_processes();

// An environment for a program that the shell starts: the process's own,
// without the switch when choose_for_web_processes() set it. Free with
// g_strfreev.
char** child_environment();

// Unsets the switch in the environment of the programs started through
// `launch`, when choose_for_web_processes() set it.
void unset_switch_in(GAppLaunchContext* launch);

}  // namespace lumora::platform::painting
