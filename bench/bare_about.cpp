// The floor for the About window's opening: a small window that, at each
// Return, opens a 360 x 480 window with a bare web view showing one page, the
// way the shell's menu opens its About window. A window manager's close
// destroys that window; the program runs on.
//
//   bare_about <uri>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

const char* g_uri = nullptr;

void open_page_window() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "floor about");
  gtk_window_set_default_size(GTK_WINDOW(window), 360, 480);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), g_uri);
  gtk_widget_show_all(window);
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  if (event->keyval != GDK_KEY_Return) return FALSE;
  open_page_window();
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_about <uri>\n");
    return 2;
  }
  g_uri = argv[1];
  GtkWidget* launcher = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(launcher), "floor launcher");
  gtk_window_set_default_size(GTK_WINDOW(launcher), 300, 200);
  g_signal_connect(launcher, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(launcher, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(launcher);
  gtk_main();
}
