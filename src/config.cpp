/*
 * Builds the program's compiled-in application context. It assembles the content-security
 * policies, the deep-link and updater plugin settings, and the updater public key from build-time
 * values. build_context collects these together with the package data, the generated assets and
 * icon, and the resolved capability into one platform::Context.
 */
#include "config.h"

#include "generated.h"
#include "permissions.h"
#include "platform/app/panic.h"
#include "text/base64.h"

namespace lumora::config {

namespace {

// Joins the directives with "; ", for example {"a", "b"} gives "a; b".
std::string join(std::initializer_list<std::string> directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

}  // namespace

// Everything is denied by default. Scripts, styles, images and fonts may come only from the page's
// own origin, and network connections may go only to APP_ORIGIN.
std::string production_policy() {
  return join({"default-src 'none'", "script-src 'self'", "style-src 'self'", "img-src 'self'", "font-src 'self'",
               "connect-src " + std::string(APP_ORIGIN), "base-uri 'none'", "form-action 'none'",
               "frame-ancestors 'none'"});
}

// Unlike the production policy, this one allows inline scripts and styles, HTTP and WebSocket
// connections to loopback on any port, and it sets no frame-ancestors directive.
std::string development_policy() {
  return join({"default-src 'none'", "script-src 'self' 'unsafe-inline'", "style-src 'self' 'unsafe-inline'",
               "img-src 'self'", "font-src 'self'",
               "connect-src " + std::string(APP_ORIGIN) + " http://127.0.0.1:* ws://127.0.0.1:*", "base-uri 'none'",
               "form-action 'none'"});
}

nlohmann::json deep_link_settings() {
  return {{"desktop", {{"schemes", {"mailto", "lumora"}}}},
          {"mobile", nlohmann::json::array({{{"appLink", false}, {"scheme", {"lumora"}}}})}};
}

std::string updater_pubkey() {
  std::string out = text::encode_base64(LUMORA_BUILD_UPDATE_PUBKEY_TEXT);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

nlohmann::json updater_settings() {
  return {{"endpoints", {std::string(UPDATE_ENDPOINT)}},
          {"pubkey", updater_pubkey()},
          {"requireSignedVersion", true},
          {"windows", {{"installMode", "passive"}}}};
}

platform::Context build_context() {
  platform::Context context;
  auto version = text::parse_semver(VERSION_TEXT);
  // A version text that is not valid semver stops the program at startup, with the parser's error
  // in the message.
  if (!version) platform::panic("invalid version text " + std::string(VERSION_TEXT) + ": " + version.error());
  context.package = {std::string(PRODUCT_NAME), *version, "",
                     "Native shell (desktop and mobile) for the Lumora web app", "lumora-shell"};
  context.product_name = PRODUCT_NAME;
  context.version_text = VERSION_TEXT;
  context.identifier = APP_ID;
  context.production_policy = production_policy();
  context.development_policy = development_policy();
  context.plugins["deep-link"] = deep_link_settings();
  context.plugins["updater"] = updater_settings();
  context.default_window_icon = generated::WINDOW_ICON_RGBA;
  context.assets = &generated::ASSETS;
  context.capability = permissions::resolved_capability();
  context.test_trust_pem = LUMORA_BUILD_TEST_TRUST_CERT_PEM;
  context.web_extension_dir = LUMORA_BUILD_WEB_EXTENSION_DIR;
  return context;
}

}  // namespace lumora::config
