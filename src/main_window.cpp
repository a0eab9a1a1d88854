#include "main_window.h"

#include "config.h"
#include "platform/opener.h"
#include "text/utf8.h"

namespace lumora {

bool navigation_allowed(const text::Url& url) {
  if (compose::is_app_origin(url)) return true;
  if (compose::is_bundled_page(url)) return true;
  return url.scheme == "blob" || url.scheme == "data" || url.scheme == "about";
}

NewWindowRoute new_window_route(const text::Url& url) {
  if (compose::is_mailto_link(url.href())) return NewWindowRoute::Composer;
  if (url.scheme == "http" || url.scheme == "https") return NewWindowRoute::Browser;
  return NewWindowRoute::Nowhere;
}

std::string window_title_for(std::string_view page_title) {
  if (text::utf8::is_blank(page_title)) return std::string(config::PRODUCT_NAME);
  return std::string(page_title);
}

void page_load(compose::Compose& compose, const text::Url& url, platform::PageLoadEvent event,
               const compose::Delivery& delivery) {
  if (event == platform::PageLoadEvent::Started) {
    compose.ready.store(false);
    return;
  }
  if (!compose::is_app_origin(url)) return;
  // The flag is set before the pending path is taken: a path queued meanwhile
  // is then flushed by one side or the other, exactly once.
  compose.ready.store(true);
  compose::flush(compose, delivery);
}

bool main_navigation(const platform::App& app, const text::Url& url) {
  if (navigation_allowed(url)) return true;
  std::string link = url.href();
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
  return platform::NewWindowAnswer::Deny;
}

void main_page_load(const platform::App& app, platform::Window&, const text::Url& url,
                    platform::PageLoadEvent event) {
  page_load(app.state<compose::Compose>(), url, event, compose::window_delivery(app));
}

void main_title_changed(platform::Window& window, const std::string& title) {
  (void)window.set_title(window_title_for(title));
}

void open_external(const platform::App& app, const std::string& url) {
  (void)app.state<platform::Opener>().open_url(url);
}

}  // namespace lumora
