// How the build turns the files of pages/ into the texts that the program
// ships: the placeholders of page_values.h filled in, the init script of
// window "main" composed, and the hashes of the built-in page scripts that the
// built-in pages' policy lists. Used by the generator of the page table
// (tools/gen_assets.cpp) and by the tests that check what it made.
#pragma once

#include <glib.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "page_values.h"
#include "text/json.h"
#include "text/replace.h"

namespace lumora::page_texts {

// How a value is written in a text: in a script as a literal (a text as a
// JSON string, a number or a boolean as it stands); in a style sheet as it
// stands (a text as an identifier, a number before its unit).
enum class Syntax { Script, Style };

struct Values {
  std::string_view app_origin = page_values::APP_ORIGIN;
  std::string_view splash_css;  // the shipped loading-screen style, for the init script
};

// Every placeholder of page_values.h, and those of the bridge script, with
// its value as `syntax` writes it, in the order in which they are filled in.
inline std::vector<std::pair<std::string_view, std::string>> placeholders(Syntax syntax, const Values& values = {}) {
  const auto as_text = [&](std::string_view value) {
    return syntax == Syntax::Script ? text::json_string(value) : std::string(value);
  };
  using namespace page_values;
  return {
      {"__START_CHECK_TIMEOUT_MS__", std::to_string(START_CHECK_TIMEOUT_MS)},
      {"__START_RETRY_DELAY_MS__", std::to_string(START_RETRY_DELAY_MS)},
      {"__SPLASH_ELEMENT__", as_text(SPLASH_ELEMENT)},
      {"__SPLASH_BEAT_MS__", std::to_string(SPLASH_BEAT_MS)},
      {"__SPLASH_DRIFT_MS__", std::to_string(SPLASH_DRIFT_MS)},
      {"__SPLASH_FADE_MS__", std::to_string(SPLASH_FADE_MS)},
      {"__SPLASH_REMOVE_MS__", std::to_string(SPLASH_REMOVE_MS)},
      {"__SPLASH_HOLD_MS__", std::to_string(SPLASH_HOLD_MS)},
      {"__SPLASH_FONT_WAIT_MS__", std::to_string(SPLASH_FONT_WAIT_MS)},
      // The bridge script's four, in this order.
      {"__APP_ORIGIN__", as_text(values.app_origin)},
      {"__IS_MOBILE__", "false"},
      {"__IS_ANDROID__", "false"},
      {"__SPLASH_CSS__", as_text(values.splash_css)},
  };
}

// `text` with every placeholder replaced by its value wherever it occurs.
inline std::string fill(std::string text, Syntax syntax, const Values& values = {}) {
  for (const auto& [placeholder, value] : placeholders(syntax, values))
    text = text::replace_all(std::move(text), placeholder, value);
  return text;
}

// The shipped text of the file at `path` of pages/ ("/index.js"): scripts
// and style sheets filled in, other files as they are.
inline std::string shipped(std::string_view path, std::string bytes) {
  if (path.ends_with(".js")) return fill(std::move(bytes), Syntax::Script);
  if (path.ends_with(".css")) return fill(std::move(bytes), Syntax::Style);
  return bytes;
}

// The init script of window "main": the shipped loading-screen script, a
// newline, and the bridge script filled in with the web app's origin and the
// shipped loading-screen style.
inline std::string compose_init_script(std::string_view splash_js, std::string_view bridge_js,
                                       std::string_view splash_css, std::string_view app_origin) {
  std::string script(splash_js);
  script += '\n';
  script += fill(std::string(bridge_js), Syntax::Script, {.app_origin = app_origin, .splash_css = splash_css});
  return script;
}

// The built-in page scripts whose hashes the built-in pages' policy lists, in
// the order of the policy's hash sources.
inline constexpr std::array<std::string_view, 4> SCRIPTS = {"dialog.js", "about.js", "index.js", "splash.js"};

// "'sha256-" + the standard Base64 of the SHA-256 digest of `bytes` + "'".
inline std::string sha256_source(std::string_view bytes) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, len);
  std::string out = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return out;
}

}  // namespace lumora::page_texts
