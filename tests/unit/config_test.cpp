#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config.h"
#include "generated.h"
#include "page_scripts.h"
#include "platform/assets.h"
#include "platform/deep_link.h"

using namespace lumora;

namespace {

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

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
  ASSERT_EQ(len, 42u);
  EXPECT_EQ(record[0], 'E');
  EXPECT_EQ(record[1], 'd');
  // The key id is stored little-endian; the comment writes it big-endian.
  char id[17];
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

TEST(Assets, LookupFollowsTheFallbacks) {
  const auto& table = generated::ASSETS;
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"", "/index.html"},         {"/", "/index.html"},          {"/index.html", "/index.html"},
      {"/splash.js", "/splash.js"}, {"/index", "/index.html"},     {"/nowhere", "/index.html"},
      {"/fonts/GEIST-LICENSE.txt", "/fonts/GEIST-LICENSE.txt"},   {"/fonts", "/index.html"},
  };
  for (auto c : cases) {
    const platform::Asset* a = platform::lookup(table, c.request);
    ASSERT_NE(a, nullptr) << c.request;
    EXPECT_EQ(a->path, c.served) << c.request;
  }
}

TEST(Assets, TableHoldsTheShippedBytes) {
  for (const auto& asset : generated::ASSETS.entries) {
    auto bytes = platform::decompress(asset);
    ASSERT_TRUE(bytes) << asset.path;
    std::string shipped = read(std::string(LUMORA_SOURCE_DIR) + "/pages" + std::string(asset.path));
    if (asset.path == "/index.js") {
      // The probe target is filled in with the build's origin.
      auto at = shipped.find("__LUMORA_APP_ORIGIN__");
      ASSERT_NE(at, std::string::npos);
      shipped.replace(at, 21, config::APP_ORIGIN);
    }
    EXPECT_EQ(*bytes, shipped) << asset.path;
  }
}

TEST(Assets, ScriptHashesMatchTheScripts) {
  std::vector<std::string> expected;
  for (const auto name : page_scripts::NAMES) {
    const std::string script = "/" + std::string(name);
    const platform::Asset* a = platform::lookup(generated::ASSETS, script);
    if (!a || a->path != script) continue;
    auto bytes = platform::decompress(*a);
    ASSERT_TRUE(bytes);
    expected.push_back(page_scripts::sha256_source(*bytes));
  }
  ASSERT_EQ(generated::ASSETS.script_hashes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(generated::ASSETS.script_hashes[i], expected[i]);
    EXPECT_EQ(expected[i].size(), 53u);
  }
}

TEST(Assets, PolicyGetsHashesInScriptSrcOnly) {
  std::string_view hashes[] = {"'sha256-A'", "'sha256-B'"};
  EXPECT_EQ(platform::policy_with_hashes(config::production_policy(), hashes),
            "default-src 'none'; script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self'; img-src 'self'; "
            "font-src 'self'; connect-src " +
                std::string(config::APP_ORIGIN) + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
}

TEST(DeepLinks, HandOverRule) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> links;  // expected current links afterwards
  } cases[] = {
      {{"/usr/bin/lumora-shell", "mailto:a@example.com"}, {"mailto:a@example.com"}},
      {{"/usr/bin/lumora-shell", "MAILTO:a@example.com"}, {"mailto:a@example.com"}},
      {{"/usr/bin/lumora-shell", "lumora://settings/domains/example.com"}, {"lumora://settings/domains/example.com"}},
      {{"/usr/bin/lumora-shell"}, {}},
      {{"/usr/bin/lumora-shell", "mailto:a@example.com", "--flag"}, {}},
      {{"/usr/bin/lumora-shell", "https://example.com/"}, {}},
      {{"/usr/bin/lumora-shell", "not a url"}, {}},
      {{"/usr/bin/lumora-shell", "relative/path"}, {}},
  };
  for (const auto& c : cases) {
    platform::DeepLinks links({"mailto", "lumora"});
    std::vector<std::string> events;
    links.listen([&](const std::string& payload) { events.push_back(payload); });
    bool acted = links.handle_arguments(c.args);
    EXPECT_EQ(links.current(), c.links) << c.args.back();
    EXPECT_EQ(acted, !c.links.empty());
    if (!c.links.empty()) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0], nlohmann::json::array({c.links[0]}).dump());
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST(DeepLinks, ALaterHandOverReplacesTheCurrentLink) {
  platform::DeepLinks links({"mailto", "lumora"});
  links.handle_arguments({"p", "mailto:a@example.com"});
  links.handle_arguments({"p", "mailto:b@example.com"});
  links.handle_arguments({"p", "https://ignored.example"});
  EXPECT_EQ(links.current(), std::vector<std::string>{"mailto:b@example.com"});
}
