/*
 * Derives each reload delay from the time since the previous loss and the previous delay.
 */
#include "platform/engine/reload_backoff.h"

#include <algorithm>

namespace lumora::platform {

std::chrono::milliseconds ReloadBackoff::next(Clock::time_point now) {
  using namespace std::chrono_literals;
  if (!last_ || now - *last_ >= 60s) {
    delay_ = 0ms;
  } else {
    // Losses within 60 s of each other give 0, 1000, 2000, 4000 ms and so on, capped at 30000.
    delay_ = delay_ == 0ms ? 1000ms : std::min<std::chrono::milliseconds>(delay_ * 2, 30s);
  }
  last_ = now;
  return delay_;
}

}  // namespace lumora::platform
