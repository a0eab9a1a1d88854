// The GTK/WebKit window behind platform::Window. Platform-internal.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/app/app.h"
#include "platform/engine/reload_backoff.h"
#include "platform/engine/window.h"

namespace lumora::platform {

class WindowImpl final : public Window {
 public:
  WindowImpl(App app, WindowOptions options);
  ~WindowImpl() override;

  // Creates the widgets (main thread).
  std::expected<void, std::string> create();

  const std::string& label() const override { return options_.label; }
  App app() const override { return app_; }

  Result show() override;
  Result unminimize() override;
  Result set_focus() override;
  Result set_title(const std::string& title) override;
  Result set_background_color(Rgba color) override;
  Result set_webview_background_color(Rgba color) override;
  Result eval(const std::string& script) override;
  Result load(const std::string& url) override;
  void destroy() override;
  void listen(std::function<void(const WindowEvent&)> listener) override;

  std::expected<Theme, std::string> theme() const override;
  std::expected<double, std::string> scale_factor() const override;
  std::expected<Position, std::string> outer_position() const override;
  std::expected<Size, std::string> outer_size() const override;

  // The native widgets (main thread); null before `create` and after destruction.
  GtkWidget* gtk_window() const { return window_; }
  WebKitWebView* webview() const { return webview_; }

  const WindowOptions& options() const { return options_; }
  // Puts the application menu on this window (main thread).
  void set_menu_bar(GtkWidget* menu_bar);
  GtkAccelGroup* accel_group() const { return accel_group_; }
  bool shows_app_menu() const { return options_.shows_app_menu; }

  // Leaves the page as the process ends, as a browser does when it closes a
  // tab: loads a blank page past the navigation rule, so that the page's
  // pagehide and unload handlers run and what they store reaches the
  // website data (main thread).
  void leave_page();
  bool leaving() const { return leaving_; }
  // Whether the page, as it was being left, asked to stay and nobody agreed
  // to leave it: it is still shown, and must go without its leave handlers.
  bool page_kept() const { return page_kept_; }
  // Lets the page go without running any more of its script, so that no
  // handler that assumes the user agreed to leave runs as the window closes
  // (main thread).
  void silence_page();

  // Finds out whether the page may go as the user quits: its beforeunload
  // handler runs, and when it asks to stay the window's leave question is
  // put to the user. `done` gets true when the page may go (it did not ask,
  // or the user agreed, or it did not answer within a limit and asked
  // nothing), false when the user chose to stay; once, on the main thread.
  // A window without a leave question may always go (main thread).
  void ask_to_leave(std::function<void(bool)> done);
  // Whether ask_to_leave is waiting for the page or the user.
  bool asking_to_leave() const { return static_cast<bool>(leave_done_); }

  // Signal plumbing (main thread).
  void emit(WindowEventKind kind);
  void on_destroyed();
  // The engine asks whether the page may be left (its beforeunload handler
  // asked to stay); true when handled here.
  bool on_leave_confirm(WebKitScriptDialog* dialog);
  // The engine may close the page: its beforeunload handler let it go.
  void on_page_may_close();

  // Loads `url` again after the page's process ended, once the delay that
  // the ends so far call for has passed (main thread).
  void reload_after_web_process_end(std::string url);

 private:
  // Detaches every GTK handler that points at this object.
  void disconnect_signals();
  // Runs `fn` on the main thread while the window lives.
  Result post(std::function<void(WindowImpl&)> fn);
  // Runs `fn` on the main thread and waits for its answer; the getters' way
  // to GTK from any thread.
  template <class T>
  std::expected<T, std::string> read(std::function<std::expected<T, std::string>(const WindowImpl&)> fn) const;
  // Answers the engine's leave confirmation that the user was asked.
  void answer_leave_question(bool leave);
  // Closes that confirmation with `leave` as its answer; false when nobody
  // can answer it any more (the page stays).
  void close_leave_question(bool leave);
  // Hands the result of ask_to_leave over, once.
  void finish_asking(bool leave);

  App app_;
  WindowOptions options_;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  WebKitWebView* webview_ = nullptr;
  GtkAccelGroup* accel_group_ = nullptr;
  GtkCssProvider* background_css_ = nullptr;  // held by the window's style context
  bool destroyed_ = false;
  bool leaving_ = false;
  ReloadBackoff reload_backoff_;  // paces the reloads after the page's process ended
  bool page_kept_ = false;
  // The user agreed to leave the page: the engine's next confirmation as the
  // page is left is answered yes without asking again.
  bool leave_agreed_ = false;
  std::function<void(bool)> leave_done_;
  WebKitScriptDialog* leave_question_ = nullptr;  // the confirmation the user is being asked, referenced
  unsigned leave_round_ = 0;                       // counts the ask_to_leave calls, for their time limits

  mutable std::mutex listeners_mutex_;
  std::vector<std::function<void(const WindowEvent&)>> listeners_;
};

// Builds the GTK menu bar showing `menu`; accelerators go to `accel_group`.
GtkWidget* build_menu_bar(const Menu& menu, const App& app, GtkAccelGroup* accel_group);

// Whether a key press is one of the window and application shortcuts of the
// menu (close window, quit) that stay with the menu while a page has the
// keyboard.
bool is_reserved_shortcut(guint keyval, GdkModifierType state);

}  // namespace lumora::platform
