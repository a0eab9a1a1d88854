/*
 * Implements the callbacks of window "main": which navigations it follows, where new-window
 * requests go, its title, and its recovery after it loses its page. Page loads drive the
 * composer's shared ready flag: a started load clears it, and a finished load of the web app sets
 * it and flushes the pending path. Recovery shows the start page, either at once or after the
 * backoff's delay. FailedPageReturn remembers the page being returned to between a failure and the
 * next good load of the web app.
 */
#include "main_window.h"

#include <algorithm>

#include "config.h"
#include "platform/desktop/opener.h"
#include "platform/app/runtime.h"
#include "platform/engine/scheme.h"
#include "text/percent.h"
#include "text/utf8.h"

namespace lumora {

// Checked in this order; any other scheme or origin, such as an outside https page or a mailto:
// link, is refused.
bool navigation_allowed(const text::Url& url) {
  if (compose::is_app_origin(url)) return true;
  if (compose::is_bundled_page(url)) return true;
  return url.scheme == "blob" || url.scheme == "data" || url.scheme == "about";
}

NewWindowRoute new_window_route(const text::Url& url) {
  // The mailto test runs on the whole href before the scheme test, so a mailto: link never reaches
  // the browser route.
  if (compose::is_mailto_link(url.href())) return NewWindowRoute::Composer;
  if (url.scheme == "http" || url.scheme == "https") return NewWindowRoute::Browser;
  return NewWindowRoute::Nowhere;
}

std::string window_title_for(std::string_view page_title) {
  // A page title that text::utf8::is_blank judges blank gives the product name; any other title is
  // used unchanged.
  if (text::utf8::is_blank(page_title)) return std::string(config::PRODUCT_NAME);
  return std::string(page_title);
}

void page_load(compose::Compose& compose, const text::Url& url, platform::PageLoadEvent event,
               const compose::Delivery& delivery) {
  // Every event other than Started counts as the end of a load.
  if (event == platform::PageLoadEvent::Started) {
    compose.ready.store(false);
    return;
  }
  // A finished load of a page outside the web app leaves ready false, so the pending path stays
  // queued.
  if (!compose::is_app_origin(url)) return;
  // The flag is set before the pending path is taken: a path queued meanwhile
  // is then flushed by one side or the other, exactly once.
  compose.ready.store(true);
  compose::flush(compose, delivery);
}

bool main_navigation(const platform::App& app, const text::Url& url) {
  if (navigation_allowed(url)) return true;
  std::string link = url.href();
  // A mailto: link is handed to the composer, yet the navigation itself is still refused.
  if (compose::is_mailto_link(link)) compose::open_mailto(app, link);
  return false;
}

platform::NewWindowAnswer main_new_window(const platform::App& app, const text::Url& url) {
  switch (new_window_route(url)) {
    case NewWindowRoute::Composer:
      compose::open_mailto(app, url.href());
      break;
    case NewWindowRoute::Browser:
      open_external(app, url.href());
      break;
    case NewWindowRoute::Nowhere:
      break;
  }
  // Every route ends here, so no new window is ever created.
  return platform::NewWindowAnswer::Deny;
}

void main_page_load(const platform::App& app, platform::Window&, const text::Url& url,
                    platform::PageLoadEvent event) {
  // The Compose state and the delivery are looked up again on each call; the window argument is
  // not used.
  page_load(app.state<compose::Compose>(), url, event, compose::window_delivery(app));
}

void main_title_changed(platform::Window& window, const std::string& title) {
  (void)window.set_title(window_title_for(title));
}

std::string start_page_for(const text::Url& lost) {
  std::string start = platform::asset_url("index.html");
  // A lost built-in page is checked first and comes back as it was, whatever its scheme.
  if (compose::is_bundled_page(lost)) return lost.href();
  // A blob: URL has the origin of the page that made it, but it cannot be
  // loaded again once that page is gone.
  if (lost.scheme != "https" || !compose::is_app_origin(lost)) return start;
  // Example: the lost page /inbox?x=1#top gives in_app "/inbox?x=1#top", which is appended after
  // "?to=" with every non-alphanumeric byte percent-encoded.
  std::string in_app = lost.pathname();
  if (lost.query) in_app += "?" + *lost.query;
  if (lost.fragment) in_app += "#" + *lost.fragment;
  // The bare root, with no query or fragment, needs no "to" and gives the plain start page.
  if (in_app == "/") return start;
  return start + "?to=" + text::percent_encode(in_app, text::PercentEncodeSet::NonAlphanumeric);
}

namespace {

std::string without_fragment(const text::Url& url) {
  // Works on a copy so the caller's URL keeps its fragment; pages that differ only in their
  // fragment then compare equal.
  text::Url copy = url;
  copy.fragment.reset();
  return copy.href();
}

}  // namespace

// Trace: when page P fails for the first time, returning_to_ becomes P and P is tried again after
// the backoff. If P fails once more before any good load of the web app, home is tried at once
// (home_now). If home then fails, was_home holds, home_now is false and the backoff paces the next
// try.
FailedPageReturn::Back FailedPageReturn::after_failure(const text::Url& failed) {
  // Marks the current load as failed, so its finishing event in page_load does not end the way
  // back.
  load_failed_ = true;
  const std::string page = without_fragment(failed);
  if (returning_to_ != page) {
    returning_to_ = page;
    return {.page = failed};
  }
  // Parsed only once, from the configured origin with "/" appended.
  static const text::Url home = *text::parse_url(std::string(config::APP_ORIGIN) + "/");
  // Home failing on the way back to it has nowhere further to go: the
  // backoff paces those tries.
  const bool was_home = returning_to_ == without_fragment(home);
  returning_to_ = without_fragment(home);
  return {.page = home, .home_now = !was_home};
}

void FailedPageReturn::page_load(const text::Url& url, platform::PageLoadEvent event) {
  if (event == platform::PageLoadEvent::Started) {
    // A new load clears the failure mark; a failure reported later in the same load sets it again.
    load_failed_ = false;
    return;
  }
  // Only a load with no reported failure, ending on the web app's origin, clears the page being
  // returned to.
  if (!load_failed_ && compose::is_app_origin(url)) returning_to_.reset();
}

namespace {

void show_start_page(const platform::App& app, platform::Window& window, const text::Url& lost,
                     std::chrono::milliseconds delay) {
  // Nothing may be handed to the page that is gone: a link that comes in
  // meanwhile waits for the next page of the web app.
  app.state<compose::Compose>().ready.store(false);
  std::string page = start_page_for(lost);
  // A zero delay loads the page right away on this thread.
  if (delay.count() == 0) {
    (void)window.load(page);
    return;
  }
  platform::runtime::spawn_coroutine(
      [window = window.shared_from_this(), page = std::move(page), delay]() -> asio::awaitable<void> {
        co_await platform::runtime::sleep(delay);
        (void)window->load(page);
      });
}

}  // namespace

void recover_main_window(const platform::App& app, platform::Window& window, const text::Url& lost,
                         RecoveryBackoff& backoff) {
  // The delay comes from the backoff, asked at the current time on each recovery.
  show_start_page(app, window, lost, backoff.next(RecoveryBackoff::Clock::now()));
}

void recover_after_failed_load(const platform::App& app, platform::Window& window, const text::Url& failed,
                               FailedPageReturn& returns, RecoveryBackoff& backoff) {
  const auto back = returns.after_failure(failed);
  if (back.home_now) {
    // Skips the backoff and goes to the start page for home straight away.
    show_start_page(app, window, back.page, std::chrono::milliseconds{0});
    return;
  }
  // Otherwise the page picked by returns is recovered with the backoff's delay.
  recover_main_window(app, window, back.page, backoff);
}

void open_external(const platform::App& app, const std::string& url) {
  (void)app.state<platform::Opener>().open_url(url);
}

}  // namespace lumora
