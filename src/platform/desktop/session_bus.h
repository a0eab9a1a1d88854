// What the program does when its session bus goes away.
#pragma once

namespace lumora::platform {

class App;

// The status the program ends with when it lost its session bus: sysexits'
// EX_UNAVAILABLE, a service the program needs is gone. It tells a session
// manager or a script this ending from a quit by signal (128 + the signal)
// and from a finished run (0).
inline constexpr int kSessionBusLostStatus = 69;

// From now on the loss of the session bus (its daemon ended or dropped this
// program) writes one "lumora: the session bus was lost; quitting: …" line
// and asks `app` to exit with kSessionBusLostStatus, the quit that an ending
// signal takes (quit_signals.h). Without the watch GLib ends the process
// with a SIGTERM of its own, and a bus that died looks like a session that
// ended the program.
// Does nothing when no session bus can be reached. Main thread, before any
// other code asks for the session bus.
void quit_on_session_bus_loss(const App& app);

}  // namespace lumora::platform
