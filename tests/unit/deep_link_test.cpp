/*
 * Tests DeepLinks, which keeps the link that a start's command line hands over. handle_arguments
 * accepts, in the cases shown, a lone argument whose scheme was given to the constructor; it makes
 * that link the current one and sends it to the listener as a JSON array. take_and_listen passes
 * the current links to a first callback before the listener is in place.
 */
#include "platform/desktop/deep_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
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
  // A fresh DeepLinks per case, so no earlier case's link is current; acted must be true exactly
  // when a link was taken, and then one event holds that link as a one-element JSON array.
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
  // A rejected argument does not clear the current link, so b stays.
  links.handle_arguments({"p", "https://ignored.example"});
  EXPECT_EQ(links.current(), std::vector<std::string>{"mailto:b@example.com"});
}

// The single-instance thread may hand a second start's link over while the
// program takes its launch links and subscribes: that link is routed, and
// after the launch link, since it is the later of the two.
TEST(DeepLinks, AHandOverWhileTheLaunchLinksAreTakenReachesTheListenerAfterThem) {
  platform::DeepLinks links({"mailto", "lumora"});
  links.handle_arguments({"p", "mailto:launch@example.com"});
  std::mutex routed_mutex;
  std::vector<std::string> routed;
  const auto route = [&](const std::string& link) {
    std::lock_guard lock(routed_mutex);
    routed.push_back(link);
  };
  std::atomic<bool> handed_over = false;
  std::thread second_start;
  links.take_and_listen(
      [&](const std::vector<std::string>& current) {
        // The second start runs on its own thread while the first callback is still running.
        second_start = std::thread([&] {
          links.handle_arguments({"p", "mailto:second@example.com"});
          handed_over = true;
        });
        // Gives the hand-over time to come in before the listener exists
        // (it cannot, and waits).
        for (int i = 0; i < 200 && !handed_over; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (const auto& link : current) route(link);
      },
      [&](const std::string& payload) {
        for (const auto& link : nlohmann::json::parse(payload)) route(link.get<std::string>());
      });
  // Join only after take_and_listen returns: the hand-over waits for the listener, so it may still
  // be in flight here.
  second_start.join();
  // The launch link is routed by the first callback and the second link by the listener, in that
  // order, and the later link is the current one.
  EXPECT_EQ(routed, (std::vector<std::string>{"mailto:launch@example.com", "mailto:second@example.com"}));
  EXPECT_EQ(links.current(), std::vector<std::string>{"mailto:second@example.com"});
}
