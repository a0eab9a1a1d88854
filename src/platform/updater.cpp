/*
 * Checks for updates, downloads them and installs them. An https GET runs as a chain of GLib
 * callbacks on one service thread; it follows redirects by hand and enforces size and time limits.
 * The downloaded bytes are then verified with minisign, and the program's file is replaced through
 * a temporary file and a rename. check and download post their work to that thread, where a
 * Transfer is driven through send, sent, follow, read_next and piece_read until finish hands its
 * body to a callback that parses the feed or verifies the package. A Service holds one updater's
 * settings and its lazily made SoupSession, and each request shares it through a shared_ptr.
 * install verifies again on the caller's thread and then writes the file.
 */
#include "platform/updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/gerror.h"
#include "platform/handover.h"
#include "platform/panic.h"
#include "platform/tls_trust.h"
#include "text/ascii.h"
#include "text/base64.h"

namespace lumora::platform::updater {

// What one updater knows: its settings, read once when it is made.
class Service {
 public:
  // The first entry of "endpoints"; make has checked that it is https and a valid URI.
  std::string endpoint;
  // The Base64 minisign public key text, parsed again by each verify call.
  std::string pubkey;
  // When set, verify must find the announced version in the signature's trusted comment.
  bool require_signed_version = false;
  text::SemVer current;
  // The version shown to callers and sent in the User-Agent: the context's version_text, or the
  // package version's text when that is empty.
  std::string current_text;
  std::string user_agent;
  // The time limit of a feed check; a package download uses the update's download_timeout instead.
  std::chrono::seconds request_timeout{0};
  Limits limits;
  // An owned reference, released by the destructor.
  GTlsCertificate* trusted = nullptr;  // the test certificate, or none
  // Its own HTTP session, so that no connection accepted under one updater's
  // trust serves another. Made and released on the service thread.
  SoupSession* session = nullptr;

