#include "platform/updater_thread.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/handover.h"
#include "platform/panic.h"

namespace lumora::platform::updater {

namespace {

struct Loop {
  GMainContext* context = nullptr;
};

Loop& service_loop() {
  static Loop* loop = [] {
    auto* l = new Loop;  // lives for the process
    l->context = g_main_context_new();
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    std::thread([l, &m, &cv, &ready] {
      set_thread_name("updater");
      g_main_context_push_thread_default(l->context);
      GMainLoop* main_loop = g_main_loop_new(l->context, FALSE);
      {
        // Notify under the lock: the waiter owns `m` and `cv` on its stack
        // and may return (destroying them) as soon as it sees `ready`.
        std::lock_guard lock(m);
        ready = true;
        cv.notify_all();
      }
      g_main_loop_run(main_loop);
    }).detach();
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ready; });
    return l;
  }();
  return *loop;
}

}  // namespace

GMainContext* service_context() { return service_loop().context; }

void post(std::function<void()> fn) { queue_in(service_context(), std::move(fn), G_PRIORITY_DEFAULT_IDLE); }

}  // namespace lumora::platform::updater
