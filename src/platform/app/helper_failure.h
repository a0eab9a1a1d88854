// When the web engine cannot start one of its helper processes.
//
// The engine runs pages and the network in helper processes that it starts
// as it needs them. One that dies before it has told the engine its process
// id (the out-of-memory killer, a graphics driver that crashes while the
// process loads) makes the engine log a fatal error, and GLib then ends this
// whole process: every window gone, nothing said. GLib hands that log to the
// handler of its domain first, so the handler installed here takes it
// instead: it says so in one "lumora: " line on standard error and starts the
// program again the way the update restart does (restart.h: the same
// environment and website data, no launch link), and this process ends with
// status 0.
//
// Bounded, so that a helper that can never start does not restart the
// program for ever: the restarts in a row travel to the new process in its
// environment, a process that ran for at least kFreshRowAfter before its
// helper failed starts a new row, and after kRestartLimit restarts in a row
// the program says so and ends with status 101.
//
// While the program is ending (its event loop has been told to stop) the
// failure ends it the way it was asked to end, without a restart.
//
// Every other fatal log keeps GLib's default handling.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

namespace lumora::platform {

struct AppInner;

inline constexpr int kRestartLimit = 3;
inline constexpr std::chrono::seconds kFreshRowAfter{60};
// Carries the restarts in a row to the new process.
inline constexpr const char* kRestartsVariable = "LUMORA_HELPER_RESTARTS";

// Whether a fatal log message is the engine's report of a helper process
// that could not be started.
bool is_helper_start_failure(std::string_view message);

// What to do about a fatal log `message` of a process that has run for
// `ran_for` and follows `restarts` restarts in a row.
struct HelperFailureDecision {
  enum class Action { NotOurs, Restart, GiveUp } action = Action::NotOurs;
  int restarts = 0;  // Restart: the restarts in a row, this one included
};
HelperFailureDecision decide_on_fatal_log(std::string_view message, int restarts,
                                          std::chrono::steady_clock::duration ran_for);

// The restarts in a row as `value` (the variable's value, null when unset)
// gives them: a decimal count, limited to kRestartLimit; anything else is 0.
int restarts_from(const char* value);

// Takes the restarts in a row out of the process environment, so that no
// program this one starts inherits them, and notes when this process
// started. Call before any other thread starts: it changes the environment.
void note_restarts_in_a_row();

// From now on the engine's helper-start failure restarts the program of
// `inner` as above. Main thread, once, before the first window.
void restart_when_a_helper_cannot_start(std::shared_ptr<AppInner> inner);

}  // namespace lumora::platform