  // Runs on whichever thread drops the last shared_ptr, so it posts the session's release to the
  // service thread.
  ~Service();
};

namespace {

// ---------------------------------------------------------------------------
// The service thread: one GMainContext, started on first use, for the life of
// the process. Every request and every callback of the updaters runs there.

struct Loop {
  // Pushed as the service thread's default context, so sources and sessions made on that thread
  // belong to it.
  GMainContext* context = nullptr;
};

// A function-local static, initialised once even when several threads call it first, so only one
// service thread is ever started.
Loop& service_loop() {
  static Loop* loop = [] {
    auto* l = new Loop;  // lives for the process
    l->context = g_main_context_new();
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    // The thread is detached and never joined; it runs for the life of the process.
    std::thread([l, &m, &cv, &ready] {
      set_thread_name("updater");
      g_main_context_push_thread_default(l->context);
      GMainLoop* main_loop = g_main_loop_new(l->context, FALSE);
      {
        // Notify under the lock: the waiter owns `m` and `cv` on its stack
        // and may return (destroying them) as soon as it sees `ready`.
        std::lock_guard lock(m);
        ready = true;
        cv.notify_all();
      }
      // Nothing else holds main_loop, so nothing can quit it and this call does not return.
      g_main_loop_run(main_loop);
    }).detach();
    // The caller waits until the thread has pushed the context as its default, so work posted
    // afterwards, such as session_of, runs with that context as the default.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ready; });
    return l;
  }();
  return *loop;
}

// Queues `fn` on the service thread (never runs it in place).
void post(std::function<void()> fn) { queue_in(service_loop().context, std::move(fn), G_PRIORITY_DEFAULT_IDLE); }

// Service thread: the updater's session, made on first use. A session belongs
// to the context that is the thread default when it is made.
SoupSession* session_of(Service& service) {
  // The first call for a Service makes its session; later calls reuse it. It is reached only from
  // send, on the service thread.
  if (!service.session) {
    tls_trust::share_system_trust();
    service.session = soup_session_new_with_options("user-agent", service.user_agent.c_str(), nullptr);
    // Bodies arrive as sent: their size is then the size announced and held,
    // and no small compressed answer unpacks into a large one.
    soup_session_remove_feature_by_type(service.session, SOUP_TYPE_CONTENT_DECODER);
  }
  return service.session;
}

// Connected only when a test certificate is configured. It accepts a peer certificate that failed
// normal validation only when it is the same certificate as the configured one; with no data it
// refuses.
gboolean accept_test_certificate(SoupMessage*, GTlsCertificate* peer, GTlsCertificateFlags, gpointer data) {
  auto* trusted = static_cast<GTlsCertificate*>(data);
  return trusted && g_tls_certificate_is_same(peer, trusted);
}

// How the errors of one kind of answer read.
struct Wording {
  std::string_view what;       // "the update feed is too large: …"
  std::string_view failed;     // the request could not be made or answered
  std::string_view answered;   // followed by the HTTP status
  std::string_view timed_out;  // followed by the time limit
};
// Each message begins with one of these subjects, so feed and package errors read differently from
// the same code.
constexpr Wording kFeedWording{"the update feed", "the update feed could not be fetched",
                               "the update feed answered HTTP", "the update feed timed out after"};
constexpr Wording kPackageWording{"the update package", "the update package could not be downloaded",
                                  "the update package download answered HTTP", "the update download timed out after"};

// The parse flags libsoup uses for HTTP addresses, so an address is checked here as the session
// will read it.
constexpr auto kUriFlags = static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS);
// As many as browsers follow.
constexpr int kMaxRedirects = 20;
// Each read asks for at most this much, and less near the byte limit.
constexpr gsize kPieceSize = 64 * 1024;

using Body = std::expected<std::vector<unsigned char>, std::string>;

// Why an address may not be requested; nothing when it may.
std::optional<std::string> refused(GUri* uri) {
  // A null uri means parsing failed. The scheme is compared without case, so "HTTPS" passes; an
  // empty host is refused like a missing one.
  if (!uri) return "is not valid";
  if (g_ascii_strcasecmp(g_uri_get_scheme(uri), "https") != 0) return "is not https";
  if (!g_uri_get_host(uri) || !*g_uri_get_host(uri)) return "is not valid";
  return std::nullopt;
}

// Frees GLib's copy after taking it; gives an empty string when g_uri_to_string returns null.
std::string uri_text(GUri* uri) {
  gchar* text = g_uri_to_string(uri);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// One GET over https and its body, read into memory up to a limit, with a
// time limit over the whole of it (redirects included), enforced by
// cancelling. Redirects are followed here rather than by the session, so that
// each new address is checked before anything is sent to it. Lives on the
// service thread from start to end.
struct Transfer {
  // Kept so the settings and session outlive any request still in flight.
  std::shared_ptr<Service> service;
  Wording wording;
  std::chrono::seconds time_limit;
  // Byte limit for the body: the feed or package limit from Limits.
  std::size_t limit;
  // Sent as the Accept header when set; only the feed check sets it.
  const char* accept = nullptr;
  Progress progress;
  std::function<void(Body)> done;

  // The current hop's message and cancellable, replaced by send on each redirect.
  SoupMessage* message = nullptr;
  GCancellable* cancellable = nullptr;  // the current request's
  // One timer for the whole transfer, started once in start.
  GSource* timer = nullptr;
  // Set by the timer before it cancels, so the callbacks report a timeout rather than the
  // cancellation error.
  bool timed_out = false;
  int redirects = 0;
  GInputStream* stream = nullptr;
  // Set only when the answer is framed by Content-Length; chunked answers leave it empty.
  std::optional<std::uint64_t> content_length;
  std::vector<unsigned char> bytes;

  Transfer(std::shared_ptr<Service> s, Wording w, std::chrono::seconds time, std::size_t bytes_limit)
      : service(std::move(s)), wording(w), time_limit(time), limit(bytes_limit) {}
  // Not copyable: it owns raw GObject references and travels through callbacks as a raw pointer.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // The timer stops first, so its callback cannot fire on a freed Transfer.
  ~Transfer() {
    stop_timer();
    drop_answer();
    if (cancellable) g_object_unref(cancellable);
    if (message) g_object_unref(message);
  }

  // A limit of zero or less means no timer. Otherwise the seconds become milliseconds, for example
  // 30 s gives a 30000 ms source.
  void start_timer() {
    if (time_limit.count() <= 0) return;
    // Not g_timeout_source_new_seconds: it rounds to whole seconds of its
    // own and may end a request up to a second before its limit.
    timer = g_timeout_source_new(static_cast<guint>(std::chrono::milliseconds(time_limit).count()));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Transfer*>(data);
          self->timed_out = true;
          // Reads cancellable when it fires, so it cancels whichever hop is current after any
          // redirects.
          g_cancellable_cancel(self->cancellable);
          // One-shot: the source ends after firing once.
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    // Attached to the service context, so it fires on the same thread as the transfer's callbacks
    // and timed_out needs no lock.
    g_source_attach(timer, service_loop().context);
  }
  void stop_timer() {
    if (!timer) return;
    // Destroy detaches the source; unref drops the reference g_timeout_source_new returned.
    g_source_destroy(timer);
    g_source_unref(timer);
    timer = nullptr;
  }

  // Lets go of the current answer, read to its end or not: closing does not
  // read what remains, so an endless body ends here too.
  void drop_answer() {
    if (!stream) return;
    // Close errors are ignored; the stream is dropped either way.
    g_input_stream_close(stream, nullptr, nullptr);
    g_clear_object(&stream);
  }

  // Puts the subject before the text, for example "the update feed" and "is too large: …" become
  // "the update feed is too large: …".
  std::string error(std::string_view text) const { return std::string(wording.what) + " " + std::string(text); }
  std::string failure(GError*& e) const {
    // After a timeout the wording ignores e, for example "the update feed timed out after 30 s";
    // callers still clear e.
    if (timed_out) return std::string(wording.timed_out) + " " + std::to_string(time_limit.count()) + " s";
    return std::string(wording.failed) + ": " + take_error_message(e);
  }
};

void sent(GObject* session, GAsyncResult* result, gpointer data);

// Ends the transfer with its outcome. `done` runs after the transfer and its
// timer are gone: the time limit covers the transfer, not what is done with it.
void finish(Transfer* raw, Body outcome) {
  // Takes ownership of the Transfer that check or download made with new.
  std::unique_ptr<Transfer> transfer(raw);
  // `done` is moved out first so it survives the Transfer's destruction.
  auto done = std::move(transfer->done);
  // Destroying the Transfer here stops the timer, closes the stream and releases the message and
  // cancellable before the outcome is handled.
  transfer.reset();
  done(std::move(outcome));
}

// Sends the request for `uri`, an address already found acceptable.
void send(Transfer* t, GUri* uri) {
  // On a redirect this releases the previous hop's message and cancellable; on the first hop both
  // are null.
  if (t->message) g_object_unref(t->message);
  if (t->cancellable) g_object_unref(t->cancellable);
  t->message = soup_message_new_from_uri("GET", uri);
  t->cancellable = g_cancellable_new();
  // With NO_REDIRECT, libsoup hands 3xx answers back to sent, which calls follow so that refused
  // checks each Location before any request goes to it.
  soup_message_add_flags(t->message, SOUP_MESSAGE_NO_REDIRECT);
  if (t->service->trusted)
    g_signal_connect(t->message, "accept-certificate", G_CALLBACK(accept_test_certificate), t->service->trusted);
  // Replaces rather than appends, so the request carries a single Accept header.
  if (t->accept) soup_message_headers_replace(soup_message_get_request_headers(t->message), "Accept", t->accept);
  // t stays allocated until some callback path reaches finish.
  soup_session_send_async(session_of(*t->service), t->message, G_PRIORITY_DEFAULT, t->cancellable, sent, t);
}

void start(Transfer* t, const std::string& url) {
  // Returns null when parsing fails; refused turns that into "is not valid".
  GUri* uri = g_uri_parse(url.c_str(), kUriFlags, nullptr);
  if (auto why = refused(uri)) {
    if (uri) g_uri_unref(uri);
    // For example a plain http endpoint gives "the update feed URL is not https: " followed by the
    // URL.
    return finish(t, std::unexpected(t->error("URL " + *why + ": " + url)));
  }
  // The timer starts once, before the first hop, so all redirects share one time limit.
  t->start_timer();
  send(t, uri);
  g_uri_unref(uri);
}

// Handles a 3xx answer: reads its Location, counts the hop, checks the new address and sends to
// it.
void follow(Transfer* t, guint status) {
  const char* location = soup_message_headers_get_one(soup_message_get_response_headers(t->message), "Location");
  if (!location)
    return finish(t, std::unexpected(std::string(t->wording.answered) + " " + std::to_string(status) +
                                     " without a Location"));
  // The count is raised before the check, so the 21st redirect fails with "was redirected more
  // than 20 times".
  if (++t->redirects > kMaxRedirects)
    return finish(t, std::unexpected(t->error("was redirected more than " + std::to_string(kMaxRedirects) +
                                              " times")));
  GUri* next = g_uri_parse_relative(soup_message_get_uri(t->message), location, kUriFlags, nullptr);
  if (auto why = refused(next)) {
    // When the Location could not be parsed, the message shows its raw text.
    const std::string address = next ? uri_text(next) : std::string(location);
    if (next) g_uri_unref(next);
    return finish(t, std::unexpected(t->error("was redirected to an address that " + *why + ": " + address)));
  }
  // Closes the redirect answer's body without reading it before the next request starts.
  t->drop_answer();
  send(t, next);
  g_uri_unref(next);
}

void piece_read(GObject* stream, GAsyncResult* result, gpointer data);

void read_next(Transfer* t) {
  // One byte past the limit is enough to tell that the body exceeds it.
  const gsize room = t->limit - t->bytes.size();
  g_input_stream_read_bytes_async(t->stream, std::min<gsize>(kPieceSize, room + 1), G_PRIORITY_DEFAULT,
                                  t->cancellable, piece_read, t);
}

// Completion of soup_session_send_async: it sorts the answer into a failure, a redirect, a refusal
// by size or the start of reading.
void sent(GObject* session, GAsyncResult* result, gpointer data) {
  auto* t = static_cast<Transfer*>(data);
  GError* error = nullptr;
  // Stored in t, so every later failure path closes the stream through the destructor.
  t->stream = soup_session_send_finish(SOUP_SESSION(session), result, &error);
  // A stream that arrives after the timer fired still counts as a timeout.
  if (!t->stream || t->timed_out) {
    std::string text = t->failure(error);
    g_clear_error(&error);
    return finish(t, std::unexpected(std::move(text)));
  }
  const guint status = soup_message_get_status(t->message);
  // Only these five codes are followed; every other non-2xx code, 304 included, fails below.
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) return follow(t, status);
  // For example "the update package download answered HTTP 404".
  if (status < 200 || status >= 300)
    return finish(t, std::unexpected(std::string(t->wording.answered) + " " + std::to_string(status)));
  SoupMessageHeaders* headers = soup_message_get_response_headers(t->message);
  // Only an announced Content-Length allows refusal before any body is read; chunked bodies are
  // limited by piece_read alone.
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) {
    const auto length = static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
    if (length > t->limit)
      return finish(t, std::unexpected(t->error("is too large: " + std::to_string(length) + " bytes announced, at most " +
                                                std::to_string(t->limit) + " accepted")));
    // Kept for progress reports and for the short-body check at the end of the stream.
    t->content_length = length;
    // Reserving is bounded, since length was just checked against the limit.
    t->bytes.reserve(static_cast<std::size_t>(length));
  }
  read_next(t);
}

