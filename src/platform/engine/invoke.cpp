#include "platform/engine/invoke.h"

#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <exception>

#include "platform/engine/acl.h"
#include "platform/app/app_inner.h"
#include "platform/app/main_thread.h"
#include "platform/app/panic.h"
#include "platform/engine/window_impl.h"
#include "text/ascii.h"
#include "text/json.h"
#include "text/url.h"

namespace lumora::platform {

namespace {

using nlohmann::json;

constexpr const char* HANDLER = "lumoraInvoke";

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// 128 random bits as hex.
std::string random_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) panic("no random bytes for the command bridge's key");
    got += static_cast<std::size_t>(n);
  }
  std::string key;
  for (unsigned char b : bytes) text::append_hex(key, b, false);
  return key;
}

// Answers one script message: the reply object is held until the answer,
// which is delivered on the main thread as the JSON text of {ok, value} or
// {ok, error}.
class WebResponder final : public Responder {
 public:
  WebResponder(WebKitScriptMessageReply* reply, std::string command)
      : reply_(webkit_script_message_reply_ref(reply)), command_(std::move(command)) {}

  ~WebResponder() override {
    if (!answered_.exchange(true)) deliver(dump({{"ok", false}, {"error", "command " + command_ + " was not answered"}}));
  }

  // The envelope's text is written straight out, keys in the order that the
  // JSON object would give them: no object of its own to build and tear down
  // for every answer.
  void resolve(json value) override {
    if (answered_.exchange(true)) return;
    std::string envelope = R"({"ok":true,"value":)";
    envelope += dump(value);
    envelope += '}';
    deliver(std::move(envelope));
  }

  void reject(std::string error) override {
    if (answered_.exchange(true)) return;
    std::string envelope = R"({"error":)";
    envelope += dump(json(std::move(error)));
    envelope += R"(,"ok":false})";
    deliver(std::move(envelope));
  }

  bool answered() const { return answered_; }

 private:
  void deliver(std::string envelope) {
    WebKitScriptMessageReply* reply = reply_;
    run_on_main([reply, envelope = std::move(envelope)] {
      // The envelope goes as JSON text, the message of the reply's error:
      // the reply's conversion of a value neither keeps the order of object
      // keys nor comes cheap, and the error message is a plain string.
      webkit_script_message_reply_return_error_message(reply, envelope.c_str());
      webkit_script_message_reply_unref(reply);
    });
    // If the event loop has ended the objects are left alone: they belong to
    // the main thread, and the process is ending.
  }

  WebKitScriptMessageReply* reply_;
  std::string command_;
  std::atomic<bool> answered_{false};
};

// What the command channel of one window keeps; owned by the web view's user
// content manager, touched on the main thread only.
struct Channel {
  std::weak_ptr<AppInner> app;
  std::weak_ptr<Window> window;
  std::string label;
  std::string key;
  // The URL of the document that the web view shows, taken when a load is
  // committed: the web view's current URI already names a navigation that is
  // still in progress while the previous page is on screen. Same-document
  // navigations are not followed; they cannot change the origin. Parsed once
  // here rather than for every call; none when it is no valid URL.
  std::optional<text::Url> committed_url;
};

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  static_cast<Channel*>(data)->committed_url = text::parse_url(uri ? uri : "");
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* channel = static_cast<Channel*>(data);

  std::optional<Call> call;
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    call = read_call(text);
    g_free(text);
  }
  if (!call) {
    webkit_script_message_reply_return_error_message(reply, "invalid command call");
    return TRUE;
  }
  std::string& command = call->command;
  const auto refusal = [&] { return "Command " + command + " not allowed by ACL"; };
  // Without the window's key the message comes from a frame (or anything but
  // the invoke function), whose document the native side cannot name.
  if (call->key != channel->key) {
    webkit_script_message_reply_return_error_message(reply, refusal().c_str());
    return TRUE;
  }

  auto inner = channel->app.lock();
  auto window = channel->window.lock();
  auto responder = std::make_shared<WebResponder>(reply, command);
  if (!inner || !window) {
    responder->reject("the window is gone");
    return TRUE;
  }

  const Capability* capability = inner->context.capability.get();
  if (!capability) {
    responder->reject(refusal());
    return TRUE;
  }
  const text::Url* url = channel->committed_url ? &*channel->committed_url : nullptr;
  if (auto allowed = check(*capability, command, channel->label, url); !allowed) {
    responder->reject(allowed.error());
    return TRUE;
  }

  if (inner->invoke) {
    try {
      inner->invoke(Invocation{App(inner), std::move(window), command, std::move(call->args), responder});
    } catch (const std::exception& e) {
      panic("command " + command + " failed: " + e.what());
    }
  }
  // Nobody took the call over: the handler does not serve this name.
  if (!responder->answered() && responder.use_count() == 1) responder->reject("command " + command + " not found");
  return TRUE;
}

}  // namespace

std::optional<Call> read_call(std::string_view text) {
  json message = json::parse(text, nullptr, false);
  // A text cut inside a surrogate pair arrives as a lone escape, which the
  // reader refuses; it is read again with U+FFFD in its place.
  if (message.is_discarded() && text::has_surrogate_escape(text))
    message = json::parse(text::replace_lone_surrogates(text), nullptr, false);
  if (!message.is_object() || text::read_stopped_at_nul(text)) return std::nullopt;
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return std::nullopt;
  Call call{cmd->get<std::string>(), std::nullopt, json::object()};
  if (auto key = message.find("key"); key != message.end() && key->is_string()) call.key = key->get<std::string>();
  if (auto args = message.find("args"); args != message.end()) call.args = std::move(*args);
  return call;
}

namespace {

// The page-side script that defines the invoke function; `key` is the
// window's secret, which the native side requires with every call.
std::string invoke_script(std::string_view key) {
  // The call and the reply travel as JSON text, read and written with the
  // JSON functions as they are before any page script runs.
  return R"js((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.)js" +
         std::string(HANDLER) + R"js(;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const key = )js" +
         dump(json(std::string(key))) + R"js(;
  const text = (e) => (e && typeof e.message === "string" ? e.message : String(e));
  const invoke = (cmd, args) => {
    let sent;
    try {
      sent = post(stringify({ cmd, args: args === undefined || args === null ? {} : args, key }));
    } catch (e) {
      return Promise.reject(text(e));
    }
    return sent.then(
      () => {
        throw "invalid reply";
      },
      (e) => {
        let reply = null;
        try {
          reply = parse(e && e.message);
        } catch (_) {
          // not an envelope: a refusal of the web view or of the handler
        }
        if (reply === null || typeof reply !== "object") throw text(e);
        if (reply.ok === true) return reply.value;
        throw typeof reply.error === "string" ? reply.error : text(e);
      });
  };
  Object.defineProperty(window, "__lumoraInvoke", { value: invoke });
})();
)js";
}

}  // namespace

void attach_command_bridge(const App& app, const std::shared_ptr<Window>& window) {
  WebKitWebView* view = static_cast<const WindowImpl&>(*window).webview();
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);

  auto* channel = new Channel{app.inner(), window, window->label(), random_key()};
  // The manager outlives the web view that holds it, so the channel lives as
  // long as every signal connected below.
  g_object_set_data_full(G_OBJECT(manager), "lumora-command-bridge", channel,
                         [](gpointer p) { delete static_cast<Channel*>(p); });

  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), channel);

  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, HANDLER, nullptr))
    panic(std::string("could not register the script message handler ") + HANDLER);
  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + HANDLER).c_str(),
                   G_CALLBACK(on_message), channel);

  const std::string source = invoke_script(channel->key);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace lumora::platform
