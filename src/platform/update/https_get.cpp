#include "platform/update/https_get.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <memory>

#include "platform/app/gerror.h"
#include "platform/update/updater_thread.h"

namespace lumora::platform::updater {

namespace {

gboolean accept_test_certificate(SoupMessage*, GTlsCertificate* peer, GTlsCertificateFlags, gpointer data) {
  auto* trusted = static_cast<GTlsCertificate*>(data);
  return trusted && g_tls_certificate_is_same(peer, trusted);
}

constexpr auto kUriFlags = static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS);
// As many as browsers follow.
constexpr int kMaxRedirects = 20;
constexpr gsize kPieceSize = 64 * 1024;

// Why an address may not be requested; nothing when it may.
std::optional<std::string> refused(GUri* uri) {
  if (!uri) return "is not valid";
  if (g_ascii_strcasecmp(g_uri_get_scheme(uri), "https") != 0) return "is not https";
  if (!g_uri_get_host(uri) || !*g_uri_get_host(uri)) return "is not valid";
  return std::nullopt;
}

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
  SoupSession* session;
  GTlsCertificate* trusted;
  Wording wording;
  std::chrono::seconds time_limit;
  std::size_t limit;
  const char* accept;
  Progress progress;
  std::function<void(Body)> done;

  SoupMessage* message = nullptr;
  GCancellable* cancellable = nullptr;  // the current request's
  GSource* timer = nullptr;
  bool timed_out = false;
  int redirects = 0;
  GInputStream* stream = nullptr;
  std::optional<std::uint64_t> content_length;
  std::vector<unsigned char> bytes;

  Transfer(SoupSession* s, GTlsCertificate* t, Get& get, std::function<void(Body)> d)
      : session(s),
        trusted(t),
        wording(get.wording),
        time_limit(get.time_limit),
        limit(get.limit),
        accept(get.accept),
        progress(std::move(get.progress)),
        done(std::move(d)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    stop_timer();
    drop_answer();
    if (cancellable) g_object_unref(cancellable);
    if (message) g_object_unref(message);
  }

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
          g_cancellable_cancel(self->cancellable);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(timer, service_context());
  }
  void stop_timer() {
    if (!timer) return;
    g_source_destroy(timer);
    g_source_unref(timer);
    timer = nullptr;
  }

  // Lets go of the current answer, read to its end or not: closing does not
  // read what remains, so an endless body ends here too.
  void drop_answer() {
    if (!stream) return;
    g_input_stream_close(stream, nullptr, nullptr);
    g_clear_object(&stream);
  }

  std::string error(std::string_view text) const { return std::string(wording.what) + " " + std::string(text); }
  std::string failure(GError*& e) const {
    if (timed_out) return std::string(wording.timed_out) + " " + std::to_string(time_limit.count()) + " s";
    return std::string(wording.failed) + ": " + take_error_message(e);
  }
};

void sent(GObject* session, GAsyncResult* result, gpointer data);

// Ends the transfer with its outcome. `done` runs after the transfer and its
// timer are gone: the time limit covers the transfer, not what is done with it.
void finish(Transfer* raw, Body outcome) {
  std::unique_ptr<Transfer> transfer(raw);
  auto done = std::move(transfer->done);
  transfer.reset();
  done(std::move(outcome));
}

// Sends the request for `uri`, an address already found acceptable.
void send(Transfer* t, GUri* uri) {
  if (t->message) g_object_unref(t->message);
  if (t->cancellable) g_object_unref(t->cancellable);
  t->message = soup_message_new_from_uri("GET", uri);
  t->cancellable = g_cancellable_new();
  soup_message_add_flags(t->message, SOUP_MESSAGE_NO_REDIRECT);
  if (t->trusted) g_signal_connect(t->message, "accept-certificate", G_CALLBACK(accept_test_certificate), t->trusted);
  if (t->accept) soup_message_headers_replace(soup_message_get_request_headers(t->message), "Accept", t->accept);
  soup_session_send_async(t->session, t->message, G_PRIORITY_DEFAULT, t->cancellable, sent, t);
}

void start(Transfer* t, const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), kUriFlags, nullptr);
  if (auto why = refused(uri)) {
    if (uri) g_uri_unref(uri);
    return finish(t, std::unexpected(t->error("URL " + *why + ": " + url)));
  }
  t->start_timer();
  send(t, uri);
  g_uri_unref(uri);
}

void follow(Transfer* t, guint status) {
  const char* location = soup_message_headers_get_one(soup_message_get_response_headers(t->message), "Location");
  if (!location)
    return finish(t, std::unexpected(std::string(t->wording.answered) + " " + std::to_string(status) +
                                     " without a Location"));
  if (++t->redirects > kMaxRedirects)
    return finish(t, std::unexpected(t->error("was redirected more than " + std::to_string(kMaxRedirects) +
                                              " times")));
  GUri* next = g_uri_parse_relative(soup_message_get_uri(t->message), location, kUriFlags, nullptr);
  if (auto why = refused(next)) {
    const std::string address = next ? uri_text(next) : std::string(location);
    if (next) g_uri_unref(next);
    return finish(t, std::unexpected(t->error("was redirected to an address that " + *why + ": " + address)));
  }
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

void sent(GObject* session, GAsyncResult* result, gpointer data) {
  auto* t = static_cast<Transfer*>(data);
  GError* error = nullptr;
  t->stream = soup_session_send_finish(SOUP_SESSION(session), result, &error);
  if (!t->stream || t->timed_out) {
    std::string text = t->failure(error);
    g_clear_error(&error);
    return finish(t, std::unexpected(std::move(text)));
  }
  const guint status = soup_message_get_status(t->message);
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) return follow(t, status);
  if (status < 200 || status >= 300)
    return finish(t, std::unexpected(std::string(t->wording.answered) + " " + std::to_string(status)));
  SoupMessageHeaders* headers = soup_message_get_response_headers(t->message);
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) {
    const auto length = static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
    if (length > t->limit)
      return finish(t, std::unexpected(t->error("is too large: " + std::to_string(length) + " bytes announced, at most " +
                                                std::to_string(t->limit) + " accepted")));
    t->content_length = length;
    t->bytes.reserve(static_cast<std::size_t>(length));
  }
  read_next(t);
}

void piece_read(GObject* stream, GAsyncResult* result, gpointer data) {
  auto* t = static_cast<Transfer*>(data);
  GError* error = nullptr;
  GBytes* piece = g_input_stream_read_bytes_finish(G_INPUT_STREAM(stream), result, &error);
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
  if (size > t->limit - t->bytes.size()) {
    g_bytes_unref(piece);
    return finish(t, std::unexpected(t->error("is too large: more than " + std::to_string(t->limit) + " bytes")));
  }
  if (size > 0) {
    t->bytes.insert(t->bytes.end(), p, p + size);
    g_bytes_unref(piece);
    if (t->progress) t->progress(size, t->content_length);
    return read_next(t);
  }
  g_bytes_unref(piece);
  if (t->content_length && t->bytes.size() < *t->content_length)
    return finish(t, std::unexpected(t->error("was cut short: " + std::to_string(t->bytes.size()) + " of " +
                                              std::to_string(*t->content_length) + " bytes arrived")));
  auto bytes = std::move(t->bytes);
  finish(t, std::move(bytes));
}

}  // namespace

void https_get(SoupSession* session, GTlsCertificate* trusted, Get get, std::function<void(Body)> done) {
  auto* transfer = new Transfer(session, trusted, get, std::move(done));
  start(transfer, get.url);
}

}  // namespace lumora::platform::updater