// Completion of one read: it appends the piece, reports progress and reads again, or ends the
// transfer at end of stream or on failure.
void piece_read(GObject* stream, GAsyncResult* result, gpointer data) {
  auto* t = static_cast<Transfer*>(data);
  GError* error = nullptr;
  GBytes* piece = g_input_stream_read_bytes_finish(G_INPUT_STREAM(stream), result, &error);
  // A null piece means the read failed. A timeout is checked even when a piece arrived, since the
  // timer may have fired meanwhile.
  if (!piece || t->timed_out) {
    std::string text = t->timed_out ? t->failure(error)
                                    : t->error("was cut short after " + std::to_string(t->bytes.size()) +
                                               " bytes: " + take_error_message(error));
    g_clear_error(&error);
    if (piece) g_bytes_unref(piece);
    return finish(t, std::unexpected(std::move(text)));
  }
  gsize size = 0;
  const auto* p = static_cast<const unsigned char*>(g_bytes_get_data(piece, &size));
  // Subtracting from limit cannot underflow, since size never exceeds it. With limit 100, 90 held
  // and a piece of 11, 11 > 10 refuses the body.
  if (size > t->limit - t->bytes.size()) {
    g_bytes_unref(piece);
    return finish(t, std::unexpected(t->error("is too large: more than " + std::to_string(t->limit) + " bytes")));
  }
  if (size > 0) {
    t->bytes.insert(t->bytes.end(), p, p + size);
    g_bytes_unref(piece);
    // Reports this piece's size, not the running total, together with the announced length or
    // nothing.
    if (t->progress) t->progress(size, t->content_length);
    return read_next(t);
  }
  // An empty piece marks the end of the stream.
  g_bytes_unref(piece);
  // A body shorter than its Content-Length fails here and never reaches verification; for example
  // "… was cut short: 900 of 1000 bytes arrived".
  if (t->content_length && t->bytes.size() < *t->content_length)
    return finish(t, std::unexpected(t->error("was cut short: " + std::to_string(t->bytes.size()) + " of " +
                                              std::to_string(*t->content_length) + " bytes arrived")));
  // The bytes are moved out before finish destroys t.
  auto bytes = std::move(t->bytes);
  finish(t, std::move(bytes));
}

