// Self-updating: the update state shown by the menu item and the page, the
// background and menu checks, the restart question and the install.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/app/app.h"
#include "platform/engine/menu.h"
#include "platform/update/updater.h"

namespace lumora::updater {

// A downloaded package waiting to be installed. Moved whole, never copied.
struct Ready {
  platform::updater::Update update;
  std::vector<unsigned char> bytes;
  bool prompting = false;  // the restart question is on screen
};

// Where updating stands.
struct Phase {
  struct Idle {};
  struct Checking {};
  struct Downloading {
    std::string version;
  };
  using Ready = std::unique_ptr<updater::Ready>;
  std::variant<Idle, Checking, Downloading, Ready> value;
};

enum class Claim { Started, AlreadyReady, Busy };

// The changes a check makes to the phase.
Claim claim(Phase& phase);
void back_to_idle(Phase& phase);
void to_downloading(Phase& phase, std::string version);
void to_ready(Phase& phase, platform::updater::Update update, std::vector<unsigned char> bytes);

// The update state record the page sees: {"state": …, "version": …}.
nlohmann::json state_json(const Phase& phase);

// The menu item's text and whether it can be clicked in a phase.
struct ItemLook {
  std::string text;
  bool enabled = true;
};
ItemLook item_look(const Phase& phase);

// The one update state of the process, in the managed state.
struct Updates {
  Updates(platform::App app, std::shared_ptr<platform::MenuItem> item) : app(std::move(app)), item(std::move(item)) {}

  platform::App app;
  std::shared_ptr<platform::MenuItem> item;
  std::mutex phase_lock;
  Phase phase;
  std::mutex refresh_lock;  // serialises publications

  // Applies a change under the phase lock, then publishes.
  template <class F>
  auto change(F&& fn) {
    using Result = decltype(fn(phase));
    if constexpr (std::is_void_v<Result>) {
      {
        std::lock_guard lock(phase_lock);
        fn(phase);
      }
      refresh();
    } else {
      Result result;
      {
        std::lock_guard lock(phase_lock);
        result = fn(phase);
      }
      refresh();
      return result;
    }
  }
  // Clears the prompting flag of a waiting package; publishes nothing.
  void modify_clear_prompting();
  // Shows the current phase on the menu item and sends it to the page.
  void refresh();
};

// Makes the menu item "check-for-updates" and the update state.
std::expected<std::shared_ptr<platform::MenuItem>, std::string> install(const platform::App& app);
// The record for the command update_state.
nlohmann::json state(const platform::App& app);

// Whether a background check is due: never checked, the clock went back, or
// at least an hour (whole seconds) since the last check began.
bool background_due(std::optional<std::chrono::system_clock::time_point> last,
                    std::chrono::system_clock::time_point now);

// Starts the background checks.
void start(const platform::App& app);
// The task of a click on "Check for Updates…".
asio::awaitable<void> menu_clicked(platform::App app);
asio::awaitable<void> check(platform::App app, bool interactive);

// Puts up the restart question unless it is already on screen.
void prompt_restart(const platform::App& app);
// Takes the waiting package, publishes, and installs it on the blocking pool.
void restart_to_update(const platform::App& app);

}  // namespace lumora::updater
