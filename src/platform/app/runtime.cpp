#include "platform/app/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/app/panic.h"

namespace lumora::platform::runtime {

namespace {

constexpr int WORKERS = 4;
constexpr int BLOCKING_THREADS = 4;

// Lives for the whole process: worker threads are never joined, so nothing
// here may be destroyed while they run.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  asio::thread_pool blocking{BLOCKING_THREADS};
};

std::mutex start_mutex;
Runtime* runtime = nullptr;

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs `fn`; an exception escaping it is a programming error. A plain
// closure, not a second function object around the first: one allocation
// less for every task on its way to a thread.
template <class Fn>
auto guarded(Fn fn, const char* what) {
  return [fn = std::move(fn), what] {
    try {
      fn();
    } catch (...) {
      panic(std::string(what) + " failed: " + describe(std::current_exception()));
    }
  };
}

Runtime& get() {
  if (auto started = start(); !started) panic("the async runtime could not be started: " + started.error());
  return *runtime;
}

}  // namespace

std::expected<void, std::string> start() {
  std::lock_guard lock(start_mutex);
  if (runtime) return {};
  try {
    auto* rt = new Runtime;
    for (int i = 0; i < WORKERS; ++i)
      std::thread([rt, i] {
        set_thread_name("async-runtime-worker-" + std::to_string(i));
        rt->io.run();
      }).detach();
    runtime = rt;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

asio::io_context::executor_type executor() { return get().io.get_executor(); }

void spawn(std::function<void()> fn) { asio::post(executor(), guarded(std::move(fn), "a task")); }

void spawn_coroutine(std::function<asio::awaitable<void>()> coroutine) {
  asio::co_spawn(executor(), std::move(coroutine), [](std::exception_ptr error) {
    if (error) panic("a task failed: " + describe(error));
  });
}

void spawn_blocking(std::function<void()> fn) {
  asio::post(get().blocking.get_executor(), guarded(std::move(fn), "a blocking task"));
}

asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace lumora::platform::runtime