// ---------------------------------------------------------------------------
// minisign

constexpr std::size_t kKeyIdSize = 8;

// A parsed minisign public key: the 8-byte key id and the 32-byte Ed25519 key from the key line.
struct PublicKey {
  std::array<unsigned char, kKeyIdSize> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// A parsed minisign signature. prehashed marks the "ED" algorithm, which signs the data's BLAKE2b
// hash. global_signature covers the signature followed by the trusted comment.
struct Signature {
  bool prehashed = false;
  std::array<unsigned char, kKeyIdSize> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// Splits on '\n' and strips one trailing '\r'. A final newline adds no empty line, empty text
// gives no lines, and "a\n\nb" gives "a", "", "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The key id as minisign prints it: the 8 bytes as a little-endian number in hex.
std::string key_id_hex(const std::array<unsigned char, kKeyIdSize>& id) {
  std::string out;
  // Appends the bytes last to first, so the id prints as a little-endian number.
  for (auto i = id.size(); i-- > 0;) text::append_hex(out, id[i]);
  return out;
}

// Returns the decoded bytes as a std::string, or an error that names `what`.
std::expected<std::string, std::string> decode(std::string_view what, std::string_view b64) {
  auto bytes = text::decode_base64(b64);
  if (!bytes) return std::unexpected(std::string(what) + " is not valid Base64: " + bytes.error());
  return bytes;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view pubkey_base64) {
  const std::string prefix = "the update public key is not valid: ";
  std::string padded(pubkey_base64);
  while (padded.size() % 4 != 0) padded += '=';
  // The whole setting is Base64 of minisign's public key file: a comment line, then a Base64 key
  // line.
  auto text = decode("its text", padded);
  if (!text) return std::unexpected(prefix + text.error());
  const auto lines = lines_of(*text);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
    return std::unexpected(prefix + "it is not a minisign public key");
  auto record = decode("its key line", lines[1]);
  if (!record) return std::unexpected(prefix + record.error());
  // The key line decodes to a 2-byte algorithm "Ed", an 8-byte key id and a 32-byte key: exactly
  // 42 bytes.
  if (record->size() != 2 + kKeyIdSize + crypto_sign_PUBLICKEYBYTES || record->compare(0, 2, "Ed") != 0)
    return std::unexpected(prefix + "it is not an Ed25519 key");
  PublicKey key;
  std::memcpy(key.id.data(), record->data() + 2, kKeyIdSize);
  std::memcpy(key.key.data(), record->data() + 2 + kKeyIdSize, key.key.size());
  return key;
}

// Expects minisign's four lines in order: untrusted comment, signature line, trusted comment, and
// the comment's signature.
std::expected<Signature, std::string> parse_signature(std::string_view signature_text) {
  const std::string prefix = "the update signature is not valid: ";
  constexpr std::string_view kTrusted = "trusted comment: ";
  const auto lines = lines_of(signature_text);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
    return std::unexpected(prefix + "it is not a minisign signature");
  auto record = decode("its signature line", lines[1]);
  if (!record) return std::unexpected(prefix + record.error());
  // A 2-byte algorithm, an 8-byte key id and a 64-byte signature: 74 bytes.
  if (record->size() != 2 + kKeyIdSize + crypto_sign_BYTES)
    return std::unexpected(prefix + "its signature line has the wrong length");
  Signature sig;
  // "ED" is the hashed form and "Ed" the plain one; any other tag is refused.
  if (record->compare(0, 2, "ED") == 0) sig.prehashed = true;
  else if (record->compare(0, 2, "Ed") != 0) return std::unexpected(prefix + "it uses an unknown algorithm");
  std::memcpy(sig.key_id.data(), record->data() + 2, kKeyIdSize);
  std::memcpy(sig.signature.data(), record->data() + 2 + kKeyIdSize, sig.signature.size());
  // Everything after "trusted comment: " is kept byte for byte, since the global signature covers
  // it exactly.
  sig.trusted_comment = lines[2].substr(kTrusted.size());
  auto global = decode("its comment signature line", lines[3]);
  if (!global) return std::unexpected(prefix + global.error());
  if (global->size() != crypto_sign_BYTES)
    return std::unexpected(prefix + "its comment signature line has the wrong length");
  std::memcpy(sig.global_signature.data(), global->data(), sig.global_signature.size());
  return sig;
}

// The value of the "version:" field of a trusted comment; nothing when absent or empty.
std::optional<std::string_view> signed_version_of(std::string_view comment) {
  // Fields are separated by spaces or tabs; the first one that starts with "version:" and has a
  // value wins. "file:a version:1.2.0" gives "1.2.0", while a bare "version:" is skipped.
  constexpr std::string_view kField = "version:";
  while (!comment.empty()) {
    const auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const auto end = comment.find_first_of(" \t");
    const std::string_view field = comment.substr(0, end);
    if (field.starts_with(kField) && field.size() > kField.size()) return field.substr(kField.size());
    if (end == std::string_view::npos) break;
    // Leaves the separator in place; the next turn's find_first_not_of skips it.
    comment.remove_prefix(end);
  }
  return std::nullopt;
}

// Builds messages such as "could not write <path>: " followed by strerror's text.
std::string os_error(std::string_view what, const std::filesystem::path& path, int error) {
  return "could not " + std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

}  // namespace

Service::~Service() {
  if (trusted) g_object_unref(trusted);
  if (session) {
    SoupSession* s = session;
    // The session belongs to the service thread's context, so its release is queued there; the
    // pointer is captured by value because the Service is being destroyed.
    post([s] { g_object_unref(s); });
  }
}

// ---------------------------------------------------------------------------

std::expected<Updater, std::string> Updater::make(const Context& context, std::chrono::seconds request_timeout,
                                                  Limits limits) {
  // Reads the "updater" object from the context's plugin settings; without it no updater can be
  // made.
  const auto it = context.plugins.find("updater");
  if (it == context.plugins.end() || !it->second.is_object()) return std::unexpected("the updater is not configured");
  const nlohmann::json& settings = it->second;
  const auto endpoints = settings.find("endpoints");
  // Only the first endpoint is used, and it must be a string.
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty() || !endpoints->front().is_string())
    return std::unexpected("the updater configuration names no endpoint");
  auto service = std::make_shared<Service>();
  service->endpoint = endpoints->front().get<std::string>();
  // g_uri_parse_scheme returns null when there is no scheme, which counts as not https.
  char* scheme = g_uri_parse_scheme(service->endpoint.c_str());
  const bool https = scheme && g_ascii_strcasecmp(scheme, "https") == 0;
  g_free(scheme);
  if (!https) return std::unexpected("The configured updater endpoint must use a secure protocol like `https`.");
  GError* error = nullptr;
  if (!g_uri_is_valid(service->endpoint.c_str(), G_URI_FLAGS_NONE, &error)) {
    return std::unexpected("the configured updater endpoint is not a valid URL: " + take_error_message(error));
  }
  const auto pubkey = settings.find("pubkey");
  // An empty key is refused here; its content is checked only when verify parses it.
  if (pubkey == settings.end() || !pubkey->is_string() || pubkey->get<std::string>().empty())
    return std::unexpected("the updater configuration has no public key");
  service->pubkey = pubkey->get<std::string>();
  const auto require = settings.find("requireSignedVersion");
  // On only when the key is present, a JSON boolean and true; the string "true" leaves it off.
  service->require_signed_version = require != settings.end() && require->is_boolean() && require->get<bool>();
  service->current = context.package.version;
  service->current_text = context.version_text.empty() ? context.package.version.to_string() : context.version_text;
  // For example product "Foo" at version 1.2.3 gives "Foo/1.2.3"; with no product name,
  // "lumora-shell/1.2.3".
  service->user_agent = (context.product_name.empty() ? std::string("lumora-shell") : context.product_name) + "/" +
                        service->current_text;
  service->request_timeout = request_timeout;
  service->limits = limits;
  if (!context.test_trust_pem.empty()) {
    // A length of -1 means the PEM text is read up to its terminating NUL.
    service->trusted = g_tls_certificate_new_from_pem(context.test_trust_pem.c_str(), -1, &error);
    if (!service->trusted) {
      return std::unexpected("the trusted test certificate cannot be read: " + take_error_message(error));
    }
  }
  Updater updater;
  updater.service_ = std::move(service);
  return updater;
}

// All work, including `done`, runs on the service thread; this call only queues it.
void Updater::check(std::function<void(CheckResult)> done) const {
  post([service = service_, done = std::move(done)]() mutable {
    // The Transfer is freed by finish; the feed uses its own byte limit and request_timeout.
    auto* transfer = new Transfer(service, kFeedWording, service->request_timeout, service->limits.feed_bytes);
    transfer->accept = "application/json";
    // Capturing service keeps the settings alive until the callback has run.
    transfer->done = [service, done = std::move(done)](Body body) {
      if (!body) return done(std::unexpected(std::move(body.error())));
      CheckResult outcome =
          parse_feed(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()), service->current,
                     target());
      // Only when the check succeeded and offered an update: current_version becomes the display
      // text instead of the one parse_feed built from the SemVer.
      if (outcome && *outcome) (*outcome)->current_version = service->current_text;
      done(std::move(outcome));
    };
    start(transfer, service->endpoint);
  });
}

