// Short notices and questions in a small window of the program's own, drawn
// by the built-in page "dialog.html". One dialog is on screen at a time: a new
// request closes every dialog window still open. Every dialog whose request
// reached the event loop answers exactly once, on the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app/app.h"

namespace lumora::dialog {

// Receives the answer: true for the primary button, false otherwise.
using OnAnswer = std::move_only_function<void(bool)>;

// Holds on_answer until finish() takes it out.
struct AnswerSlot {
  std::mutex mutex;
  std::optional<OnAnswer> on_answer;
};

// The number of the next dialog window ("dialog-" + number).
extern std::atomic<std::uint32_t> NEXT_LABEL;

// Builds the dialog on the event-loop thread: at once when called there,
// else queued. When the event loop has ended, on_answer is dropped uncalled.
void open(const platform::App& app, std::string message, std::string primary, std::optional<std::string> secondary,
          OnAnswer on_answer);
// A notice with the one button "OK"; its answer is not used.
void tell(const platform::App& app, std::string message);
// A question with a primary and an optional secondary button.
template <class F>
void ask(const platform::App& app, std::string message, std::string primary, std::optional<std::string> secondary,
         F on_answer) {
  open(app, std::move(message), std::move(primary), std::move(secondary), OnAnswer(std::move(on_answer)));
}

// ---- the pieces of a dialog

// The message cut at its first blank line (two line feeds in a row): the
// headline before it, the detail after it; no detail without a blank line.
struct Message {
  std::string headline;
  std::optional<std::string> detail;
};
Message split_message(std::string_view message);

// The window's height in logical pixels for the page's layout.
double height_for(std::string_view headline, const std::optional<std::string>& detail, bool secondary_given);

// The compact JSON object the page reads from __LUMORA_DIALOG__.
std::string payload(const Message& message, std::string_view primary, const std::optional<std::string>& secondary);
// "window.__LUMORA_DIALOG__ = " + payload + ";"
std::string init_script(std::string_view payload);

// Where a dialog of `height` goes over window "main" (logical pixels), from
// its scale factor, outer position and outer size (physical pixels).
platform::Position place_over(double scale, platform::Position outer_position, platform::Size outer_size,
                              double height);

// The choice an answer navigation carries: true for "choice=primary", false
// for "choice=secondary", none when the URL is no answer.
std::optional<bool> answer_of(const text::Url& url);

// Steps of the build that can fail: makes and places the window.
std::expected<void, std::string> build(const platform::App& app, std::string_view message, std::string_view primary,
                                       const std::optional<std::string>& secondary,
                                       std::shared_ptr<AnswerSlot> slot);

// Delivers the answer once: takes on_answer out of the slot and runs it on
// the blocking pool with `choice`. Later calls do nothing.
void finish(const std::shared_ptr<AnswerSlot>& slot, bool choice);

}  // namespace lumora::dialog
