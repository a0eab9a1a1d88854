// The updater service: reads the update feed, downloads a package into memory,
// verifies its minisign signature and installs it over the program's file.
//
// The feed is a JSON document of ours:
//   {"version": "0.4.0", "notes": "...", "pub_date": "2026-12-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/lumora-shell",
//                                   "signature": "<Base64 of the .minisig file>"}}}
// A signature states the version it was signed for with a field
// "version:<text>" in its trusted comment (fields are separated by tabs or
// spaces), e.g. `minisign -S -t "version:0.4.0"`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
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
using DownloadResult = std::expected<std::vector<unsigned char>, std::string>;
using Progress = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;

class Service;

// The most an updater reads of one answer. The feed is a few hundred bytes of
// JSON. The package is the program's single file (bench/NOTES.md has its
// size), and an AppImage that also carries its GTK and WebKit runtime is a
// few hundred MiB at most. It is held in memory whole until it is
// installed, so the limit leaves room to grow while keeping what a hostile
// server can make the process hold within reach of any desktop.
inline constexpr std::size_t kFeedLimit = std::size_t{1} << 20;           // 1 MiB
inline constexpr std::size_t kPackageLimit = std::size_t{512} << 20;      // 512 MiB
struct Limits {
  std::size_t feed_bytes = kFeedLimit;
  std::size_t package_bytes = kPackageLimit;
};

// One updater, made from the application's "updater" settings (endpoints,
// pubkey, requireSignedVersion), its version and trusted test certificate.
// Its callbacks run on the service's own thread, never on the main thread.
//
// Every request goes over https only: a package address or a redirect (of
// the feed or of the package) to anything else is refused before any
// connection to it. An answer larger than its limit is refused as soon as its
// Content-Length or the bytes received show it, and an answer that ends
// before its Content-Length is a failure of its own, never a package to verify.
class Updater {
 public:
  static std::expected<Updater, std::string> make(const Context& context, std::chrono::seconds request_timeout,
                                                  Limits limits = {});

  // Fetches the feed and compares its version with the running one.
  // `done` runs exactly once.
  void check(std::function<void(CheckResult)> done) const;
  // Fetches the package into memory (progress for each piece, `finished` once
  // all arrived), then verifies it. `done` runs exactly once.
  void download(const Update& update, Progress progress, std::function<void()> finished,
                std::function<void(DownloadResult)> done) const;
  // Blocks: verifies the bytes once more and replaces the program's file.
  std::expected<void, std::string> install(const Update& update, std::span<const unsigned char> bytes) const;

 private:
  std::shared_ptr<Service> service_;
};

// --- The pieces, usable on their own -------------------------------------

// The feed's platform key for this machine: "linux-" + the CPU architecture.
std::string target();

// Reads a feed document: nothing when its version is not newer than `current`.
CheckResult parse_feed(std::string_view body, const text::SemVer& current, std::string_view target);

// Verifies `data` against a minisign signature text and the Base64 form of a
// minisign public key text. With `signed_version`, the trusted comment must
// state exactly that version.
std::expected<void, std::string> verify(std::span<const unsigned char> data, std::string_view signature_text,
                                        std::string_view pubkey_base64,
                                        std::optional<std::string_view> signed_version);

// The file an install replaces: $APPIMAGE when this program runs from inside
// the image that $APPDIR names, else the running executable.
std::filesystem::path install_target();
// The decision of install_target over its inputs: the two variables (null
// when unset) and the running executable's path.
std::filesystem::path choose_install_target(const char* appimage, const char* appdir,
                                            const std::filesystem::path& running);

// Replaces `target` atomically: a temporary file in the same folder, mode
// 0755, written in full and synced, then renamed over the target. Temporary
// files that earlier, killed installs left beside the target go first.
std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::span<const unsigned char> bytes);

}  // namespace lumora::platform::updater
