// The values that the page texts share with each other and with the native
// code: the loading screen's element name and times, the web app's origin.
// Each is written once, here or (for a value of the build's configuration) in
// CMakeLists.txt. A page text names a value by its placeholder, which the
// build fills in (tools/page_texts.h); native code and tests read it here.
#pragma once

#include <string_view>

#include "build_config.h"

namespace lumora::page_values {

// __APP_ORIGIN__: the web app's origin (CMakeLists.txt), which the start page
// probes and the bridge script acts on.
inline constexpr std::string_view APP_ORIGIN = LUMORA_BUILD_APP_ORIGIN;

// __START_CHECK_TIMEOUT_MS__: when the start page gives up a probe of the
// origin that has no answer, and __START_RETRY_DELAY_MS__: when it probes
// again after a failed one (CMakeLists.txt; shorter in the test build).
inline constexpr int START_CHECK_TIMEOUT_MS = LUMORA_BUILD_START_CHECK_TIMEOUT_MS;
inline constexpr int START_RETRY_DELAY_MS = LUMORA_BUILD_START_RETRY_DELAY_MS;

// __SPLASH_ELEMENT__: the loading screen's element, a child of the page's
// root element while the screen is up. splash.js makes it, splash.css styles
// it, and the web process extension watches for its removal.
inline constexpr std::string_view SPLASH_ELEMENT = "lumora-splash";

// __SPLASH_BEAT_MS__ and __SPLASH_DRIFT_MS__: the periods of the wing beat and
// of the bird's bob and the bar's slide. The style's animations run in them
// and the script keeps them in step with the wall clock.
inline constexpr int SPLASH_BEAT_MS = 1100;
inline constexpr int SPLASH_DRIFT_MS = 2200;

// __SPLASH_FADE_MS__: the screen's fade when it is dismissed, and
// __SPLASH_REMOVE_MS__: when the script removes it at the latest, should the
// fade's end never be reported.
inline constexpr int SPLASH_FADE_MS = 220;
inline constexpr int SPLASH_REMOVE_MS = 400;
static_assert(SPLASH_REMOVE_MS > SPLASH_FADE_MS, "the screen is removed only once it has faded");

// __SPLASH_HOLD_MS__: how long, from its start, the bridge script holds the
// screen over a web app that has not drawn; __SPLASH_FONT_WAIT_MS__: how long
// it then waits at most for the page's fonts.
inline constexpr int SPLASH_HOLD_MS = 15000;
inline constexpr int SPLASH_FONT_WAIT_MS = 1000;

}  // namespace lumora::page_values
