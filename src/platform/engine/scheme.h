// The custom scheme that serves the built-in pages.
#pragma once

#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace lumora::platform {

struct Context;

// Built-in pages live at lumora-app://localhost/<path>.
inline constexpr const char* ASSET_SCHEME = "lumora-app";
inline constexpr const char* ASSET_HOST = "localhost";
// The host under which the same pages would be served over http(s).
inline constexpr const char* ASSET_HOST_HTTP = "lumora-app.localhost";

// The URL of a built-in page ("index.html" → "lumora-app://localhost/index.html").
std::string asset_url(const std::string& page);

// Registers the scheme on the web context: secure, CORS-enabled, served from
// the context's asset table.
void register_asset_scheme(WebKitWebContext* web_context, const Context& context);

}  // namespace lumora::platform
