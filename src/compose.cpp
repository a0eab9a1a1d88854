#include "compose.h"

#include <cstddef>

#include "config.h"
#include "platform/engine/scheme.h"
#include "text/ascii.h"
#include "text/json.h"
#include "text/percent.h"

namespace lumora::compose {

namespace {

// MAILTO_LIMIT caps the raw link length. DOMAIN_LIMIT and LABEL_LIMIT are the usual DNS name and
// label length caps.
constexpr std::size_t MAILTO_LIMIT = 8192;
constexpr std::string_view MAILTO_PREFIX = "mailto:";
constexpr std::string_view COMPOSE_PREFIX = "/compose/?mailto=";
constexpr std::string_view DOMAINS_PREFIX = "/domains/";
constexpr std::size_t DOMAIN_LIMIT = 253;
constexpr std::size_t LABEL_LIMIT = 63;

// Letters, digits and "-", 1 to 63 bytes per label, two labels or more.
bool is_accepted_domain(std::string_view domain) {
  if (domain.size() > DOMAIN_LIMIT) return false;
  std::size_t labels = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = domain.find('.', start);
    std::string_view label = domain.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (label.empty() || label.size() > LABEL_LIMIT) return false;
    for (char c : label)
      if (!text::is_ascii_alphanumeric(c) && c != '-') return false;
    ++labels;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return labels >= 2;
}

const std::optional<text::Url>& app_origin_url() {
  // Parsed once, on first use. If APP_ORIGIN does not parse, the result is none and is_app_origin
  // is false for every URL.
  static const std::optional<text::Url> url = text::parse_url(config::APP_ORIGIN);
  return url;
}

}  // namespace

bool is_app_origin(const text::Url& url) {
  const auto& app = app_origin_url();
  if (!app) return false;
  std::string ours = app->origin();
  std::string theirs = url.origin();
  // Opaque origins ("null") are never equal to anything.
  return ours != "null" && theirs != "null" && ours == theirs;
}

bool is_bundled_page(const text::Url& url) {
  // The custom scheme counts whatever its host. http and https count only with the bundled-pages
  // host.
  if (url.scheme == platform::ASSET_SCHEME) return true;
  return (url.scheme == "http" || url.scheme == "https") && url.host == platform::ASSET_HOST_HTTP;
}

bool is_mailto_link(std::string_view link) {
  // The prefix match ignores case, so "MAILTO:x@y" is accepted too.
  return link.size() <= MAILTO_LIMIT && text::ascii_istarts_with(link, MAILTO_PREFIX);
}

std::optional<std::string> mailto_path(std::string_view link) {
  if (!is_mailto_link(link)) return std::nullopt;
  std::string path(COMPOSE_PREFIX);
  // Reserves three bytes per input byte, because each encoded byte becomes "%XX". For example,
  // "mailto:a@b" gives "/compose/?mailto=mailto%3Aa%40b".
  path.reserve(COMPOSE_PREFIX.size() + 3 * link.size());
  text::percent_encode(path, link, text::PercentEncodeSet::NonAlphanumeric);
  return path;
}

bool is_accepted_path(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // "/" and "/settings" pass. "//host" is rejected because a path starting with "//" would act as
  // a different host, and "" or "settings" fail the first check.
  return path == "/" || !path.starts_with("//");
}

std::optional<std::string> app_link_path(const text::Url& url) {
  if (url.scheme != "lumora") return std::nullopt;
  if (url.host != "settings") return std::nullopt;
  if (!url.username.empty() || !url.password.empty() || url.port || url.query || url.fragment) return std::nullopt;
  if (url.opaque_path) return std::nullopt;
  std::string pathname = url.pathname();
  if (!pathname.starts_with(DOMAINS_PREFIX)) return std::nullopt;
  std::string_view domain = std::string_view(pathname).substr(DOMAINS_PREFIX.size());
  if (!is_accepted_domain(domain)) return std::nullopt;
  return "/settings/domains/" + std::string(domain);
}

std::optional<std::string> link_path(std::string_view link) {
  if (auto url = text::parse_url(link)) {
    if (auto path = app_link_path(*url)) {
      // A link that matched as an app link but gives an unaccepted path is dropped here instead of
      // being tried as mailto.
      if (is_accepted_path(*path)) return path;
      return std::nullopt;
    }
  }
  return mailto_path(link);
}

// Both strings are embedded as JSON string literals, so quotes in the path cannot break the
// script. On the app's origin it changes routes in place (pushState plus a synthetic popstate);
// anywhere else it navigates to origin + path.
std::string flush_script(std::string_view path) {
  std::string p = text::json_string(path);
  std::string u = text::json_string(config::APP_ORIGIN);
  return "(()=>{const p=" + p + ";if(location.origin===" + u +
         "){history.pushState(null,'',p);dispatchEvent(new PopStateEvent('popstate'))}else location.assign(" + u +
         "+p)})()";
}

// Only the newest path is kept, so a second queue before a flush replaces the first. If the page
// is not ready, the path waits for a later flush.
void queue(Compose& compose, std::string path, const Delivery& delivery) {
  {
    std::lock_guard lock(compose.pending_mutex);
    compose.pending = std::move(path);
  }
  delivery.reveal();
  if (compose.ready.load()) flush(compose, delivery);
}

void flush(Compose& compose, const Delivery& delivery) {
  std::optional<std::string> path;
  {
    std::lock_guard lock(compose.pending_mutex);
    // Swapping takes the path and clears it in one locked step, so a queued path is shown by at
    // most one flush.
    path.swap(compose.pending);
  }
  if (path) delivery.show(*path);
}

Delivery window_delivery(const platform::App& app) {
  return {
      [app] { reveal(app); },
      [app](const std::string& path) {
        // A path taken while window "main" is missing is dropped.
        if (auto window = app.window("main")) (void)window->eval(flush_script(path));
      },
  };
}

void open_mailto(const platform::App& app, std::string_view link) {
  if (auto path = mailto_path(link)) queue(app.state<Compose>(), std::move(*path), window_delivery(app));
}

void open_path(const platform::App& app, std::string_view path) {
  if (is_accepted_path(path)) queue(app.state<Compose>(), std::string(path), window_delivery(app));
}

void open_link(const platform::App& app, std::string_view link) {
  if (auto path = link_path(link)) queue(app.state<Compose>(), std::move(*path), window_delivery(app));
}

void flush(const platform::App& app) { flush(app.state<Compose>(), window_delivery(app)); }

void reveal(const platform::App& app) {
  auto window = app.window("main");
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace lumora::compose
