// How long a window waits before it loads its page again after losing it:
// at once the first time, then, while the losses follow each other within a
// minute (a web process that dies again as soon as it is up), 1 s, doubling
// up to 30 s, so that such a page does not keep the machine busy starting
// processes. Not locked: each window's own, on the main thread.
#pragma once

#include <chrono>
#include <optional>

namespace lumora::platform {

class ReloadBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  // The wait before the reload after a loss at `now`.
  std::chrono::milliseconds next(Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace lumora::platform