// Queues the download on the service thread; verification also runs there before `done`.
void Updater::download(const Update& update, Progress progress, std::function<void()> finished,
                       std::function<void(DownloadResult)> done) const {
  post([service = service_, update, progress = std::move(progress), finished = std::move(finished),
        done = std::move(done)]() mutable {
    // The URL is copied because update is moved into the completion callback below.
    const std::string url = update.download_url;
    // Uses the update's own download_timeout rather than request_timeout.
    auto* transfer = new Transfer(service, kPackageWording, update.download_timeout, service->limits.package_bytes);
    transfer->progress = std::move(progress);
    transfer->done = [service, update = std::move(update), finished = std::move(finished),
                      done = std::move(done)](Body body) {
      if (!body) return done(std::unexpected(std::move(body.error())));
      // Runs after the last byte arrives and before verification; a failed transfer never calls
      // it.
      if (finished) finished();
      // The announced version is checked against the trusted comment only when
      // require_signed_version is set.
      auto verified = verify(*body, update.signature, service->pubkey,
                             service->require_signed_version ? std::optional<std::string_view>(update.version)
                                                             : std::nullopt);
      if (!verified) return done(std::unexpected(verified.error()));
      // The bytes reach the caller only after they have been verified.
      done(std::move(*body));
    };
    start(transfer, url);
  });
}

