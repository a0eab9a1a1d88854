// The table of built-in pages that the build generates, and the policy that
// the served pages carry.
#include "platform/engine/assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "generated.h"
#include "page_texts.h"

using namespace lumora;

namespace {

// The file is read in binary mode, so its bytes are compared exactly, line endings included.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// An empty path and "/" serve /index.html, and "/index" gains ".html". Unknown paths and the
// directory "/fonts" fall back to /index.html, so lookup never returns null for these requests.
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
    const std::string shipped =
        page_texts::shipped(asset.path, read(std::string(LUMORA_SOURCE_DIR) + "/pages" + std::string(asset.path)));
    EXPECT_EQ(*bytes, shipped) << asset.path;
  }
}

TEST(Assets, ScriptHashesMatchTheScripts) {
  std::vector<std::string> expected;
  for (const auto name : page_texts::SCRIPTS) {
    const std::string script = "/" + std::string(name);
    const platform::Asset* a = platform::lookup(generated::ASSETS, script);
    // lookup falls back to index.html, so a script that is not in the table comes back under
    // another path and is skipped. script_hashes must therefore list hashes for the present
    // scripts only, in SCRIPTS order.
    if (!a || a->path != script) continue;
    auto bytes = platform::decompress(*a);
    ASSERT_TRUE(bytes);
    expected.push_back(page_texts::sha256_source(*bytes));
  }
  ASSERT_EQ(generated::ASSETS.script_hashes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(generated::ASSETS.script_hashes[i], expected[i]);
    EXPECT_EQ(expected[i].size(), 53u);
  }
}

TEST(Assets, PolicyGetsHashesInScriptSrcOnly) {
  std::string_view hashes[] = {"'sha256-A'", "'sha256-B'"};
  // The hashes are appended after 'self' in script-src, in the order given, and every other
  // directive is left unchanged.
  EXPECT_EQ(platform::policy_with_hashes(config::production_policy(), hashes),
            "default-src 'none'; script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self'; img-src 'self'; "
            "font-src 'self'; connect-src " +
                std::string(config::APP_ORIGIN) + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
}
