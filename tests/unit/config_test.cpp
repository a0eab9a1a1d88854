/*
 * Checks the fixed configuration: both content security policies built around the app origin, the
 * plugin settings as compact JSON, the layout of the updater public key, and the context of
 * package data and window icon. The key check decodes base64 twice with GLib, first the whole key
 * and then its second line, and requires the key id to match in both.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include "config.h"

using namespace lumora;

TEST(Config, PoliciesAreBuiltInOrder) {
  const std::string origin(config::APP_ORIGIN);
  EXPECT_EQ(config::production_policy(),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; connect-src " +
                origin + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_EQ(config::development_policy(),
            "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self'; "
            "font-src 'self'; connect-src " +
                origin + " http://127.0.0.1:* ws://127.0.0.1:*; base-uri 'none'; form-action 'none'");
  EXPECT_EQ(origin.find('/', 8), std::string::npos) << "the origin has no path or trailing slash";
}

TEST(Config, PluginSettingsKeepSortedKeys) {
  // nlohmann::json objects dump their keys in sorted order with no spaces, so "appLink" comes
  // before "scheme" and "desktop" before "mobile".
  EXPECT_EQ(config::deep_link_settings().dump(),
            R"({"desktop":{"schemes":["mailto","lumora"]},"mobile":[{"appLink":false,"scheme":["lumora"]}]})");
  auto updater = config::updater_settings();
  EXPECT_EQ(updater.dump(), R"({"endpoints":[")" + std::string(config::UPDATE_ENDPOINT) + R"("],"pubkey":")" +
                                config::updater_pubkey() +
                                R"(","requireSignedVersion":true,"windows":{"installMode":"passive"}})");
  EXPECT_TRUE(std::string(config::UPDATE_ENDPOINT).starts_with("https://"));
  EXPECT_TRUE(std::string(config::UPDATE_ENDPOINT).ends_with("/desktop/latest.json"));
}

TEST(Config, UpdaterPublicKeyHasTheMinisignShape) {
  const std::string key = config::updater_pubkey();
  // 152 base64 characters with no padding decode to exactly 114 bytes: a 56-byte comment line, a
  // line feed, a 56-character base64 line and a final line feed.
  ASSERT_EQ(key.size(), 152u);
  EXPECT_EQ(key.find('='), std::string::npos);
  gsize len = 0;
  guchar* raw = g_base64_decode(key.c_str(), &len);
  std::string text(reinterpret_cast<char*>(raw), len);
  g_free(raw);
  ASSERT_EQ(text.size(), 114u);
  auto nl = text.find('\n');
  ASSERT_EQ(nl, 56u);
  EXPECT_EQ(text.back(), '\n');
  const std::string comment = text.substr(0, 56), record_b64 = text.substr(57, 56);
  EXPECT_TRUE(comment.starts_with("untrusted comment: minisign public key"));
  const std::string key_id_hex = comment.substr(40);
  ASSERT_EQ(key_id_hex.size(), 16u);
  EXPECT_EQ(key_id_hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  guchar* record = g_base64_decode(record_b64.c_str(), &len);
  // 56 base64 characters give 42 bytes: the two tag bytes checked next, an 8-byte key id and 32
  // more bytes.
  ASSERT_EQ(len, 42u);
  EXPECT_EQ(record[0], 'E');
  EXPECT_EQ(record[1], 'd');
  // The key id is stored little-endian; the comment writes it big-endian.
  char id[17];
  // Byte 9 is printed first and byte 2 last; each call writes two digits and a terminator that the
  // next call overwrites.
  for (int i = 0; i < 8; ++i) std::snprintf(id + 2 * i, 3, "%02X", record[2 + 7 - i]);
  EXPECT_EQ(std::string(id), key_id_hex);
  g_free(record);
}

TEST(Config, ContextCarriesPackageInfoAndIcon) {
  auto context = config::build_context();
  EXPECT_EQ(context.package.name, "Lumora");
  EXPECT_EQ(context.package.version.to_string(), LUMORA_PROJECT_VERSION);
  EXPECT_EQ(context.package.version.major, LUMORA_PROJECT_VERSION_MAJOR);
  EXPECT_EQ(context.package.version.minor, LUMORA_PROJECT_VERSION_MINOR);
  EXPECT_EQ(context.package.version.patch, LUMORA_PROJECT_VERSION_PATCH);
  EXPECT_EQ(context.package.package_name, "lumora-shell");
  EXPECT_EQ(context.package.description, "Native shell (desktop and mobile) for the Lumora web app");
  EXPECT_EQ(context.package.authors, "");
  EXPECT_EQ(context.version_text, LUMORA_PROJECT_VERSION);
  EXPECT_EQ(context.default_window_icon.size(), 4096u);
  ASSERT_NE(context.capability, nullptr);
  // The corners of the icon's tile are transparent.
  EXPECT_EQ(context.default_window_icon[3], 0);
}
