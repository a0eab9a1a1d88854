#include "platform/app.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sqlite3.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/report.h"
#include "platform/app_inner.h"
#include "platform/gerror.h"
#include "platform/handover.h"
#include "platform/main_thread.h"
#include "platform/painting.h"
#include "platform/panic.h"
#include "platform/program_file.h"
#include "platform/runtime.h"
#include "platform/scheme.h"
#include "platform/theme.h"
#include "platform/window_impl.h"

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

// The web engine's helper processes (network and web processes) that are
// children of this process and whose name starts with `prefix`.
std::vector<pid_t> web_engine_children(std::string_view prefix = "WebKit") {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid; children >> pid;) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.starts_with(prefix)) out.push_back(pid);
    }
  }
  return out;
}

// Set once the web context is being let go, as the process ends.
bool web_engine_closing = false;

// Test and demo builds trust the fixture web app's certificate. The engine
// hands that trust to the network process running at the time only: one
// that it starts after the first has ended (a crash, the out-of-memory
// killer) would refuse the certificate, and every request of the page would
// fail from then on. So the network process is watched, and its successor,
// once the engine has started it, is given the trust again. Main thread.
class TestTrust {
 public:
  TestTrust(WebKitWebContext* web_context, GTlsCertificate* certificate)
      : web_context_(web_context), certificate_(certificate) {}

  void start() {
    apply();
    look_for_network_process();
  }

 private:
  void apply() {
    webkit_web_context_allow_tls_certificate_for_host(web_context_, certificate_, "localhost");
    webkit_web_context_allow_tls_certificate_for_host(web_context_, certificate_, "127.0.0.1");
  }

  // The engine starts a network process when a page first needs one.
  void look_for_network_process() {
    g_timeout_add(50, [](gpointer data) -> gboolean { return static_cast<TestTrust*>(data)->try_watch(); }, this);
  }

  gboolean try_watch() {
    if (web_engine_closing) return G_SOURCE_REMOVE;
    const auto found = web_engine_children("WebKitNetworkPr");
    if (found.empty()) return G_SOURCE_CONTINUE;
    if (successor_) apply();
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, found.front(), 0));
    if (pidfd < 0) return G_SOURCE_REMOVE;  // no pidfd (kernels before 5.3): the first process's trust only
    g_unix_fd_add(
        pidfd, G_IO_IN,
        [](int fd, GIOCondition, gpointer data) -> gboolean {
          close(fd);
          auto* self = static_cast<TestTrust*>(data);
          self->successor_ = true;
          if (!web_engine_closing) self->look_for_network_process();
          return G_SOURCE_REMOVE;
        },
        this);
    return G_SOURCE_REMOVE;
  }

  WebKitWebContext* web_context_;
  GTlsCertificate* certificate_;
  bool successor_ = false;
};

void keep_test_certificate_trusted(WebKitWebContext* web_context, const std::string& pem) {
  GError* error = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
  g_clear_error(&error);
  if (!cert) return;
  // Lives as long as the process: the watch callbacks hold it.
  (new TestTrust(web_context, cert))->start();
}

// Why the SQLite database at `path` cannot be used; nothing when it can (or
// does not exist yet). A database that another process holds locked is
// taken as sound: it is in use, not damaged.
std::optional<std::string> database_fault(const std::string& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  sqlite3* db = nullptr;
  std::optional<std::string> fault;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* check = nullptr;
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check(1)", -1, &check, nullptr);
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(check);
    if (rc == SQLITE_ROW) {
      const auto* answer = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
      if (!answer || std::string_view(answer) != "ok") fault = answer ? answer : "the integrity check failed";
      rc = SQLITE_OK;
    }
  }
  if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED && rc != SQLITE_NOMEM)
    fault = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  sqlite3_finalize(check);
  sqlite3_close(db);
  return fault;
}

// A cookie database that cannot be opened or fails its integrity check would
// keep every persistent cookie in memory only, for as long as the file stays:
// the user would be signed out at each start. It is moved aside, with its
// journal files, under a name that says what it is, and the engine starts a
// new one. Nothing is deleted.
void set_aside_if_damaged(const std::string& path) {
  const auto fault = database_fault(path);
  if (!fault) return;
  GDateTime* now = g_date_time_new_now_utc();
  char* stamp = g_date_time_format(now, "%Y%m%dT%H%M%SZ");
  g_date_time_unref(now);
  const std::string aside = path + ".damaged-" + stamp;
  g_free(stamp);
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    report("the cookie database is damaged and could not be moved aside", *fault + " (" + ec.message() + ")");
    return;
  }
  for (const char* journal : {"-wal", "-shm", "-journal"}) {
    std::error_code ignored;
    if (std::filesystem::exists(path + journal, ignored))
      std::filesystem::rename(path + journal, aside + journal, ignored);
  }
  report("the cookie database is damaged",
         *fault + "; it was moved to " + std::filesystem::path(aside).filename().string() + " and a new one started");
}

