/*
 * Drives self-updating through one shared Phase that moves from Idle to Checking to Downloading to
 * Ready. check() claims the phase, asks the platform updater, and hands a found update to
 * download(), which stores the package as Ready. prompt_restart() asks the user, and
 * restart_to_update() takes the package out, returns the phase to Idle and installs it on the
 * blocking pool. Phase changes in check and download go through Updates::change, which applies
 * them under phase_lock and then refreshes the menu item and the page. Background checks and menu
 * clicks share check() and differ only in whether dialogs are shown.
 */
#include "updater.h"

#include "base/report.h"
#include "base/try.h"
#include "bridge.h"
#include "config.h"
#include "dialog.h"
#include "platform/app/runtime.h"

namespace lumora::updater {

namespace {

using namespace std::chrono_literals;
using platform::updater::Update;
using platform::updater::Updater;

// The background loop wakes every PASS_WAIT and checks only once CHECK_INTERVAL has passed, so a
// check can start up to PASS_WAIT after it falls due.
constexpr auto PASS_WAIT = 300s;
constexpr auto CHECK_INTERVAL = 3600s;
constexpr auto REQUEST_TIMEOUT = 30s;
constexpr auto DOWNLOAD_TIMEOUT = 1800s;

constexpr const char* ITEM_ID = "check-for-updates";
constexpr const char* CHECK_TEXT = "Check for Updates\u2026";

// Runs on the blocking pool with an updater of its own. On failure the phase is already Idle, so a
// later check can download the update again.
void install_package(const platform::App& app, Ready ready) {
  auto updater = Updater::make(app.context(), REQUEST_TIMEOUT);
  auto installed = updater ? updater->replace_program(ready.update, ready.bytes)
                           : std::expected<platform::updater::Replaced, std::string>(std::unexpected(updater.error()));
  if (installed) {
    // The new version is in place and the next start runs it: restart into
    // it, and only say that a crash of the machine could still undo that.
    if (installed->unsynced) report("update installed, but its folder was not synced", *installed->unsynced);
    app.restart();
  }
  report("update install failed", installed.error());
  dialog::tell(app, "Lumora could not install the update. It stays at the current version.\n\n" + installed.error());
}

asio::awaitable<void> download(platform::App app, const Updater& updater, Update update, bool interactive) {
  auto& updates = app.state<Updates>();
  const std::string version = update.version;
  // Published before the wait, so the menu item and the page show the download while it runs.
  updates.change([&](Phase& phase) { to_downloading(phase, version); });
  update.download_timeout = DOWNLOAD_TIMEOUT;

  auto result = co_await platform::runtime::await_callback<platform::updater::DownloadResult>([&](auto done) {
    // The two callbacks before `done` do nothing here; only the final result is awaited.
    updater.download(update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {}, std::move(done));
  });
  if (!result) {
    updates.change(back_to_idle);
    report("update download failed", result.error());
    if (interactive)
      dialog::tell(app, "Lumora found version " + version + " but could not download it.\n\n" + result.error());
    co_return;
  }
  updates.change([&](Phase& phase) { to_ready(phase, std::move(update), std::move(*result)); });
  // A background download ends without a question. The menu item then offers the restart, and a
  // click on it reaches prompt_restart through check's AlreadyReady case.
  if (interactive) prompt_restart(app);
}

}  // namespace

// ---------------------------------------------------------------------------
// The phase

Claim claim(Phase& phase) {
  // Only Idle can be claimed; Checking and Downloading both count as Busy, so at most one check or
  // download runs at a time.
  if (std::holds_alternative<Phase::Idle>(phase.value)) {
    phase.value = Phase::Checking{};
    return Claim::Started;
  }
  if (std::holds_alternative<Phase::Ready>(phase.value)) return Claim::AlreadyReady;
  return Claim::Busy;
}

void back_to_idle(Phase& phase) { phase.value = Phase::Idle{}; }

void to_downloading(Phase& phase, std::string version) { phase.value = Phase::Downloading{std::move(version)}; }

void to_ready(Phase& phase, Update update, std::vector<unsigned char> bytes) {
  phase.value = std::make_unique<Ready>(Ready{std::move(update), std::move(bytes), false});
}

nlohmann::json state_json(const Phase& phase) {
  if (const auto* downloading = std::get_if<Phase::Downloading>(&phase.value))
    return {{"state", "downloading"}, {"version", downloading->version}};
  if (const auto* ready = std::get_if<Phase::Ready>(&phase.value))
    return {{"state", "ready"}, {"version", (*ready)->update.version}};
  // Idle and Checking both report "none", so the page hears of an update only once its version is
  // known.
  return {{"state", "none"}, {"version", nullptr}};
}

ItemLook item_look(const Phase& phase) {
  return std::visit(
      [](const auto& p) -> ItemLook {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, Phase::Idle>) return {CHECK_TEXT, true};
        if constexpr (std::is_same_v<P, Phase::Checking>) return {"Checking for Updates\u2026", false};
        if constexpr (std::is_same_v<P, Phase::Downloading>) return {"Downloading Lumora " + p.version + "\u2026", false};
        if constexpr (std::is_same_v<P, Phase::Ready>) return {"Restart to Update to " + p->update.version + "\u2026", true};
      },
      phase.value);
}

void Updates::modify_clear_prompting() {
  std::lock_guard lock(phase_lock);
  // prompting is read by neither item_look nor state_json, so clearing it needs no refresh.
  if (auto* ready = std::get_if<Phase::Ready>(&phase.value)) (*ready)->prompting = false;
}

