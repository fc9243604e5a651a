// Starts the quillon program as one side of a pair on this machine: ids
// "host" and "cli", ICE on loopback only, no STUN, no reports, no fetched
// TURN credentials, and no token from the environment.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/local_addresses.h"

namespace quillon::testing {

// `endpoint` is the host's target or the client's listen address; `extra`
// options come last, so they win over the ones given here.
inline std::unique_ptr<ChildProcess> startLoopbackPeer(
    const std::string& bin, const std::string& mode, const std::string& url, int count,
    const std::string& token, const std::string& endpoint, const std::vector<std::string>& extra) {
  bool host = mode == "host";
  std::vector<std::string> argv = {bin,
                                   "-m",
                                   mode,
                                   "-i",
                                   host ? "host" : "cli",
                                   "-p",
                                   host ? "cli" : "host",
                                   "-s",
                                   url,
                                   "-c",
                                   std::to_string(count),
                                   "-stun",
                                   "",
                                   "-ice-exclude",
                                   nonLoopbackAddresses(),
                                   "-report",
                                   "0",
                                   "-turn-auto=false",
                                   "-token",
                                   token,
                                   host ? "-t" : "-l",
                                   endpoint};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<ChildProcess>(
      argv, std::map<std::string, std::optional<std::string>>{{"QUILLON_TEST_LOOPBACK_ICE", "1"},
                                                              {"VESPERA_TOKEN", std::nullopt}});
}

}  // namespace quillon::testing
