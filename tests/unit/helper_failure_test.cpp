/*
 * Checks the decision taken when the web engine logs a fatal message, and the reading of the
 * restart count passed through the environment. decide_on_fatal_log takes the log text, the number
 * of restarts so far in a row and how long the process ran. It answers Restart, GiveUp or NotOurs,
 * together with the new count. restarts_from turns the environment's text into the count that the
 * next decision starts from.
 */
#include "platform/app/helper_failure.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace lumora::platform;
using namespace std::chrono_literals;
using Action = HelperFailureDecision::Action;

// The engine's own texts for a helper that did not start, and fatal logs
// that are something else and keep GLib's handling.
TEST(HelperFailure, RestartsOnlyForAHelperThatDidNotStartAndOnlySoOftenInARow) {
  // The long engine text is reused so that the limit and fresh-row cases all go through the same
  // message.
  const std::string short_read =
      "readPIDFromPeer: Unexpected short read from PID socket. (This usually means the auxiliary process crashed "
      "immediately. Investigate that instead!)";
  // restarts_after is compared only for Restart and GiveUp; NotOurs carries no count worth
  // checking.
  struct Case {
    std::string message;
    int restarts;
    std::chrono::steady_clock::duration ran_for;
    Action action;
    int restarts_after;
  } cases[] = {
      {short_read, 0, 2s, Action::Restart, 1},
      {"readPIDFromPeer: No pid returned on PID socket", 0, 2s, Action::Restart, 1},
      {"readPIDFromPeer: Failed to read pid from PID socket: Connection reset by peer", 1, 2s, Action::Restart, 2},
      {"Unable to spawn a new child process: Failed to fork (Cannot allocate memory)", 0, 2s, Action::Restart, 1},
      {"Failed to read pid from child process", 0, 2s, Action::Restart, 1},
      {short_read, kRestartLimit - 1, 2s, Action::Restart, kRestartLimit},
      {short_read, kRestartLimit, 2s, Action::GiveUp, kRestartLimit},
      {short_read, kRestartLimit, kFreshRowAfter - 1ms, Action::GiveUp, kRestartLimit},
      // A process that ran for a while starts a new row.
      {short_read, kRestartLimit, kFreshRowAfter, Action::Restart, 1},
      {short_read, kRestartLimit, 3h, Action::Restart, 1},
      {"GLib-GObject: instance of invalid non-instantiatable type", 0, 2s, Action::NotOurs, 0},
      {"failed to allocate 123 bytes", 0, 2s, Action::NotOurs, 0},
      {"", 0, 2s, Action::NotOurs, 0},
      {"the engine says readPIDFromPeer: later in its text", 0, 2s, Action::NotOurs, 0},
  };
  // Worked bound: with the count at kRestartLimit, a run lasting kFreshRowAfter minus 1 ms gives
  // GiveUp, while exactly kFreshRowAfter restarts and resets the count to 1. A known text that
  // appears only later in the message is NotOurs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " after " + std::to_string(c.restarts));
    const auto decision = decide_on_fatal_log(c.message, c.restarts, c.ran_for);
    EXPECT_EQ(decision.action, c.action);
    if (decision.action != Action::NotOurs) EXPECT_EQ(decision.restarts, c.restarts_after);
  }
}

// An unset, empty, signed, space-padded, partly numeric or overflowing value reads as 0. "3" and
// "17" both come back as kRestartLimit, so a count taken from outside never goes past the limit.
TEST(HelperFailure, RestartsInARowFromTheEnvironment) {
  struct Case {
    const char* value;
    int restarts;
  } cases[] = {
      {nullptr, 0}, {"", 0}, {"0", 0}, {"1", 1}, {"2", 2}, {"3", kRestartLimit}, {"99999999999999999999", 0},
      {"17", kRestartLimit}, {"-1", 0}, {"1x", 0}, {" 1", 0}, {"x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    EXPECT_EQ(restarts_from(c.value), c.restarts);
  }
}
