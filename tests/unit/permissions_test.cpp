/*
 * Checks the generated permission table, the default capability file built for an origin, and its
 * resolved form. Each command has one allow and one deny permission, 34 in all, sorted by
 * identifier. The capability file lists the 17 allow permissions in a fixed order. Resolving it
 * gives each command a local grant and a remote grant. An unknown permission or an unparseable
 * origin makes resolving fail.
 */
#include "permissions.h"

#include <gtest/gtest.h>

#include <string>

#include "build_config.h"

namespace lumora::permissions {
namespace {

// command, allowing permission, denying permission, place in the capability
struct Row {
  // The command name uses underscores; both permission identifiers are "allow-" or "deny-"
  // followed by the command with hyphens.
  std::string command, allow, deny;
  // A 1-based position in the capability file's permission list, e.g. place 1 is index 0.
  std::size_t place;
};
// Rows are sorted by command name, which is also the order the test expects for the identifiers
// and for COMMANDS.
const Row ROWS[] = {
    {"download_append", "allow-download-append", "deny-download-append", 16},
    {"download_begin", "allow-download-begin", "deny-download-begin", 15},
    {"download_finish", "allow-download-finish", "deny-download-finish", 17},
    {"incoming_clear", "allow-incoming-clear", "deny-incoming-clear", 14},
    {"incoming_pending", "allow-incoming-pending", "deny-incoming-pending", 12},
    {"incoming_read", "allow-incoming-read", "deny-incoming-read", 13},
    {"native_info", "allow-native-info", "deny-native-info", 6},
    {"notification_max_actions", "allow-notification-max-actions", "deny-notification-max-actions", 3},
    {"notification_permission", "allow-notification-permission", "deny-notification-permission", 1},
    {"notify", "allow-notify", "deny-notify", 4},
    {"play_sound", "allow-play-sound", "deny-play-sound", 5},
    {"push_register", "allow-push-register", "deny-push-register", 9},
    {"push_token", "allow-push-token", "deny-push-token", 11},
    {"push_unregister", "allow-push-unregister", "deny-push-unregister", 10},
    {"request_notification_permission", "allow-request-notification-permission",
     "deny-request-notification-permission", 2},
    {"update_restart", "allow-update-restart", "deny-update-restart", 8},
    {"update_state", "allow-update-state", "deny-update-state", 7},
};

TEST(Permissions, ThirtyFourSortedPermissionsTwoPerCommand) {
  const auto& permissions = own_permissions();
  ASSERT_EQ(permissions.size(), 34u);
  // The strict less-than also rules out duplicate identifiers.
  for (std::size_t i = 1; i < permissions.size(); ++i)
    EXPECT_LT(permissions[i - 1].identifier, permissions[i].identifier);
  // All "allow-" permissions first, then all "deny-" permissions, each in command order.
  for (std::size_t i = 0; i < std::size(ROWS); ++i) {
    const auto& allow = permissions[i];
    // Every "allow-" identifier sorts before every "deny-" one, so the deny permission of row i
    // sits 17 places after its allow permission.
    const auto& deny = permissions[i + 17];
    EXPECT_EQ(allow.identifier, ROWS[i].allow);
    EXPECT_EQ(allow.allow, std::vector<std::string>{ROWS[i].command});
    EXPECT_TRUE(allow.deny.empty()) << allow.identifier;
    EXPECT_EQ(deny.identifier, ROWS[i].deny);
    EXPECT_TRUE(deny.allow.empty()) << deny.identifier;
    EXPECT_EQ(deny.deny, std::vector<std::string>{ROWS[i].command});
  }
  ASSERT_EQ(COMMANDS.size(), std::size(ROWS));
  for (std::size_t i = 0; i < COMMANDS.size(); ++i) EXPECT_EQ(COMMANDS[i], ROWS[i].command);
}

TEST(Permissions, CapabilityGrantsTheSeventeenInTheirPlaces) {
  const auto file = capability_file("https://mail.lumora.app");
  EXPECT_EQ(file.identifier, "default");
  EXPECT_EQ(file.description,
            "Lets the Lumora web app (and only it) use the native notification, push and update bridge.");
  EXPECT_EQ(file.remote_url, "https://mail.lumora.app/*");
  EXPECT_EQ(file.windows, std::vector<std::string_view>{"main"});
  ASSERT_EQ(file.permissions.size(), 17u);
  // For example, notification_permission has place 1, so its allow permission must be
  // file.permissions[0].
  for (const auto& row : ROWS) EXPECT_EQ(file.permissions[row.place - 1], row.allow) << row.command;
}

TEST(Permissions, ResolvedCapabilityHasTwoGrantsPerCommand) {
  const auto capability = resolved_capability();
  ASSERT_TRUE(capability);
  EXPECT_TRUE(capability->denied.empty());
  ASSERT_EQ(capability->allowed.size(), 17u);
  // The allowed map is walked in key order, so its entries must line up with ROWS one by one.
  auto it = capability->allowed.begin();
  for (const auto& row : ROWS) {
    ASSERT_EQ(it->first, row.command);  // sorted by command name
    const auto& grants = it->second;
    ASSERT_EQ(grants.size(), 2u) << row.command;
    EXPECT_EQ(grants[0].context, platform::ExecutionContext::Local);
    EXPECT_FALSE(grants[0].url.has_value());
    EXPECT_EQ(grants[1].context, platform::ExecutionContext::Remote);
    ASSERT_TRUE(grants[1].url.has_value());
    EXPECT_EQ(grants[1].url->path_glob, "/*");
    for (const auto& grant : grants) {
      ASSERT_EQ(grant.windows.size(), 1u);
      EXPECT_EQ(grant.windows[0].glob, "main");
    }
    ++it;
  }
  // The remote grant follows the build's origin.
  const auto build_origin = text::parse_url(LUMORA_BUILD_APP_ORIGIN);
  ASSERT_TRUE(build_origin);
  // Only the first command's remote grant is compared with the build origin; the parsed host is
  // optional, hence value_or("").
  const auto& remote = *capability->allowed.begin()->second[1].url;
  EXPECT_EQ(remote.scheme, build_origin->scheme);
  EXPECT_EQ(remote.host, build_origin->host.value_or(""));
  EXPECT_EQ(remote.port, build_origin->port);
}

TEST(Permissions, ResolvingRefusesAnUnknownPermission) {
  auto file = capability_file("https://mail.lumora.app");
  // A single unknown identifier makes the whole resolve fail, and the error names that identifier.
  file.permissions.push_back("allow-open-anything");
  const auto resolved = resolve(file);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error(), "unknown permission allow-open-anything");

  // An origin that does not parse also fails; the error text is not checked.
  auto bad_url = capability_file("not a url");
  EXPECT_FALSE(resolve(bad_url).has_value());
}

}  // namespace
}  // namespace lumora::permissions
