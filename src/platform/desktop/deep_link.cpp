/*
 * Records the link the program was handed and passes later links to listeners. handle_arguments
 * checks a two-item argument list against the registered schemes, records the link and raises the
 * event. current and take_and_listen read that record under the same mutex. deep_link_plugin
 * builds the registrar from settings and hands it the process's command line once, at
 * registration.
 */
#include "platform/desktop/deep_link.h"

#include <algorithm>

#include "text/json.h"
#include "text/url.h"

namespace lumora::platform {

bool DeepLinks::handle_arguments(const std::vector<std::string>& args) {
  // Only the program path plus one argument is accepted. For example, a list of three items, or
  // the path alone, is ignored.
  if (args.size() != 2) return false;
  auto url = text::parse_url(args[1]);
  if (!url || std::find(schemes_.begin(), schemes_.end(), url->scheme) == schemes_.end()) return false;
  std::string link = url->href();
  std::vector<std::function<void(const std::string&)>> listeners;
  {
    std::lock_guard lock(mutex_);
    // The list is replaced, not appended to, so it only ever holds the latest link.
    current_ = {link};
    // Listeners are copied under the lock and called after it is released, so a listener may call
    // current or listen without deadlocking.
    listeners = listeners_;
  }
  const std::string payload = "[" + text::json_string(link) + "]";
  for (auto& l : listeners) l(payload);
  return true;
}

std::vector<std::string> DeepLinks::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void DeepLinks::listen(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void DeepLinks::take_and_listen(const std::function<void(const std::vector<std::string>&)>& launch,
                                std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mutex_);
  // launch runs while the lock is held. A hand-over from inside it would lock the same mutex
  // again.
  launch(current_);
  listeners_.push_back(std::move(listener));
}

Plugin deep_link_plugin() {
  return {"deep-link", [](App& app) -> std::expected<void, std::string> {
            std::vector<std::string> schemes;
            auto it = app.context().plugins.find("deep-link");
            if (it != app.context().plugins.end()) {
              const auto& settings = it->second;
              // Non-string entries are skipped. Without these settings the list is empty, so no
              // link is accepted.
              if (settings.contains("desktop") && settings["desktop"].contains("schemes"))
                for (const auto& s : settings["desktop"]["schemes"])
                  if (s.is_string()) schemes.push_back(s.get<std::string>());
            }
            // manage panics if a DeepLinks is already managed.
            auto& links = app.state().manage(std::make_shared<DeepLinks>(std::move(schemes)));
            links.handle_arguments(command_line());
            return {};
          }};
}

}  // namespace lumora::platform
