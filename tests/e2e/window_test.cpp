// The platform window's own promises, in a real GTK window: every operation
// may be called from any thread, and a window keeps one background style
// however often it is set. This test binary doubles as the host program:
// started with kWindowHost set, it builds the platform application, makes a
// window and works it from the main thread and from a thread of its own,
// printing what it saw as one JSON line.
//
// The GTK functions that the window's getters read through are wrapped here
// (the program's library is linked into this binary, so its calls reach these
// definitions first): each call notes whether it came from the main thread.
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "config.h"
#include "e2e/harness.h"
#include "platform/app/app.h"
#include "platform/app/main_thread.h"

namespace lumora::e2e {
namespace {

constexpr const char* kWindowHost = "LUMORA_E2E_WINDOW_HOST";

// Set in the host only: the wrappers note nothing in the tests themselves.
std::atomic<bool> watching{false};
std::mutex seen_mutex;
std::set<std::string> off_main;           // GTK functions called off the main thread
std::set<GtkStyleContext*> watched_style;  // the host window's style context
int providers_added = 0;                   // providers added to it

void note(const char* function) {
  if (!watching.load() || platform::on_main_thread()) return;
  std::lock_guard lock(seen_mutex);
  off_main.insert(function);
}

template <class Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace
}  // namespace lumora::e2e

using lumora::e2e::note;
using lumora::e2e::real;

extern "C" {

gint gtk_widget_get_scale_factor(GtkWidget* widget) {
  note(__func__);
  static const auto next = real<gint (*)(GtkWidget*)>(__func__);
  return next(widget);
}

GdkWindow* gtk_widget_get_window(GtkWidget* widget) {
  note(__func__);
  static const auto next = real<GdkWindow* (*)(GtkWidget*)>(__func__);
  return next(widget);
}

void gtk_window_get_size(GtkWindow* window, gint* width, gint* height) {
  note(__func__);
  static const auto next = real<void (*)(GtkWindow*, gint*, gint*)>(__func__);
  next(window, width, height);
}

GtkSettings* gtk_settings_get_default(void) {
  note(__func__);
  static const auto next = real<GtkSettings* (*)()>(__func__);
  return next();
}

void gtk_style_context_add_provider(GtkStyleContext* context, GtkStyleProvider* provider, guint priority) {
  note(__func__);
  if (lumora::e2e::watching.load()) {
    std::lock_guard lock(lumora::e2e::seen_mutex);
    if (lumora::e2e::watched_style.contains(context)) ++lumora::e2e::providers_added;
  }
  static const auto next = real<void (*)(GtkStyleContext*, GtkStyleProvider*, guint)>(__func__);
  next(context, provider, priority);
}

}  // extern "C"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

Json shown(const std::expected<double, std::string>& v) { return v ? Json(*v) : Json("error: " + v.error()); }
Json shown(const std::expected<platform::Position, std::string>& v) {
  return v ? Json::array({v->x, v->y}) : Json("error: " + v.error());
}
Json shown(const std::expected<platform::Size, std::string>& v) {
  return v ? Json::array({v->width, v->height}) : Json("error: " + v.error());
}
Json shown(const std::expected<platform::Theme, std::string>& v) {
  return v ? Json(*v == platform::Theme::Dark ? "dark" : "light") : Json("error: " + v.error());
}

Json read_all(const platform::Window& window) {
  return {{"theme", shown(window.theme())},
          {"scale", shown(window.scale_factor())},
          {"position", shown(window.outer_position())},
          {"size", shown(window.outer_size())}};
}

// The background colours set one after the other; the last one must show.
const platform::Rgba COLOURS[] = {{200, 10, 10, 255}, {10, 200, 10, 255}, {10, 10, 200, 255}, {40, 80, 120, 255}};
constexpr int ROUNDS = 25;

// The window's background as its style context resolves it now.
Json background_of(GtkWidget* window) {
  GdkRGBA* colour = nullptr;
  GtkStyleContext* style = gtk_widget_get_style_context(window);
  gtk_style_context_get(style, gtk_style_context_get_state(style), "background-color", &colour, nullptr);
  Json out = colour ? Json::array({static_cast<int>(colour->red * 255 + 0.5), static_cast<int>(colour->green * 255 + 0.5),
                                   static_cast<int>(colour->blue * 255 + 0.5)})
                    : Json(nullptr);
  if (colour) gdk_rgba_free(colour);
  return out;
}

// The host's window, once it is on the screen: read from the main thread,
// then from a thread of its own, and coloured from both.
struct Host {
  platform::App app;
  std::shared_ptr<platform::Window> window;
  GtkWidget* gtk_window = nullptr;
};

GtkWidget* toplevel_titled(const char* title) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l; l = l->next)
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), title) == 0) found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer data) {
  static bool once = false;
  if (std::exchange(once, true)) return FALSE;
  auto host = *static_cast<Host*>(data);
  {
    std::lock_guard lock(seen_mutex);
    watched_style.insert(gtk_widget_get_style_context(host.gtk_window));
  }
  watching = true;
  Json report = {{"main", read_all(*host.window)}};
  // Half the colours set here, half from another thread.
  for (int round = 0; round < ROUNDS; ++round) (void)host.window->set_background_color(COLOURS[round % 2]);
  std::thread([host, report]() mutable {
    report["worker"] = read_all(*host.window);
    for (int round = 0; round < ROUNDS; ++round) (void)host.window->set_background_color(COLOURS[2 + round % 2]);
    (void)platform::run_on_main([host, report]() mutable {
      std::lock_guard lock(seen_mutex);
      report["off_main"] = off_main;
      report["providers_added"] = providers_added;
      report["background"] = background_of(host.gtk_window);
      std::printf("%s\n", report.dump().c_str());
      std::fflush(stdout);
      host.app.exit(0);
    });
  }).detach();
  return FALSE;
}

