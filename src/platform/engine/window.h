// Native windows hosting a web view.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "text/url.h"

namespace lumora::platform {

class App;
class Window;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

enum class Theme { Light, Dark };
enum class PageLoadEvent { Started, Finished };
// The answer to a page's request for a new window. Create is accepted for
// completeness and handled as deny: no caller supplies a window.
enum class NewWindowAnswer { Allow, Create, Deny };

enum class WindowEventKind { CloseRequested, Destroyed };
struct WindowEvent {
  WindowEventKind kind;
};

struct DownloadEvent {
  enum class Kind { Requested, Finished } kind;
  std::string url;
  // Requested: the proposed destination path, which the callback may replace.
  // Finished: the path the web view reports.
  std::string path;
  bool success = false;  // Finished only
};

struct Size {
  double width = 0, height = 0;
};
struct Position {
  double x = 0, y = 0;
};

// Drag and drop is always left to the page: the platform has no handler of
// its own that would take files dropped on a window.
struct WindowOptions {
  std::string label;
  std::string page = "index.html";  // a built-in page, served on the built-in-page origin
  std::string title;
  Size inner_size{800, 600};  // logical pixels
  std::optional<Size> min_inner_size;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool decorations = true;
  bool skip_taskbar = false;
  bool visible = true;
  std::shared_ptr<Window> parent;    // transient-for; none by default
  // A window whose web process shows this window's first page too, so that
  // none has to start for it; none by default (a web process of its own).
  std::shared_ptr<Window> shares_web_process_with;
  std::optional<Position> position;  // logical pixels; else centred when `center`, else the WM places it
  bool center = false;
  bool command_bridge = false;  // whether pages may call commands (the invoke function is injected)
  bool shows_app_menu = true;   // whether the application menu is this window's menu bar
  bool closes_on_escape = false;  // Escape and Ctrl+W close it, as the window manager's close does
  std::string init_script;      // top frame only, before the page's scripts, on every load

  std::function<void(Window&, const std::string& title)> on_title_changed;
  std::function<bool(Window&, DownloadEvent&)> on_download;
  std::function<bool(const text::Url&)> on_navigation;
  std::function<NewWindowAnswer(const text::Url&)> on_new_window;
  std::function<void(Window&, const text::Url&, PageLoadEvent)> on_page_load;
  // The process that ran the window's page has ended (a crash, the
  // out-of-memory killer); the window shows nothing until something is
  // loaded. The URL is the page that was shown or being loaded. Without this
  // callback the window loads that page again by itself: at once, then, when
  // the process keeps ending, after 1 s, 2 s, 4 s, … up to 30 s, back to at
  // once after a minute without an end.
  std::function<void(Window&, const text::Url&)> on_web_process_ended;
  // A load of the top page failed for lack of a connection: refused, reset,
  // host name not resolved, timed out, TLS failure. True when the callback
  // takes over; the engine then shows no error page of its own. An HTTP
  // error answer is a page, not a failure.
  std::function<bool(Window&, const text::Url&)> on_connection_failed;
  // The user quits (App::quit) and the page's beforeunload handler asks to
  // stay: the callback puts the leave question to the user and calls
  // `answer` with true to leave the page, false to stay, from any thread,
  // at most once. Without it such a page is asked nothing as the user quits;
  // at the end of the program it stays and goes without its leave handlers.
  std::function<void(Window&, std::function<void(bool leave)> answer)> on_leave_question;
};

// A window of the program. Operations may be called from any thread: off the
// main thread they are queued to the event loop, and the result only says
// whether the request could be sent. The native widgets stay inside the
// platform: feature modules reach a window only through this interface.
class Window : public std::enable_shared_from_this<Window> {
 public:
  using Result = std::expected<void, std::string>;

  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual App app() const = 0;

  virtual Result show() = 0;
  virtual Result unminimize() = 0;
  virtual Result set_focus() = 0;
  virtual Result set_title(const std::string& title) = 0;
  virtual Result set_background_color(Rgba color) = 0;          // the window's own background
  virtual Result set_webview_background_color(Rgba color) = 0;  // the web view's
  virtual Result eval(const std::string& script) = 0;
  // Loads `url` as the window's page, through its navigation rule.
  virtual Result load(const std::string& url) = 0;
  virtual void destroy() = 0;  // always queued to the event loop
  // Listens to this window's own events; the attachment is queued.
  virtual void listen(std::function<void(const WindowEvent&)> listener) = 0;

  // The getters read on the main thread; called elsewhere, they wait for it.
  virtual std::expected<Theme, std::string> theme() const = 0;
  virtual std::expected<double, std::string> scale_factor() const = 0;
  virtual std::expected<Position, std::string> outer_position() const = 0;  // physical pixels
  virtual std::expected<Size, std::string> outer_size() const = 0;          // physical pixels
};

}  // namespace lumora::platform
