#include "platform/app/main_thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/app/handover.h"

namespace lumora::platform {

namespace {

std::thread::id main_id;

struct Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
  bool closed = false;
};

Queue& queue() {
  static Queue q;
  return q;
}

// Drains the queue in order on the main thread; closures queued while it runs
// are taken in the same pass.
void drain() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(queue().mutex);
      if (queue().items.empty()) {
        queue().scheduled = false;
        return;
      }
      fn = std::move(queue().items.front());
      queue().items.pop_front();
    }
    fn();
  }
}

}  // namespace

void init_main_thread() { main_id = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == main_id; }

bool run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return true;
  }
  std::lock_guard lock(queue().mutex);
  if (queue().closed) return false;
  queue().items.push_back(std::move(fn));
  if (!queue().scheduled) {
    queue().scheduled = true;
    queue_in(nullptr, drain);
  }
  return true;
}

bool run_on_main_wait(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return true;
  }
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  // If the loop ends before running it, the closure is dropped and the
  // destructor of this guard wakes the waiter.
  struct Notify {
    std::shared_ptr<Done> d;
    ~Notify() {
      if (!d) return;
      std::lock_guard l(d->m);
      d->done = true;
      d->cv.notify_all();
    }
  };
  auto guard = std::make_shared<Notify>();
  guard->d = done;
  auto ran_flag = std::make_shared<bool>(false);
  if (!run_on_main([fn = std::move(fn), guard, ran_flag]() mutable {
        fn();
        *ran_flag = true;
      }))
    return false;
  guard.reset();
  std::unique_lock l(done->m);
  done->cv.wait(l, [&] { return done->done; });
  return *ran_flag;
}

void close_main_queue() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue().mutex);
    queue().closed = true;
    dropped.swap(queue().items);
  }
}

}  // namespace lumora::platform
