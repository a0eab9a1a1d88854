// The one way a failure reaches standard error, and the one way the process
// ends, for every layer of the program (text helpers, platform, features).
//
//   report("update check failed", error);   // lumora: update check failed: <error>\n
//   end_process(101);
//
// A line goes out in a single write(2), so lines written by several threads
// at once never interleave inside a line (std::cerr and stdio may split a
// line into several writes). Safe to call from any thread.
#pragma once

#include <string_view>

namespace lumora {

// Writes "lumora: " + what + ": " + detail + "\n" to standard error. The
// detail often carries outside text (a feed's version, a daemon's reason), so
// it can never break the line: its control characters are written as escapes
// ("\n", "\r", "\t", else "\u" and four hex digits) and bytes that are not
// UTF-8 as U+FFFD; `what` is one of the program's own texts and goes as it is.
// A write that fails (standard error closed, a full disk) is dropped: there
// is nowhere else to say so.
void report(std::string_view what, std::string_view detail);

// Writes `line` + "\n" to standard error the same way, for the few lines of
// another form (a panic, a failed restart).
void report_line(std::string_view line);

// Ends the process now with `code`: flushes standard output and standard
// error, then _Exit, so no exit handler or static destructor runs while other
// threads may still use what they would destroy.
[[noreturn]] void end_process(int code);

// Ends the process now by `signal`, as it would have ended without a handler
// of its own: flushes as end_process does, then the signal's default action
// (the parent learns that the process was stopped, not that it finished).
// Ends with `code` should the signal not end it.
[[noreturn]] void end_process_by_signal(int signal, int code);

}  // namespace lumora
