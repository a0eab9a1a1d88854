// Routing of outside requests (mailto: links, product links, in-app paths)
// into the web app shown in window "main".
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app/app.h"
#include "text/url.h"

namespace lumora::compose {

// The composer's state, one per process in the managed state.
struct Compose {
  // Guards `pending`. Held only to store or take the path, never across a
  // window call.
  std::mutex pending_mutex;
  // The one in-app path waiting to be shown ("/" + path, query if any).
  std::optional<std::string> pending;
  // True while window "main" shows a finished page of the web app's origin.
  std::atomic<bool> ready{false};
};

// True when `url` is on the web app's origin (scheme, host and port; a
// blob: URL counts with the origin of the URL inside it).
bool is_app_origin(const text::Url& url);

// True when `url` is on the built-in pages' origin: the custom scheme, or
// http(s) with the built-in pages' host name. For navigations only; the
// command bridge's local context is platform::is_local_url, narrower.
bool is_bundled_page(const text::Url& url);

// Routes a mailto: link to the web app's composer; anything else is ignored.
void open_mailto(const platform::App& app, std::string_view link);

// Shows an in-app path ("/settings"); a path that is not accepted is ignored.
void open_path(const platform::App& app, std::string_view path);

// Routes a link handed to the program: a product link to its settings page,
// a mailto: link to the composer; anything else is ignored.
void open_link(const platform::App& app, std::string_view link);

// Hands the pending path, if any, to the page of window "main".
void flush(const platform::App& app);

// Brings window "main" to the front: unminimize, show, focus.
void reveal(const platform::App& app);

// The in-app path of a product link (lumora://settings/domains/<domain>), or
// none when `url` is not one or its domain is not accepted.
std::optional<std::string> app_link_path(const text::Url& url);

// --- The pieces behind the operations above, free of windows. ---------------

// Whether a link text is a mailto: link of at most 8192 bytes.
bool is_mailto_link(std::string_view text);

// The composer path of a mailto: link ("/compose/?mailto=" + the link with
// every byte but ASCII letters and digits percent-encoded), or none when the
// link is not accepted.
std::optional<std::string> mailto_path(std::string_view link);

// Whether `path` may be shown: it starts with one "/" (or is exactly "/").
bool is_accepted_path(std::string_view path);

// The path that open_link would queue for `link`, or none.
std::optional<std::string> link_path(std::string_view link);

// The script that hands `path` to the page: an in-page route change on the
// web app's origin, a navigation to the web app elsewhere.
std::string flush_script(std::string_view path);

// Where queued paths go.
struct Delivery {
  std::function<void()> reveal;                   // bring the window to the front
  std::function<void(const std::string&)> show;  // hand a taken path to the page
};

// Stores `path` as pending (replacing an older one), reveals, and flushes
// when the page is ready.
void queue(Compose& compose, std::string path, const Delivery& delivery);

// Takes the pending path, if any, and shows it.
void flush(Compose& compose, const Delivery& delivery);

// The delivery into window "main" of `app`.
Delivery window_delivery(const platform::App& app);

}  // namespace lumora::compose
