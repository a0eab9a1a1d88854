/*
 * Queues each closure as a one-shot GLib source on a context, in a heap copy that GLib deletes
 * through the source's destroy notify.
 */
#include "platform/handover.h"

namespace lumora::platform {

namespace {

using Closure = std::function<void()>;

gboolean run_closure(gpointer data) {
  tsan_acquire(data);
  (*static_cast<Closure*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_closure(gpointer data) { delete static_cast<Closure*>(data); }

void attach(GSource* source, GMainContext* context, Closure fn) {
  auto* closure = new Closure(std::move(fn));
  g_source_set_callback(source, run_closure, closure, delete_closure);
  // Released before attaching: once attached, the context's thread may run the closure at once.
  tsan_release(closure);
  g_source_attach(source, context);
  // The attached context holds its own reference to the source.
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
