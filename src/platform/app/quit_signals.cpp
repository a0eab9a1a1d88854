/*
 * Turns ending signals into an exit request through a pipe: the handler only records the signal
 * and writes one byte, and a watch on the main context calls App::exit with 128 plus the signal.
 */
#include "platform/app/quit_signals.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/report.h"
#include "platform/app/app.h"

namespace lumora::platform {

namespace {

volatile sig_atomic_t quit_signal = 0;
int signal_pipe[2] = {-1, -1};

void on_quit_signal(int signal) {
  // A second signal restores the default action and raises the signal again.
  if (quit_signal) {
    // The signal is blocked while its handler runs: it ends the process the
    // moment the handler returns.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  quit_signal = signal;
  // write may change errno, which the interrupted code could be about to read.
  const int saved = errno;
  const char byte = 1;
  (void)!write(signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void quit_on_signals(const App& app) {
  // Without the pipe, no handler is installed and the signals keep their default action.
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_unix_fd_add(
      signal_pipe[0], G_IO_IN,
      [](int, GIOCondition, gpointer data) -> gboolean {
        static_cast<App*>(data)->exit(128 + quit_signal);
        return G_SOURCE_REMOVE;
      },
      new App(app));
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

void end_process_after_quit(int code) {
  if (const int signal = quit_signal) end_process_by_signal(signal, code);
  end_process(code);
}

}  // namespace lumora::platform
