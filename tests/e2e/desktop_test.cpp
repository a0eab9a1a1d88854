// The program as the desktop sees it once installed: its windows carry the
// class of its desktop entry, and a launch's startup feedback ends, whether
// the start opens the window or hands over to the running instance.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "e2e/harness.h"

// Last: Xlib's macros would clash with names in the headers above.
#include <X11/Xlib.h>

namespace fs = std::filesystem;

namespace lumora::e2e {
namespace {

// The complete startup-notification messages (_NET_STARTUP_INFO) that clients
// send to the X server's root window, e.g. "remove: ID=…".
class StartupMessages {
 public:
  explicit StartupMessages(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (!display_) throw std::runtime_error("cannot open display " + display);
    begin_ = XInternAtom(display_, "_NET_STARTUP_INFO_BEGIN", False);
    more_ = XInternAtom(display_, "_NET_STARTUP_INFO", False);
    XSelectInput(display_, DefaultRootWindow(display_), PropertyChangeMask);
    XSync(display_, False);
  }
  ~StartupMessages() { XCloseDisplay(display_); }
  StartupMessages(const StartupMessages&) = delete;
  StartupMessages& operator=(const StartupMessages&) = delete;

  std::vector<std::string> read() {
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != ClientMessage || event.xclient.format != 8) continue;
      const Atom type = event.xclient.message_type;
      if (type != begin_ && type != more_) continue;
      // A message comes in pieces of 20 bytes from one window, up to a NUL.
      std::string& text = partial_[event.xclient.window];
      if (type == begin_) text.clear();
      for (char c : event.xclient.data.b) {
        if (c == '\0') {
          complete_.push_back(text);
          text.clear();
          break;
        }
        text += c;
      }
    }
    return complete_;
  }

  // Waits for the message that ends the launch `id` ("remove: ID=…", the
  // value quoted or not).
  bool wait_for_remove(const std::string& id, Duration timeout = 10s) {
    return wait_until(
        [&] {
          for (const auto& m : read())
            if (m == "remove: ID=" + id || m == "remove: ID=\"" + id + "\"") return true;
          return false;
        },
        timeout);
  }

 private:
  Display* display_;
  Atom begin_ = 0, more_ = 0;
  std::map<::Window, std::string> partial_;
  std::vector<std::string> complete_;
};

