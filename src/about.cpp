/*
 * Maps the program's own menu item ids to actions and runs them, and builds the About window and
 * the rule for where it may navigate. handle_menu_event turns an id into a MenuAction with
 * menu_action, then switches on it. show_about reuses an existing window found by WINDOW_LABEL, or
 * builds one from about_window_options and attaches a navigation hook that goes through
 * about_navigation and about_route. menu_action, about_route, about_init_script and
 * about_window_options touch no window, so they can be called without a running app.
 */
#include "about.h"

#include "compose.h"
#include "config.h"
#include "main_window.h"
#include "platform/app/runtime.h"
#include "text/json.h"
#include "updater.h"

namespace lumora::about {

// Comparison is exact and case-sensitive; any other id, including an empty one, gives None, which
// handle_menu_event ignores.
MenuAction menu_action(std::string_view id) {
  if (id == "about") return MenuAction::ShowAbout;
  if (id == "settings") return MenuAction::OpenSettings;
  if (id == "check-for-updates") return MenuAction::CheckForUpdates;
  if (id == "test-notification") return MenuAction::TestNotification;
  return MenuAction::None;
}

void handle_menu_event(platform::App& app, const std::string& id) {
  switch (menu_action(id)) {
    case MenuAction::ShowAbout:
      show_about(app);
      break;
    case MenuAction::OpenSettings:
      compose::open_path(app, "/settings");
      break;
    case MenuAction::CheckForUpdates:
      // The update check runs as a coroutine, so the menu handler returns at once; the app handle
      // is captured by copy, not by reference to this parameter.
      platform::runtime::spawn_coroutine([app]() { return updater::menu_clicked(app); });
      break;
    case MenuAction::TestNotification:
      // Without a window "main", nothing is run; the result of eval is discarded.
      if (auto main = app.window("main")) (void)main->eval(std::string(TEST_NOTIFICATION_SCRIPT));
      break;
    case MenuAction::None:
      break;
  }
}

AboutRoute about_route(const text::Url& url) {
  // The bundled-page check comes before the scheme checks, so a bundled page is allowed whatever
  // its scheme; of the rest only about, http and https are not refused.
  if (compose::is_bundled_page(url)) return AboutRoute::Allow;
  if (url.scheme == "about") return AboutRoute::Allow;
  if (url.scheme == "http" || url.scheme == "https") return AboutRoute::Browser;
  return AboutRoute::Refuse;
}

bool about_navigation(const platform::App& app, const text::Url& url) {
  switch (about_route(url)) {
    case AboutRoute::Allow:
      return true;
    case AboutRoute::Browser:
      // Answering false after the handoff keeps the About window on its own page.
      open_external(app, url.href());
      return false;
    case AboutRoute::Refuse:
      return false;
  }
  // Reached only by a value outside the listed enumerators.
  return false;
}

std::string about_init_script(std::string_view version, std::string_view commit, std::string_view platform_word) {
  // Each value goes through json_string, so a quote or newline in a commit text stays inside its
  // string literal instead of ending the statement.
  return "window.__LUMORA_VERSION__ = " + text::json_string(version) +
         "; window.__LUMORA_COMMIT__ = " + text::json_string(commit) +
         "; window.__LUMORA_PLATFORM__ = " + text::json_string(platform_word) + ";";
}

platform::WindowOptions about_window_options() {
  platform::WindowOptions options;
  options.label = std::string(WINDOW_LABEL);
  options.page = "about.html";
  options.title = "About Lumora for " + std::string(PLATFORM_WORD);
  options.inner_size = {360, 480};
  options.resizable = false;
  options.minimizable = false;
  options.maximizable = false;
  options.center = true;
  options.visible = true;
  options.shows_app_menu = false;
  options.closes_on_escape = true;
  options.init_script = about_init_script(config::VERSION_TEXT, config::COMMIT, PLATFORM_WORD);
  return options;
}

void show_about(const platform::App& app) {
  // Reusing the window by label keeps a single About window: a second click focuses the first one.
  if (auto existing = app.window(WINDOW_LABEL)) {
    (void)existing->set_focus();
    return;
  }
  auto options = about_window_options();
  options.shares_web_process_with = app.window("main");
  // The navigation rule is attached here, not in about_window_options, because it needs the app.
  options.on_navigation = [app](const text::Url& url) { return about_navigation(app, url); };
  (void)app.create_window(std::move(options));
}

}  // namespace lumora::about
