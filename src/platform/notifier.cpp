#include "platform/notifier.h"

#include <libnotify/notify.h>

#include <asio/steady_timer.hpp>
#include <deque>
#include <mutex>

#include "platform/gerror.h"
#include "platform/main_thread.h"
#include "platform/runtime.h"

namespace lumora::platform {

namespace {

const std::string NO_ANSWER = "the notification server did not answer within " +
                              std::to_string(NOTIFY_ANSWER_LIMIT.count()) + " seconds";

// One notification on its way: answered once, by the sender or by its timer.
struct Request {
  std::string title, body, icon, desktop_entry;
  std::mutex mutex;
  NotificationShown done;  // empty once answered

  void answer(std::expected<void, std::string> result) {
    NotificationShown callback;
    {
      std::lock_guard lock(mutex);
      callback = std::move(done);
      done = nullptr;
    }
    if (callback) callback(std::move(result));
  }
  bool answered() {
    std::lock_guard lock(mutex);
    return !done;
  }
};

// Blocks until the server answers or the sender's own D-Bus time-out passes.
std::expected<void, std::string> show_now(const Request& request) {
  NotifyNotification* notification = notify_notification_new(
      request.title.c_str(), request.body.c_str(), request.icon.empty() ? nullptr : request.icon.c_str());
  if (!request.desktop_entry.empty())
    notify_notification_set_hint_string(notification, "desktop-entry", request.desktop_entry.c_str());
  GError* error = nullptr;
  const bool shown = notify_notification_show(notification, &error);
  // The sender listens on its connection for the server's signals about each
  // notification (closed, action invoked) with a handler that holds the bare
  // object; the handler runs on the main thread, where the connection's
  // signals are dispatched, and is disconnected when the object is finalized.
  // Released here, the object could be finalized while the main thread is
  // inside that handler. Released on the main thread, the handler is either
  // done or disconnected first. When the event loop has ended the object is
  // left to the process's end.
  run_on_main([notification] { g_object_unref(notification); });
  if (shown) return {};
  return std::unexpected(take_error_message(error, "the notification could not be shown"));
}

}  // namespace

// Notifications waiting for the sender, oldest first.
struct Notifier::Queue {
  std::mutex mutex;
  std::deque<std::shared_ptr<Request>> waiting;
  bool sending = false;  // a blocking-pool thread works through `waiting`
};

Notifier::Notifier() : queue(std::make_shared<Queue>()) {}

namespace {

// Runs on the blocking pool until the queue is empty.
void send_waiting(const std::shared_ptr<Notifier::Queue>& queue) {
  for (;;) {
    std::shared_ptr<Request> request;
    {
      std::lock_guard lock(queue->mutex);
      while (!queue->waiting.empty() && queue->waiting.front()->answered()) queue->waiting.pop_front();
      if (queue->waiting.empty()) {
        queue->sending = false;
        return;
      }
      request = std::move(queue->waiting.front());
      queue->waiting.pop_front();
    }
    request->answer(show_now(*request));
  }
}

}  // namespace

Plugin notification_plugin() {
  return Plugin{"notification", [](App& app) -> std::expected<void, std::string> {
                  const std::string& name = app.context().product_name;
                  if (!notify_init(name.empty() ? app.context().identifier.c_str() : name.c_str()))
                    return std::unexpected(std::string("the notification sender could not be started"));
                  auto notifier = std::make_shared<Notifier>();
                  notifier->desktop_entry = app.context().identifier;
                  notifier->icon = app.context().identifier;
                  app.state().manage(std::move(notifier));
                  return {};
                }};
}

void show_notification(Notifier& notifier, std::string title, std::string body, NotificationShown done) {
  auto request = std::make_shared<Request>();
  request->title = std::move(title);
  request->body = std::move(body);
  request->icon = notifier.icon;
  request->desktop_entry = notifier.desktop_entry;
  request->done = std::move(done);

  // The timer keeps itself alive until it has fired; it is never cancelled,
  // an answer that came first just leaves it nothing to do.
  auto timer = std::make_shared<asio::steady_timer>(runtime::executor(), NOTIFY_ANSWER_LIMIT);
  timer->async_wait([timer, request](const std::error_code&) { request->answer(std::unexpected(NO_ANSWER)); });

  const auto& queue = notifier.queue;
  {
    std::lock_guard lock(queue->mutex);
    queue->waiting.push_back(std::move(request));
    if (queue->sending) return;
    queue->sending = true;
  }
  runtime::spawn_blocking([queue] { send_waiting(queue); });
}

}  // namespace lumora::platform
