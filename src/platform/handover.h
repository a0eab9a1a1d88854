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

// The two ends of a hand-over the sanitizer cannot see, keyed by an address
// both sides know: `tsan_release(p)` before handing `p` over,
// `tsan_acquire(p)` first thing where it arrives.
inline void tsan_release([[maybe_unused]] const void* key) {
#ifdef LUMORA_THREAD_SANITIZER
  __tsan_release(const_cast<void*>(key));
#endif
}
inline void tsan_acquire([[maybe_unused]] const void* key) {
#ifdef LUMORA_THREAD_SANITIZER
  __tsan_acquire(const_cast<void*>(key));
#endif
}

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
