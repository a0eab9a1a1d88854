#include "platform/desktop/notifier.h"

#include <libnotify/notify.h>

#include <asio/steady_timer.hpp>
#include <memory>
#include <mutex>

#include "platform/app/context_thread.h"
#include "platform/app/gerror.h"
#include "platform/app/handover.h"
#include "platform/app/panic.h"
#include "platform/app/runtime.h"

// The notification library is not safe to use from two threads: its proxy
// for the server, the handlers that the proxy's signals run and the
// notification objects those handlers hold are shared without a lock. So it
// is used on one thread only, the sender's, from notify_init on. The proxy is
// made there too (by the first show), with the sender's context as that
// thread's default, so the server's signals are also handled there, between
// two of the sender's tasks, never beside one.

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

// On the sender's thread. Blocks until the server answers or the library's
// own D-Bus time-out passes; the sender's context is not run meanwhile.
std::expected<void, std::string> show_now(const Request& request) {
  NotifyNotification* notification = notify_notification_new(
      request.title.c_str(), request.body.c_str(), request.icon.empty() ? nullptr : request.icon.c_str());
  if (!request.desktop_entry.empty())
    notify_notification_set_hint_string(notification, "desktop-entry", request.desktop_entry.c_str());
  GError* error = nullptr;
  const bool shown = notify_notification_show(notification, &error);
  // The library listens for the server's signals about the notification
  // (closed, action invoked) with a handler that holds the bare object, and
  // disconnects it when the object is finalized. That handler only runs on
  // this thread, and not now: once released here, no signal can reach the
  // object any more.
  g_object_unref(notification);
  if (shown) return {};
  return std::unexpected(take_error_message(error, "the notification could not be shown"));
}

}  // namespace

Plugin notification_plugin() {
  return Plugin{"notification", [](App& app) -> std::expected<void, std::string> {
                  const std::string& product = app.context().product_name;
                  const std::string& name = product.empty() ? app.context().identifier : product;
                  bool started = false;
                  GMainContext* sender =
                      start_context_thread("notification", [&] { started = notify_init(name.c_str()); });
                  if (!started)
                    return std::unexpected(std::string("the notification sender could not be started"));
                  auto notifier = std::make_shared<Notifier>();
                  notifier->desktop_entry = app.context().identifier;
                  notifier->icon = app.context().identifier;
                  notifier->sender = sender;
                  app.state().manage(std::move(notifier));
                  return {};
                }};
}

void show_notification(Notifier& notifier, std::string title, std::string body, NotificationShown done) {
  if (!notifier.sender) panic("a notification was sent before the notification sender was started");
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

  // The sender's tasks run in the order they were queued, each after the
  // one before it has had its answer: one whose time ran out while it
  // waited is dropped unsent.
  queue_in(notifier.sender, [request] {
    if (!request->answered()) request->answer(show_now(*request));
  });
}

}  // namespace lumora::platform
