/*
 * Reads an updater's settings once into a shared Service, then runs feed checks and package
 * downloads on the service thread. Both go through https_get on the Service's own session, made
 * the first time it is needed. check hands the parsed feed to its callback. download hands the
 * package bytes on only after their minisign signature, and optionally the signed version, has
 * been verified. replace_program verifies again before it overwrites the program's own file. Each
 * posted task holds the Service by shared pointer, so the settings and session outlive every
 * transfer still running.
 */
#include "platform/update/updater.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <nlohmann/json.hpp>

#include "platform/app/gerror.h"
#include "platform/update/minisign.h"
#include "platform/update/program_file.h"
#include "platform/update/tls_trust.h"
#include "platform/update/updater_thread.h"

namespace lumora::platform::updater {

// What one updater knows: its settings, read once when it is made.
class Service {
 public:
  std::string endpoint;
  std::string pubkey;
  bool require_signed_version = false;
  text::SemVer current;
  std::string current_text;
  std::string user_agent;
  std::chrono::seconds request_timeout{0};
  Limits limits;
  // Owned: released in the destructor.
  GTlsCertificate* trusted = nullptr;  // the test certificate, or none
  // Its own HTTP session, so that no connection accepted under one updater's
  // trust serves another. Made and released on the service thread.
  SoupSession* session = nullptr;

  ~Service();
};

namespace {

// Service thread: the updater's session, made on first use. A session belongs
// to the context that is the thread default when it is made.
SoupSession* session_of(Service& service) {
  // The first call also installs the shared system trust, before any connection of this session
  // exists.
  if (!service.session) {
    tls_trust::share_system_trust();
    service.session = soup_session_new_with_options("user-agent", service.user_agent.c_str(), nullptr);
    // Bodies arrive as sent: their size is then the size announced and held,
    // and no small compressed answer unpacks into a large one.
    soup_session_remove_feature_by_type(service.session, SOUP_TYPE_CONTENT_DECODER);
  }
  return service.session;
}

// These wordings make up the error messages that https_get returns for the feed and for the
// package.
constexpr Wording kFeedWording{"the update feed", "the update feed could not be fetched",
                               "the update feed answered HTTP", "the update feed timed out after"};
constexpr Wording kPackageWording{"the update package", "the update package could not be downloaded",
                                  "the update package download answered HTTP", "the update download timed out after"};

}  // namespace

Service::~Service() {
  // The certificate is released on whatever thread drops the last reference. The session is
  // released on the service thread, where it was made.
  if (trusted) g_object_unref(trusted);
  if (session) {
    SoupSession* s = session;
    post([s] { g_object_unref(s); });
  }
}

std::expected<Updater, std::string> Updater::make(const Context& context, std::chrono::seconds request_timeout,
                                                  Limits limits) {
  const auto it = context.plugins.find("updater");
  if (it == context.plugins.end() || !it->second.is_object()) return std::unexpected("the updater is not configured");
  const nlohmann::json& settings = it->second;
  const auto endpoints = settings.find("endpoints");
  // Only the first endpoint is used. It must be a string, and an empty list is refused.
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty() || !endpoints->front().is_string())
    return std::unexpected("the updater configuration names no endpoint");
  auto service = std::make_shared<Service>();
  service->endpoint = endpoints->front().get<std::string>();
  char* scheme = g_uri_parse_scheme(service->endpoint.c_str());
  const bool https = scheme && g_ascii_strcasecmp(scheme, "https") == 0;
  g_free(scheme);
  if (!https) return std::unexpected("The configured updater endpoint must use a secure protocol like `https`.");
  GError* error = nullptr;
  if (!g_uri_is_valid(service->endpoint.c_str(), G_URI_FLAGS_NONE, &error)) {
    return std::unexpected("the configured updater endpoint is not a valid URL: " + take_error_message(error));
  }
  const auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string() || pubkey->get<std::string>().empty())
    return std::unexpected("the updater configuration has no public key");
  service->pubkey = pubkey->get<std::string>();
  const auto require = settings.find("requireSignedVersion");
  // Only a JSON true turns the check on; a missing value, a string or any other type leaves it
  // off.
  service->require_signed_version = require != settings.end() && require->is_boolean() && require->get<bool>();
  service->current = context.package.version;
  service->current_text = context.version_text.empty() ? context.package.version.to_string() : context.version_text;
  // For example, with no product name and version text "0.3.0", the user agent is
  // "lumora-shell/0.3.0".
  service->user_agent = (context.product_name.empty() ? std::string("lumora-shell") : context.product_name) + "/" +
                        service->current_text;
  service->request_timeout = request_timeout;
  service->limits = limits;
  if (!context.test_trust_pem.empty()) {
    // A length of -1 means that the PEM text is read up to its terminating NUL.
    service->trusted = g_tls_certificate_new_from_pem(context.test_trust_pem.c_str(), -1, &error);
    if (!service->trusted) {
      return std::unexpected("the trusted test certificate cannot be read: " + take_error_message(error));
    }
  }
  Updater updater;
  updater.service_ = std::move(service);
  return updater;
}

