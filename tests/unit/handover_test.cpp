// Closures handed to another thread through a GLib main context. In a
// ThreadSanitizer build these also check that the hand-over is visible to the
// sanitizer: the receiving thread reads what the sender wrote without a lock
// of ours in between, which it reports as a race unless told of GLib's.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/handover.h"

namespace lumora::platform {
namespace {

// A context run by a thread of its own until `stop`.
struct LoopThread {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread{[this] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  }};

  void stop() {
    queue_in(context, [this] { g_main_loop_quit(loop); });
    thread.join();
  }
  ~LoopThread() {
    if (thread.joinable()) stop();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

TEST(QueueIn, RunsEachClosureOnTheContextsThreadInOrderWithWhatTheSenderMade) {
  LoopThread receiver;
  std::vector<std::string> seen;  // the receiver's only, until it is joined
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 50; ++i) {
    // Made here, without a lock, and read over there.
    auto message = std::make_shared<std::string>("message " + std::to_string(i));
    queue_in(receiver.context, [&, message] {
      seen.push_back(*message);
      threads.push_back(std::this_thread::get_id());
    });
  }
  const auto receiver_id = receiver.thread.get_id();
  receiver.stop();
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], "message " + std::to_string(i));
  for (auto id : threads) EXPECT_EQ(id, receiver_id);
}

TEST(QueueIn, NeverRunsTheClosureInPlaceEvenOnTheContextsOwnThread) {
  LoopThread receiver;
  std::vector<std::string> order;  // the receiver's only, until it is joined
  queue_in(receiver.context, [&] {
    queue_in(receiver.context, [&] {
      order.push_back("queued");
      g_main_loop_quit(receiver.loop);
    });
    order.push_back("queuer returned");
  });
  receiver.thread.join();
  EXPECT_EQ(order, (std::vector<std::string>{"queuer returned", "queued"}));
}

TEST(QueueInAfter, RunsOnTheContextsThreadOnlyOnceTheDelayHasPassed) {
  using namespace std::chrono;
  LoopThread receiver;
  // The receiver's only, until it is joined.
  bool delayed_ran = false;
  bool delayed_ran_before_it = false;
  steady_clock::duration waited{}, queued_waited{};
  std::thread::id thread;
  const auto queued = steady_clock::now();
  queue_in_after(receiver.context, milliseconds(40), [&] {
    waited = steady_clock::now() - queued;
    thread = std::this_thread::get_id();
    delayed_ran = true;
    g_main_loop_quit(receiver.loop);
  });
  queue_in(receiver.context, [&] {
    queued_waited = steady_clock::now() - queued;
    delayed_ran_before_it = delayed_ran;
  });
  const auto receiver_id = receiver.thread.get_id();
  receiver.thread.join();
  // A closure queued after it without a delay runs first, unless the
  // receiver was held up past the delay itself (a loaded machine).
  if (queued_waited < milliseconds(40)) EXPECT_FALSE(delayed_ran_before_it);
  EXPECT_TRUE(delayed_ran);
  EXPECT_GE(waited, milliseconds(40));
  EXPECT_EQ(thread, receiver_id);
}

}  // namespace
}  // namespace lumora::platform
