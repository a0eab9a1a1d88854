#include <gdk/gdk.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include "platform/app/app_inner.h"
#include "platform/app/handover.h"
#include "platform/engine/invoke.h"
#include "platform/app/main_thread.h"
#include "platform/engine/page_keys.h"
#include "platform/engine/scheme.h"
#include "platform/desktop/theme.h"
#include "platform/engine/window_impl.h"

namespace lumora::platform {

namespace {

GdkRGBA to_gdk(Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

WindowImpl* self_of(gpointer data) { return static_cast<WindowImpl*>(data); }

std::optional<text::Url> parse(const char* uri) {
  if (!uri) return std::nullopt;
  return text::parse_url(uri);
}

// The new-window callback's answer for the page's request; a request whose
// URL does not parse is denied without asking.
NewWindowAnswer ask_new_window(WindowImpl& self, WebKitNavigationAction* action) {
  auto url = parse(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  if (!url || !self.options().on_new_window) return NewWindowAnswer::Deny;
  return self.options().on_new_window(*url);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  WindowImpl* self = self_of(data);
  const auto& options = self->options();
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // A link or form with a target. Only "allow" lets the page go on to ask
      // for the window itself (on_create); every other answer ends the request.
      if (ask_new_window(*self, action) == NewWindowAnswer::Allow) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    auto url = parse(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    bool allow = true;
    if (self->leaving()) {
      allow = url && url->href() == "about:blank";
    } else if (options.on_navigation) {
      allow = url && options.on_navigation(*url);
    }
    if (allow) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  return FALSE;  // responses: the web view's default (downloads, display)
}

// A script opening a window, or the context menu's "open in new window"
// entries, ask here without a policy decision first. The window is never
// made: the callback's answer only decides where the URL goes. (A target
// link whose policy was answered "allow" arrives here too and is asked
// again; no callback of the program answers "allow".)
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  ask_new_window(*self_of(data), action);
  return nullptr;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  WindowImpl* self = self_of(data);
  if (!self->options().on_page_load) return;
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  auto url = parse(webkit_web_view_get_uri(view));
  if (!url) url = text::parse_url("about:blank");
  self->options().on_page_load(*self, *url,
                               event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Started : PageLoadEvent::Finished);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  WindowImpl* self = self_of(data);
  if (self->leaving()) return;
  auto url = parse(webkit_web_view_get_uri(view));
  if (!self->options().on_web_process_ended) {
    // The view keeps the last picture of a page that no longer answers, and
    // shows nothing once it has to paint again.
    self->reload_after_web_process_end(url ? url->href() : asset_url(self->options().page));
    return;
  }
  if (!url) url = text::parse_url("about:blank");
  self->options().on_web_process_ended(*self, *url);
}

// Whether a failed load failed for lack of a connection, as opposed to being
// stopped (cancelled, replaced by another load, turned into a download) or
// refused by the server's answer.
bool is_connection_error(const GError* error) {
  if (!error) return false;
  if (error->domain == G_IO_ERROR) return error->code != G_IO_ERROR_CANCELLED;
  if (error->domain == G_RESOLVER_ERROR || error->domain == G_TLS_ERROR) return true;
  return error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_TRANSPORT;
}

gboolean report_connection_failure(WindowImpl* self, const char* uri) {
  if (!self->options().on_connection_failed || self->leaving()) return FALSE;
  auto url = parse(uri);
  return url && self->options().on_connection_failed(*self, *url);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  if (!is_connection_error(error)) return FALSE;
  return report_connection_failure(self_of(data), uri);
}

gboolean on_load_failed_with_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags,
                                        gpointer data) {
  return report_connection_failure(self_of(data), uri);
}

void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  WindowImpl* self = self_of(data);
  if (!self->options().on_title_changed) return;
  const char* title = webkit_web_view_get_title(view);
  self->options().on_title_changed(*self, title ? title : "");
}

// Downloads: the web context reports every download of every web view; each
// goes to the download callback of the window whose web view started it.
// A download without such a window, or whose window has no callback, is
// cancelled.
std::shared_ptr<WindowImpl> window_of_download(AppInner* inner, WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (!view) return nullptr;
  std::lock_guard lock(inner->windows_mutex);
  for (auto& [label, window] : inner->windows)
    if (window->webview() == view) return window;
  return nullptr;
}

std::string download_url(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

std::string download_path(WebKitDownload* download) {
  const char* destination = webkit_download_get_destination(download);
  if (!destination) return "";
  char* path = g_filename_from_uri(destination, nullptr, nullptr);
  std::string result = path ? path : destination;
  g_free(path);
  return result;
}

// Only a download whose destination the callback allowed is reported as
// finished, and only once: a failed download is reported by "failed" and then
// once more by "finished".
void report_finished(WebKitDownload* download, AppInner* inner, bool success) {
  if (!g_object_get_data(G_OBJECT(download), "lumora-allowed")) return;
  if (g_object_get_data(G_OBJECT(download), "lumora-reported")) return;
  g_object_set_data(G_OBJECT(download), "lumora-reported", GINT_TO_POINTER(1));
  auto window = window_of_download(inner, download);
  if (!window || !window->options().on_download) return;
  DownloadEvent event{DownloadEvent::Kind::Finished, download_url(download), download_path(download), success};
  window->options().on_download(*window, event);
}

gboolean on_download_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer data) {
  auto* inner = static_cast<AppInner*>(data);
  auto window = window_of_download(inner, download);
  if (!window || !window->options().on_download) {
    webkit_download_cancel(download);
    return TRUE;
  }
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::filesystem::path proposed = downloads ? downloads : g_get_home_dir();
  proposed /= (suggested_name && *suggested_name) ? suggested_name : "download";
  DownloadEvent event{DownloadEvent::Kind::Requested, download_url(download), proposed.string(), false};
  if (!window->options().on_download(*window, event)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  GError* error = nullptr;
  char* uri = g_filename_to_uri(event.path.c_str(), nullptr, &error);
  if (!uri) {
    g_clear_error(&error);
    webkit_download_cancel(download);
    return TRUE;
  }
  g_object_set_data(G_OBJECT(download), "lumora-allowed", GINT_TO_POINTER(1));
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError*, gpointer data) {
  report_finished(download, static_cast<AppInner*>(data), false);
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  report_finished(download, static_cast<AppInner*>(data), true);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_decide_destination), data);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), data);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), data);
}

