// One GET over https, its body read into memory, on the updaters' service
// thread.
//
// Only https is requested: the first address and every redirect are checked
// before anything is sent to them, and redirects are followed here (at most
// 20, as browsers do) rather than by the session. A body larger than its
// limit is refused as soon as its Content-Length or the bytes received show
// it, and a body that ends before its Content-Length is a failure of its own.
// The time limit covers the whole of it, redirects included.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _SoupSession SoupSession;
typedef struct _GTlsCertificate GTlsCertificate;

namespace lumora::platform::updater {

using Body = std::expected<std::vector<unsigned char>, std::string>;
using Progress = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;

// How the errors of one kind of answer read.
struct Wording {
  std::string_view what;       // "the update feed is too large: …"
  std::string_view failed;     // the request could not be made or answered
  std::string_view answered;   // followed by the HTTP status
  std::string_view timed_out;  // followed by the time limit
};

struct Get {
  std::string url;
  Wording wording;
  std::chrono::seconds time_limit{0};  // zero: none
  std::size_t limit = 0;               // the most bytes of the body accepted
  const char* accept = nullptr;        // the Accept header, when set
  Progress progress;                   // after each piece of the body
};

// Service thread only. Sends `get` through `session`, accepting `trusted`
// (when not null) besides the system's trust, and calls `done` exactly once,
// on the service thread, after the transfer and its timer have gone. The
// session and the certificate must outlive the transfer: `done` may hold
// what owns them.
void https_get(SoupSession* session, GTlsCertificate* trusted, Get get, std::function<void(Body)> done);

}  // namespace lumora::platform::updater
