#include "platform/engine/key_focus.h"

#include <gtk/gtk.h>

#include <initializer_list>

namespace lumora::platform {

namespace {

gboolean realize_focus(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* target = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (!GTK_IS_WINDOW(target) || !gtk_widget_get_realized(GTK_WIDGET(target))) return TRUE;
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(target));
  if (focus && !gtk_widget_get_realized(focus)) gtk_widget_realize(focus);
  return TRUE;  // stays installed
}

}  // namespace

void realize_focus_before_keys() {
  // A window hears its key events before its focus widget (it hands them on
  // in its own handler), so a hook on the window's emission comes in time.
  g_type_class_unref(g_type_class_ref(GTK_TYPE_WIDGET));
  for (const char* signal : {"key-press-event", "key-release-event"})
    g_signal_add_emission_hook(g_signal_lookup(signal, GTK_TYPE_WIDGET), 0, realize_focus, nullptr, nullptr);
}

}  // namespace lumora::platform
