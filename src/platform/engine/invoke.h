// A command call from a page.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/app/app.h"

namespace lumora::platform {

// Answers a call exactly once; later answers are ignored. Answers may be given
// from any thread: they are delivered to the page on the main thread.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(nlohmann::json value) = 0;
  virtual void reject(std::string error) = 0;
};

struct Invocation {
  App app;
  std::shared_ptr<Window> window;  // the calling window
  std::string command;
  nlohmann::json args;  // an object
  std::shared_ptr<Responder> responder;
};

// A call as the invoke function sends it: JSON text of an object with the
// command's name "cmd", the window's secret "key" and the arguments "args".
struct Call {
  std::string command;
  std::optional<std::string> key;  // none when missing or not a string
  nlohmann::json args;             // an empty object when missing
};
// Reads a call's text; none when it is no object with a string "cmd". Lone
// UTF-16 surrogates in its strings are read as U+FFFD.
std::optional<Call> read_call(std::string_view text);

// Gives the window's pages the invoke function `window.__lumoraInvoke(cmd,
// args)`, in the top frame only, and serves its calls: each call is checked
// against the context's capability with the window's label and the URL of the
// page that the web view has committed, then handed to the app's invoke
// handler. The promise resolves with the answer or rejects with the error
// text. Called while the window is created (main thread), before its init
// script is added, so the function exists when that script runs.
void attach_command_bridge(const App& app, const std::shared_ptr<Window>& window);

}  // namespace lumora::platform
