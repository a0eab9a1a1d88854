// The program's own permissions and its one capability, "default", which lets
// window "main" call the seventeen commands from the built-in pages and from
// the web app's origin.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/acl.h"

namespace lumora::permissions {

// The names of the command table's commands, sorted.
extern const std::vector<std::string_view> COMMANDS;

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// 34 permissions sorted by identifier: "allow-" then "deny-" + the command
// name with "_" turned into "-".
const std::vector<Permission>& own_permissions();

// The capability "default": every command's allowing permission, in the
// command table's order, for window "main".
struct CapabilityFile {
  std::string_view identifier;
  std::string_view description;
  std::string remote_url;  // the web app's origin + "/*"
  std::vector<std::string_view> windows;
  std::vector<std::string_view> permissions;  // allowing permissions, in the order granted
};
// The capability for the given origin; the program's is capability_file(the build's origin).
CapabilityFile capability_file(std::string_view origin);

// Resolves a capability against the own permission set: each permission's
// allowed commands get a local and a remote grant for the capability's
// windows. Fails on an unknown permission or a pattern that does not parse.
std::expected<platform::Capability, std::string> resolve(const CapabilityFile& file);

// The program's resolved capability (built for the build's origin); a failure
// is a programming error and panics.
std::shared_ptr<const platform::Capability> resolved_capability();

}  // namespace lumora::permissions
