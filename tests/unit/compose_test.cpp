/*
 * Tests the composer's link handling and its hand-off to the main window. The pure checks classify
 * text and parsed URLs (mailto links, accepted paths, product links, the app origin, bundled
 * pages) and build the composer path and the script that navigates the page to it. The hand-off
 * tests drive `queue`, `flush` and `page_load` on a `Compose` whose `pending` path is guarded by
 * `pending_mutex` and whose atomic `ready` flag marks a finished load of the web app. Each
 * `Delivery` carries a reveal callback and a show callback, which a `Recorder` logs. Race tests
 * fix or sweep the order of the two sides' steps, and the last tests run the same operations
 * through an `App` with no windows.
 */
#include "compose.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "app_urls.h"
#include "config.h"
#include "main_window.h"
#include "platform/app/state.h"

namespace lumora::compose {
namespace {

using platform::PageLoadEvent;
using link_tests::app_url;
using link_tests::parsed;

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Only the first seven bytes decide the scheme, compared case-insensitively with no leading space,
// and the whole link, scheme included, may be at most 8192 bytes.
TEST(Compose, MailtoTest) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // Seven bytes of "mailto:" plus 8185 letters makes exactly 8192, the longest accepted link; one
  // more byte is rejected.
  const std::string at_limit = "mailto:" + repeat('a', 8192 - 7);
  ASSERT_EQ(at_limit.size(), 8192u);
  for (const auto& c : std::vector<Case>{
           {"mailto:", true},
           {"mailto:someone@example.com", true},
           {"MAILTO:someone@example.com", true},
           {"MailTo:x", true},
           {at_limit, true},
           {at_limit + "a", false},
           {"mailto", false},
           {"", false},
           {"mailt:x", false},
           {" mailto:x", false},
           {"mailto;x", false},
           {"https://example.com/", false},
           {"mai\xC5\x82to:x", false},
       }) {
    // The message is cut to 40 bytes so the 8 KiB cases do not flood the output; the size is
    // printed instead.
    EXPECT_EQ(is_mailto_link(c.text), c.accepted) << c.text.substr(0, 40) << " (" << c.text.size() << " bytes)";
  }
}

// Every byte other than an ASCII letter or digit becomes %XX with upper-case hex, including
// unreserved marks such as "-._~" and an existing "%" (so "%20" turns into "%2520"). The scheme's
// case is kept, and a link that is not mailto gives no path.
TEST(Compose, MailtoPathEncodesEveryByteButLettersAndDigits) {
  struct Case {
    std::string link;
    std::optional<std::string> path;
  };
  for (const auto& c : std::vector<Case>{
           {"mailto:", "/compose/?mailto=mailto%3A"},
           {"MAILTO:Some.One@Example.COM", "/compose/?mailto=MAILTO%3ASome%2EOne%40Example%2ECOM"},
           {"mailto:a%20b", "/compose/?mailto=mailto%3Aa%2520b"},
           {"mailto:\xC3\xA9\xE2\x82\xAC", "/compose/?mailto=mailto%3A%C3%A9%E2%82%AC"},
           {"mailto:-._~!*'()", "/compose/?mailto=mailto%3A%2D%2E%5F%7E%21%2A%27%28%29"},
           {"mailto:x?subject=Hi there&body=a+b", "/compose/?mailto=mailto%3Ax%3Fsubject%3DHi%20there%26body%3Da%2Bb"},
           {std::string("mailto:\x01\x7F\xFF", 10), "/compose/?mailto=mailto%3A%01%7F%FF"},
           {std::string("mailto:a\0b", 10), "/compose/?mailto=mailto%3Aa%00b"},
           {"https://example.com/", std::nullopt},
           {"mail", std::nullopt},
       }) {
    EXPECT_EQ(mailto_path(c.link), c.path) << c.link;
  }
}

TEST(Compose, MailtoLengthBoundary) {
  // Punctuation only: every byte of the link triples.
  const std::string at_limit = "mailto:" + repeat('.', 8192 - 7);
  // With 8185 dots after "mailto:", the path is 17 bytes of "/compose/?mailto=", 6 for "mailto",
  // and 3 × 8186 for ":" and the dots: 24581 bytes in all.
  auto path = mailto_path(at_limit);
  ASSERT_TRUE(path);
  // "mailto" is copied, every other byte becomes three.
  EXPECT_EQ(path->size(), 17 + 6 + 3 * (at_limit.size() - 6));
  EXPECT_TRUE(path->ends_with("%2E%2E"));
  // One byte past the 8192-byte limit gives no path, however short or long the encoded result
  // would be.
  EXPECT_EQ(mailto_path(at_limit + "."), std::nullopt);
  EXPECT_EQ(mailto_path("mailto:" + repeat('x', 100000)), std::nullopt);
}

// A path is accepted only if it starts with one "/" and not two, since "//host" would be read as a
// protocol-relative URL. Doubled slashes later in the path are fine, and there is no length limit.
TEST(Compose, AcceptedPaths) {
  struct Case {
    std::string path;
    bool accepted;
  };
  for (const auto& c : std::vector<Case>{
           {"/", true},
           {"/settings", true},
           {"/settings//domains", true},
           {"/compose/?mailto=x#frag", true},
           {"/" + repeat('a', 100000), true},
           {"", false},
           {"settings", false},
           {"//", false},
           {"//evil.example/", false},
           {"///x", false},
           {"https://evil.example/", false},
           {" /settings", false},
       }) {
    EXPECT_EQ(is_accepted_path(c.path), c.accepted) << c.path.substr(0, 40);
  }
}

// 63.63.63.<n>: a domain of 192 + n bytes.
std::string domain_of(std::size_t last_label) {
  // The labels take 63 + 1 + 63 + 1 + 63 + 1 bytes; with a last label of 61 the domain is 253
  // bytes, the longest accepted, and 62 makes it too long.
  return repeat('a', 63) + "." + repeat('b', 63) + "." + repeat('c', 63) + "." + repeat('d', last_label);
}

TEST(Compose, ProductLinks) {
  // A domain needs at least two labels of 1 to 63 ASCII letters, digits or hyphens. Hyphens at
  // label edges and all-digit labels pass; empty labels, a trailing dot, underscores, percent
  // escapes and non-ASCII bytes do not.
  const std::string base = "lumora://settings/domains/";
  ASSERT_EQ(domain_of(61).size(), 253u);
  struct Case {
    std::string link;
    std::optional<std::string> path;
  };
  for (const auto& c : std::vector<Case>{
           {base + "example.com", "/settings/domains/example.com"},
           {base + "Example.COM", "/settings/domains/Example.COM"},
           {base + "mail.example.co.uk", "/settings/domains/mail.example.co.uk"},
           {base + "-a.b-", "/settings/domains/-a.b-"},
           {base + "0.9", "/settings/domains/0.9"},
           {base + repeat('a', 63) + ".com", "/settings/domains/" + repeat('a', 63) + ".com"},
           {base + domain_of(61), "/settings/domains/" + domain_of(61)},
           // Not a product link, or a domain that is not accepted: ignored.
           {base + domain_of(62), std::nullopt},
           {base + repeat('a', 64) + ".com", std::nullopt},
           {base + "example", std::nullopt},
           {base + "", std::nullopt},
           {base + ".example.com", std::nullopt},
           {base + "example.com.", std::nullopt},
           {base + "example..com", std::nullopt},
           {base + "ex_ample.com", std::nullopt},
           {base + "ex%41mple.com", std::nullopt},
           {base + "b\xC3\xBC" "cher.de", std::nullopt},
           {base + "example.com/", std::nullopt},
           {base + "example.com/x", std::nullopt},
           {base + "example.com?x=1", std::nullopt},
           {base + "example.com?", std::nullopt},
           {base + "example.com#top", std::nullopt},
           {"lumora://SETTINGS/domains/example.com", std::nullopt},
           {"lumora://Settings/domains/example.com", std::nullopt},
           {"lumora://settings:8080/domains/example.com", std::nullopt},
           {"lumora://user@settings/domains/example.com", std::nullopt},
           {"lumora://:pw@settings/domains/example.com", std::nullopt},
           {"lumora://settings/Domains/example.com", std::nullopt},
           {"lumora://settings/domains", std::nullopt},
           {"lumora://other/domains/example.com", std::nullopt},
           {"lumora:settings/domains/example.com", std::nullopt},
           {"lumora:///domains/example.com", std::nullopt},
           {"https://settings/domains/example.com", std::nullopt},
           // mailto: links go to the composer, the rest nowhere.
           {"mailto:x@example.com", "/compose/?mailto=mailto%3Ax%40example%2Ecom"},
           {"MAILTO:X", "/compose/?mailto=MAILTO%3AX"},
           {"https://example.com/", std::nullopt},
           {"not a link", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(link_path(c.link), c.path) << c.link.substr(0, 60);
  }
}

TEST(Compose, AppLinkPathOnParsedUrl) {
  // The upper-case scheme still matches because parsing lower-cases it; `app_link_path` handles
  // product links only, so a mailto URL gives nothing here.
  auto url = text::parse_url("LUMORA://settings/domains/a.b");
  ASSERT_TRUE(url);
  EXPECT_EQ(app_link_path(*url), "/settings/domains/a.b");
  auto mail = text::parse_url("mailto:a@b.c");
  ASSERT_TRUE(mail);
  EXPECT_EQ(app_link_path(*mail), std::nullopt);
}

// Same origin means scheme https, the same host and the same effective port, with 443 standing in
// when no port is written. User info is ignored, and a blob URL counts when the URL it wraps has
// the app origin.
TEST(Compose, AppOrigin) {
  auto origin = text::parse_url(config::APP_ORIGIN);
  ASSERT_TRUE(origin);
  ASSERT_EQ(origin->scheme, "https");
  const std::string host = *origin->host;
  const std::uint16_t port_number = origin->port.value_or(443);
  const std::string port = std::to_string(port_number);
  // Stepping down at 65535 keeps the "next" port a valid 16-bit number that still differs from the
  // app's port.
  const std::string next_port = std::to_string(port_number == 65535 ? 65534 : port_number + 1);
  struct Case {
    std::string url;
    bool same;
  };
  for (const auto& c : std::vector<Case>{
           {app_url(""), true},
           {app_url("/"), true},
           {app_url("/inbox/3?q=a#b"), true},
           {"HTTPS://" + host + ":" + port + "/x", true},  // the port written out
           {"https://" + host + "/x", !origin->port},
           {"https://user:pw@" + host + ":" + port + "/", true},
           {"blob:" + app_url("/6f1a"), true},
           {"http://" + host + ":" + port + "/", false},
           {"http://" + host + "/", false},
           {"wss://" + host + ":" + port + "/", false},
           {"https://" + host + ":1/", false},
           {"https://" + host + ":" + next_port + "/", false},
           {"https://" + host + ".evil.example:" + port + "/", false},
           {"https://evil.example/" + host, false},
           {"blob:https://evil.example/6f1a", false},
           {"blob:null/6f1a", false},
           {"data:text/html,hi", false},
           {"about:blank", false},
           {"lumora-app://localhost/index.html", false},
           {"mailto:x@" + host, false},
       }) {
    auto url = text::parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(is_app_origin(*url), c.same) << c.url;
  }
}

// A page is bundled if its scheme is lumora-app, whatever the host, or if it is http or https with
// the host exactly "lumora-app.localhost" in any case and on any port. Subdomains, suffixed hosts
// and other schemes are not.
TEST(Compose, BundledPages) {
  struct Case {
    const char* url;
    bool bundled;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"lumora-app://localhost/index.html", true},
           {"lumora-app://localhost/", true},
           {"LUMORA-APP://localhost/about.html", true},
           {"lumora-app://elsewhere/x", true},
           {"http://lumora-app.localhost/index.html", true},
           {"https://lumora-app.localhost:8443/dialog.html?x", true},
           {"https://LUMORA-APP.localhost/", true},
           {"ws://lumora-app.localhost/", false},
           {"https://sub.lumora-app.localhost/", false},
           {"https://lumora-app.localhost.evil.example/", false},
           {"https://localhost/index.html", false},
           {"lumora://settings/x", false},
           {"foo://lumora-app.localhost/", false},
           {"about:blank", false},
       }) {
    auto url = text::parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(is_bundled_page(*url), c.bundled) << c.url;
  }
}

// On the app origin the script pushes the path into history and fires popstate, so the page's own
// router shows it without a reload. Anywhere else it loads the origin plus the path.
TEST(Compose, FlushScript) {
  // The origin as a JavaScript string literal, as it appears twice in the script.
  const std::string u = "\"" + std::string(config::APP_ORIGIN) + "\"";
  EXPECT_EQ(flush_script("/compose/?mailto=mailto%3Ax"),
            "(()=>{const p=\"/compose/?mailto=mailto%3Ax\";if(location.origin===" + u +
                "){history.pushState(null,'',p);dispatchEvent(new PopStateEvent('popstate'))}else location.assign(" +
                u + "+p)})()");
  // Quotation marks, backslashes and control characters are escaped; the
  // rest is kept as it is.
  std::string script = flush_script("/a\"b\\c\nd\x01\xC3\xA9/</script>");
  EXPECT_TRUE(script.starts_with(R"((()=>{const p="/a\"b\\c\nd\u0001)" "\xC3\xA9" R"(/</script>";)")) << script;
}

// A delivery that records what reaches the window.
struct Recorder {
  // Guards `events`, because in the race tests the callbacks run on worker threads while the main
  // thread reads the log.
  std::mutex mutex;
  std::vector<std::string> events;  // "reveal" or "show <path>"
  // The first callable is the reveal callback and the second is the show callback.
  Delivery delivery() {
    return {[this] {
              std::lock_guard lock(mutex);
              events.push_back("reveal");
            },
            [this](const std::string& path) {
              std::lock_guard lock(mutex);
              events.push_back("show " + path);
            }};
  }
  // Returns only the shown paths, dropping the five-byte "show " prefix and every "reveal".
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex);
    std::vector<std::string> paths;
    for (const auto& event : events)
      if (event.starts_with("show ")) paths.push_back(event.substr(5));
    return paths;
  }
};