// Runs on the caller's thread and blocks through verification and the file's replacement.
std::expected<void, std::string> Updater::install(const Update& update, std::span<const unsigned char> bytes) const {
  // Verified again here, so bytes changed since the download are refused.
  auto verified = verify(bytes, update.signature, service_->pubkey,
                         service_->require_signed_version ? std::optional<std::string_view>(update.version)
                                                          : std::nullopt);
  if (!verified) return verified;
  const auto target = install_target();
  // Empty when /proc/self/exe cannot be read.
  if (target.empty()) return std::unexpected("the program's own file cannot be found");
  return replace_file(target, bytes);
}

// ---------------------------------------------------------------------------

std::string target() {
#if defined(__x86_64__)
  // These names select the entry of the feed's "platforms" object.
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  // Other architectures take uname's machine name; "riscv64" would give "linux-riscv64".
  struct utsname name {};
  uname(&name);
  return std::string("linux-") + name.machine;
#endif
}

// An empty optional means no newer version; an error means the feed could not be used.
CheckResult parse_feed(std::string_view body, const text::SemVer& current, std::string_view target) {
  // Parses without exceptions: invalid JSON comes back as a discarded value.
  const nlohmann::json feed = nlohmann::json::parse(body, nullptr, false);
  if (feed.is_discarded() || !feed.is_object()) return std::unexpected("the update feed is not a JSON object");
  auto text_field = [](const nlohmann::json& object, const char* name) -> std::optional<std::string> {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto version = text_field(feed, "version");
  if (!version) return std::unexpected("the update feed states no version");
  std::string_view comparable = *version;
  // A leading 'v' is ignored for comparison: "v1.4.0" compares as 1.4.0, while update.version
  // keeps "v1.4.0".
  if (comparable.starts_with('v')) comparable.remove_prefix(1);
  const auto offered = text::parse_semver(comparable);
  if (!offered)
    return std::unexpected("the update feed's version \"" + *version + "\" is not a semantic version: " +
                           offered.error());
  // An equal or older version ends here, before the platform entry is looked at, so an up-to-date
  // check succeeds even when this target has no entry.
  if (*offered <= current) return std::optional<Update>{};

  const auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object())
    return std::unexpected("the update feed lists no platforms");
  const auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object())
    return std::unexpected("the update feed offers no package for " + std::string(target));
  const auto url = text_field(*entry, "url");
  const auto signature = text_field(*entry, "signature");
  if (!url || !signature)
    return std::unexpected("the update feed's entry for " + std::string(target) + " lacks its url or signature");
  // Only the syntax is checked here; the https rule applies when the download starts.
  if (!g_uri_is_valid(url->c_str(), G_URI_FLAGS_NONE, nullptr))
    return std::unexpected("the update feed's package URL for " + std::string(target) + " is not valid: " + *url);
  // The feed carries the signature file's text in Base64; the decoded text is stored.
  auto signature_text = text::decode_base64(*signature);
  if (!signature_text)
    return std::unexpected("the update feed's signature for " + std::string(target) +
                           " is not valid Base64: " + signature_text.error());

  Update update;
  update.version = *version;
  update.current_version = current.to_string();
  // notes and pub_date are optional and become empty when absent or not strings.
  update.notes = text_field(feed, "notes").value_or("");
  update.date = text_field(feed, "pub_date").value_or("");
  update.target = std::string(target);
  update.download_url = *url;
  update.signature = std::move(*signature_text);
  return update;
}