// Connects the download signals of the web context once.
void watch_downloads(AppInner& inner) {
  if (g_object_get_data(G_OBJECT(inner.web_context), "lumora-downloads")) return;
  g_object_set_data(G_OBJECT(inner.web_context), "lumora-downloads", GINT_TO_POINTER(1));
  g_signal_connect(inner.web_context, "download-started", G_CALLBACK(on_download_started), &inner);
}

// The web view hands the mouse's side buttons (X buttons 8 and 9) to pages as
// a plain button 0 and does nothing with them itself. Pages get them as
// browsers give them: DOM buttons 3 (back) and 4 (forward) on the element
// under the pointer, in the top document.
gboolean on_side_button(GtkWidget* widget, GdkEventButton* event, gpointer) {
  if (event->button != 8 && event->button != 9) return FALSE;
  const char* type = event->type == GDK_BUTTON_PRESS     ? "mousedown"
                     : event->type == GDK_BUTTON_RELEASE ? "mouseup"
                                                         : nullptr;
  if (!type) return TRUE;  // the double- and triple-press companions
  const int button = event->button == 8 ? 3 : 4;
  const int buttons = event->type == GDK_BUTTON_PRESS ? (button == 3 ? 8 : 16) : 0;
  char script[640];
  std::snprintf(script, sizeof script,
                "(function(){var x=%d,y=%d;var t=document.elementFromPoint(x,y)||document.documentElement;"
                "if(t)t.dispatchEvent(new MouseEvent('%s',{bubbles:true,cancelable:true,composed:true,view:window,"
                "button:%d,buttons:%d,clientX:x,clientY:y,screenX:%d,screenY:%d,detail:1}));})();",
                static_cast<int>(event->x), static_cast<int>(event->y), type, button, buttons,
                static_cast<int>(event->x_root), static_cast<int>(event->y_root));
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(widget), script, -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  return TRUE;
}

