// Start-up, single instance and window "main", with the real binary.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "e2e/harness.h"


using namespace lumora::e2e;

namespace {

// Query that matches the main window by its title; the tests below wait for main and count windows
// with it.
const WindowQuery MAIN{.title = "Lumora"};

// Holds a bus name on the Env's bus without serving anything behind it.
struct NameSquatter {
  // The squatter's own connection to the Env's bus, opened in the constructor and closed and
  // released in the destructor.
  GDBusConnection* bus = nullptr;
  // Opens a separate message-bus connection rather than a shared one, so closing it later gives
  // the name back; a failure to connect or to request the name throws with GLib's message before
  // any shell starts.
  explicit NameSquatter(const Env& env, const std::string& name) {
    GError* error = nullptr;
    bus = g_dbus_connection_new_for_address_sync(
        env.bus_address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) throw std::runtime_error(error->message);
    // RequestName is sent with the name and flags 4u and must answer with type (u); a D-Bus error
    // makes the constructor throw.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) throw std::runtime_error(error->message);
    g_variant_unref(reply);
  }
  // Closing the connection makes the bus drop every name it owned, so the name is free again once
  // the squatter leaves scope.
  ~NameSquatter() {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
};

// A fixture page without content and with a transparent background, so that
// the window's own background shows through.
HttpResponse transparent_page() {
  // The empty first argument gives the page no content, the style makes it transparent, and the
  // title "Transparent" is what the test finds the window by.
  return HttpResponse::html(
      FixtureWebApp::page("", "<style>html,body{background:transparent!important}</style>", "Transparent"));
}

}  // namespace

TEST(Startup, FirstStartMapsMainOnTheStartPage) {
  Env env;
  Shell shell(env);
  // ASSERT stops the test before main is dereferenced if the window never appears.
  auto main = shell.wait_for_window(MAIN);
  ASSERT_TRUE(main);
  EXPECT_EQ(main->width, 1280);
  EXPECT_EQ(main->height, 840);
  ASSERT_TRUE(main->min_size);
  EXPECT_EQ(*main->min_size, std::make_pair(800, 600));
  EXPECT_TRUE(shell.running());
  // Nothing of ours goes to stderr on a normal start.
  EXPECT_EQ(shell.stderr_text().find("lumora:"), std::string::npos);
}

TEST(Startup, BackgroundFollowsThePortalsColourScheme) {
  struct Case {
    std::optional<std::uint32_t> scheme;  // none: no portal at all
    const char* colour;
  } cases[] = {{1u, "#1C1918"}, {2u, "#F2F0EB"}, {0u, "#F2F0EB"}, {std::nullopt, "#F2F0EB"}};
  for (const auto& c : cases) {
    // Labels failures with the case, since every case runs in the same test body.
    SCOPED_TRACE(c.scheme ? std::to_string(*c.scheme) : "no portal");
    // Each case gets its own Env, portal and app, so no bus, window or route carries over into the
    // next case.
    Env env;
    std::unique_ptr<FakePortal> portal;
    // The portal is set up before the shell starts; with no scheme there is no portal on the bus
    // at all.
    if (c.scheme) portal = std::make_unique<FakePortal>(env.bus_address(), *c.scheme);
    FixtureWebApp app;
    app.set_route("/", transparent_page());
    app.start();
    Shell shell(env);
    // Finding the window by the page's title shows the page has loaded; 30 s allows for a slow
    // load.
    auto main = shell.wait_for_window({.title = "Transparent"}, 30s);
    ASSERT_TRUE(main);
    // The pixel at (640, 600) lies inside the 1280x840 window; near(want, 2) allows a small
    // difference, and the wait covers the loading screen's fade.
    const Rgb want = Rgb::from_hex(c.colour);
    // The loading screen fades out once the page has loaded.
    EXPECT_TRUE(wait_until([&] { return env.pixel(*main, 640, 600).near(want, 2); }, 10s))
        << env.pixel(*main, 640, 600).hex();
  }
}

TEST(Startup, SecondStartHandsOverAndBringsMainToTheFront) {
  Env env;
  Shell first(env);
  auto main = first.wait_for_window(MAIN);
  ASSERT_TRUE(main);
  // Main is unmapped first, so the second start must visibly make it viewable and focused again.
  env.xdotool({"windowunmap", std::to_string(main->id)});
  ASSERT_TRUE(wait_until([&] { auto w = env.window(main->id); return w && !w->viewable; }, 5s));

  // An unknown flag must not stop the hand-over: the second process still exits with 0.
  Shell second(env, {.args = {"--some-unknown-flag"}});
  EXPECT_EQ(second.wait_exit(10s), 0);
  EXPECT_TRUE(wait_until([&] { auto w = env.window(main->id); return w && w->viewable; }, 5s));
  EXPECT_TRUE(wait_until([&] { return env.focused_window() == main->id; }, 5s));
  // No second window "main" appeared.
  EXPECT_EQ(env.windows(MAIN).size(), 1u);
  EXPECT_TRUE(first.running());
}

TEST(Startup, WithoutASessionBusTwoStartsRunSideBySide) {
  Env env;
  // With session_bus off there is no name to contend for, so both starts open their own main
  // window and keep running.
  Shell first(env, {.session_bus = false});
  Shell second(env, {.session_bus = false});
  ASSERT_TRUE(first.wait_for_window(MAIN));
  ASSERT_TRUE(second.wait_for_window(MAIN));
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(second.running());
}

TEST(Startup, FailedHandOverEndsWith101) {
  Env env;
  // The name is taken, but nobody answers behind it.
  NameSquatter squatter(env, "app.lumora.shell.test.SingleInstance");
  // The shell finds the name held but gets no answer from its holder, so it must exit with 101,
  // report on stderr and never map main.
  Shell shell(env);
  EXPECT_EQ(shell.wait_exit(30s), 101);
  EXPECT_NE(shell.stderr_text().find("error while building Lumora"), std::string::npos) << shell.stderr_text();
  EXPECT_TRUE(env.windows(MAIN).empty());
}

TEST(Startup, ClosingMainEndsTheProcessWithZero) {
  Env env;
  Shell shell(env);
  auto main = shell.wait_for_window(MAIN);
  ASSERT_TRUE(main);
  // A close request on main is enough; the process must end on its own with status 0.
  env.request_close(main->id);
  EXPECT_EQ(shell.wait_exit(10s), 0);
}

TEST(Startup, TheNameIsGivenBackAtExitSoTheNextStartIsFirst) {
  Env env;
  {
    // The block destroys the first Shell after it has exited and before the second starts, so the
    // second reaches main only if the name was released at exit.
    Shell shell(env);
    auto main = shell.wait_for_window(MAIN);
    ASSERT_TRUE(main);
    env.request_close(main->id);
    ASSERT_EQ(shell.wait_exit(10s), 0);
  }
  Shell again(env);
  EXPECT_TRUE(again.wait_for_window(MAIN));
  EXPECT_TRUE(again.running());
}
