#include "platform/app/app.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <filesystem>

#include "base/report.h"
#include "platform/app/app_inner.h"
#include "platform/app/handover.h"
#include "platform/app/helper_failure.h"
#include "platform/engine/key_focus.h"
#include "platform/app/main_thread.h"
#include "platform/engine/painting.h"
#include "platform/app/panic.h"
#include "platform/app/quit_signals.h"
#include "platform/app/restart.h"
#include "platform/app/runtime.h"
#include "platform/desktop/session_bus.h"
#include "platform/desktop/theme.h"
#include "platform/engine/web_context.h"
#include "platform/engine/window_impl.h"

namespace lumora::platform {

namespace {

std::vector<std::string> g_command_line;

// Screen readers announce the name of the accessibility root as the
// application's. GTK 3 answers the program name there, which must stay the
// identifier for the window classes; the root answers the application's
// name instead.
const gchar* accessible_application_name(AtkObject*) { return g_get_application_name(); }

void name_accessible_application() {
  if (AtkObject* root = atk_get_root()) ATK_OBJECT_GET_CLASS(root)->get_name = accessible_application_name;
}

void set_default_icon(const Context& context) {
  if (context.default_window_icon.size() != 32 * 32 * 4) return;
  GBytes* bytes = g_bytes_new_static(context.default_window_icon.data(), context.default_window_icon.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
  g_bytes_unref(bytes);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
}

}  // namespace

void AppInner::run_exit_hooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(exit_mutex);
    hooks.swap(exit_hooks);
  }
  for (auto& h : hooks) h();
}

const std::vector<std::string>& command_line() { return g_command_line; }

// ---------------------------------------------------------------------------
// App

const Context& App::context() const { return inner_->context; }
ManagedState& App::state() const { return *inner_->state; }

std::shared_ptr<Window> App::window(std::string_view label) const {
  std::lock_guard lock(inner_->windows_mutex);
  auto it = inner_->windows.find(label);
  return it == inner_->windows.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> App::windows() const {
  std::lock_guard lock(inner_->windows_mutex);
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [label, w] : inner_->windows) out.push_back(w);
  return out;
}

std::expected<std::shared_ptr<Window>, std::string> App::create_window(WindowOptions options) const {
  if (!on_main_thread()) return std::unexpected("windows are created on the main thread");
  {
    std::lock_guard lock(inner_->windows_mutex);
    if (inner_->windows.count(options.label))
      return std::unexpected("a window with the label `" + options.label + "` already exists");
  }
  auto window = std::make_shared<WindowImpl>(*this, std::move(options));
  {
    std::lock_guard lock(inner_->windows_mutex);
    inner_->windows.emplace(window->label(), window);
  }
  if (auto created = window->create(); !created) {
    std::lock_guard lock(inner_->windows_mutex);
    inner_->windows.erase(window->label());
    return std::unexpected(created.error());
  }
  return window;
}

std::expected<void, std::string> App::set_menu(const Menu& menu) const {
  if (!on_main_thread()) return std::unexpected("the menu is set on the main thread");
  inner_->menu = menu;
  for (auto& w : windows()) {
    auto impl = std::static_pointer_cast<WindowImpl>(w);
    if (impl->shows_app_menu()) impl->set_menu_bar(build_menu_bar(*inner_->menu, *this, impl->accel_group()));
  }
  return {};
}

App App::unstarted(Context context, std::shared_ptr<ManagedState> state) {
  auto inner = std::make_shared<AppInner>();
  inner->context = std::move(context);
  inner->state = state ? std::move(state) : std::make_shared<ManagedState>();
  return App(std::move(inner));
}


void App::exit(int code) const {
  auto inner = inner_;
  bool sent = run_on_main([inner, code] {
    inner->exit_code = code;
    if (inner->loop_running) {
      inner->loop_running = false;
      gtk_main_quit();
    }
  });
  if (!sent) {
    // The event loop is already gone: clean up and end at once.
    inner->run_exit_hooks();
    end_process(code);
  }
}

void App::quit(int code) const {
  const bool sent = run_on_main([inner = inner_, code] {
    if (inner->quit_asking || !inner->loop_running) return;
    std::vector<std::shared_ptr<WindowImpl>> windows;
    {
      std::lock_guard lock(inner->windows_mutex);
      for (auto& [label, window] : inner->windows) windows.push_back(window);
    }
    struct Answers {
      std::size_t waiting;
      bool stay = false;
    };
    // One more than the windows, so that answers given at once cannot end
    // the count before every window has been asked.
    auto answers = std::make_shared<Answers>(Answers{windows.size() + 1});
    auto answered = [inner, answers, code](bool leave) {
      if (!leave) answers->stay = true;
      if (--answers->waiting > 0) return;
      inner->quit_asking = false;
      if (!answers->stay) App(inner).exit(code);
    };
    inner->quit_asking = true;
    for (auto& window : windows) window->ask_to_leave(answered);
    answered(true);
  });
  // The event loop is already gone: no page is left to ask.
  if (!sent) exit(code);
}

