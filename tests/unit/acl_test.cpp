/*
 * Tests the command access rules: a Capability resolved from the permission file for an origin,
 * and check, which decides whether a command may run from a window label at a URL. resolved_for
 * builds that Capability and can remove or append permission names before permissions::resolve
 * runs. check_table runs every case through both check overloads, one taking the URL as text and
 * one taking it already parsed, and expects the same outcome from each. The other tests cover the
 * execution context of a grant, origins with ports, removed and denying permissions, and the
 * window and URL pattern matchers.
 */
#include "platform/engine/acl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "permissions.h"

namespace lumora::platform {
namespace {

// Every permission equal to a name in drop is removed, all of its occurrences, and then the names
// in add are appended at the end of the list. If resolve fails, a failure is recorded but the test
// goes on with an empty Capability, so the table's allowed cases fail as well.
Capability resolved_for(std::string_view origin, std::vector<std::string_view> drop = {},
                        std::vector<std::string_view> add = {}) {
  auto file = permissions::capability_file(origin);
  // Names are compared as whole string_views, so removal is exact and case-sensitive.
  std::erase_if(file.permissions, [&](std::string_view p) { return std::ranges::find(drop, p) != drop.end(); });
  for (auto p : add) file.permissions.push_back(p);
  auto capability = permissions::resolve(file);
  // ADD_FAILURE is used rather than a fatal assertion because gtest's ASSERT macros can only be
  // used in functions that return void.
  if (!capability) ADD_FAILURE() << capability.error();
  return capability.value_or(Capability{});
}

// When allowed is false, the check must fail, and its error must be exactly the ACL refusal text.
struct Case {
  std::string command, window, url;
  bool allowed;
};

// Every case is checked twice: with the URL as text, and parsed beforehand
// as the command bridge keeps it for the page on screen.
void check_table(const Capability& capability, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    // URLs that do not parse, such as "" or "not a url", reach the second overload as nullptr,
    // which must refuse just as the text form does.
    const auto parsed = text::parse_url(c.url);
    for (const auto& got : {check(capability, c.command, Caller{c.window, c.url}),
                            check(capability, c.command, c.window, parsed ? &*parsed : nullptr)}) {
      if (c.allowed) {
        EXPECT_TRUE(got.has_value()) << c.command << " from " << c.window << " at " << c.url;
      } else {
        // ASSERT_FALSE returns from check_table on failure, so got.error() on the next line is
        // only reached when got actually holds an error.
        ASSERT_FALSE(got.has_value()) << c.command << " from " << c.window << " at " << c.url;
        // The refusal text embeds the command exactly as given, even an empty name or one with a
        // trailing space.
        EXPECT_EQ(got.error(), "Command " + c.command + " not allowed by ACL") << c.window << " at " << c.url;
      }
    }
  }
}

TEST(Acl, WindowMainOnTheAppOriginAndTheBuiltInPagesOnly) {
  const auto capability = resolved_for("https://mail.lumora.app");
  check_table(capability, {
      {"native_info", "main", "https://mail.lumora.app/", true},
      {"native_info", "main", "https://mail.lumora.app/inbox/3?q=a#top", true},
      {"native_info", "main", "https://MAIL.Lumora.APP/", true},
      {"native_info", "main", "https://mail.lumora.app:443/", true},
      {"native_info", "main", "lumora-app://localhost/index.html", true},
      {"native_info", "main", "lumora-app://localhost/", true},
      // other windows, although they show built-in pages
      {"native_info", "about", "lumora-app://localhost/about.html", false},
      {"native_info", "dialog-1", "lumora-app://localhost/dialog.html", false},
      {"native_info", "dialog-1", "https://mail.lumora.app/", false},
      {"native_info", "Main", "https://mail.lumora.app/", false},
      {"native_info", "main2", "https://mail.lumora.app/", false},
      {"native_info", "", "https://mail.lumora.app/", false},
      // other origins in window "main"
      {"native_info", "main", "http://mail.lumora.app/", false},
      {"native_info", "main", "https://mail.lumora.app:8443/", false},
      {"native_info", "main", "https://lumora.app/", false},
      {"native_info", "main", "https://evil.example/", false},
      {"native_info", "main", "https://mail.lumora.app.evil.example/", false},
      {"native_info", "main", "https://evil.example/https://mail.lumora.app/", false},
      {"native_info", "main", "wss://mail.lumora.app/", false},
      {"native_info", "main", "lumora-app://elsewhere/index.html", false},
      {"native_info", "main", "lumora-app://localhost:8080/index.html", false},
      {"native_info", "main", "http://lumora-app.localhost/index.html", false},
      {"native_info", "main", "about:blank", false},
      {"native_info", "main", "data:text/html,hello", false},
      {"native_info", "main", "", false},
      // names: exact and case-sensitive; nothing of the platform or its plugins
      {"Native_info", "main", "https://mail.lumora.app/", false},
      {"native_info ", "main", "https://mail.lumora.app/", false},
      {"nativeinfo", "main", "https://mail.lumora.app/", false},
      {"", "main", "https://mail.lumora.app/", false},
      {"plugin:notification|notify", "main", "https://mail.lumora.app/", false},
      {"show_notification", "main", "lumora-app://localhost/index.html", false},
  });
  // Each command in permissions::COMMANDS must be allowed in window "main" on both the remote
  // origin and the built-in page, and refused in window "about".
  for (const auto command : permissions::COMMANDS)
    check_table(capability, {{std::string(command), "main", "https://mail.lumora.app/x", true},
                             {std::string(command), "main", "lumora-app://localhost/index.html", true},
                             {std::string(command), "about", "lumora-app://localhost/about.html", false}});
}

// On success check returns the matching grants. Here exactly one must match, and it must be Local
// for the built-in page and Remote for the https origin.
TEST(Acl, KeepsTheGrantOfTheCallingContext) {
  const auto capability = resolved_for("https://mail.lumora.app");
  const auto local = check(capability, "update_state", Caller{"main", "lumora-app://localhost/index.html"});
  ASSERT_TRUE(local.has_value());
  ASSERT_EQ(local->size(), 1u);
  EXPECT_EQ(local->front()->context, ExecutionContext::Local);
  const auto remote = check(capability, "update_state", Caller{"main", "https://mail.lumora.app/"});
  ASSERT_TRUE(remote.has_value());
  ASSERT_EQ(remote->size(), 1u);
  EXPECT_EQ(remote->front()->context, ExecutionContext::Remote);
}

TEST(Acl, OriginWithAPort) {
  const auto capability = resolved_for("https://localhost:47443");
  check_table(capability, {
      {"native_info", "main", "https://localhost:47443/", true},
      {"native_info", "main", "https://localhost:47443/mail/inbox", true},
      {"native_info", "main", "https://localhost/", false},
      {"native_info", "main", "https://localhost:47444/", false},
      {"native_info", "main", "http://localhost:47443/", false},
      {"native_info", "main", "https://127.0.0.1:47443/", false},
  });
}

// With "allow-notify" removed, notify is refused even on the built-in page, while play_sound keeps
// its grant.
TEST(Acl, WithoutItsAllowingPermissionACommandIsRefusedEverywhere) {
  const auto capability = resolved_for("https://mail.lumora.app", {"allow-notify"});
  check_table(capability, {
      {"notify", "main", "https://mail.lumora.app/", false},
      {"notify", "main", "lumora-app://localhost/index.html", false},
      {"play_sound", "main", "https://mail.lumora.app/", true},
  });
}

// An appended "deny-play-sound" refuses play_sound even though the grant that allowed it is still
// in the file, and notify stays allowed.
TEST(Acl, ADenyingPermissionWinsOverTheGrant) {
  const auto capability = resolved_for("https://mail.lumora.app", {}, {"deny-play-sound"});
  check_table(capability, {
      {"play_sound", "main", "https://mail.lumora.app/", false},
      {"play_sound", "main", "lumora-app://localhost/index.html", false},
      {"notify", "main", "https://mail.lumora.app/", true},
  });
}

// In window patterns, "*" matches any run, including an empty one ("dialog-" matches "dialog-*"),
// and "?" matches exactly one character. Matching covers the whole label and is case-sensitive, so
// "*-1" does not match "dialog-12".
TEST(Acl, Patterns) {
  struct WindowCase {
    const char* pattern;
    const char* label;
    bool matches;
  };
  for (const auto& c : std::initializer_list<WindowCase>{
           {"main", "main", true},
           {"main", "mai", false},
           {"main", "mainx", false},
           {"main", "MAIN", false},
           {"dialog-*", "dialog-12", true},
           {"dialog-*", "dialog-", true},
           {"dialog-*", "about", false},
           {"*", "anything", true},
           {"m?in", "main", true},
           {"m?in", "min", false},
           {"*-1", "dialog-1", true},
           {"*-1", "dialog-12", false},
       }) {
    const auto pattern = parse_window_pattern(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << c.pattern;
    EXPECT_EQ(matches(*pattern, c.label), c.matches) << c.pattern << " / " << c.label;
  }
  EXPECT_FALSE(parse_window_pattern("").has_value());

  // URL patterns are refused when empty, not a URL, mailto, carrying user info, a query or a
  // fragment, or using the file scheme.
  for (const char* bad : {"", "not a url", "mailto:someone@example.com", "https://user@mail.lumora.app/*",
                          "https://mail.lumora.app/*?q", "https://mail.lumora.app/*#f", "file:///tmp/*"})
    EXPECT_FALSE(parse_url_pattern(bad).has_value()) << bad;

  const auto inbox = parse_url_pattern("https://mail.lumora.app/inbox/*");
  ASSERT_TRUE(inbox.has_value());
  for (const auto& [url, expected] : std::initializer_list<std::pair<const char*, bool>>{
           {"https://mail.lumora.app/inbox/", true},
           {"https://mail.lumora.app/inbox/1/2", true},
           {"https://mail.lumora.app/inbox", false},
           {"https://mail.lumora.app/settings", false},
       }) {
    const auto parsed = text::parse_url(url);
    ASSERT_TRUE(parsed.has_value()) << url;
    EXPECT_EQ(matches(*inbox, *parsed), expected) << url;
  }
}

}  // namespace
}  // namespace lumora::platform
