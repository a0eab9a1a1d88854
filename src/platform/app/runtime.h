// The async runtime: an io_context run by a few worker threads for tasks and
// coroutines (timers and other waits hold no worker), and a blocking pool for
// work that blocks a thread (installs, dialog answers, blocking file work).
// Results meant for GTK or WebKit go back to the main thread with run_on_main.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace lumora::platform::runtime {

// Starts the worker threads and the blocking pool; later calls do nothing.
// Fails only when the threads cannot be made.
std::expected<void, std::string> start();

// The runtime's executor (the runtime starts on first use; a failure to
// start then is fatal).
asio::io_context::executor_type executor();

// Runs `fn` as a task on a worker thread. An exception escaping it is fatal.
void spawn(std::function<void()> fn);
// Starts a coroutine on the workers. An exception escaping it is fatal.
void spawn_coroutine(std::function<asio::awaitable<void>()> coroutine);
// Runs `fn` on the blocking pool. An exception escaping it is fatal.
void spawn_blocking(std::function<void()> fn);

// Waits without holding a worker.
asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration);

// Awaits an operation that reports once through a callback, from any thread,
// without holding a worker: `start` is given the callback; the coroutine
// resumes on its own executor with the value.
template <class T, class Start>
asio::awaitable<T> await_callback(Start start) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [start = std::move(start)](auto handler) mutable {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start([shared](T value) {
          auto ex = asio::get_associated_executor(*shared, executor());
          asio::post(ex, [shared, value = std::move(value)]() mutable { (*shared)(std::move(value)); });
        });
      },
      asio::use_awaitable);
}

}  // namespace lumora::platform::runtime
