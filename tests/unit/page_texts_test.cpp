// The page texts as the build fills them in, and the init script of window
// "main" that it composes from them.
#include "page_texts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "config.h"
#include "generated.h"
#include "platform/engine/assets.h"

using namespace lumora;
using page_texts::compose_init_script;

namespace {

// Counts matches by restarting one byte after each, so overlapping matches count: "aaa" holds "aa"
// twice.
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Reads a file of the source tree; a missing file gives an empty string.
std::string source(const std::string& path) {
  std::ifstream in(std::string(LUMORA_SOURCE_DIR) + "/" + path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file of the built-in page table, as the program serves it.
std::string shipped(std::string_view path) {
  // An entry whose path differs from the one asked for counts as absent, and so does a failed
  // decompression; both yield an empty string.
  const platform::Asset* asset = platform::lookup(generated::ASSETS, path);
  if (!asset || asset->path != path) return {};
  return platform::decompress(*asset).value_or("");
}

}  // namespace

// In Style syntax a value goes in bare, while in Script syntax text becomes a double-quoted
// literal and numbers stay plain. Every occurrence is replaced, and names that only look like
// placeholders are left alone.
TEST(PageTexts, FillInTheValuesInTheSyntaxOfTheText) {
  using page_texts::Syntax;
  using namespace page_values;
  const std::string element(SPLASH_ELEMENT);
  const std::string quoted = "\"" + element + "\"";
  struct Case {
    const char* text;
    Syntax syntax;
    std::string filled;
  } cases[] = {
      {"__SPLASH_ELEMENT__[data-leaving] { transition: opacity __SPLASH_FADE_MS__ms; }", Syntax::Style,
       element + "[data-leaving] { transition: opacity " + std::to_string(SPLASH_FADE_MS) + "ms; }"},
      {"createElement(__SPLASH_ELEMENT__); setTimeout(f, __SPLASH_REMOVE_MS__);", Syntax::Script,
       "createElement(" + quoted + "); setTimeout(f, " + std::to_string(SPLASH_REMOVE_MS) + ");"},
      {"__SPLASH_BEAT_MS__ __SPLASH_DRIFT_MS__ __SPLASH_HOLD_MS__ __SPLASH_FONT_WAIT_MS__", Syntax::Script,
       std::to_string(SPLASH_BEAT_MS) + " " + std::to_string(SPLASH_DRIFT_MS) + " " + std::to_string(SPLASH_HOLD_MS) +
           " " + std::to_string(SPLASH_FONT_WAIT_MS)},
      {"const HOME = __APP_ORIGIN__ + \"/\";", Syntax::Script,
       "const HOME = \"" + std::string(config::APP_ORIGIN) + "\" + \"/\";"},
      {"setTimeout(connect, __START_RETRY_DELAY_MS__); // __START_CHECK_TIMEOUT_MS__", Syntax::Script,
       "setTimeout(connect, " + std::to_string(START_RETRY_DELAY_MS) + "); // " + std::to_string(START_CHECK_TIMEOUT_MS)},
      {"a __SPLASH_ELEMENT__ b __SPLASH_ELEMENT__", Syntax::Script, "a " + quoted + " b " + quoted},
      {"__LUMORA_NATIVE__ and __lumoraSplash are names, not placeholders", Syntax::Script,
       "__LUMORA_NATIVE__ and __lumoraSplash are names, not placeholders"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_texts::fill(c.text, c.syntax), c.filled) << c.text;
}

// Only the placeholder names of the Script table are used here; no shipped .js or .css file and
// not the generated init script may contain any of them.
TEST(PageTexts, ShippedScriptsAndStylesHoldNoPlaceholder) {
  for (const auto& asset : generated::ASSETS.entries) {
    if (!asset.path.ends_with(".js") && !asset.path.ends_with(".css")) continue;
    const std::string text = shipped(asset.path);
    // Empty means the entry is missing or did not decompress, and the search below would then
    // prove nothing.
    ASSERT_FALSE(text.empty()) << asset.path;
    for (const auto& [placeholder, value] : page_texts::placeholders(page_texts::Syntax::Script))
      EXPECT_EQ(text.find(placeholder), std::string::npos) << asset.path << ": " << placeholder;
  }
  for (const auto& [placeholder, value] : page_texts::placeholders(page_texts::Syntax::Script))
    EXPECT_EQ(generated::INIT_SCRIPT.find(placeholder), std::string::npos) << placeholder;
}

TEST(InitScript, JoinsSplashAndBridgeWithPlaceholdersFilled) {
  // The shipped bridge script holds each placeholder as often as it is filled in.
  const std::string bridge = source("pages/bridge.js");
  EXPECT_EQ(count(bridge, "__APP_ORIGIN__"), 1u);
  EXPECT_EQ(count(bridge, "__IS_MOBILE__"), 2u);
  EXPECT_EQ(count(bridge, "__IS_ANDROID__"), 1u);
  EXPECT_EQ(count(bridge, "__SPLASH_CSS__"), 1u);

  const std::string splash_js = shipped("/splash.js");
  const std::string splash_css = shipped("/splash.css");
  // Splash script first and bridge second, with the CSS passed separately to fill __SPLASH_CSS__
  // and the origin to fill __APP_ORIGIN__.
  const std::string script = compose_init_script(splash_js, bridge, splash_css, config::APP_ORIGIN);
  // The program's init script is the one composed from the shipped texts.
  EXPECT_EQ(generated::INIT_SCRIPT, script);
  ASSERT_FALSE(splash_js.empty());
  // splash_js ends with a newline, so the single extra newline after it forms the blank line.
  ASSERT_EQ(splash_js.back(), '\n');
  EXPECT_TRUE(script.starts_with(splash_js));
  // A blank line separates the two scripts.
  EXPECT_EQ(script.substr(splash_js.size(), 1), "\n");
  for (auto placeholder : {"__APP_ORIGIN__", "__IS_MOBILE__", "__IS_ANDROID__", "__SPLASH_CSS__"})
    EXPECT_EQ(script.find(placeholder), std::string::npos) << placeholder;
  // The origin must appear as a double-quoted string, the Script syntax for text.
  EXPECT_NE(script.find("\"" + std::string(config::APP_ORIGIN) + "\""), std::string::npos);
  // The style text arrives as one JSON string.
  EXPECT_NE(script.find(nlohmann::json(splash_css).dump()), std::string::npos);
}

// Tracing the call: first the splash text S\n, then one newline, then the bridge. In it the origin
// is quoted, both __IS_MOBILE__ occurrences and __IS_ANDROID__ become false, and the CSS becomes a
// JSON string with its quotes, backslash and newline escaped.
TEST(InitScript, FillsEveryOccurrenceAndQuotesTheOrigin) {
  std::string script = compose_init_script("S\n", "a=__APP_ORIGIN__;m=__IS_MOBILE__||__IS_MOBILE__;x=__IS_ANDROID__;c=__SPLASH_CSS__",
                                           "a{content:\"\\\"\"}\n", "https://o.example");
  EXPECT_EQ(script, "S\n\na=\"https://o.example\";m=false||false;x=false;c=\"a{content:\\\"\\\\\\\"\\\"}\\n\"");
}
