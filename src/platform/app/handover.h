// Handing a closure to another thread through GLib's main contexts.
//
// A closure queued as a source of another thread's context is published to
// that thread by GLib's own locks. They wait on futexes inside a library
// that ThreadSanitizer does not instrument, so it never sees the hand-over
// and reports the receiving thread's first touch of the closure (and of
// everything the sender made before queueing it) as a race. `queue_in` is
// the one place where closures cross threads through GLib (run_on_main of
// main_thread.h, for the event loop's thread, builds on it); in a
// ThreadSanitizer build it tells the sanitizer what GLib's locks guarantee:
// everything the sender did before queueing happens before the closure
// runs. In every other build the annotations are nothing.
//
//   queue_in(service_context, [request = std::move(request)] { send(request); });
//   queue_in_after(nullptr, std::chrono::milliseconds(50), [this] { look_again(); });
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace lumora::platform {

// Runs `fn` once on the thread that iterates `context` (the default context,
// which the GTK event loop runs, when null), never in place, even when called
// on that thread. Callable from any thread. The closure is destroyed on that
// thread after it has run; if the context is never iterated again, it is
// never run.
void queue_in(GMainContext* context, std::function<void()> fn, gint priority = G_PRIORITY_DEFAULT);

// The same, once `delay` has passed: a timer of `context`, at the default
// priority. Work that repeats queues itself again.
void queue_in_after(GMainContext* context, std::chrono::milliseconds delay, std::function<void()> fn);

}  // namespace lumora::platform