// `queue` always reveals the window first. While the page is not ready the path waits in
// `pending`; a flush once ready shows it and empties `pending`, so a second flush shows nothing.
TEST(Compose, PathWaitsUntilReady) {
  Compose compose;
  Recorder window;
  queue(compose, "/settings", window.delivery());
  EXPECT_EQ(window.events, (std::vector<std::string>{"reveal"}));
  EXPECT_EQ(compose.pending, "/settings");

  compose.ready = true;
  flush(compose, window.delivery());
  flush(compose, window.delivery());
  EXPECT_EQ(window.events, (std::vector<std::string>{"reveal", "show /settings"}));
  EXPECT_FALSE(compose.pending);
}

// A later request overwrites the pending path, so only "/second" is shown, though each request
// revealed the window.
TEST(Compose, OnlyTheLastOfSeveralEarlyRequestsIsShown) {
  Compose compose;
  Recorder window;
  queue(compose, "/first", window.delivery());
  queue(compose, "/second", window.delivery());
  compose.ready = true;
  flush(compose, window.delivery());
  EXPECT_EQ(window.events, (std::vector<std::string>{"reveal", "reveal", "show /second"}));
}

// Once ready, each request is shown straight after its reveal and never stays in `pending`.
TEST(Compose, ReadyPageShowsAtOnceAfterRevealing) {
  Compose compose;
  compose.ready = true;
  Recorder window;
  queue(compose, "/a", window.delivery());
  queue(compose, "/b", window.delivery());
  EXPECT_EQ(window.events, (std::vector<std::string>{"reveal", "show /a", "reveal", "show /b"}));
  EXPECT_FALSE(compose.pending);
}

