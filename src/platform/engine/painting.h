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
// There, too, the engine is told not to composite layers through GL. It would
// otherwise composite them through GL in each web process, which on a
// software rasterizer means making GL contexts and compiling the compositor's
// shaders with the rasterizer's compiler before the first frame, only to
// composite on the CPU in the end, which makes each web process much slower to
// reach its first page (bench/NOTES.md). Without it the web process paints
// the page straight into memory that this process draws.
//
// The engine reads these switches from the environment of this process and
// of the web processes, which inherit it; an explicit setting of the user's
// is left as it is. Programs the shell starts for other reasons get their
// environment without the switches that the shell set.
#pragma once

#include <filesystem>

typedef struct _GAppLaunchContext GAppLaunchContext;

namespace lumora::platform::painting {

inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
inline constexpr const char* kNoCompositingVariable = "WEBKIT_DISABLE_COMPOSITING_MODE";

// Whether GL in this session renders in software: `dri` (the DRM device
// folder) has no render node, or `always_software` (the value of Mesa's
// LIBGL_ALWAYS_SOFTWARE, or null) is one of Mesa's true values.
bool software_gl(const std::filesystem::path& dri, const char* always_software);

// Sets each switch that the user did not set when GL renders in software.
// Call before any other thread starts and before the web engine is used: it
// changes the process environment.
void choose_for_web_processes();

// An environment for a program that the shell starts: the process's own,
// without the switches that choose_for_web_processes() set. Free with
// g_strfreev.
char** child_environment();

// The same for programs started through `launch`.
void unset_switches_in(GAppLaunchContext* launch);

}  // namespace lumora::platform::painting
