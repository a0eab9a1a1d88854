#include "platform/app/context_thread.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/app/panic.h"

namespace lumora::platform {

GMainContext* start_context_thread(const std::string& name, const std::function<void()>& first) {
  GMainContext* context = g_main_context_new();  // lives for the process, as its thread does
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::thread([&, context] {
    set_thread_name(name);
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    if (first) first();
    {
      // Notify under the lock: the waiter owns `m` and `cv` on its stack
      // and may return (destroying them, `name` and `first` with them) as
      // soon as it sees `ready`.
      std::lock_guard lock(m);
      ready = true;
      cv.notify_all();
    }
    g_main_loop_run(loop);
  }).detach();
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return ready; });
  return context;
}

}  // namespace lumora::platform
