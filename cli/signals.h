// Interrupt and terminate signals, turned into an orderly stop.
#pragma once

#include <functional>
#include <string>

namespace quillon::cli {

// Blocks SIGINT and SIGTERM in this thread and in every thread started after
// it; call before starting any other thread.
void blockStopSignals();

// Starts a task that waits for the first SIGINT or SIGTERM and calls
// onSignal with its name ("interrupt", "terminated"). Later signals stay
// blocked and change nothing.
void watchStopSignals(std::function<void(const std::string&)> onSignal);

}  // namespace quillon::cli