// Runs before the window hands the key to its focus widget, so the page
// cannot keep these keys from closing the window.
gboolean on_close_key(GtkWidget* window, GdkEventKey* event, gpointer) {
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  const bool escape = event->keyval == GDK_KEY_Escape && mods == 0;
  const bool ctrl_w = (event->keyval == GDK_KEY_w || event->keyval == GDK_KEY_W) && mods == GDK_CONTROL_MASK;
  if (!escape && !ctrl_w) return FALSE;
  gtk_window_close(GTK_WINDOW(window));
  return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  WindowImpl* self = self_of(data);
  self->emit(WindowEventKind::CloseRequested);
  // The close goes ahead. When it ends the program, the end of the program
  // closes the window, after its page has gone away; when it asks the user
  // first whether to leave the page, the window stays for the answer.
  return !self->app().inner()->loop_running || self->asking_to_leave();
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  return self_of(data)->on_leave_confirm(dialog);
}

void on_close_page(WebKitWebView*, gpointer data) { self_of(data)->on_page_may_close(); }

void on_destroy(GtkWidget*, gpointer data) { self_of(data)->on_destroyed(); }

// Window managers offer the actions that the window's functions hint
// (_MOTIF_WM_HINTS on X11) allows. GTK fills it in for closing only; the
// window type hint alone does not stop them offering to minimise it.
void on_realize(GtkWidget* window, gpointer data) {
  const WindowOptions& options = self_of(data)->options();
  if (options.minimizable && options.maximizable && options.resizable) return;
  // The functions allowed, listed one by one: some window managers do not
  // read GDK_FUNC_ALL's "all but these" form.
  unsigned functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
  if (options.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (options.maximizable) functions |= GDK_FUNC_MAXIMIZE;
  if (options.resizable) functions |= GDK_FUNC_RESIZE;
  gdk_window_set_functions(gtk_widget_get_window(window), static_cast<GdkWMFunction>(functions));
}

// A menu that closes leaves its place to be painted again. Without a
// compositing manager the web view then paints that spot from nothing until
// the page itself draws there again; a redraw of the whole view brings the
// page back. Composited desktops keep the window's picture and need none.
void on_menu_closed(GtkMenuShell*, gpointer data) {
  WebKitWebView* webview = self_of(data)->webview();
  if (webview && !gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(webview))))
    gtk_widget_queue_draw(GTK_WIDGET(webview));
}

}  // namespace

WindowImpl::WindowImpl(App app, WindowOptions options) : app_(std::move(app)), options_(std::move(options)) {}

// The GTK handlers hold a raw `this`: none may outlive this object.
WindowImpl::~WindowImpl() {
  if (!destroyed_) disconnect_signals();
}

void WindowImpl::disconnect_signals() {
  if (webview_) g_signal_handlers_disconnect_by_data(webview_, this);
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  if (menu_bar_) g_signal_handlers_disconnect_by_data(menu_bar_, this);
}

