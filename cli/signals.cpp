/*
 * Turns SIGINT and SIGTERM into one callback: blockStopSignals masks them so no thread is
 * interrupted by them, and a spawned task takes them synchronously with sigwait.
 */
#include "cli/signals.h"

#include <pthread.h>
#include <signal.h>

#include "base/task.h"

namespace quillon::cli {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockStopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watchStopSignals(std::function<void(const std::string&)> onSignal) {
  spawn([onSignal = std::move(onSignal)] {
    sigset_t set = stopSet();
    int sig = 0;
    // A nonzero return is an error code, not a signal, so the wait is repeated.
    while (sigwait(&set, &sig) != 0) {
    }
    onSignal(sig == SIGINT ? "interrupt" : "terminated");
    // Absorb every later signal: they stay blocked and pending.
  });
}

}  // namespace quillon::cli
