// The deep-link registrar: the link schemes the program handles, the link it
// was started with, and the link event for links handed over later.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/app/app.h"

namespace lumora::platform {

class DeepLinks {
 public:
  explicit DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}


  // The hand-over rule: acts only on exactly [program path, one absolute URL
  // of a registered scheme]. Then the link becomes the current link and the
  // link event is raised, inline, with a JSON array holding its normalised
  // text. Any other list is ignored. Returns whether it acted.
  bool handle_arguments(const std::vector<std::string>& args);

  // The links recorded so far (the latest hand-over), in order.
  std::vector<std::string> current() const;

  // Listeners receive the event's payload text; they run on the raising thread.
  void listen(std::function<void(const std::string& payload)> listener);

  // Hands the current links to `launch` and subscribes `listener`, in one
  // step. A hand-over on another thread waits until both are done, so its
  // link is never lost between the two and reaches `listener` after the
  // launch links have been handled: it is the later one, and it must win
  // where only one can be shown. `launch` must not hand over arguments here.
  void take_and_listen(const std::function<void(const std::vector<std::string>& links)>& launch,
                       std::function<void(const std::string& payload)> listener);

 private:
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::vector<std::string> current_;
  std::vector<std::function<void(const std::string&)>> listeners_;
};

// Registers the registrar, reading its schemes from the "deep-link" settings
// ("desktop" → "schemes"), and hands it this process's own command line.
Plugin deep_link_plugin();

}  // namespace lumora::platform