std::expected<void, std::string> WindowImpl::create() {
  AppInner& inner = *app_.inner();
  window_ = new_page_first_window();
  if (!window_) return std::unexpected("could not create the window");
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_role(GTK_WINDOW(window_), options_.label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(options_.inner_size.width),
                              static_cast<int>(options_.inner_size.height));
  if (options_.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(options_.min_inner_size->width);
    hints.min_height = static_cast<int>(options_.min_inner_size->height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window_), options_.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), options_.decorations);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), options_.skip_taskbar);
  if (!options_.minimizable || !options_.maximizable)
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_DIALOG);
  if (options_.parent)
    if (GtkWidget* parent = static_cast<const WindowImpl&>(*options_.parent).gtk_window())
      gtk_window_set_transient_for(GTK_WINDOW(window_), GTK_WINDOW(parent));
  if (options_.position) {
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(options_.position->x),
                    static_cast<int>(options_.position->y));
  } else if (options_.center) {
    gtk_window_set_position(GTK_WINDOW(window_), options_.parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  }
  accel_group_ = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), accel_group_);
  g_object_unref(accel_group_);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitWebView* related = nullptr;
  if (options_.shares_web_process_with)
    related = static_cast<const WindowImpl&>(*options_.shares_web_process_with).webview();
  webview_ = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                    "user-content-manager", content, nullptr))
                     : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", inner.web_context,
                                                    "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_set_data(G_OBJECT(window_), "webview", webview_);
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(webview_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  gtk_widget_show_all(box_);

  watch_downloads(inner);
  g_signal_connect(webview_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(webview_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(webview_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(webview_, "notify::title", G_CALLBACK(on_title_changed), this);
  g_signal_connect(webview_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(webview_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(webview_, "load-failed-with-tls-errors", G_CALLBACK(on_load_failed_with_tls_errors), this);
  g_signal_connect(webview_, "button-press-event", G_CALLBACK(on_side_button), this);
  g_signal_connect(webview_, "button-release-event", G_CALLBACK(on_side_button), this);
  g_signal_connect(webview_, "script-dialog", G_CALLBACK(on_script_dialog), this);
  g_signal_connect(webview_, "close", G_CALLBACK(on_close_page), this);
  if (options_.closes_on_escape) g_signal_connect(window_, "key-press-event", G_CALLBACK(on_close_key), nullptr);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect_after(window_, "realize", G_CALLBACK(on_realize), this);

  if (options_.command_bridge) attach_command_bridge(app_, std::static_pointer_cast<Window>(shared_from_this()));
  if (!options_.init_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(options_.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  if (inner.menu && options_.shows_app_menu) set_menu_bar(build_menu_bar(*inner.menu, app_, accel_group_));
  webkit_web_view_load_uri(webview_, asset_url(options_.page).c_str());
  if (options_.visible) gtk_widget_show(window_);
  return {};
}

void WindowImpl::set_menu_bar(GtkWidget* menu_bar) {
  if (menu_bar_) gtk_widget_destroy(menu_bar_);
  menu_bar_ = menu_bar;
  if (!menu_bar_) return;
  gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
  g_signal_connect(menu_bar_, "deactivate", G_CALLBACK(on_menu_closed), this);
  gtk_widget_show_all(menu_bar_);
}

Window::Result WindowImpl::post(std::function<void(WindowImpl&)> fn) {
  std::weak_ptr<WindowImpl> weak = std::static_pointer_cast<WindowImpl>(shared_from_this());
  bool sent = run_on_main([weak, fn = std::move(fn)] {
    if (auto self = weak.lock(); self && !self->destroyed_) fn(*self);
  });
  if (!sent) return std::unexpected("the event loop has ended");
  return {};
}

Window::Result WindowImpl::show() {
  return post([](WindowImpl& w) { gtk_widget_show(w.window_); });
}

Window::Result WindowImpl::unminimize() {
  return post([](WindowImpl& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
}

Window::Result WindowImpl::set_focus() {
  return post([](WindowImpl& w) {
    gtk_window_present_with_time(GTK_WINDOW(w.window_), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(w.webview_));
  });
}

Window::Result WindowImpl::set_title(const std::string& title) {
  return post([title](WindowImpl& w) { gtk_window_set_title(GTK_WINDOW(w.window_), title.c_str()); });
}

Window::Result WindowImpl::set_background_color(Rgba color) {
  return post([color](WindowImpl& w) {
    // One provider for the window's life, filled anew at each call: a style
    // context keeps every provider added to it, so one per call would pile up.
    if (!w.background_css_) {
      w.background_css_ = gtk_css_provider_new();
      gtk_style_context_add_provider(gtk_widget_get_style_context(w.window_), GTK_STYLE_PROVIDER(w.background_css_),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(w.background_css_);
    }
    char rule[96];
    std::snprintf(rule, sizeof rule, "window { background-color: rgba(%u,%u,%u,%.3f); }", color.r, color.g, color.b,
                  color.a / 255.0);
    gtk_css_provider_load_from_data(w.background_css_, rule, -1, nullptr);
  });
}

Window::Result WindowImpl::set_webview_background_color(Rgba color) {
  return post([color](WindowImpl& w) {
    GdkRGBA rgba = to_gdk(color);
    webkit_web_view_set_background_color(w.webview_, &rgba);
  });
}

// The value that a script evaluates to comes back to this process, where the
// engine reads it into a JavaScript context of its own; ten seconds after its
// last use the engine drops that context and makes a new one, a whole
// JavaScript machine, for the next value. Nothing here reads the value, so
// the script ends with one that the engine does not send back: a function.
constexpr std::string_view kNoValueBack = "\n;(function () {})";

Window::Result WindowImpl::eval(const std::string& script) {
  return post([script = script + std::string(kNoValueBack)](WindowImpl& w) {
    webkit_web_view_evaluate_javascript(w.webview_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

void WindowImpl::leave_page() {
  if (destroyed_ || !webview_) return;
  // A leave question still open has nobody left to answer it: the page stays.
  close_leave_question(false);
  finish_asking(false);
  leaving_ = true;
  // Kept for going back, the page would only be hidden (pagehide), never
  // unloaded; it is closed, as a browser closes a tab.
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(webview_), FALSE);
  webkit_web_view_load_uri(webview_, "about:blank");
}

void WindowImpl::silence_page() {
  if (webview_) webkit_settings_set_enable_javascript(webkit_web_view_get_settings(webview_), FALSE);
}

// How long the user's quit waits for a page whose beforeunload handler
// neither lets it go nor asks to stay (a page busy in a loop). The quit then
// goes on; such a page, if it asks to stay at the end, stays and goes
// without its leave handlers.
constexpr auto LEAVE_ANSWER_LIMIT = std::chrono::seconds(5);

void WindowImpl::ask_to_leave(std::function<void(bool)> done) {
  if (destroyed_ || !webview_ || leaving_ || !options_.on_leave_question || leave_done_) return done(true);
  leave_done_ = std::move(done);
  const unsigned round = ++leave_round_;
  std::weak_ptr<WindowImpl> weak = std::static_pointer_cast<WindowImpl>(shared_from_this());
  queue_in_after(nullptr, std::chrono::duration_cast<std::chrono::milliseconds>(LEAVE_ANSWER_LIMIT), [weak, round] {
    auto self = weak.lock();
    if (self && self->leave_round_ == round && !self->leave_question_) self->finish_asking(true);
  });
  // The engine runs the page's beforeunload handler: the page may close
  // ("close", at once when its process is gone) or asks to stay (a
  // confirmation of type "before unload", see on_leave_confirm).
  webkit_web_view_try_close(webview_);
}

bool WindowImpl::on_leave_confirm(WebKitScriptDialog* dialog) {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return false;
  if (leaving_) {
    // The end of the program: only the user's own yes lets the page's
    // unload handlers run; whatever they take for agreed (such as deleting
    // an unsent draft's backup) is not done behind the user's back.
    webkit_script_dialog_confirm_set_confirmed(dialog, leave_agreed_);
    if (!leave_agreed_) page_kept_ = true;
    return true;
  }
  // A page that leaves by itself, outside a quit: the engine's own question.
  if (!leave_done_ || leave_question_) return false;
  leave_question_ = webkit_script_dialog_ref(dialog);
  std::weak_ptr<WindowImpl> weak = std::static_pointer_cast<WindowImpl>(shared_from_this());
  options_.on_leave_question(*this, [weak](bool leave) {
    (void)run_on_main([weak, leave] {
      if (auto self = weak.lock()) self->answer_leave_question(leave);
    });
  });
  return true;
}

void WindowImpl::answer_leave_question(bool leave) {
  if (!leave_question_) return;
  if (leave) leave_agreed_ = true;
  close_leave_question(leave);
  finish_asking(leave);
}

void WindowImpl::close_leave_question(bool leave) {
  if (!leave_question_) return;
  webkit_script_dialog_confirm_set_confirmed(leave_question_, leave);
  webkit_script_dialog_close(leave_question_);
  webkit_script_dialog_unref(leave_question_);
  leave_question_ = nullptr;
}

void WindowImpl::on_page_may_close() { finish_asking(true); }

void WindowImpl::finish_asking(bool leave) {
  ++leave_round_;
  if (auto done = std::exchange(leave_done_, nullptr)) done(leave);
}

Window::Result WindowImpl::load(const std::string& url) {
  return post([url](WindowImpl& w) { webkit_web_view_load_uri(w.webview_, url.c_str()); });
}

void WindowImpl::destroy() {
  auto self = std::static_pointer_cast<WindowImpl>(shared_from_this());
  // Always queued, even on the main thread.
  queue_in(nullptr, [self] {
    if (!self->destroyed_) gtk_widget_destroy(self->window_);
  });
}

void WindowImpl::listen(std::function<void(const WindowEvent&)> listener) {
  auto self = std::static_pointer_cast<WindowImpl>(shared_from_this());
  // Attached on the event loop, after what is already queued there.
  queue_in(nullptr, [self, listener = std::move(listener)]() mutable {
    std::lock_guard lock(self->listeners_mutex_);
    self->listeners_.push_back(std::move(listener));
  });
}

void WindowImpl::emit(WindowEventKind kind) {
  WindowEvent event{kind};
  std::vector<std::function<void(const WindowEvent&)>> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    listeners = listeners_;
  }
  for (auto& l : listeners) l(event);
  if (auto& handler = app_.inner()->window_event) handler(*this, event);
}

void WindowImpl::on_destroyed() {
  if (destroyed_) return;
  auto keep = std::static_pointer_cast<WindowImpl>(shared_from_this());
  destroyed_ = true;
  // GTK destroys the web view only after the window's "destroy" handlers
  // have run, and the last reference to this object may go in this one.
  disconnect_signals();
  close_leave_question(false);
  finish_asking(true);  // a page that is gone no longer keeps a quit waiting
  {
    AppInner& inner = *app_.inner();
    std::lock_guard lock(inner.windows_mutex);
    auto it = inner.windows.find(options_.label);
    if (it != inner.windows.end() && it->second.get() == this) inner.windows.erase(it);
  }
  emit(WindowEventKind::Destroyed);
}

void WindowImpl::reload_after_web_process_end(std::string url) {
  const auto delay = reload_backoff_.next(ReloadBackoff::Clock::now());
  std::weak_ptr<WindowImpl> weak = std::static_pointer_cast<WindowImpl>(shared_from_this());
  queue_in_after(nullptr, delay, [weak, url = std::move(url)] {
    if (auto self = weak.lock(); self && !self->destroyed_ && !self->leaving_)
      webkit_web_view_load_uri(self->webview_, url.c_str());
  });
}

template <class T>
std::expected<T, std::string> WindowImpl::read(std::function<std::expected<T, std::string>(const WindowImpl&)> fn) const {
  std::optional<std::expected<T, std::string>> result;
  if (!run_on_main_wait([this, &fn, &result] { result = fn(*this); }))
    return std::unexpected("the event loop has ended");
  return std::move(*result);
}

std::expected<Theme, std::string> WindowImpl::theme() const {
  return read<Theme>([](const WindowImpl&) { return read_system_theme(); });
}

std::expected<double, std::string> WindowImpl::scale_factor() const {
  return read<double>([](const WindowImpl& w) -> std::expected<double, std::string> {
    if (w.destroyed_) return std::unexpected("the window is gone");
    return static_cast<double>(gtk_widget_get_scale_factor(w.window_));
  });
}

std::expected<Position, std::string> WindowImpl::outer_position() const {
  return read<Position>([](const WindowImpl& w) -> std::expected<Position, std::string> {
    if (w.destroyed_) return std::unexpected("the window is gone");
    GdkWindow* gdk = gtk_widget_get_window(w.window_);
    if (!gdk) return std::unexpected("the window is not realized");
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    int scale = gtk_widget_get_scale_factor(w.window_);
    return Position{static_cast<double>(frame.x * scale), static_cast<double>(frame.y * scale)};
  });
}

std::expected<Size, std::string> WindowImpl::outer_size() const {
  return read<Size>([](const WindowImpl& w) -> std::expected<Size, std::string> {
    if (w.destroyed_) return std::unexpected("the window is gone");
    GdkWindow* gdk = gtk_widget_get_window(w.window_);
    int scale = gtk_widget_get_scale_factor(w.window_);
    if (!gdk) {
      int width, height;
      gtk_window_get_size(GTK_WINDOW(w.window_), &width, &height);
      return Size{static_cast<double>(width * scale), static_cast<double>(height * scale)};
    }
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    return Size{static_cast<double>(frame.width * scale), static_cast<double>(frame.height * scale)};
  });
}

}  // namespace lumora::platform
