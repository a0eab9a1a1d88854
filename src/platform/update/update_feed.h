// The update feed, a JSON document of ours:
//   {"version": "0.4.0", "notes": "...", "pub_date": "2026-12-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/lumora-shell",
//                                   "signature": "<Base64 of the .minisig file>"}}}
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "text/semver.h"

namespace lumora::platform::updater {

// A newer version offered by the feed, with its package for this platform.
struct Update {
  std::string version;          // exactly as the feed states it
  std::string current_version;  // the running program's version
  std::string notes;
  std::string date;
  std::string target;  // the feed's platform key, e.g. "linux-x86_64"
  std::string download_url;
  std::string signature;  // the minisign signature file's text
  // Time allowed for the whole download; zero means no limit.
  std::chrono::seconds download_timeout{0};
};

// No value: the feed offers nothing newer.
using CheckResult = std::expected<std::optional<Update>, std::string>;

// The feed's platform key for this machine: "linux-" + the CPU architecture.
std::string target();

// Reads a feed document: nothing when its version is not newer than `current`.
CheckResult parse_feed(std::string_view body, const text::SemVer& current, std::string_view target);

}  // namespace lumora::platform::updater
