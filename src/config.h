// The program's compiled-in configuration.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "build_config.h"
#include "page_values.h"
#include "platform/app/context.h"

namespace lumora::config {

// The web app's origin, serialized: scheme, "://", host (and a port in test builds).
using page_values::APP_ORIGIN;
inline constexpr std::string_view APP_ID = LUMORA_BUILD_APP_ID;
inline constexpr std::string_view UPDATE_ENDPOINT = LUMORA_BUILD_UPDATE_ENDPOINT;
// The project's version (CMakeLists.txt), which the package carries too.
inline constexpr std::string_view VERSION_TEXT = LUMORA_BUILD_VERSION;
inline constexpr std::string_view PRODUCT_NAME = "Lumora";
// The updater's first background check comes UPDATE_FIRST_CHECK after the start.
inline constexpr std::chrono::seconds UPDATE_FIRST_CHECK{LUMORA_BUILD_UPDATE_FIRST_CHECK_S};
// The six-character id of the commit that was built, read at build time.
extern const std::string_view COMMIT;

std::string production_policy();
std::string development_policy();
nlohmann::json deep_link_settings();
nlohmann::json updater_settings();
// The updater's public key: Base64 of minisign's two-line public key text.
std::string updater_pubkey();

// Builds the application context: the values above, the built-in pages, the
// window icon and the resolved capability. Panics if a value does not parse.
platform::Context build_context();

}  // namespace lumora::config
