/*
 * Hands a closure to a GLib main context as a one-shot idle or timeout source; GLib owns the heap
 * copy, and ThreadSanitizer builds mark it as released before attaching and acquired as it runs.
 */
#include "platform/app/handover.h"

#if defined(__SANITIZE_THREAD__)
#define LUMORA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMORA_THREAD_SANITIZER 1
#endif
#endif

#ifdef LUMORA_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace lumora::platform {

namespace {

// The two ends of a hand-over the sanitizer cannot see, keyed by an address
// both sides know: `tsan_release(p)` before handing `p` over,
// `tsan_acquire(p)` first thing where it arrives.
void tsan_release([[maybe_unused]] const void* key) {
#ifdef LUMORA_THREAD_SANITIZER
  __tsan_release(const_cast<void*>(key));
#endif
}
void tsan_acquire([[maybe_unused]] const void* key) {
#ifdef LUMORA_THREAD_SANITIZER
  __tsan_acquire(const_cast<void*>(key));
#endif
}

using Closure = std::function<void()>;

// Returning G_SOURCE_REMOVE makes each closure run once; GLib then destroys the source and calls
// delete_closure on the closure.
gboolean run_closure(gpointer data) {
  tsan_acquire(data);
  (*static_cast<Closure*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_closure(gpointer data) { delete static_cast<Closure*>(data); }

void attach(GSource* source, GMainContext* context, Closure fn) {
  auto* closure = new Closure(std::move(fn));
  g_source_set_callback(source, run_closure, closure, delete_closure);
  // Released before the attach, because once the source is attached the other thread may run and
  // free the closure at any moment.
  tsan_release(closure);
  g_source_attach(source, context);
  // Drops this call's reference; the context keeps the source alive until it is removed.
  g_source_unref(source);
}

}  // namespace

void queue_in(GMainContext* context, std::function<void()> fn, gint priority) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, priority);
  attach(source, context, std::move(fn));
}

void queue_in_after(GMainContext* context, std::chrono::milliseconds delay, std::function<void()> fn) {
  attach(g_timeout_source_new(static_cast<guint>(delay.count())), context, std::move(fn));
}

}  // namespace lumora::platform