void App::restart() const {
  inner_->run_exit_hooks();
  // The new process starts on the website data that this one leaves.
  (void)run_on_main_wait([inner = inner_] { shut_down_web_engine(*inner); });
  if (auto started = start_program_again(); !started)
    report_line("failed to restart: " + started.error());
  end_process(0);
}

void App::add_exit_hook(std::function<void()> hook) const {
  std::lock_guard lock(inner_->exit_mutex);
  inner_->exit_hooks.push_back(std::move(hook));
}

std::optional<std::filesystem::path> App::app_data_dir() const {
  const char* base = g_get_user_data_dir();
  if (!base || !*base) return std::nullopt;
  return std::filesystem::path(base) / inner_->context.identifier;
}

std::optional<std::filesystem::path> App::app_cache_dir() const {
  const char* base = g_get_user_cache_dir();
  if (!base || !*base) return std::nullopt;
  return std::filesystem::path(base) / inner_->context.identifier;
}

std::optional<std::filesystem::path> App::download_dir() const {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!dir || !*dir) return std::nullopt;
  return std::filesystem::path(dir);
}

// ---------------------------------------------------------------------------
// Builder

Builder::Builder() : state_(std::make_shared<ManagedState>()) {}

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::invoke_handler(InvokeFn fn) {
  invoke_ = std::move(fn);
  return *this;
}
Builder& Builder::on_window_event(WindowEventFn fn) {
  window_event_ = std::move(fn);
  return *this;
}
Builder& Builder::on_menu_event(MenuEventFn fn) {
  menu_event_ = std::move(fn);
  return *this;
}
Builder& Builder::setup(SetupFn fn) {
  setup_ = std::move(fn);
  return *this;
}

std::expected<App, std::string> Builder::build(Context context, int argc, char** argv) {
  g_command_line.assign(argv, argv + argc);
  // Before any thread starts: they change the process environment.
  painting::choose_for_web_processes();
  note_restarts_in_a_row();
  init_main_thread();
  set_thread_name("main");
  // The application identifier names the program to the desktop: X11's
  // WM_CLASS (both parts, of every window and of the client leader that GDK
  // makes when it opens the display) and Wayland's app_id come from it. They
  // must equal the desktop entry's id for docks and task switchers to tie the
  // windows to the launcher and its icon.
  // GTK takes the class only from its command line: a program class set
  // beforehand is replaced by the capitalised program name.
  g_set_prgname(context.identifier.c_str());
  std::string class_option = "--class=" + context.identifier;
  char* gtk_args[] = {argc > 0 ? argv[0] : nullptr, class_option.data(), nullptr};
  int gtk_argc = gtk_args[0] ? 2 : 0;
  char** gtk_argv = gtk_args;
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) return std::unexpected(std::string("failed to initialise GTK: no display"));
  realize_focus_before_keys();

  auto inner = std::make_shared<AppInner>();
  inner->context = std::move(context);
  inner->state = state_;
  inner->invoke = std::move(invoke_);
  inner->window_event = std::move(window_event_);
  inner->menu_event = std::move(menu_event_);
  inner->setup = std::move(setup_);
  restart_when_a_helper_cannot_start(inner);
  App app(inner);

  g_set_application_name(inner->context.product_name.c_str());
  name_accessible_application();
  set_default_icon(inner->context);
  quit_on_session_bus_loss(app);
  follow_portal_theme();

  if (auto started = runtime::start(); !started) return std::unexpected("the async runtime cannot start: " + started.error());
  for (auto& plugin : plugins_) {
    if (!plugin.setup) continue;
    if (auto ok = plugin.setup(app); !ok) return std::unexpected("plugin " + plugin.name + ": " + ok.error());
  }
  inner->web_context = make_web_context(inner->context);
  return app;
}

void run(App app) {
  auto inner = app.inner();
  inner->loop_running = true;
  // The setup step runs once, as the loop's first work.
  queue_in(
      nullptr,
      [app]() mutable {
        if (auto& setup = app.inner()->setup) {
          if (auto ok = setup(app); !ok) panic("failed to setup app: error encountered during setup hook: " + ok.error());
        }
      },
      G_PRIORITY_HIGH);
  quit_on_signals(app);
  gtk_main();
  close_main_queue();
  for (auto& w : app.windows()) {
    auto impl = std::static_pointer_cast<WindowImpl>(w);
    if (impl->gtk_window()) gtk_widget_hide(impl->gtk_window());
  }
  inner->run_exit_hooks();
  shut_down_web_engine(*inner);
  end_process_after_quit(inner->exit_code);
}

}  // namespace lumora::platform
