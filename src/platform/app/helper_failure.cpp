#include "platform/app/helper_failure.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/report.h"
#include "platform/app/app_inner.h"
#include "platform/app/quit_signals.h"
#include "platform/app/restart.h"

namespace lumora::platform {

namespace {

// How the engine words it, for a helper that died before it reported its
// process id, and for one that could not even be spawned (no memory, the
// process limit reached).
constexpr std::string_view HELPER_START_FAILURES[] = {
    "readPIDFromPeer:",
    "Unable to spawn a new child process",
    "Failed to read pid from child process",
};

int g_restarts = 0;
std::chrono::steady_clock::time_point g_started = std::chrono::steady_clock::now();

// The handler runs inside the engine's code, just before the process would
// be aborted: it touches no GTK or WebKit object and never returns for a
// failure that it takes.
void on_fatal_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
  static std::atomic<bool> taken = false;
  const std::string_view text = message ? message : "";
  const auto decision = decide_on_fatal_log(text, g_restarts, std::chrono::steady_clock::now() - g_started);
  if (decision.action == HelperFailureDecision::Action::NotOurs || taken.exchange(true)) {
    g_log_default_handler(domain, level, message, nullptr);
    return;
  }
  AppInner& inner = **static_cast<std::shared_ptr<AppInner>*>(data);
  // The user asked the program to end (the engine starts a helper to let the
  // pages go): a restart would bring back what was just closed.
  if (!inner.loop_running) end_process_after_quit(inner.exit_code);
  if (decision.action == HelperFailureDecision::Action::GiveUp) {
    report("the web engine could not start a helper process after " + std::to_string(kRestartLimit) +
               " restarts in a row, giving up",
           text);
    end_process(101);
  }
  report("the web engine could not start a helper process, starting " + inner.context.product_name + " again", text);
  // The bus name goes first, or the new process would find it taken and
  // hand its start over to this one, which is about to end.
  inner.run_exit_hooks();
  if (auto started = start_program_again({{kRestartsVariable, std::to_string(decision.restarts)}}); !started) {
    report_line("failed to restart: " + started.error());
    end_process(101);
  }
  end_process(0);
}

}  // namespace

bool is_helper_start_failure(std::string_view message) {
  for (std::string_view failure : HELPER_START_FAILURES)
    if (message.starts_with(failure)) return true;
  return false;
}

HelperFailureDecision decide_on_fatal_log(std::string_view message, int restarts,
                                          std::chrono::steady_clock::duration ran_for) {
  using Action = HelperFailureDecision::Action;
  if (!is_helper_start_failure(message)) return {Action::NotOurs, 0};
  if (ran_for >= kFreshRowAfter) restarts = 0;
  if (restarts >= kRestartLimit) return {Action::GiveUp, restarts};
  return {Action::Restart, restarts + 1};
}

int restarts_from(const char* value) {
  if (!value) return 0;
  const char* end = value + std::strlen(value);
  int restarts = 0;
  const auto [at, error] = std::from_chars(value, end, restarts);
  if (error != std::errc() || at != end || at == value || restarts < 0) return 0;
  return std::min(restarts, kRestartLimit);
}

void note_restarts_in_a_row() {
  g_started = std::chrono::steady_clock::now();
  g_restarts = restarts_from(std::getenv(kRestartsVariable));
  g_unsetenv(kRestartsVariable);
}

void restart_when_a_helper_cannot_start(std::shared_ptr<AppInner> inner) {
  // The engine logs without a domain. The handler and its application live
  // as long as the process.
  g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL), on_fatal_log,
                    new std::shared_ptr<AppInner>(std::move(inner)));
}

}  // namespace lumora::platform
