// Ending signals (a desktop session ends its programs with SIGTERM or
// SIGHUP, a terminal's Ctrl+C sends SIGINT) take the path of a normal quit,
// so that the page goes away as in a browser and what it stored reaches the
// disk. Nobody is there to be asked about leaving, so a page that asks to
// stay (unsent changes) is not unloaded but kept as it was, its handlers not
// run (see shut_down_web_engine). A second signal while that runs ends the
// process at once.
//
// After that quit the process ends by the signal, as it would have without a
// handler: the parent (a shell running a script, a session manager) learns
// that it was stopped, not that it finished (SIGTERM: 143 in a shell).
#pragma once

namespace lumora::platform {

class App;

// From now on an ending signal asks `app` to exit with 128 + the signal's
// number. Main thread, as the event loop starts.
void quit_on_signals(const App& app);

// Ends the process once the event loop has ended: by the signal that asked
// for the quit if one did, else with `code`.
[[noreturn]] void end_process_after_quit(int code);

}  // namespace lumora::platform
