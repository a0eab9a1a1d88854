// The updater service: reads the update feed, downloads a package into memory,
// verifies its minisign signature and replaces the program's file with it.
// Its jobs have files of their own: the service thread (updater_thread.h),
// the https GET (https_get.h), the feed (update_feed.h), the signature
// (minisign.h) and the program's file (program_file.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/app/context.h"
#include "platform/update/https_get.h"
#include "platform/update/program_file.h"
#include "platform/update/update_feed.h"

namespace lumora::platform::updater {

using DownloadResult = Body;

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
  // Blocks: verifies the bytes once more and replaces the program's file
  // (program_file()) with them. A value means that the next start runs them.
  std::expected<Replaced, std::string> replace_program(const Update& update, std::span<const unsigned char> bytes) const;

 private:
  std::shared_ptr<Service> service_;
};

}  // namespace lumora::platform::updater