// The keys of a desktop entry's [Desktop Entry] group.
std::map<std::string, std::string> read_desktop_entry(const fs::path& path) {
  std::map<std::string, std::string> keys;
  std::istringstream in(read_file(path.string()));
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    if (line.starts_with("[")) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (in_group && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// A call on a bus; the reply, or null when the call failed.
GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
               GVariant* args, const char* reply_type) {
  return g_dbus_connection_call_sync(bus, name, path, interface, method, args, G_VARIANT_TYPE(reply_type),
                                     G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

GDBusConnection* open_bus(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// The name a screen reader announces for a program: the name of the
// application that the program registered with the accessibility registry.
TEST(Desktop, ScreenReadersNameTheApplicationLumora) {
  Env env;
  // The accessibility bus, as a desktop session provides it.
  Shell launcher(env, {.program = "/usr/libexec/at-spi-bus-launcher"});
  GDBusConnection* session = open_bus(env.bus_address());
  ASSERT_TRUE(session);
  std::string a11y_address;
  ASSERT_TRUE(wait_until(
      [&] {
        GVariant* reply = call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)");
        if (!reply) return false;
        const char* address = nullptr;
        g_variant_get(reply, "(&s)", &address);
        a11y_address = address;
        g_variant_unref(reply);
        return true;
      },
      10s, 50ms));
  g_object_unref(session);
  GDBusConnection* a11y = open_bus(a11y_address);
  ASSERT_TRUE(a11y);

  FixtureWebApp app;
  app.start();
  Shell shell(env, {.unset_env = {"NO_AT_BRIDGE"}});
  ASSERT_TRUE(shell.wait_for_window({.title = "Lumora"}, 30s));
  // The registry's applications; ours is the one whose connection belongs to the program.
  std::optional<std::string> name;
  wait_until(
      [&] {
        GVariant* children = call(a11y, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                                  "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
        if (!children) return false;
        GVariantIter* iter = nullptr;
        g_variant_get(children, "(a(so))", &iter);
        const char *bus_name = nullptr, *path = nullptr;
        while (!name && g_variant_iter_loop(iter, "(&s&o)", &bus_name, &path)) {
          GVariant* pid = call(a11y, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name), "(u)");
          if (!pid) continue;
          guint32 value = 0;
          g_variant_get(pid, "(u)", &value);
          g_variant_unref(pid);
          if (static_cast<pid_t>(value) != shell.pid()) continue;
          GVariant* reply = call(a11y, bus_name, path, "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), "(v)");
          if (!reply) continue;
          GVariant* value_variant = nullptr;
          g_variant_get(reply, "(v)", &value_variant);
          name = g_variant_get_string(value_variant, nullptr);
          g_variant_unref(value_variant);
          g_variant_unref(reply);
        }
        g_variant_iter_free(iter);
        g_variant_unref(children);
        return name.has_value();
      },
      20s, 100ms);
  g_object_unref(a11y);
  ASSERT_TRUE(name) << "the program did not register with the accessibility registry";
  EXPECT_EQ(*name, "Lumora");
}

// The window's background shows through the menu bar, under the menu titles
// that GTK draws in its theme's text colour: the background must be the one
// of the variant that GTK draws with, or the titles cannot be read.
TEST(Desktop, WindowBackgroundFollowsTheThemeGtkDrawsWith) {
  struct Case {
    const char* gtk_theme;  // the GTK_THEME variable
    bool settings_dark;     // gtk-application-prefer-dark-theme in the user's settings
    const char* background;
  };
  for (const Case& c : {Case{"Adwaita:dark", false, "#1C1918"}, Case{"Adwaita", true, "#F2F0EB"}}) {
    SCOPED_TRACE(c.gtk_theme);
    Env env;
    if (c.settings_dark)
      write_file(env.config_home() + "/gtk-3.0/settings.ini", "[Settings]\ngtk-application-prefer-dark-theme=1\n");
    FixtureWebApp app;
    app.set_hang(true);
    app.start();
    Shell shell(env, {.env = {{"GTK_THEME", c.gtk_theme}}});
    auto main = shell.wait_for_window({.title = "Lumora"}, 30s);
    ASSERT_TRUE(main);
    // The menu bar's free end, right of the titles.
    EXPECT_TRUE(wait_until([&] { return env.pixel(*main, main->width - 20, 10).hex() == c.background; }, 10s))
        << env.pixel(*main, main->width - 20, 10).hex();
  }
}

TEST(Desktop, WindowClassIsTheInstalledEntrysAndStartupFeedbackEnds) {
  Env env;
  const fs::path prefix = fs::path(env.root()) / "usr";
  const auto installed = run_command({"cmake", "--install", LUMORA_BINARY_DIR, "--prefix", prefix.string()}, {}, 120s);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(prefix / "share/applications"))
    if (e.path().extension() == ".desktop") entries.push_back(e.path());
  ASSERT_EQ(entries.size(), 1u);
  const std::string desktop_id = entries[0].stem().string();
  auto entry = read_desktop_entry(entries[0]);
  EXPECT_EQ(entry["StartupNotify"], "true");
  EXPECT_EQ(entry["StartupWMClass"], desktop_id);
  // Started the way the launcher starts it: the entry's program, with the
  // launch's startup id.
  const std::string program = entry["Exec"].substr(0, entry["Exec"].find(' '));
  ASSERT_TRUE(fs::exists(prefix / "bin" / program)) << entry["Exec"];

  StartupMessages startup(env.display());
  ShellOptions first;
  first.program = (prefix / "bin" / program).string();
  first.env["DESKTOP_STARTUP_ID"] = "lumora-launch-1_TIME100";
  Shell shell(env, first);
  auto main = shell.wait_for_window({.title = "Lumora"}, 30s);
  ASSERT_TRUE(main);

  const auto xprop = run_command({"xprop", "-display", env.display(), "-id", std::to_string(main->id), "WM_CLASS"});
  ASSERT_EQ(xprop.status, 0) << xprop.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(xprop.out, m, std::regex("WM_CLASS\\(STRING\\) = \"([^\"]*)\", \"([^\"]*)\"")))
      << xprop.out;
  EXPECT_EQ(m[1], desktop_id) << "instance";
  EXPECT_EQ(m[2], entry["StartupWMClass"]) << "class";
  // So do the program's other top-level windows, the hidden ones included.
  for (const auto& w : env.windows({.pid = shell.pid(), .viewable_only = false})) {
    EXPECT_EQ(w.wm_instance, desktop_id) << w.id;
    EXPECT_EQ(w.wm_class, desktop_id) << w.id;
  }
  EXPECT_TRUE(startup.wait_for_remove("lumora-launch-1_TIME100")) << ::testing::PrintToString(startup.read());

  // A second launch hands over and shows no window of its own; its feedback
  // ends too.
  ShellOptions second = first;
  second.env["DESKTOP_STARTUP_ID"] = "lumora-launch-2_TIME200";
  Shell again(env, second);
  EXPECT_EQ(again.wait_exit(15s), 0);
  EXPECT_TRUE(startup.wait_for_remove("lumora-launch-2_TIME200")) << ::testing::PrintToString(startup.read());
  EXPECT_TRUE(shell.running());
}

}  // namespace
}  // namespace lumora::e2e