void Updater::check(std::function<void(CheckResult)> done) const {
  // The copy of the shared Service in the task, and in https_get's callback, keeps the session and
  // certificate alive for the whole transfer, as https_get requires.
  post([service = service_, done = std::move(done)]() mutable {
    Get get{.url = service->endpoint,
            .wording = kFeedWording,
            .time_limit = service->request_timeout,
            .limit = service->limits.feed_bytes,
            .accept = "application/json"};
    https_get(session_of(*service), service->trusted, std::move(get), [service, done = std::move(done)](Body body) {
      if (!body) return done(std::unexpected(std::move(body.error())));
      CheckResult outcome =
          parse_feed(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()), service->current,
                     target());
      // parse_feed states the current version in the SemVer's form. This puts back the configured
      // version text, so the Update shows the version the user agent reports.
      if (outcome && *outcome) (*outcome)->current_version = service->current_text;
      done(std::move(outcome));
    });
  });
}

void Updater::download(const Update& update, Progress progress, std::function<void()> finished,
                       std::function<void(DownloadResult)> done) const {
  post([service = service_, update, progress = std::move(progress), finished = std::move(finished),
        done = std::move(done)]() mutable {
    Get get{.url = update.download_url,
            .wording = kPackageWording,
            .time_limit = update.download_timeout,
            .limit = service->limits.package_bytes,
            .progress = std::move(progress)};
    auto downloaded = [service, update = std::move(update), finished = std::move(finished),
                       done = std::move(done)](Body body) {
      if (!body) return done(std::unexpected(std::move(body.error())));
      // finished runs once the body is complete and before verification, so it runs even when
      // verification then fails. A failed transfer skips it.
      if (finished) finished();
      auto verified = verify(*body, update.signature, service->pubkey,
                             service->require_signed_version ? std::optional<std::string_view>(update.version)
                                                             : std::nullopt);
      if (!verified) return done(std::unexpected(verified.error()));
      // On success, the caller gets the verified bytes themselves.
      done(std::move(*body));
    };
    https_get(session_of(*service), service->trusted, std::move(get), std::move(downloaded));
  });
}

std::expected<Replaced, std::string> Updater::replace_program(const Update& update,
                                                              std::span<const unsigned char> bytes) const {
  // Checked again here because `bytes` come from the caller: whatever was passed in, only a
  // package that matches the update's signature and key replaces the program file.
  auto verified = verify(bytes, update.signature, service_->pubkey,
                         service_->require_signed_version ? std::optional<std::string_view>(update.version)
                                                          : std::nullopt);
  if (!verified) return std::unexpected(verified.error());
  const auto target = program_file();
  if (target.empty()) return std::unexpected("the program's own file cannot be found");
  // The folder is synced with the default ::fsync. A failure of that sync comes back inside
  // Replaced, not as an error.
  return replace_file(target, bytes);
}

}  // namespace lumora::platform::updater
