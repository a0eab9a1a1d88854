// The program's extension of the web engine's web processes: it keeps the
// web process from holding on to memory that the page no longer uses.
//
// glibc's allocator raises its threshold for serving large blocks from their
// own mappings whenever such a block is freed, up to the size of that block.
// The loading screen's layers are freed a few seconds into a run; after that,
// every later buffer of the painting and compositing threads up to that size
// comes from the threads' pools, and what those buffers leave behind when
// they are freed stays with the process. Pinning the threshold at the
// allocator's own starting value keeps large blocks in mappings of their own,
// which go back to the system the moment they are freed. mallopt acts inside
// this process only: nothing the web process starts inherits it, unlike the
// allocator's environment variables, which would reach every program that
// the shell starts.
//
// Once the loading screen is removed from a page, the pools are trimmed once,
// giving back the pages of everything its animation left free in them.
#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

#include <string>

#include "page_values.h"

namespace {

// glibc's starting value of the threshold.
constexpr int LARGE_BLOCK = 128 * 1024;

// The compositor frees the layers of a removed element only after the next
// frames; trimming before that would leave their memory in the pools.
constexpr guint TRIM_DELAY_MS = 1000;

// Runs in a script world of its own: it shares the page's document but not
// its scripts, so the page sees neither this observer nor the function it
// calls. From the document's parsing on, watches the root element until the
// loading screen (a child of the root, named `screen`) is gone.
constexpr const char* WATCH_SPLASH = R"js(
(function (gone, screen) {
  const watch = () => {
    const root = document.documentElement;
    const held = () => root !== null && Array.prototype.some.call(root.children, (e) => e.localName === screen);
    if (!held()) return;
    const observer = new MutationObserver(() => {
      if (held()) return;
      observer.disconnect();
      gone();
    });
    observer.observe(root, { childList: true });
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", watch, { once: true });
  else watch();
})
)js";

gboolean trim(gpointer) {
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

void on_splash_gone(gpointer) { g_timeout_add(TRIM_DELAY_MS, trim, nullptr); }

// A new document in a frame, seen from the page's own script world.
void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage*, WebKitFrame* frame, gpointer own_world) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* js = webkit_frame_get_js_context_for_script_world(frame, WEBKIT_SCRIPT_WORLD(own_world));
  JSCValue* watch = jsc_context_evaluate(js, WATCH_SPLASH, -1);
  JSCValue* gone = jsc_value_new_function(js, nullptr, G_CALLBACK(on_splash_gone), nullptr, nullptr, G_TYPE_NONE, 0);
  static const std::string screen(lumora::page_values::SPLASH_ELEMENT);
  if (jsc_value_is_function(watch))
    g_object_unref(jsc_value_function_call(watch, JSC_TYPE_VALUE, gone, G_TYPE_STRING, screen.c_str(), G_TYPE_NONE));
  g_object_unref(gone);
  g_object_unref(watch);
  g_object_unref(js);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK);
  // Lives as long as the process.
  WebKitScriptWorld* own_world = webkit_script_world_new();
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   own_world);
}
