#include "main_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app_urls.h"
#include "config.h"

namespace lumora {
namespace {

using link_tests::app_url;
using link_tests::parsed;

TEST(MainWindow, NavigationRule) {
  auto origin = parsed(std::string(config::APP_ORIGIN));
  const std::string host = *origin.host;
  const std::string port = std::to_string(origin.port.value_or(443));
  struct Case {
    std::string url;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{
           {app_url("/"), true},
           {app_url("/inbox?folder=3#m1"), true},
           {"https://" + host + ":" + port + "/settings", true},
           {"http://" + host + ":" + port + "/", false},
           {"https://" + host + ":1/", false},
           {"lumora-app://localhost/index.html", true},
           {"https://lumora-app.localhost/about.html", true},
           {"about:blank", true},
           {"about:srcdoc", true},
           {"data:text/html,hi", true},
           {"blob:" + app_url("/6f1a"), true},
           {"blob:https://elsewhere.example/6f1a", true},
           {"https://elsewhere.example/", false},
           {"http://elsewhere.example/", false},
           {"mailto:x@example.com", false},
           {"MAILTO:x@example.com", false},
           {"file:///etc/passwd", false},
           {"javascript:alert(1)", false},
           {"ftp://elsewhere.example/", false},
           {"lumora://settings/domains/example.com", false},
       }) {
    EXPECT_EQ(navigation_allowed(parsed(c.url)), c.allowed) << c.url;
  }
}

TEST(MainWindow, NewWindowRoutes) {
  const std::string at_limit = "mailto:" + std::string(8192 - 7, 'a');
  struct Case {
    std::string url;
    NewWindowRoute route;
  };
  for (const auto& c : std::vector<Case>{
           {"mailto:x@example.com", NewWindowRoute::Composer},
           {"MAILTO:X@EXAMPLE.COM", NewWindowRoute::Composer},
           {at_limit, NewWindowRoute::Composer},
           {at_limit + "a", NewWindowRoute::Nowhere},
           {"https://elsewhere.example/page", NewWindowRoute::Browser},
           {"http://elsewhere.example/", NewWindowRoute::Browser},
           {app_url("/help"), NewWindowRoute::Browser},
           {"ftp://elsewhere.example/", NewWindowRoute::Nowhere},
           {"file:///etc/passwd", NewWindowRoute::Nowhere},
           {"lumora://settings/domains/example.com", NewWindowRoute::Nowhere},
           {"lumora-app://localhost/index.html", NewWindowRoute::Nowhere},
           {"data:text/html,hi", NewWindowRoute::Nowhere},
           {"javascript:alert(1)", NewWindowRoute::Nowhere},
           {"about:blank", NewWindowRoute::Nowhere},
       }) {
    EXPECT_EQ(new_window_route(parsed(c.url)), c.route) << c.url.substr(0, 60);
  }
}

TEST(MainWindow, TitleFollowsPageTitle) {
  struct Case {
    std::string page;
    std::string window;
  };
  for (const auto& c : std::vector<Case>{
           {"", "Lumora"},
           {"   ", "Lumora"},
           {"\t\n\v\f\r ", "Lumora"},
           // NEL, no-break space, ogham, em space, line and paragraph
           // separators, narrow no-break, medium mathematical and ideographic spaces.
           {"\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x83\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
            "Lumora"},
           {"Inbox", "Inbox"},
           {"  Inbox (3)  ", "  Inbox (3)  "},
           {"\xE3\x80\x80Inbox\n", "\xE3\x80\x80Inbox\n"},
           {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // zero-width space is no white space
           {"\xEF\xBB\xBF", "\xEF\xBB\xBF"},  // nor is the byte order mark
           {" \xFF ", " \xFF "},
       }) {
    EXPECT_EQ(window_title_for(c.page), c.window) << c.page;
  }
}

TEST(MainWindow, StartPageLeadsBackToTheLostPage) {
  const std::string start = "lumora-app://localhost/index.html";
  struct Case {
    std::string lost;
    std::string page;
  };
  for (const auto& c : std::vector<Case>{
           {app_url("/"), start},
           {app_url(""), start},
           {app_url("/mail/42"), start + "?to=%2Fmail%2F42"},
           {app_url("/inbox?folder=3&q=a b#m1"), start + "?to=%2Finbox%3Ffolder%3D3%26q%3Da%2520b%23m1"},
           {start + "?to=%2Fsettings", start + "?to=%2Fsettings"},
           {"about:blank", start},
           {"data:text/html,hi", start},
           {"https://elsewhere.example/mail/42", start},
           // The web app's origin, but no page that can be loaded again.
           {"blob:" + app_url("/0b7c2a7e-4c1d-4f5e-9a0b-3c2d1e0f9a8b"), start},
           {"blob:" + app_url("/mail/42"), start},
       }) {
    EXPECT_EQ(start_page_for(parsed(c.lost)), c.page) << c.lost;
  }
}

// A page whose load fails for lack of a connection is gone back to once;
// failing again on the way back, before any page of the web app has loaded,
// sends the window home instead.
TEST(MainWindow, FailedPageIsGoneBackToOnceThenHome) {
  using platform::PageLoadEvent;
  const std::string start = "lumora-app://localhost/index.html";
  struct Step {
    std::string what;  // "failed", "started" or "finished", of the page `url`
    std::string url;
    std::string page;  // after "failed": the page that brings the window back
    bool home_now = false;
  };
  FailedPageReturn returns;
  for (const auto& step : std::vector<Step>{
           {"started", app_url("/mail/7"), ""},
           {"failed", app_url("/mail/7"), start + "?to=%2Fmail%2F7"},
           // The failed load ends on the page the window kept, a page of the
           // web app: it did not load again.
           {"finished", app_url("/"), ""},
           {"started", start + "?to=%2Fmail%2F7", ""},
           {"finished", start + "?to=%2Fmail%2F7", ""},
           {"started", start + "?to=%2Fmail%2F7", ""},
           {"failed", app_url("/mail/7"), start, true},  // again on the way back: home, at once
           {"finished", start + "?to=%2Fmail%2F7", ""},
           {"failed", app_url("/"), start},  // home fails too: still home, after the backoff
           {"started", start, ""},
           {"finished", app_url("/"), ""},  // home loaded: the way back is over
           {"failed", app_url("/mail/7#m1"), start + "?to=%2Fmail%2F7%23m1"},
           {"failed", app_url("/mail/7#m2"), start, true},  // the fragment never reaches the server
           {"started", app_url("/"), ""},
           {"finished", app_url("/"), ""},
           {"failed", app_url("/mail/7"), start + "?to=%2Fmail%2F7"},
           {"failed", app_url("/mail/8"), start + "?to=%2Fmail%2F8"},  // another page: back to it
           {"failed", app_url("/mail/8?x=1"), start + "?to=%2Fmail%2F8%3Fx%3D1"},  // the query is part of the page
           // A page that fails before the window got anywhere: tried again.
           {"started", start, ""},
           {"finished", start, ""},
           {"failed", app_url("/mail/9"), start + "?to=%2Fmail%2F9"},
       }) {
    const auto url = parsed(step.url);
    if (step.what == "failed") {
      const auto back = returns.after_failure(url);
      EXPECT_EQ(start_page_for(back.page), step.page) << step.url;
      EXPECT_EQ(back.home_now, step.home_now) << step.url;
    } else {
      returns.page_load(url, step.what == "started" ? PageLoadEvent::Started : PageLoadEvent::Finished);
    }
  }
}

TEST(MainWindow, RecoveryBacksOffWhileLossesFollowEachOther) {
  using namespace std::chrono_literals;
  RecoveryBackoff backoff;
  auto now = RecoveryBackoff::Clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds after;  // since the previous loss
    std::chrono::milliseconds delay;
  };
  for (const auto& step : std::vector<Step>{
           {0ms, 0ms},       // the first loss: at once
           {500ms, 1000ms},  // dies again right away: 1 s, then doubling
           {1500ms, 2000ms},
           {2500ms, 4000ms},
           {5s, 8000ms},
           {9s, 16000ms},
           {17s, 30000ms},
           {31s, 30000ms},  // at most 30 s
           {60s, 0ms},      // a minute without a loss: at once again
           {59s, 1000ms},
       }) {
    now += step.after;
    EXPECT_EQ(backoff.next(now), step.delay) << step.after.count();
  }
}

}  // namespace
}  // namespace lumora