TEST(Compose, PageLoadsDriveTheComposer) {
  Compose compose;
  Recorder window;
  const auto start_page = parsed("lumora-app://localhost/index.html");
  const auto web_app = parsed(app_url("/"));

  // The bundled start page loading, even to its finish, does not raise `ready`, so the request
  // below only waits.
  page_load(compose, start_page, PageLoadEvent::Started, window.delivery());
  page_load(compose, start_page, PageLoadEvent::Finished, window.delivery());
  EXPECT_FALSE(compose.ready);
  queue(compose, "/settings", window.delivery());
  EXPECT_TRUE(window.shown().empty());

  // A started load of the web app leaves the flag down; only its finish raises it and flushes the
  // waiting path.
  page_load(compose, web_app, PageLoadEvent::Started, window.delivery());
  EXPECT_FALSE(compose.ready);
  EXPECT_TRUE(window.shown().empty());
  page_load(compose, web_app, PageLoadEvent::Finished, window.delivery());
  EXPECT_TRUE(compose.ready);
  EXPECT_EQ(window.shown(), (std::vector<std::string>{"/settings"}));

  // A finish with nothing pending shows nothing more; a later request is shown at once.
  page_load(compose, web_app, PageLoadEvent::Finished, window.delivery());
  queue(compose, "/compose/?mailto=mailto%3A", window.delivery());
  EXPECT_EQ(window.shown(), (std::vector<std::string>{"/settings", "/compose/?mailto=mailto%3A"}));

  // Leaving the web app: the flag drops at the start and stays down.
  page_load(compose, parsed("about:blank"), PageLoadEvent::Started, window.delivery());
  page_load(compose, parsed("about:blank"), PageLoadEvent::Finished, window.delivery());
  EXPECT_FALSE(compose.ready);
  // With the flag down, the new request waits in `pending` instead of being shown.
  queue(compose, "/later", window.delivery());
  EXPECT_EQ(window.shown().size(), 2u);
  EXPECT_EQ(compose.pending, "/later");
}

