#include "platform/deep_link.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using namespace lumora;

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
