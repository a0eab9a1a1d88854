/*
 * Gives the updaters one GLib context on a thread of its own, started by the first call, and
 * queues work onto it at idle priority.
 */
#include "platform/update/updater_thread.h"

#include "platform/app/context_thread.h"
#include "platform/app/handover.h"

namespace lumora::platform::updater {

GMainContext* service_context() {
  static GMainContext* context = start_context_thread("updater");
  return context;
}

void post(std::function<void()> fn) { queue_in(service_context(), std::move(fn), G_PRIORITY_DEFAULT_IDLE); }

}  // namespace lumora::platform::updater
