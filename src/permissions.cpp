/*
 * Builds the app's permissions from the command list and turns them into the capability the
 * platform enforces. own_permissions defines one allow- and one deny- permission for each command.
 * capability_file names the allow- permission of every command for the web app's origin in window
 * "main". resolve matches each named permission and adds one local grant and one remote grant per
 * command. resolved_capability runs this with the build's origin and panics if any step fails.
 */
#include "permissions.h"

#include <algorithm>

#include "base/try.h"
#include "build_config.h"
#include "commands.h"
#include "platform/app/panic.h"

namespace lumora::permissions {

// A sorted copy of the command names, built once during static initialisation.
const std::vector<std::string_view> COMMANDS = [] {
  std::vector<std::string_view> names(commands::names().begin(), commands::names().end());
  std::sort(names.begin(), names.end());
  return names;
}();

namespace {

// Example: "check_update" becomes "check-update".
std::string dashed(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

}  // namespace

const std::vector<Permission>& own_permissions() {
  // Built on the first call. Example: command notify gives allow-notify, which allows notify, and
  // deny-notify, which denies it. Sorting by identifier puts every allow- entry before every deny-
  // entry.
  static const std::vector<Permission> permissions = [] {
    std::vector<Permission> out;
    for (const auto command : COMMANDS) out.push_back({"allow-" + dashed(command), {std::string(command)}, {}});
    for (const auto command : COMMANDS) out.push_back({"deny-" + dashed(command), {}, {std::string(command)}});
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.identifier < b.identifier; });
    return out;
  }();
  return permissions;
}

CapabilityFile capability_file(std::string_view origin) {
  CapabilityFile file{
      .identifier = "default",
      .description = "Lets the Lumora web app (and only it) use the native notification, push and update bridge.",
      .remote_url = std::string(origin) + "/*",
      .windows = {"main"},
  };
  static const std::vector<std::string> allowing = [] {
    std::vector<std::string> ids;
    for (const auto command : commands::names()) ids.push_back("allow-" + dashed(command));
    return ids;
  }();
  // Each file gets its own copy of the list that is built once.
  file.permissions.assign(allowing.begin(), allowing.end());
  return file;
}

// Each id is found by a linear search; an id with no match fails the whole resolve. A repeated id
// adds its grants twice.
std::expected<platform::Capability, std::string> resolve(const CapabilityFile& file) {
  platform::Capability capability;
  const auto& permissions = own_permissions();
  for (const auto id : file.permissions) {
    const auto it = std::find_if(permissions.begin(), permissions.end(),
                                 [&](const Permission& p) { return p.identifier == id; });
    if (it == permissions.end()) return std::unexpected("unknown permission " + std::string(id));

    // A Local grant carries no URL; a Remote grant parses remote_url. The window patterns are
    // parsed again for each grant, so a bad pattern shows up only once a command is granted.
    const auto grant = [&](platform::ExecutionContext context) -> std::expected<platform::Grant, std::string> {
      platform::Grant g{.context = context};
      if (context == platform::ExecutionContext::Remote) {
        LUMORA_TRY(url, platform::parse_url_pattern(file.remote_url));
        g.url = std::move(url);
      }
      for (const auto window : file.windows) {
        LUMORA_TRY(pattern, platform::parse_window_pattern(window));
        g.windows.push_back(std::move(pattern));
      }
      return g;
    };
    // Appends one grant for each context under the command's key, in the allowed or denied table
    // passed in.
    const auto add = [&](auto& table, const std::vector<std::string>& commands) -> std::expected<void, std::string> {
      for (const auto& command : commands)
        for (const auto context : {platform::ExecutionContext::Local, platform::ExecutionContext::Remote}) {
          LUMORA_TRY(g, grant(context));
          table[command].push_back(std::move(g));
        }
      return {};
    };
    LUMORA_TRY_VOID(add(capability.allowed, it->allow));
    LUMORA_TRY_VOID(add(capability.denied, it->deny));
  }
  return capability;
}

std::shared_ptr<const platform::Capability> resolved_capability() {
  // Uses the origin fixed at build time; the app cannot go on without a capability, so a failure
  // panics with its reason.
  auto capability = resolve(capability_file(LUMORA_BUILD_APP_ORIGIN));
  if (!capability) platform::panic("failed to resolve the capability: " + capability.error());
  return std::make_shared<const platform::Capability>(std::move(*capability));
}

}  // namespace lumora::permissions
