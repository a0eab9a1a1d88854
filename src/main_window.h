// The rules of window "main": navigation, new windows, page loads and title.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "compose.h"
#include "platform/app/app.h"
#include "platform/engine/reload_backoff.h"
#include "platform/engine/window.h"
#include "text/url.h"

namespace lumora {

// Allows the web app's origin, the built-in pages and blob:, data: and
// about: pages; refuses everything else, routing a refused mailto: link to
// the composer.
bool main_navigation(const platform::App& app, const text::Url& url);

// Never opens a window: a mailto: link goes to the composer, an http(s) link
// to the desktop's default browser, anything else nowhere.
platform::NewWindowAnswer main_new_window(const platform::App& app, const text::Url& url);

// Keeps the composer's ready flag in step with page loads and hands it the
// pending path once a page of the web app has loaded.
void main_page_load(const platform::App& app, platform::Window& window, const text::Url& url,
                    platform::PageLoadEvent event);

// The window title follows the page title, "Lumora" when that is blank.
void main_title_changed(platform::Window& window, const std::string& title);

// How long window "main" waits before it finds its way back to the web app
// after losing its page: the platform's reload pacing. Main thread.
using RecoveryBackoff = platform::ReloadBackoff;

// The page of the web app that window "main" goes back to after a load of
// it failed for lack of a connection. The start page goes back only once the
// origin answers its probe, so when that page fails again on the way back,
// the page fails and not the connection: going back once more would never
// end, and the window goes to the web app's home instead. A page of the web
// app that loads ends the way back. Main thread.
class FailedPageReturn {
 public:
  struct Back {
    text::Url page;        // the page to go back to
    bool home_now = false;  // the way back failed: home, and nothing to wait for
  };
  // Where to go back to after `failed` failed.
  Back after_failure(const text::Url& failed);
  // Window "main" started or finished a load; `url` is what it shows then.
  void page_load(const text::Url& url, platform::PageLoadEvent event);

 private:
  std::optional<std::string> returning_to_;  // without its fragment, which no server sees
  // The end of a failed load names the page that the window kept, which
  // may be one of the web app: that page did not load again.
  bool load_failed_ = false;
};

// After window "main" lost its page (its web process ended, or a load of
// the web app failed for lack of a connection): shows the start page, which
// waits until the web app's origin is reachable, with the offline notice
// meanwhile, and then goes to the page that was lost, after the backoff's
// delay. Main thread.
void recover_main_window(const platform::App& app, platform::Window& window, const text::Url& lost,
                         RecoveryBackoff& backoff);

// After a load of the web app failed for lack of a connection: as
// recover_main_window, back to the page that `returns` picks. Going home
// once the way back failed does not wait out the backoff: it tries nothing
// that failed, and meanwhile the start page whose hand-over failed would
// stay up, whose own timer calls the app offline after 20 s. Main thread.
void recover_after_failed_load(const platform::App& app, platform::Window& window, const text::Url& failed,
                               FailedPageReturn& returns, RecoveryBackoff& backoff);

// Opens an http(s) URL with the desktop's default handler; the outcome is dropped.
void open_external(const platform::App& app, const std::string& url);

// --- The pieces behind the callbacks, free of windows. -----------------------

// Whether window "main" may follow a navigation to `url`.
bool navigation_allowed(const text::Url& url);

enum class NewWindowRoute { Composer, Browser, Nowhere };
// Where a new-window request for `url` is sent.
NewWindowRoute new_window_route(const text::Url& url);

// The window title for a page title.
std::string window_title_for(std::string_view page_title);

// The page that brings window "main" back after it lost `lost`: the start
// page, told to go on to `lost` when that is an https page of the web app; a
// lost built-in page as it was.
std::string start_page_for(const text::Url& lost);

// The page-load rule on the composer's state.
void page_load(compose::Compose& compose, const text::Url& url, platform::PageLoadEvent event,
               const compose::Delivery& delivery);

}  // namespace lumora
