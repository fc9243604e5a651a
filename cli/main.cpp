/*
 * Fills an App from the command line through getConfigs, attaches the console callback, optionally
 * serves stats, and runs App::Start. A stop signal calls App::Stop, the stats server is closed
 * once Start returns, and the exit code is 1 only when Start returns an error.
 */
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

#include "cli/console.h"
#include "cli/options.h"
#include "cli/signals.h"
#include "cli/stats_server.h"
#include "core/app/app.h"

using namespace quillon;

int main(int argc, char** argv) {
  cli::blockStopSignals();

  App app;
  cli::CoreCallbackHandlerStruct console;
  app.coreCallback = &console;
  // getConfigs overwrites this from -report, whose default is also 15.
  app.ReportInterval = std::chrono::seconds(15);

  cli::FrontEndOptions fe;
  if (auto code = cli::getConfigs(app, std::vector<std::string>(argv, argv + argc), &fe, std::cout,
                                  std::cerr)) {
    std::cout.flush();
    return *code;
  }

  // Tests that run two instances on one machine keep ICE on loopback; a
  // deployment never sets this.
  if (const char* v = std::getenv("QUILLON_TEST_LOOPBACK_ICE"); v && std::string(v) == "1") {
    app.includeLoopbackICE = true;
  }

  std::function<void()> closeStats = [] {};
  if (!fe.statsAddr.empty()) closeStats = cli::serveStats(app, fe.statsAddr);

  cli::watchStopSignals([&app](const std::string& name) {
    cli::stdLog(name + " received, stopping");
    app.Stop();
  });

  Error err = app.Start();
  closeStats();
  if (err) {
    cli::stdLog("bridge stopped: " + err.message());
    return 1;
  }
  return 0;
}
