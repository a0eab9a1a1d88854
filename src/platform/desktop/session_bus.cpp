#include "platform/desktop/session_bus.h"

#include <gio/gio.h>

#include "base/report.h"
#include "platform/app/app.h"

namespace lumora::platform {

void quit_on_session_bus_loss(const App& app) {
  // Every g_bus_get of the process shares this connection (the single
  // instance guard, the theme, the notifications), so the watch covers all of
  // them. Taken first on the main thread, its "closed" is delivered on the
  // event loop.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return;
  }
  // Held until the process ends: a connection that every user has dropped
  // would be finalised, and the next g_bus_get would make one without the watch.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_signal_connect_data(
      bus, "closed",
      G_CALLBACK(+[](GDBusConnection*, gboolean, GError* reason, gpointer data) {
        report("the session bus was lost; quitting", reason && reason->message ? reason->message : "closed");
        static_cast<const App*>(data)->exit(kSessionBusLostStatus);
      }),
      new App(app), [](gpointer data, GClosure*) { delete static_cast<App*>(data); }, GConnectFlags{});
}

}  // namespace lumora::platform
