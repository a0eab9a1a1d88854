// Serves the fixture web app on https://localhost:47443 until interrupted:
// the stand-in for the hosted service (and its update feed) when the shell
// runs on this machine.
#include <signal.h>

#include <cstdio>

#include "config.h"
#include "e2e/harness.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  lumora::e2e::FixtureWebApp app;
  // The update feed of the demo build offers the running version: a check
  // finds the shell up to date.
  app.set_route("/desktop/latest.json",
                lumora::e2e::HttpResponse::json({{"version", lumora::config::VERSION_TEXT}, {"platforms", lumora::e2e::Json::object()}}));
  app.start();
  std::printf("fixture web app on %s\n", lumora::e2e::FixtureWebApp::origin().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  app.stop();
}