[[noreturn]] void run_window_host() {
  platform::Builder builder;
  builder.setup([](platform::App& app) -> std::expected<void, std::string> {
    platform::WindowOptions options;
    options.label = "main";
    options.page = "icon.png";
    options.title = "Window host";
    options.inner_size = {640, 480};
    options.position = platform::Position{60, 40};
    options.shows_app_menu = false;
    options.visible = false;
    auto made = app.create_window(std::move(options));
    if (!made) return std::unexpected(made.error());
    auto* host = new Host{app, *made, toplevel_titled("Window host")};
    if (!host->gtk_window) return std::unexpected(std::string("no GTK window titled \"Window host\""));
    g_signal_connect(host->gtk_window, "map-event", G_CALLBACK(on_mapped), host);
    return host->window->show();
  });
  static char name[] = "window-host";
  static char* argv[] = {name, nullptr};
  auto app = builder.build(config::build_context(), 1, argv);
  if (!app) {
    std::fprintf(stderr, "window host: %s\n", app.error().c_str());
    std::_Exit(2);
  }
  platform::run(*app);
}

// Takes over the test binary once main has started, before the first test.
struct HostMode : testing::Environment {
  void SetUp() override {
    if (std::getenv(kWindowHost)) run_window_host();
  }
};
[[maybe_unused]] testing::Environment* const host_mode = testing::AddGlobalTestEnvironment(new HostMode);

TEST(PlatformWindow, GettersFromAnyThreadReadOnTheMainThreadAndOneBackgroundStyleFollowsTheLastColour) {
  Env env;
  Shell host(env, ShellOptions{.env = {{kWindowHost, "1"}}, .program = fs::read_symlink("/proc/self/exe").string()});
  ASSERT_EQ(host.wait_exit(60s), 0) << host.stderr_text();
  // The host's one JSON line comes after what the test runner prints first.
  const std::string out = host.stdout_text();
  const auto line = out.find("\n{");
  ASSERT_NE(line, std::string::npos) << out;
  const Json report = Json::parse(out.substr(line + 1));

  // What a thread of its own reads is what the main thread reads, and GTK is
  // touched on the main thread only.
  EXPECT_EQ(report["off_main"], Json::array());
  EXPECT_EQ(report["worker"], report["main"]);
  for (const char* getter : {"theme", "scale", "position", "size"})
    EXPECT_FALSE(report["main"][getter].dump().starts_with("\"error: ")) << getter << ": " << report["main"][getter];

  // Fifty colours, one provider, and the last colour is the one shown.
  EXPECT_EQ(report["providers_added"], 1);
  const auto last = COLOURS[2 + (ROUNDS - 1) % 2];
  EXPECT_EQ(report["background"], Json::array({last.r, last.g, last.b}));
}

}  // namespace
}  // namespace lumora::e2e
