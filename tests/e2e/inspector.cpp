/*
 * Lets tests drive a running program's built-in remote inspector over plain TCP sockets to
 * 127.0.0.1. The constructor picks a port that env() passes to the program. targets() fetches the
 * server's HTML list of views and pulls names, URLs and socket paths out of it with a regex. A
 * Session picks the first matching target, opens a minimal WebSocket to it, waits for a committed
 * page target, and then wraps each command in Target.sendMessageToTarget and unwraps the replies
 * from Target.dispatchMessageFromTarget. eval, record_responses and each try of wait_for open a
 * fresh Session whose one deadline bounds all of its steps, and it closes when it goes out of
 * scope.
 */
#include "e2e/inspector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

namespace lumora::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// A connected TCP socket to 127.0.0.1 that closes itself.
struct Socket {
  int fd = -1;
  // If either socket() or the blocking connect() fails, fd is closed and set to -1, so ok()
  // reports the failure; nothing is retried.
  explicit Socket(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
  }
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool ok() const { return fd >= 0; }

  bool send_all(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE in the test process. A
      // result of 0 or an error ends the write with false, possibly after part of the data went
      // out.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(std::size_t(n));
    }
    return true;
  }

  // Reads exactly `n` bytes before `deadline`.
  bool read_exact(std::string& out, std::size_t n, Clock::time_point deadline) {
    out.clear();
    while (out.size() < n) {
      // The time left is recomputed on every pass, so the deadline bounds the whole read, not each
      // poll. Less than one millisecond left truncates to 0 and counts as expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, int(left)) <= 0) return false;
      char buf[65536];
      // Asks only for the bytes still missing, so bytes of the next frame stay in the kernel
      // buffer for the next call.
      ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buf, std::size_t(got));
    }
    return true;
  }

  // Reads until the peer closes or the deadline passes.
  std::string read_to_end(Clock::time_point deadline) {
    std::string out;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // A time-out, a close by the peer and an error all return whatever arrived, so callers
      // cannot tell them apart.
      if (left <= 0) return out;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, int(left)) <= 0) return out;
      char buf[65536];
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return out;
      out.append(buf, std::size_t(got));
    }
  }
};

// A client end of a WebSocket (text messages only, as the inspector uses).
class WebSocket {
 public:
  WebSocket(int port, const std::string& path, Clock::time_point deadline) : socket_(port) {
    if (!socket_.ok()) return;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!socket_.send_all(request)) return;
    std::string head, byte;
    // The response head is read one byte at a time so that nothing past the blank line is
    // consumed. A frame the server sends right after the 101 stays for receive().
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!socket_.read_exact(byte, 1, deadline)) return;
      head += byte;
    }
    // Only the status line is checked. On any earlier failure open_ stays false.
    open_ = head.starts_with("HTTP/1.1 101");
  }

  bool open() const { return open_; }

  bool send(const std::string& text) {
    // 0x81 is FIN plus the text opcode, so each message goes out as a single frame.
    std::string frame(1, char(0x81));
    const std::size_t n = text.size();
    // The length goes in the second byte when under 126. Up to 65535 it is 126 followed by two
    // big-endian bytes, so 300 becomes 126, 0x01, 0x2C. Beyond that it is 127 followed by eight
    // bytes. The 0x80 bit marks the payload as masked.
    if (n < 126) {
      frame += char(0x80 | n);
    } else if (n < 65536) {
      frame += char(0x80 | 126);
      frame += char(n >> 8);
      frame += char(n & 0xff);
    } else {
      frame += char(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) frame += char((std::uint64_t(n) >> shift) & 0xff);
    }
    std::uint8_t mask[4];
    // A fresh mask for each frame. Payload byte i is XORed with mask[i % 4], so byte 5 uses
    // mask[1].
    for (auto& m : mask) m = std::uint8_t(rng_());
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i) frame += char(text[i] ^ mask[i % 4]);
    return socket_.send_all(frame);
  }

  // Says goodbye and waits (until `deadline`) for the server to close.
  void close(Clock::time_point deadline) {
    // open_ is cleared first, so a second call does nothing. The read drains until the server
    // closes its side or the deadline passes.
    if (!open_) return;
    open_ = false;
    // 0x88 is FIN plus close; 0x80 is masked with length 0, followed by four zero mask bytes.
    const char frame[] = {char(0x88), char(0x80), 0, 0, 0, 0};  // close, masked, no payload
    if (socket_.send_all(std::string_view(frame, sizeof frame))) socket_.read_to_end(deadline);
    socket_.close();
  }

  // The next complete text message, or nothing when the deadline passes or
  // the connection ends.
  std::optional<std::string> receive(Clock::time_point deadline) {
    std::string message;
    for (;;) {
      std::string h;
      // The payload is read before the opcode is looked at, so the stream stays aligned at frame
      // boundaries. Continuation frames are appended until FIN.
      if (!socket_.read_exact(h, 2, deadline)) return std::nullopt;
      const bool fin = std::uint8_t(h[0]) & 0x80;
      const int opcode = std::uint8_t(h[0]) & 0x0f;
      std::uint64_t n = std::uint8_t(h[1]) & 0x7f;
      std::string ext;
      if (n == 126) {
        if (!socket_.read_exact(ext, 2, deadline)) return std::nullopt;
        // A length of 126 means a 16-bit big-endian length follows; 127 means a 64-bit one.
        n = std::uint64_t(std::uint8_t(ext[0])) << 8 | std::uint8_t(ext[1]);
      } else if (n == 127) {
        if (!socket_.read_exact(ext, 8, deadline)) return std::nullopt;
        n = 0;
        for (char c : ext) n = n << 8 | std::uint8_t(c);
      }
      std::string payload;
      if (!socket_.read_exact(payload, std::size_t(n), deadline)) return std::nullopt;
      if (opcode == 0x8) return std::nullopt;  // close
      // Pings get no pong; they and pongs are skipped.
      if (opcode == 0x9 || opcode == 0xA) continue;  // ping, pong
      message += payload;
      if (fin) return message;
    }
  }

 private:
  Socket socket_;
  bool open_ = false;
  std::minstd_rand rng_{std::random_device{}()};
};

