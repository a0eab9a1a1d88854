// The updaters' service thread: one GLib main context, started on first use
// and run for the life of the process. Every request of the updaters and
// every callback they make runs there, never on the main thread.
#pragma once

#include <glib.h>

#include <functional>

namespace lumora::platform::updater {

// The service thread's context (starts the thread on first use).
GMainContext* service_context();

// Queues `fn` on the service thread; never runs it in place.
void post(std::function<void()> fn);

}  // namespace lumora::platform::updater
