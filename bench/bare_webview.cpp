// The floor for the benchmarks: a bare WebKitGTK window of the same size as
// window "main", showing one page, with nothing else around it.
//
//   bare_webview [--trust <pem-file>] <uri>
//
// --trust accepts that certificate for localhost and 127.0.0.1, the way the
// test build trusts the fixture web app's certificate.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* trust = nullptr;
  if (argc == 4 && std::strcmp(argv[1], "--trust") == 0) {
    trust = argv[2];
  } else if (argc != 2) {
    std::fprintf(stderr, "usage: bare_webview [--trust <pem-file>] <uri>\n");
    return 2;
  }
  const char* uri = argv[argc - 1];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
  GtkWidget* view = webkit_web_view_new();
  if (trust) {
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_file(trust, &error);
    if (!cert) {
      std::fprintf(stderr, "bare_webview: %s\n", error->message);
      return 2;
    }
    WebKitWebContext* context = webkit_web_view_get_context(WEBKIT_WEB_VIEW(view));
    webkit_web_context_allow_tls_certificate_for_host(context, cert, "localhost");
    webkit_web_context_allow_tls_certificate_for_host(context, cert, "127.0.0.1");
    g_object_unref(cert);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  gtk_widget_show_all(window);
  gtk_main();
}
