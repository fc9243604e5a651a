// quillon-signal: the signaling server of the bridge.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "base/text.h"
#include "tools/signal/options.h"
#include "tools/signal/signal_server.h"

using namespace quillon;
using namespace quillon::sigserver;

int main(int argc, char** argv) {
  ServerOptions opts;
  auto parsed = parseOptions(std::vector<std::string>(argv, argv + argc), std::cerr, &opts);
  if (parsed != FlagSet::Result::Ok) return FlagSet::exitCode(parsed);

  // Interrupts are taken by sigwait below; every thread inherits the mask.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // SIGUSR1 is in the set so the serving thread can wake the main thread when serve ends by
  // itself.
  sigaddset(&stops, SIGUSR1);
  // Set before the server and its threads exist, so every thread inherits the mask and only
  // sigwait receives these signals.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  SignalServer server(opts);
  if (Error e = server.listen()) {
    logLine(e.message());
    return 1;
  }
  if (opts.tokens.empty()) logLine("no token configured: every client is accepted");
  logLine(fmt::format("hold {}, TURN credentials {}, control-plane document {}",
                      formatDuration(opts.hold), opts.turnSecret.empty() ? "off" : "on",
                      opts.statePath.empty() ? "off" : opts.statePath));
  if (!opts.corsOrigins.empty()) {
    logLine(fmt::format("web pages may call from {}", fmt::join(opts.corsOrigins, ", ")));
  }
  // Written to stdout and flushed at once, so a process reading the output learns the address as
  // soon as the socket is bound.
  std::printf("listening on %s\n", server.address().c_str());
  std::fflush(stdout);

  Error served;
  pthread_t mainThread = pthread_self();
  std::thread serving([&] {
    served = server.serve();
    // serve returned, through an error or through close; this ends the sigwait below.
    pthread_kill(mainThread, SIGUSR1);
  });
  int sig = 0;
  sigwait(&stops, &sig);
  // SIGUSR1 means serve already returned; an interrupt is logged before stopping.
  if (sig != SIGUSR1) logLine("stopping");
  // Makes serve return; the SIGUSR1 it then sends stays pending, since the signal is blocked.
  server.close();
  serving.join();
  if (served) {
    logLine(served.message());
    return 1;
  }
  return 0;
}
