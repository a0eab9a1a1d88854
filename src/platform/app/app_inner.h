// The shared state behind the application handle. Platform-internal.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/app/app.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace lumora::platform {

class WindowImpl;

struct AppInner {
  Context context;
  std::shared_ptr<ManagedState> state;
  InvokeFn invoke;
  WindowEventFn window_event;
  MenuEventFn menu_event;
  SetupFn setup;

  WebKitWebContext* web_context = nullptr;  // main thread

  mutable std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<WindowImpl>, std::less<>> windows;

  std::optional<Menu> menu;  // main thread

  std::mutex exit_mutex;
  std::vector<std::function<void()>> exit_hooks;
  int exit_code = 0;
  bool loop_running = false;
  bool quit_asking = false;  // App::quit waits for the pages (main thread)

  void run_exit_hooks();
};

}  // namespace lumora::platform
