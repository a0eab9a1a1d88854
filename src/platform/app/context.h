// The application context: the configuration handed to the platform when the
// application is built. Read-only afterwards.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "platform/engine/assets.h"
#include "text/semver.h"

namespace lumora::platform {

struct PackageInfo {
  std::string name;
  text::SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Capability;  // the resolved permissions (platform/engine/acl.h)

struct Context {
  PackageInfo package;
  std::string product_name;
  std::string version_text;
  std::string identifier;  // reverse-domain application identifier
  std::string production_policy;
  std::string development_policy;
  // Plugin settings by plugin name ("deep-link", "updater"); objects keep sorted keys.
  std::map<std::string, nlohmann::json> plugins;
  std::span<const unsigned char> default_window_icon;  // 32 x 32 RGBA
  const AssetTable* assets = nullptr;
  std::shared_ptr<const Capability> capability;
  // A PEM certificate trusted for the app's origin and the update feed, in test builds only.
  std::string test_trust_pem;
  // The folder of the web engine's extensions for the web processes, relative
  // to the folder of the executable; none when empty.
  std::string web_extension_dir;
};

}  // namespace lumora::platform