std::expected<void, std::string> verify(std::span<const unsigned char> data, std::string_view signature_text,
                                        std::string_view pubkey_base64,
                                        std::optional<std::string_view> signed_version) {
  // sodium_init may run repeatedly; only a negative result is a failure.
  if (sodium_init() < 0) return std::unexpected("the signature library cannot be initialised");
  const auto key = parse_public_key(pubkey_base64);
  if (!key) return std::unexpected(key.error());
  const auto sig = parse_signature(signature_text);
  if (!sig) return std::unexpected(sig.error());
  // Key ids are compared before any signature check, so a package signed with another key gets its
  // own message.
  if (sig->key_id != key->id)
    return std::unexpected("the update was signed with another key (key id " + key_id_hex(sig->key_id) +
                           ", expected " + key_id_hex(key->id) + ")");

  int ok;
  // The hashed form signs a 64-byte BLAKE2b digest of the data rather than the data itself.
  if (sig->prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(), key->key.data());
  } else {
    ok = crypto_sign_verify_detached(sig->signature.data(), data.data(), data.size(), key->key.data());
  }
  if (ok != 0) return std::unexpected("the update signature does not match the package");

  // The global signature covers the 64-byte signature followed by the trusted comment, binding
  // that comment to this signature.
  std::vector<unsigned char> global(sig->signature.begin(), sig->signature.end());
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_signature.data(), global.data(), global.size(), key->key.data()) != 0)
    return std::unexpected("the update signature's trusted comment does not match its comment signature");

  // The version is read only after both signatures verify, so it comes from an authenticated
  // comment.
  if (signed_version) {
    const auto stated = signed_version_of(sig->trusted_comment);
    if (!stated)
      return std::unexpected(
          "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
          "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
    // An exact string comparison: a comment saying "1.2.0" does not match a feed version of
    // "v1.2.0".
    if (*stated != *signed_version)
      return std::unexpected("The update was signed for version " + std::string(*stated) +
                             " but the update endpoint announced version " + std::string(*signed_version) +
                             ". The endpoint response may have been tampered with to force installing a different "
                             "release.");
  }
  return {};
}