WebKitWebContext* make_web_context(const Context& context) {
  std::string data = std::string(g_get_user_data_dir()) + "/" + context.identifier;
  std::string cache = std::string(g_get_user_cache_dir()) + "/" + context.identifier;
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  // Cookies are kept with the rest of the website data, so that a sign-in
  // outlives the process: persistent cookies go to the database as they are
  // set, session cookies stay in memory and end with the process.
  g_mkdir_with_parents(data.c_str(), 0700);
  const std::string cookies = data + "/cookies.sqlite";
  set_aside_if_damaged(cookies);
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(web_context), cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
  if (!context.web_extension_dir.empty()) {
    std::error_code ec;
    const auto folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / context.web_extension_dir;
    if (!ec) webkit_web_context_set_web_extensions_directory(web_context, folder.lexically_normal().c_str());
  }
  register_asset_scheme(web_context, context);
  if (!context.test_trust_pem.empty()) keep_test_certificate_trusted(web_context, context.test_trust_pem);
  return web_context;
}

// How long the end of the process waits for the web engine's helper
// processes to finish their work.
constexpr auto WEB_ENGINE_SHUTDOWN_LIMIT = std::chrono::seconds(3);

// Lets every window's page go away before the windows close, as pages do in a
// browser: their pagehide and unload handlers run (where a web app keeps an
// unsent draft), and what they store is with the network process once the
// blank page that replaces them has loaded. A page that does not let go (a
// handler that never returns) is left behind at `deadline`. Main thread.
void leave_pages(const std::vector<std::shared_ptr<WindowImpl>>& windows,
                 std::chrono::steady_clock::time_point deadline) {
  int pending = 0;
  auto on_load_changed = +[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    --*static_cast<int*>(data);
    g_signal_handlers_disconnect_by_data(view, data);
  };
  for (auto& window : windows) {
    WebKitWebView* view = window->webview();
    if (!view || !window->gtk_window()) continue;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &pending);
    ++pending;
    window->leave_page();
  }
  while (pending > 0 && std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (pending > 0) g_usleep(5'000);
  }
  for (auto& window : windows)
    if (WebKitWebView* view = window->webview()) g_signal_handlers_disconnect_by_data(view, &pending);
}

// Closes the windows and the web context, and lets the web engine's helper
// processes end on their own before this process ends. Ending with this
// process, they would be killed holding website data that has not reached
// the disk yet: the network process writes local storage in batches, so
// whatever a page stored in its last half second before a close or an update
// restart would be gone at the next start. Closing the session makes it
// write everything out. Main thread.
void shut_down_web_engine(AppInner& inner) {
  const auto deadline = std::chrono::steady_clock::now() + WEB_ENGINE_SHUTDOWN_LIMIT;
  std::vector<std::shared_ptr<WindowImpl>> windows;
  {
    std::lock_guard lock(inner.windows_mutex);
    for (auto& [label, window] : inner.windows) windows.push_back(window);
  }
  leave_pages(windows, deadline);
  for (auto& window : windows)
    if (window->gtk_window()) gtk_widget_destroy(window->gtk_window());
  web_engine_closing = true;
  g_clear_object(&inner.web_context);
  while (!web_engine_children().empty() && std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10'000);
  }
}

// Ending signals (a desktop session ends its programs with SIGTERM or
// SIGHUP, a terminal's Ctrl+C sends SIGINT) take the path of a normal quit,
// so that the page goes away as in a browser and what it stored reaches the
// disk. A second one while that runs ends the process at once.
volatile sig_atomic_t quit_signal = 0;
int signal_pipe[2] = {-1, -1};

void on_quit_signal(int signal) {
  if (quit_signal) {
    // The signal is blocked while its handler runs: it ends the process the
    // moment the handler returns.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  quit_signal = signal;
  const int saved = errno;
  const char byte = 1;
  (void)!write(signal_pipe[1], &byte, 1);
  errno = saved;
}

void quit_on_signals(const App& app) {
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_unix_fd_add(
      signal_pipe[0], G_IO_IN,
      [](int, GIOCondition, gpointer data) -> gboolean {
        static_cast<App*>(data)->exit(128 + quit_signal);
        return G_SOURCE_REMOVE;
      },
      new App(app));
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

// After a quit that a signal asked for, the process ends by that signal, as
// it would have without a handler: the parent (a shell running a script, a
// session manager) learns that it was stopped, not that it finished.
[[noreturn]] void end_process_after_quit(int code) {
  if (const int signal = quit_signal) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::signal(signal, SIG_DFL);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    std::raise(signal);
  }
  end_process(code);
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

const Menu* App::menu() const { return inner_->menu ? &*inner_->menu : nullptr; }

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

void App::restart() const {
  inner_->run_exit_hooks();
  // The new process starts on the website data that this one leaves.
  (void)run_on_main_wait([inner = inner_] { shut_down_web_engine(*inner); });
  // The file that an install replaces, so the new process is the new version.
  std::string program = updater::program_file().string();
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (std::size_t i = 1; i < g_command_line.size(); ++i) argv.push_back(g_command_line[i].data());
  argv.push_back(nullptr);
  char** environment = painting::child_environment();
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv.data(), environment, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error))
    report_line("failed to restart: " + take_error_message(error));
  g_strfreev(environment);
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
  // Before any thread starts: it sets a variable of the process environment.
  painting::choose_for_web_processes();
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

  auto inner = std::make_shared<AppInner>();
  inner->context = std::move(context);
  inner->state = state_;
  inner->invoke = std::move(invoke_);
  inner->window_event = std::move(window_event_);
  inner->menu_event = std::move(menu_event_);
  inner->setup = std::move(setup_);
  App app(inner);

  g_set_application_name(inner->context.product_name.c_str());
  name_accessible_application();
  set_default_icon(inner->context);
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
