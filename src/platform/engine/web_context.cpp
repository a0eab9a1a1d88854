#include "platform/engine/web_context.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app/app_inner.h"
#include "platform/engine/cookie_database.h"
#include "platform/app/handover.h"
#include "platform/engine/scheme.h"
#include "platform/engine/window_impl.h"

namespace lumora::platform {

namespace {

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
    queue_in_after(nullptr, std::chrono::milliseconds(50), [this] { watch_network_process(); });
  }

  void watch_network_process() {
    if (web_engine_closing) return;
    const auto found = web_engine_children("WebKitNetworkPr");
    if (found.empty()) return look_for_network_process();
    if (successor_) apply();
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, found.front(), 0));
    if (pidfd < 0) return;  // no pidfd (kernels before 5.3): the first process's trust only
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

// How long the end of the process waits for the web engine's helper
// processes to finish their work.
constexpr auto WEB_ENGINE_SHUTDOWN_LIMIT = std::chrono::seconds(3);

// Lets every window's page go away before the windows close, as pages do in a
// browser: their pagehide and unload handlers run (where a web app keeps an
// unsent draft), and what they store is with the network process once the
// blank page that replaces them has loaded. A page whose beforeunload
// handler asks to stay, without the user having agreed to leave it, stays
// as it is (see WindowImpl::page_kept). A page that does not let go (a
// handler that never returns) is left behind at `deadline`. Main thread.
void leave_pages(const std::vector<std::shared_ptr<WindowImpl>>& windows,
                 std::chrono::steady_clock::time_point deadline) {
  struct Leaving {
    std::shared_ptr<WindowImpl> window;
    bool loaded = false;
  };
  std::vector<std::unique_ptr<Leaving>> leaving;
  auto on_load_changed = +[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    static_cast<Leaving*>(data)->loaded = true;
    g_signal_handlers_disconnect_by_data(view, data);
  };
  for (auto& window : windows) {
    WebKitWebView* view = window->webview();
    if (!view || !window->gtk_window()) continue;
    auto& entry = leaving.emplace_back(std::make_unique<Leaving>(Leaving{window}));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), entry.get());
    window->leave_page();
  }
  auto pending = [&] {
    for (auto& entry : leaving)
      if (!entry->loaded && !entry->window->page_kept()) return true;
    return false;
  };
  while (pending() && std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (pending()) g_usleep(5'000);
  }
  for (auto& entry : leaving)
    if (WebKitWebView* view = entry->window->webview()) g_signal_handlers_disconnect_by_data(view, entry.get());
}

}  // namespace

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
  prepare_cookie_database(cookies);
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
  for (auto& window : windows) {
    if (window->page_kept()) window->silence_page();
    if (window->gtk_window()) gtk_widget_destroy(window->gtk_window());
  }
  web_engine_closing = true;
  g_clear_object(&inner.web_context);
  while (!web_engine_children().empty() && std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10'000);
  }
}

}  // namespace lumora::platform
