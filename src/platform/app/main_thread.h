// Running work on the event loop's thread (the GTK main thread).
#pragma once

#include <functional>

namespace lumora::platform {

// Marks the calling thread as the event loop's thread. Called once, early.
void init_main_thread();
bool on_main_thread();

// Runs `fn` at once when called on the main thread; from any other thread the
// closure is queued to the event loop, and queued closures run in order.
// False when the closure could not be queued (the event loop has ended).
bool run_on_main(std::function<void()> fn);

// Like run_on_main, but waits until the main thread has run `fn`. From the
// main thread it runs at once. False, without running it, when the event
// loop has ended.
bool run_on_main_wait(std::function<void()> fn);

// Called by the event loop when it ends: later closures are refused, and
// closures still queued are dropped.
void close_main_queue();

}  // namespace lumora::platform
