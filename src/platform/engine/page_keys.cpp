#include "platform/engine/page_keys.h"

#include <gtk/gtk.h>

#include "platform/engine/window_impl.h"

namespace {

struct LumoraPageWindow {
  GtkWindow parent;
};

struct LumoraPageWindowClass {
  GtkWindowClass parent_class;
};

G_DEFINE_TYPE(LumoraPageWindow, lumora_page_window, GTK_TYPE_WINDOW)

gboolean page_window_key_press(GtkWidget* widget, GdkEventKey* event) {
  GtkWindow* window = GTK_WINDOW(widget);
  auto* window_class = GTK_WIDGET_CLASS(lumora_page_window_parent_class);
  if (lumora::platform::is_reserved_shortcut(event->keyval, static_cast<GdkModifierType>(event->state)))
    return window_class->key_press_event(widget, event);
  if (gtk_window_propagate_key_event(window, event)) return TRUE;
  if (gtk_window_activate_key(window, event)) return TRUE;
  // GtkWindow's own handler would offer the key to the focus widget again,
  // and the web view would send it to the page a second time; only the key
  // bindings that GtkWindow inherits are left to try.
  return GTK_WIDGET_CLASS(g_type_class_peek_parent(window_class))->key_press_event(widget, event);
}

void lumora_page_window_class_init(LumoraPageWindowClass* klass) {
  GTK_WIDGET_CLASS(klass)->key_press_event = page_window_key_press;
}

void lumora_page_window_init(LumoraPageWindow*) {}

}  // namespace

namespace lumora::platform {

GtkWidget* new_page_first_window() {
  return GTK_WIDGET(g_object_new(lumora_page_window_get_type(), "type", GTK_WINDOW_TOPLEVEL, nullptr));
}

}  // namespace lumora::platform
