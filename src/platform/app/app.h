// The application handle and its builder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/context.h"
#include "platform/engine/menu.h"
#include "platform/app/state.h"
#include "platform/engine/window.h"

namespace lumora::platform {

struct AppInner;
struct Invocation;  // platform/engine/invoke.h

using SetupFn = std::function<std::expected<void, std::string>(class App&)>;
using WindowEventFn = std::function<void(Window&, const WindowEvent&)>;
using MenuEventFn = std::function<void(App&, const std::string& id)>;
using InvokeFn = std::function<void(Invocation)>;

// A plugin: a named setup step run while the application is built, in
// registration order, before any window exists.
struct Plugin {
  std::string name;
  SetupFn setup;
};

// The handle to the running application; cheap to copy, usable from any thread.
class App {
 public:
  explicit App(std::shared_ptr<AppInner> inner) : inner_(std::move(inner)) {}
  // A handle on an application that is never run: `context` and `state`, no
  // event loop, no windows, no web context. For modules' unit tests.
  static App unstarted(Context context = {}, std::shared_ptr<ManagedState> state = nullptr);

  const Context& context() const;
  ManagedState& state() const;
  template <class T>
  T& state() const {
    return state().get<T>();
  }
  template <class T>
  T* try_state() const {
    return state().try_get<T>();
  }

  // Windows by label (any thread).
  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;
  // Creates a window (main thread only).
  std::expected<std::shared_ptr<Window>, std::string> create_window(WindowOptions options) const;

  std::expected<void, std::string> set_menu(const Menu& menu) const;  // main thread only

  // Ends the event loop; the process ends with `code`. Any thread.
  void exit(int code) const;
  // The user's own quit (the menu's Quit, closing the main window): each
  // page whose beforeunload handler asks to stay first has its window's
  // leave question put to the user (WindowOptions::on_leave_question), and
  // the exit with `code` follows only once every page may go. When the user
  // chooses to stay, the program goes on with its pages as they were. A
  // request while the pages are still being asked adds nothing. Any thread.
  void quit(int code) const;
  // Ends this process after starting the program's executable again, without
  // the arguments this process got (restart.h). Any thread.
  [[noreturn]] void restart() const;
  // Runs before exit and restart: plugins release what they hold (bus names).
  void add_exit_hook(std::function<void()> hook) const;

  // Per-application directories, named after the application identifier.
  std::optional<std::filesystem::path> app_data_dir() const;
  std::optional<std::filesystem::path> app_cache_dir() const;
  std::optional<std::filesystem::path> download_dir() const;

  std::shared_ptr<AppInner> inner() const { return inner_; }

 private:
  std::shared_ptr<AppInner> inner_;
};

class Builder {
 public:
  Builder();
  Builder& plugin(Plugin plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    state_->manage<T>(std::move(value));
    return *this;
  }
  Builder& invoke_handler(InvokeFn fn);
  Builder& on_window_event(WindowEventFn fn);
  Builder& on_menu_event(MenuEventFn fn);
  Builder& setup(SetupFn fn);

  // Initialises GTK, makes the handle and runs the plugins' setup steps.
  std::expected<App, std::string> build(Context context, int argc, char** argv);

 private:
  std::shared_ptr<ManagedState> state_;
  std::vector<Plugin> plugins_;
  InvokeFn invoke_;
  WindowEventFn window_event_;
  MenuEventFn menu_event_;
  SetupFn setup_;
};

// Runs the event loop; runs the setup step once when the loop starts. Ends the
// process with the code of the exit request.
[[noreturn]] void run(App app);

// The program's command line as given to build(), program path first.
const std::vector<std::string>& command_line();

}  // namespace lumora::platform