TEST(Compose, LoadFinishingWhileAPathIsQueuedShowsItOnce) {
  // The load finishes between the queueing side's store and its read of the flag.
  Compose compose;
  Recorder window;
  const auto web_app = parsed(app_url("/"));
  Delivery delivery = window.delivery();
  // This reveal callback, which `queue` calls after storing the path, finishes a load instead of
  // recording. It passes the plain `delivery` so the load's flush cannot recurse into itself.
  Delivery racing{[&] { page_load(compose, web_app, PageLoadEvent::Finished, delivery); }, delivery.show};
  queue(compose, "/settings", racing);
  EXPECT_EQ(window.shown(), (std::vector<std::string>{"/settings"}));
  EXPECT_FALSE(compose.pending);
}

// Holding the pending mutex stops either side at the point where it takes
// the path, which fixes the order of the two sides' steps.
TEST(Compose, LoadHandlerRaisesTheFlagBeforeTakingThePath) {
  Compose compose;
  Recorder window;
  const auto web_app = parsed(app_url("/"));
  // While the test holds the mutex, the load handler's flush cannot take the path.
  std::unique_lock lock(compose.pending_mutex);
  std::thread main_thread([&] { page_load(compose, web_app, PageLoadEvent::Finished, window.delivery()); });
  // The handler now waits for the mutex in its flush; its flag must be up already.
  bool raised = false;
  // Polls for up to 500 × 10 ms, five seconds, before deciding that the flag was never raised.
  for (int i = 0; i < 500 && !raised; ++i) {
    raised = compose.ready.load();
    if (!raised) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(raised);
  lock.unlock();
  main_thread.join();
  // The handler's flush found `pending` empty and showed nothing.
  EXPECT_TRUE(window.shown().empty());
  // The queueing side comes second and flushes itself.
  queue(compose, "/settings", window.delivery());
  EXPECT_EQ(window.shown(), (std::vector<std::string>{"/settings"}));
}

// The queueing thread is stopped before it can store its path. Raising the flag in that gap mimics
// a load that finishes first; the path must still be shown, because `queue` reads the flag only
// after storing.
TEST(Compose, QueueReadsTheFlagAfterStoringThePath) {
  Compose compose;
  Recorder window;
  std::unique_lock lock(compose.pending_mutex);
  std::thread guard_thread([&] { queue(compose, "/settings", window.delivery()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // it waits for the mutex to store
  // Meanwhile a load finishes: the flag goes up and its flush finds nothing yet.
  compose.ready.store(true);
  EXPECT_FALSE(compose.pending);
  lock.unlock();
  guard_thread.join();
  EXPECT_EQ(window.shown(), (std::vector<std::string>{"/settings"}));
}

// The empty asm with a memory clobber keeps the compiler from removing the loop, so `iterations`
// sets a real busy-wait delay.
void spin(int iterations) {
  for (int i = 0; i < iterations; ++i) asm volatile("" ::: "memory");
}

// Waits for `value` to become `wanted`, spinning first, then yielding.
void wait_until_equal(const std::atomic<int>& value, int wanted) {
  // Busy-checks for the first 2000 reads, then yields on each further read to let the other
  // threads run.
  for (int n = 0; value.load() != wanted; ++n)
    if (n > 2000) std::this_thread::yield();
}

TEST(Compose, ConcurrentQueueAndLoadFinishShowEachPathExactlyOnce) {
  // Two long-lived threads meet once per round, one queueing a path as the
  // single-instance guard does, the other finishing a load of the web app as
  // the main thread does. Their start is staggered by a varying amount so
  // that the rounds sweep across each other's critical steps.
  constexpr int ROUNDS = 10000;
  const auto web_app = parsed(app_url("/"));
  // Each round gets its own `Compose` and `Recorder`, made before the threads start so the rounds
  // cannot affect each other. The `unique_ptr`s are needed because a `Compose` holds a mutex and
  // so cannot be moved when the vector grows.
  std::vector<std::unique_ptr<Compose>> composes;
  std::vector<std::unique_ptr<Recorder>> windows;
  for (int i = 0; i < ROUNDS; ++i) {
    composes.push_back(std::make_unique<Compose>());
    windows.push_back(std::make_unique<Recorder>());
  }
  // Starts at -1 so both workers wait until the loop below releases round 0.
  std::atomic<int> round{-1};
  std::atomic<int> done{0};
  auto worker = [&](bool queueing) {
    for (int r = 0; r < ROUNDS; ++r) {
      wait_until_equal(round, r);
      // With multipliers 7 and 13 modulo 97, the gap between the two starts keeps changing from
      // round to round, so over the rounds either side can reach its critical step first.
      int offset = (r * (queueing ? 7 : 13)) % 97;
      spin(offset);
      if (queueing) queue(*composes[r], "/path/" + std::to_string(r), windows[r]->delivery());
      else page_load(*composes[r], web_app, PageLoadEvent::Finished, windows[r]->delivery());
      done.fetch_add(1);
    }
  };
  std::thread guard_thread(worker, true);
  std::thread main_thread(worker, false);
  for (int r = 0; r < ROUNDS; ++r) {
    // `done` is reset before the next round is published; both workers have already counted the
    // previous round, so no increment is lost.
    done.store(0);
    round.store(r);
    wait_until_equal(done, 2);
  }
  guard_thread.join();
  main_thread.join();
  int failures = 0;
  for (int r = 0; r < ROUNDS; ++r) {
    if (windows[r]->shown() != std::vector<std::string>{"/path/" + std::to_string(r)} || composes[r]->pending) {
      // Only the first five failing rounds are reported, to keep the output short.
      if (++failures <= 5) ADD_FAILURE() << "round " << r << ": shown " << windows[r]->shown().size() << " times";
    }
  }
  EXPECT_EQ(failures, 0);
}

// An application with the composer's state and no windows: requests are
// stored and wait; a flush finds no window "main" and drops the path.
platform::App app_without_windows() {
  auto state = std::make_shared<platform::ManagedState>();
  // The `Compose` is managed as shared state, so `app.state<Compose>()` reaches the same object
  // that the operations change.
  state->manage(std::make_shared<Compose>());
  return platform::App::unstarted({}, state);
}

TEST(Compose, OperationsOnTheApplication) {
  auto app = app_without_windows();
  auto& compose = app.state<Compose>();

  // Rejected links, mailto text that is not a mailto link, and protocol-relative paths below all
  // leave the stored path unchanged.
  open_link(app, "lumora://settings/domains/Example.com");
  EXPECT_EQ(compose.pending, "/settings/domains/Example.com");
  open_link(app, "lumora://settings/domains/example");
  open_link(app, "https://example.com/");
  open_mailto(app, "https://example.com/");
  open_path(app, "//evil.example");
  EXPECT_EQ(compose.pending, "/settings/domains/Example.com");
  open_link(app, "mailto:a@b.c");
  EXPECT_EQ(compose.pending, "/compose/?mailto=mailto%3Aa%40b%2Ec");
  open_mailto(app, "MAILTO:x");
  EXPECT_EQ(compose.pending, "/compose/?mailto=MAILTO%3Ax");
  open_path(app, "/settings");
  EXPECT_EQ(compose.pending, "/settings");

  // With no window to show it in, the flush still clears `pending`.
  reveal(app);
  flush(app);
  EXPECT_FALSE(compose.pending);
}

TEST(Compose, WindowRulesRouteMailtoLinks) {
  auto app = app_without_windows();
  auto& compose = app.state<Compose>();

  // The rules see the parsed URL, whose scheme is lower-cased.
  EXPECT_FALSE(main_navigation(app, parsed("MAILTO:x@example.com")));
  EXPECT_EQ(compose.pending, "/compose/?mailto=mailto%3Ax%40example%2Ecom");
  EXPECT_TRUE(main_navigation(app, parsed(app_url("/compose"))));
  EXPECT_FALSE(main_navigation(app, parsed("ftp://example.com/")));
  EXPECT_EQ(compose.pending, "/compose/?mailto=mailto%3Ax%40example%2Ecom");

  EXPECT_EQ(main_new_window(app, parsed("mailto:y@example.com")), platform::NewWindowAnswer::Deny);
  EXPECT_EQ(compose.pending, "/compose/?mailto=mailto%3Ay%40example%2Ecom");
  // "mailto:" plus 8186 bytes is 8193, one byte over the limit: the window is denied and nothing
  // is queued.
  EXPECT_EQ(main_new_window(app, parsed("mailto:" + repeat('z', 8186))), platform::NewWindowAnswer::Deny);
  // A product link opened as a new window is denied and not queued, so the earlier mailto path
  // remains.
  EXPECT_EQ(main_new_window(app, parsed("lumora://settings/domains/a.b")), platform::NewWindowAnswer::Deny);
  EXPECT_EQ(compose.pending, "/compose/?mailto=mailto%3Ay%40example%2Ecom");
}

}  // namespace
}  // namespace lumora::compose
