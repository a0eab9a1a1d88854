/*
 * Checks deep_link_payload_urls: only a JSON array whose elements are all strings that parse as
 * absolute URLs yields URLs, normalized with the scheme and host lowercased and a root path added;
 * any other element, shape or text gives an empty list.
 */
#include <gtest/gtest.h>

#include "app.h"

using namespace lumora;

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
