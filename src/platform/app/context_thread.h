// Threads of the program's own that run a GLib main context.
//
//   GMainContext* context = start_context_thread("sender", [] { open_library(); });
//   queue_in(context, [] { send(); });  // handover.h
#pragma once

#include <glib.h>

#include <functional>
#include <string>

namespace lumora::platform {

// Starts a thread named `name` (in panic reports) that runs a new main
// context for the life of the process, pushed as the thread's default
// context: what is made there (a D-Bus proxy, a signal subscription, a
// timeout) delivers its callbacks on that thread. `first`, when given, runs
// there before the loop starts, and this call returns once it has run.
// Closures reach the thread through queue_in.
GMainContext* start_context_thread(const std::string& name, const std::function<void()>& first = {});

}  // namespace lumora::platform
