#include "platform/desktop/theme.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstring>
#include <optional>
#include <string_view>

namespace lumora::platform {

namespace {

// The desktop portal's "color-scheme": 1 prefers dark, 2 prefers light, 0 has no preference.
std::optional<Theme> portal_theme() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::optional<Theme> theme;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // Read wraps the value in one more variant.
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    guint32 scheme = g_variant_get_uint32(value);
    if (scheme == 1) theme = Theme::Dark;
    if (scheme == 2) theme = Theme::Light;
  }
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return theme;
}

}  // namespace

bool gtk_uses_dark(const char* gtk_theme_variable, const char* theme_name, bool prefer_dark) {
  // GTK_THEME, "name" or "name:variant", replaces both settings when it is set.
  if (gtk_theme_variable && *gtk_theme_variable) {
    std::string_view theme = gtk_theme_variable;
    const auto colon = theme.rfind(':');
    if (colon != std::string_view::npos) return theme.substr(colon + 1) == "dark";
    return theme.ends_with("-dark");
  }
  std::string_view name = theme_name ? theme_name : "";
  return prefer_dark || name.ends_with("-dark") || name.ends_with(":dark");
}

namespace {

std::optional<Theme> gtk_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return std::nullopt;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  const bool dark = gtk_uses_dark(g_getenv("GTK_THEME"), name, prefer_dark);
  g_free(name);
  return dark ? Theme::Dark : Theme::Light;
}

}  // namespace

void follow_portal_theme() {
  // GTK 3 does not read the portal itself; without this the web view's
  // prefers-color-scheme and the menu bar would stay light on a dark desktop.
  if (portal_theme() == Theme::Dark)
    if (GtkSettings* settings = gtk_settings_get_default())
      g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
}

std::expected<Theme, std::string> read_system_theme() {
  // The portal's dark preference reached GTK through follow_portal_theme.
  if (auto t = gtk_theme()) return *t;
  return std::unexpected("the theme cannot be read");
}

}  // namespace lumora::platform