// &amp; is replaced last, so "&amp;lt;" becomes "&lt;" and not "<". Each search resumes one
// character after the last replacement.
std::string unescape_html(std::string text) {
  const std::pair<const char*, const char*> entities[] = {
      {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities)
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
      text.replace(at, std::strlen(from), to);
  return text;
}

}  // namespace

// A free port for the web view's inspector server. The port is free only
// until the fixture web app binds its fixed one, which may come later and
// which the kernel may hand out meanwhile: that one is held while a second
// is taken.
Inspector::Inspector() {
  // sin_port stays 0, so bind lets the kernel choose the port, which getsockname then reads back.
  // Any failure gives -1.
  const auto bound_port = [](int fd) -> int {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return -1;
    return ntohs(addr.sin_port);
  };
  std::vector<int> fds;
  // At most two tries; the second happens only when the first failed or landed on kPort. Every
  // socket stays bound until the loop ends, so the second try cannot receive the first one's port.
  for (int tries = 0; tries < 2 && (port_ <= 0 || port_ == FixtureWebApp::kPort); ++tries) {
    fds.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    port_ = bound_port(fds.back());
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  // Thrown when both tries failed or the last one still got kPort.
  if (port_ <= 0 || port_ == FixtureWebApp::kPort) throw std::runtime_error("inspector: no free port");
}

std::map<std::string, std::string> Inspector::env() const {
  return {{"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(port_)}};
}

std::vector<InspectorTarget> Inspector::targets() const {
  Socket socket(port_);
  if (!socket.ok()) return {};
  // Connection: close makes the server end the stream, so read_to_end returns at the end of the
  // page instead of waiting out the 3 s.
  if (!socket.send_all("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) return {};
  const std::string page = socket.read_to_end(Clock::now() + 3s);
  // Each target: its name, its URL, then a button that opens "/socket/…".
  static const std::regex target(
      R"re(class="targetname">([^<]*)</div><div class="targeturl">([^<]*)</div>.*?(/socket/\d+/\d+/\w+))re");
  std::vector<InspectorTarget> found;
  // The lazy .*? ties each match to the nearest socket path after its URL, not to one from a later
  // target. In std::regex's default grammar . does not cross line ends, so the name, URL and path
  // must sit on one line.
  for (auto it = std::sregex_iterator(page.begin(), page.end(), target); it != std::sregex_iterator(); ++it)
    found.push_back({unescape_html((*it)[1]), unescape_html((*it)[2]), (*it)[3]});
  return found;
}

namespace {

// One inspector connection to the committed page of a web view.
class Session {
 public:
  Session(const Inspector& inspector, const std::string& url_prefix, Clock::time_point deadline)
      : deadline_(deadline) {
    // The server may still be letting go of an earlier connection to the same
    // view and then announce nothing on a new one: try again until the
    // deadline.
    for (;;) {
      // error_ keeps the text of the last failed attempt; it is empty once attach succeeds.
      error_ = attach(inspector, url_prefix);
      if (error_.empty()) return;
      // Gives up when not even one full 200 ms pause fits before the deadline.
      if (Clock::now() + 200ms >= deadline_) return;
      std::this_thread::sleep_for(200ms);
    }
  }

  ~Session() {
    // Closes with its own 1 s wait, whatever is left of deadline_.
    if (ws_) ws_->close(Clock::now() + 1s);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& error() const { return error_; }

  // Sends a command to the page and waits for its answer; events that come
  // in the meantime are kept for events().
  std::expected<Json, std::string> call(const std::string& method, Json params) {
    // Each call takes two ids: the inner command gets the first and the envelope the next. The
    // first call uses 1 and 2, the second 3 and 4. Only the inner id is matched. The envelope's
    // own answer is not a dispatch message, so next() skips it.
    const int id = ++next_id_;
    const Json inner = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    const Json outer = {{"id", ++next_id_},
                        {"method", "Target.sendMessageToTarget"},
                        {"params", {{"targetId", target_}, {"message", inner.dump()}}}};
    if (!ws_->send(outer.dump())) return std::unexpected("inspector: send failed");
    while (auto reply = next(deadline_)) {
      // Messages without an id are events and are kept; answers to other ids are dropped.
      if (!reply->contains("id")) {
        events_.push_back(std::move(*reply));
        continue;
      }
      if ((*reply)["id"] != id) continue;
      if (reply->contains("error")) return std::unexpected("inspector: " + (*reply)["error"].dump());
      return (*reply)["result"];
    }
    // All calls share deadline_, so a slow call leaves less time for the next one.
    return std::unexpected("inspector: no answer to " + method + " within the time-out");
  }

  // Collects the page's events until `until`.
  std::vector<Json> events(Clock::time_point until) {
    // events_ is never cleared, so each call returns every event kept so far, including those
    // buffered during call().
    while (auto event = next(until))
      if (!event->contains("id")) events_.push_back(std::move(*event));
    return events_;
  }

 private:
  // The next message from the page (unwrapped from the target envelope).
  std::optional<Json> next(Clock::time_point until) {
    while (auto text = ws_->receive(until)) {
      // Parsing without exceptions turns malformed text into a non-object, which is skipped.
      const Json message = Json::parse(*text, nullptr, false);
      if (!message.is_object() || message.value("method", "") != "Target.dispatchMessageFromTarget") continue;
      // The inner message is JSON text inside params.message, so it is parsed a second time.
      Json inner = Json::parse(message["params"].value("message", ""), nullptr, false);
      if (inner.is_object()) return inner;
    }
    return std::nullopt;
  }

  // Connects to the view and learns its committed page target; an error text
  // when that did not work.
  std::string attach(const Inspector& inspector, const std::string& url_prefix) {
    std::optional<InspectorTarget> chosen;
    // The first target in the server's listing order whose URL starts with the prefix.
    for (const auto& t : inspector.targets())
      if (t.url.starts_with(url_prefix)) {
        chosen = t;
        break;
      }
    if (!chosen) return "inspector: no web view shows " + url_prefix;
    // Closes the WebSocket left by a failed earlier attempt before opening a new one.
    if (ws_) ws_->close(Clock::now() + 1s);
    ws_.emplace(inspector.port(), chosen->socket_path, deadline_);
    if (!ws_->open()) return "inspector: cannot connect to " + chosen->socket_path;
    // The connection announces the page's target(s); during a navigation a
    // provisional one may come too. Use the latest committed one.
    target_.clear();
    // Waits up to 2 s for the first announcement. After each targetCreated the window shrinks to
    // 150 ms past it, so a provisional and a committed target sent together are both seen. A later
    // committed page overwrites an earlier one.
    auto until = std::min(deadline_, Clock::now() + 2s);
    while (auto text = ws_->receive(until)) {
      const Json message = Json::parse(*text, nullptr, false);
      if (message.is_object() && message.value("method", "") == "Target.targetCreated") {
        const Json& info = message["params"]["targetInfo"];
        if (info.value("type", "") == "page" && !info.value("isProvisional", false))
          target_ = info.value("targetId", "");
        until = std::min(deadline_, Clock::now() + 150ms);
      }
    }
    if (target_.empty()) return "inspector: no page target for " + chosen->url;
    return "";
  }

  Clock::time_point deadline_;
  std::optional<WebSocket> ws_;
  std::string target_;
  std::string error_;
  int next_id_ = 0;
  std::vector<Json> events_;
};

}  // namespace

std::expected<Json, std::string> Inspector::eval(const std::string& url_prefix, const std::string& expression,
                                                 Duration timeout) const {
  Session session(*this, url_prefix, Clock::now() + timeout);
  if (!session.error().empty()) return std::unexpected(session.error());

  // The value goes out as JSON text; the promise of the async wrapper is
  // awaited by the inspector.
  const std::string wrapped = "(async () => { const value = await (" + expression +
                              "\n); return JSON.stringify(value === undefined ? null : value); })()";
  // The newline before ")" keeps an expression that ends in a // comment from swallowing the
  // wrapper's closing parenthesis. With returnByValue false the promise comes back as an objectId
  // for Runtime.awaitPromise.
  auto promise = session.call("Runtime.evaluate", {{"expression", wrapped}, {"returnByValue", false}});
  if (!promise) return std::unexpected(promise.error());
  // A throw during evaluation itself, such as a syntax error, is reported through its description.
  if (promise->value("wasThrown", false))
    return std::unexpected((*promise)["result"].value("description", "exception"));
  const std::string object_id = (*promise)["result"].value("objectId", "");
  if (object_id.empty()) return std::unexpected("inspector: evaluation gave no promise");
  auto settled = session.call("Runtime.awaitPromise", {{"promiseObjectId", object_id}, {"returnByValue", true}});
  if (!settled) return std::unexpected(settled.error());
  const Json& result = (*settled)["result"];
  if (settled->value("wasThrown", false)) {
    // A rejection whose reason is a string returns that string; any other reason returns its
    // description.
    if (result.contains("value") && result["value"].is_string()) return std::unexpected(result["value"].get<std::string>());
    return std::unexpected(result.value("description", "rejected"));
  }
  if (!result.contains("value") || !result["value"].is_string())
    return std::unexpected("inspector: unexpected result " + result.dump());
  // The value is the text from JSON.stringify. For example "1 + 1" yields "2", which parses to 2,
  // and undefined yields "null", which parses to null.
  return Json::parse(result["value"].get<std::string>());
}

std::expected<std::vector<Json>, std::string> Inspector::record_responses(const std::string& url_prefix,
                                                                          const std::string& trigger,
                                                                          Duration duration,
                                                                          Duration timeout) const {
  // One deadline covers setting up the session and the recording time.
  Session session(*this, url_prefix, Clock::now() + timeout + duration);
  if (!session.error().empty()) return std::unexpected(session.error());
  // Network is enabled before the trigger runs, so the responses to its loads are reported.
  if (auto on = session.call("Network.enable", Json::object()); !on) return std::unexpected(on.error());
  auto ran = session.call("Runtime.evaluate", {{"expression", trigger}});
  if (!ran) return std::unexpected(ran.error());
  std::vector<Json> responses;
  // Also includes events buffered while the two calls waited for their answers.
  for (const Json& event : session.events(Clock::now() + duration)) {
    if (event.value("method", "") != "Network.responseReceived") continue;
    const Json& response = event["params"]["response"];
    // Missing fields fall back to "", 0 and an empty object.
    responses.push_back({{"url", response.value("url", "")},
                         {"status", response.value("status", 0)},
                         {"headers", response.value("headers", Json::object())}});
  }
  return responses;
}

bool Inspector::wait_for(const std::string& url_prefix, const std::string& expression, Duration timeout) const {
  const auto deadline = Clock::now() + timeout;
  // Each try is a fresh eval capped at 5 s or the time left. Only exactly JSON true counts, so 1
  // or "true" do not. Errors count as false, so the tries go on until the target appears.
  return wait_until(
      [&] {
        auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
        // Ends a try once the overall deadline has passed.
        if (left <= 0ms) return false;
        auto value = eval(url_prefix, expression, std::min<Duration>(left, 5s));
        return value && *value == true;
      },
      timeout, 100ms);
}

}  // namespace lumora::e2e
