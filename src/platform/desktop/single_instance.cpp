#include "platform/desktop/single_instance.h"

#include <gdk/gdk.h>
#include <gio/gio.h>
#include <unistd.h>

#include <thread>

#include "base/report.h"
#include "base/try.h"
#include "platform/desktop/deep_link.h"
#include "platform/app/gerror.h"
#include "platform/app/handover.h"
#include "platform/app/panic.h"
#include "text/ascii.h"

namespace lumora::platform {

namespace {

constexpr const char* INTERFACE_XML =
    "<node><interface name='app.lumora.platform.SingleInstance'>"
    "<method name='ExecuteCallback'><arg type='as' name='argv' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";
constexpr const char* INTERFACE = "app.lumora.platform.SingleInstance";

std::string sanitize(const std::string& identifier, char separator) {
  std::string out;
  for (char c : identifier) {
    bool ok = text::is_ascii_alphanumeric(c) || c == '_' || (separator == '.' && (c == '.' || c == '-'));
    if (c == '.' && separator == '/') out += '/';
    else out += ok ? c : '_';
  }
  return out;
}

struct Guard {
  App app;
  SecondInstanceFn callback;
  GDBusConnection* bus = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  guint registration = 0;
  std::thread thread;
};

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer data) {
  auto* guard = static_cast<Guard*>(data);
  if (g_strcmp0(method, "ExecuteCallback") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    return;
  }
  std::vector<std::string> args;
  GVariantIter* iter = nullptr;
  const gchar* cwd = nullptr;
  g_variant_get(params, "(as&s)", &iter, &cwd);
  const gchar* arg = nullptr;
  while (g_variant_iter_next(iter, "&s", &arg)) args.emplace_back(arg);
  g_variant_iter_free(iter);
  std::string dir = cwd ? cwd : "";
  if (auto* links = guard->app.try_state<DeepLinks>()) links->handle_arguments(args);
  if (guard->callback) guard->callback(guard->app, args, dir);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable VTABLE = {on_method, nullptr, nullptr, {}};

// Serves the guard's object on a thread of its own. The object is registered
// here, with the guard's context as this thread's default so that its calls
// are dispatched there; the thread only runs that context. Returns whether
// the object is served.
bool start_serving(Guard& guard, const std::string& path) {
  guard.context = g_main_context_new();
  guard.loop = g_main_loop_new(guard.context, FALSE);
  g_main_context_push_thread_default(guard.context);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(INTERFACE_XML, nullptr);
  guard.registration =
      g_dbus_connection_register_object(guard.bus, path.c_str(), info->interfaces[0], &VTABLE, &guard, nullptr, nullptr);
  g_dbus_node_info_unref(info);
  g_main_context_pop_thread_default(guard.context);
  if (!guard.registration) return false;
  guard.thread = std::thread([&guard] {
    set_thread_name("single-instance");
    g_main_context_push_thread_default(guard.context);
    g_main_loop_run(guard.loop);
    g_main_context_pop_thread_default(guard.context);
  });
  return true;
}

// Stops serving (on the thread that started). The quit travels as a source of
// the guard's context: a quit of the loop itself before it runs would be lost.
void stop_serving(Guard& guard) {
  if (!guard.registration) return;
  g_dbus_connection_unregister_object(guard.bus, guard.registration);
  guard.registration = 0;
  queue_in(guard.context, [loop = guard.loop] { g_main_loop_quit(loop); });
  guard.thread.join();
}

std::expected<void, std::string> hand_over(GDBusConnection* bus, const std::string& name, const std::string& path) {
  GVariantBuilder argv;
  g_variant_builder_init(&argv, G_VARIANT_TYPE("as"));
  for (const auto& a : command_line()) g_variant_builder_add(&argv, "s", a.c_str());
  gchar* cwd = g_get_current_dir();
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), INTERFACE, "ExecuteCallback",
                                                g_variant_new("(ass)", &argv, cwd), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 25000, nullptr, &error);
  g_free(cwd);
  if (!reply)
    return std::unexpected("failed to hand the arguments over to the running instance: " +
                           take_error_message(error));
  g_variant_unref(reply);
  return {};
}

// The bus name and object path used for an application identifier.
std::string single_instance_bus_name(const std::string& identifier) {
  return sanitize(identifier, '.') + ".SingleInstance";
}

std::string single_instance_object_path(const std::string& identifier) {
  return "/" + sanitize(identifier, '/') + "/SingleInstance";
}

}  // namespace

Plugin single_instance_plugin(SecondInstanceFn callback) {
  return {"single-instance", [callback](App& app) -> std::expected<void, std::string> {
            GError* error = nullptr;
            GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            if (!bus) {
              g_clear_error(&error);
              return {};  // no session bus: every start is a first instance
            }
            const std::string name = single_instance_bus_name(app.context().identifier);
            const std::string path = single_instance_object_path(app.context().identifier);

            // Serve first, then claim the name, so that no later start can
            // find the name without the object behind it.
            auto guard = new Guard{app, callback, bus};
            if (!start_serving(*guard, path)) return {};
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            if (!reply) {
              g_clear_error(&error);
              stop_serving(*guard);
              return {};  // the bus refuses names: act as a first instance
            }
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
            if (result == 1 /* PRIMARY_OWNER */) {
              // The guard lives until the process ends; the name is given back
              // before an exit or a restart.
              app.add_exit_hook([bus, name] {
                GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "ReleaseName",
                                                          g_variant_new("(s)", name.c_str()), nullptr,
                                                          G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
                if (r) g_variant_unref(r);
              });
              return {};
            }
            stop_serving(*guard);
            LUMORA_TRY_VOID(hand_over(bus, name, path));
            // This start shows no window of its own: end the launcher's
            // startup feedback, which would otherwise spin until it times out.
            // The X server drops what a client sent but it had not yet read
            // once that client is gone, so wait until it has handled the
            // message before ending.
            gdk_notify_startup_complete();
            if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
            end_process(0);
          }};
}

}  // namespace lumora::platform
