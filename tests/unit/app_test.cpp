#include <gtest/gtest.h>

#include "app.h"
#include "config.h"
#include "generated.h"

using namespace lumora;

namespace {

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(InitScript, JoinsSplashAndBridgeWithPlaceholdersFilled) {
  // The shipped bridge script holds each placeholder as often as it is filled in.
  const std::string_view bridge = generated::BRIDGE_JS;
  EXPECT_EQ(count(bridge, "__APP_ORIGIN__"), 1u);
  EXPECT_EQ(count(bridge, "__IS_MOBILE__"), 2u);
  EXPECT_EQ(count(bridge, "__IS_ANDROID__"), 1u);
  EXPECT_EQ(count(bridge, "__SPLASH_CSS__"), 1u);

  const std::string script =
      compose_init_script(generated::SPLASH_JS, generated::BRIDGE_JS, generated::SPLASH_CSS, config::APP_ORIGIN);
  ASSERT_FALSE(generated::SPLASH_JS.empty());
  ASSERT_EQ(generated::SPLASH_JS.back(), '\n');
  EXPECT_TRUE(script.starts_with(generated::SPLASH_JS));
  // A blank line separates the two scripts.
  EXPECT_EQ(script.substr(generated::SPLASH_JS.size(), 1), "\n");
  for (auto placeholder : {"__APP_ORIGIN__", "__IS_MOBILE__", "__IS_ANDROID__", "__SPLASH_CSS__"})
    EXPECT_EQ(script.find(placeholder), std::string::npos) << placeholder;
  EXPECT_NE(script.find("\"" + std::string(config::APP_ORIGIN) + "\""), std::string::npos);
  // The style text arrives as one JSON string.
  EXPECT_NE(script.find(nlohmann::json(std::string(generated::SPLASH_CSS)).dump()), std::string::npos);
}

TEST(InitScript, FillsEveryOccurrenceAndQuotesTheOrigin) {
  std::string script = compose_init_script("S\n", "a=__APP_ORIGIN__;m=__IS_MOBILE__||__IS_MOBILE__;x=__IS_ANDROID__;c=__SPLASH_CSS__",
                                           "a{content:\"\\\"\"}\n", "https://o.example");
  EXPECT_EQ(script, "S\n\na=\"https://o.example\";m=false||false;x=false;c=\"a{content:\\\"\\\\\\\"\\\"}\\n\"");
}

TEST(DeepLinkPayload, OnlyArraysOfAbsoluteUrlsRoute) {
  struct Case {
    const char* payload;
    std::vector<std::string> urls;
  } cases[] = {
      {R"(["mailto:a@example.com"])", {"mailto:a@example.com"}},
      {R"(["MAILTO:a@example.com","lumora://settings/domains/x.org"])",
       {"mailto:a@example.com", "lumora://settings/domains/x.org"}},
      {R"(["HTTPS://Example.COM"])", {"https://example.com/"}},
      {R"([])", {}},
      {R"("mailto:a@example.com")", {}},
      {R"({"url":"mailto:a@example.com"})", {}},
      {R"(["mailto:a@example.com", 3])", {}},
      {R"(["mailto:a@example.com", "not a url"])", {}},
      {R"(["/relative"])", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(deep_link_payload_urls(c.payload), c.urls) << c.payload;
}