void Updates::refresh() {
  // The phase is read under phase_lock but published outside it, so slow menu or bridge calls
  // never hold up phase changes. refresh_lock keeps two publications from interleaving.
  std::lock_guard publication(refresh_lock);
  ItemLook look;
  nlohmann::json record;
  {
    std::lock_guard lock(phase_lock);
    look = item_look(phase);
    record = state_json(phase);
  }
  (void)item->set_text(std::move(look.text));
  (void)item->set_enabled(look.enabled);
  bridge::emit(app, "update", record);
}

std::expected<std::shared_ptr<platform::MenuItem>, std::string> install(const platform::App& app) {
  LUMORA_TRY(item, platform::MenuItem::make(ITEM_ID, CHECK_TEXT, true));
  // The Updates is made only on the first call and keeps the item made then.
  if (!app.try_state<Updates>()) app.state().manage(std::make_shared<Updates>(app, item));
  return item;
}

nlohmann::json state(const platform::App& app) {
  auto* updates = app.try_state<Updates>();
  // Before install a default Phase is Idle, so the page sees "none".
  if (!updates) return state_json(Phase{});
  std::lock_guard lock(updates->phase_lock);
  return state_json(updates->phase);
}

// ---------------------------------------------------------------------------
// Checks

bool background_due(std::optional<std::chrono::system_clock::time_point> last,
                    std::chrono::system_clock::time_point now) {
  if (!last || *last > now) return true;
  // duration_cast truncates, so 3599.9 s since the last check began reads as 3599 s and is not yet
  // due.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *last) >= CHECK_INTERVAL;
}

void start(const platform::App& app) {
  platform::runtime::spawn_coroutine([app]() -> asio::awaitable<void> {
    co_await platform::runtime::sleep(config::UPDATE_FIRST_CHECK);
    // Empty, so the first pass checks right after the first-check delay.
    std::optional<std::chrono::system_clock::time_point> last;
    for (;;) {
      const auto now = std::chrono::system_clock::now();
      if (background_due(last, now)) {
        last = now;
        co_await check(app, false);
      }
      co_await platform::runtime::sleep(PASS_WAIT);
    }
  });
}

asio::awaitable<void> menu_clicked(platform::App app) { co_await check(std::move(app), true); }

asio::awaitable<void> check(platform::App app, bool interactive) {
  auto& updates = app.state<Updates>();
  // The claim runs under the phase lock, so of two simultaneous checks only one sees Started.
  switch (updates.change(claim)) {
    case Claim::Busy:
      if (interactive) dialog::tell(app, "Lumora is already looking for an update. It will ask before it restarts.");
      co_return;
    case Claim::AlreadyReady:
      if (interactive) prompt_restart(app);
      co_return;
    case Claim::Started:
      break;
  }

  auto updater = Updater::make(app.context(), REQUEST_TIMEOUT);
  // The wait stays out of a conditional expression: g++ 12 miscompiles a
  // co_await inside ?: (the process crashes).
  platform::updater::CheckResult result = std::unexpected(std::string());
  if (updater) {
    result = co_await platform::runtime::await_callback<platform::updater::CheckResult>(
        [&](auto done) { updater->check(std::move(done)); });
  } else {
    result = std::unexpected(updater.error());
  }
  if (!result) {
    updates.change(back_to_idle);
    report("update check failed", result.error());
    if (interactive) dialog::tell(app, "Lumora could not check for updates.\n\n" + result.error());
    co_return;
  }
  // A successful check that holds no update means the current version is the latest.
  if (!*result) {
    updates.change(back_to_idle);
    if (interactive)
      dialog::tell(app, "Lumora is up to date. You have version " + app.context().package.version.to_string() + ".");
    co_return;
  }
  // Reached only when result holds a value, which needs the updater to have been made.
  co_await download(app, *updater, std::move(**result), interactive);
}

// ---------------------------------------------------------------------------
// Restart question and install

void prompt_restart(const platform::App& app) {
  auto& updates = app.state<Updates>();
  std::optional<std::string> version;
  {
    std::lock_guard lock(updates.phase_lock);
    // Testing and setting prompting under the lock lets only one caller put up the question.
    if (auto* ready = std::get_if<Phase::Ready>(&updates.phase.value); ready && !(*ready)->prompting) {
      (*ready)->prompting = true;
      version = (*ready)->update.version;
    }
  }
  if (!version) return;
  dialog::ask(app,
              "Lumora " + *version +
                  " is ready to install.\n\nLumora restarts to finish the update. If you are writing a message, "
                  "finish or save it first.",
              "Restart Now", "Later", [app](bool restart) {
                if (restart) {
                  restart_to_update(app);
                } else {
                  // The package stays Ready, and clearing the flag lets the next click ask again.
                  app.state<Updates>().modify_clear_prompting();
                }
              });
}

void restart_to_update(const platform::App& app) {
  auto& updates = app.state<Updates>();
  Phase::Ready taken;
  {
    std::lock_guard lock(updates.phase_lock);
    if (auto* ready = std::get_if<Phase::Ready>(&updates.phase.value)) {
      taken = std::move(*ready);
      // Back to Idle, so checks can start while the install runs; a second restart finds no Ready
      // and returns below.
      updates.phase.value = Phase::Idle{};
    }
  }
  updates.refresh();
  if (!taken) return;
  // The pool's tasks are copyable functions: the record travels in a shared box.
  auto box = std::make_shared<Phase::Ready>(std::move(taken));
  platform::runtime::spawn_blocking([app, box] {
    Phase::Ready ready = std::move(*box);
    install_package(app, std::move(*ready));
  });
}

}  // namespace lumora::updater