namespace {

// Whether `name` is a temporary file that replace_file made for a target
// named `target_name`.
bool is_install_leftover(std::string_view name, std::string_view target_name) {
  // The name replace_file's temporary file gets: "." + the target's name +
  // ".update-" + the six characters mkostemp fills in.
  const std::string prefix = "." + std::string(target_name) + ".update-";
  // For target "app" the name must be ".app.update-" followed by exactly six characters.
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  // Only letters and digits, the characters mkostemp puts in place of XXXXXX.
  return std::ranges::all_of(name.substr(prefix.size()), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// The target of /proc/self/exe, without the " (deleted)" suffix that Linux appends once the file
// has been replaced; empty when it cannot be read.
std::filesystem::path running_program() {
  std::error_code error;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return {};
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

// Removes the temporary files that earlier installs into `folder` left when
// they were killed before their rename: regular files only, under exactly
// the temporary name of `target_name`.
void remove_install_leftovers(const std::filesystem::path& folder, std::string_view target_name) {
  // A folder that cannot be opened is skipped silently.
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = readdir(dir)) {
    if (!is_install_leftover(entry->d_name, target_name)) continue;
    struct stat info {};
    // Symbolic links and anything but regular files are left alone; unlink errors are ignored.
    if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    unlinkat(dirfd(dir), entry->d_name, 0);
  }
  closedir(dir);
}

}  // namespace

// With APPDIR at /tmp/.mount_X and the program at /tmp/.mount_X/usr/bin/app, the relative path
// "usr/bin/app" selects APPIMAGE. A program at /usr/bin/app gives "../../usr/bin/app" and stays
// the target.
std::filesystem::path choose_install_target(const char* appimage, const char* appdir,
                                            const std::filesystem::path& running) {
  // Programs started from an AppImage inherit APPIMAGE and APPDIR from it, so
  // the pair names this program only while this program runs from inside the
  // mounted image that APPDIR names.
  if (!appimage || !*appimage || !appdir || !*appdir || running.empty()) return running;
  std::error_code error;
  // Resolves symbolic links in the part of APPDIR that exists, so the comparison uses the same
  // form of path as /proc/self/exe.
  const auto mount = std::filesystem::weakly_canonical(appdir, error);
  if (error || mount.empty()) return running;
  const auto inside = running.lexically_relative(mount);
  // An empty result means no relative path exists, and "." means the program is the mount point
  // itself; both keep the running program.
  if (inside.empty() || *inside.begin() == ".." || *inside.begin() == ".") return running;
  return appimage;
}

std::filesystem::path install_target() {
  return choose_install_target(std::getenv("APPIMAGE"), std::getenv("APPDIR"), running_program());
}

std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::span<const unsigned char> bytes) {
  // A bare file name is replaced in the current folder.
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // Leftovers from earlier installs are cleared before a new temporary file is made.
  remove_install_leftovers(folder, target.filename().string());
  std::string temp = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  // mkostemp fills in XXXXXX inside temp and creates the file exclusively.
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("create a temporary file next to", target, errno));

  // Closes the descriptor only while it is still open, removes the temporary file and builds the
  // message.
  auto fail = [&](std::string_view what, const std::filesystem::path& path, int error, bool open) {
    if (open) close(fd);
    unlink(temp.c_str());
    return std::unexpected(os_error(what, path, error));
  };
  // Made executable before the rename, so the new file is never in place without its mode.
  if (fchmod(fd, 0755) != 0) return fail("set the mode of", temp, errno, true);
  std::size_t written = 0;
  while (written < bytes.size()) {
    // Short writes continue from where they stopped, and EINTR retries the same write.
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", temp, errno, true);
    }
    written += static_cast<std::size_t>(n);
  }
  // The data reaches the disk before the name switches over to it.
  if (fsync(fd) != 0) return fail("sync", temp, errno, true);
  if (close(fd) != 0) return fail("close", temp, errno, false);
  // Being in the same folder, the rename swaps the target in one step. A running process keeps its
  // old file, and on failure the target is left as it was.
  if (rename(temp.c_str(), target.c_str()) != 0) return fail("replace", target, errno, false);

  // Syncing the folder makes the rename itself durable.
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(os_error("open the folder of", target, errno));
  const int synced = fsync(dir);
  // errno is saved before close can overwrite it.
  const int sync_error = errno;
  close(dir);
  // The target has already been replaced here; this error reports only that the folder could not
  // be synced.
  if (synced != 0) return std::unexpected(os_error("sync the folder of", target, sync_error));
  return {};
}

}  // namespace lumora::platform::updater
