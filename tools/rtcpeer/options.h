// The command line of rtcpeer.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/flags.h"

namespace quillon::rtcpeer {

struct Options {
  std::string signalURL;
  std::string token;
  std::string id;
  std::string peer;
  bool offer = false;
  bool echo = false;
  bool sink = false;
  int64_t bytes = 0;
  bool oneWay = false;
  int64_t messageSize = 0;
  std::vector<std::string> stun;
  bool loopback = false;
  std::string label;
  int64_t timeoutSeconds = 0;
};

// Parses the arguments (without the program name). Errors and the help text
// go to err.
FlagSet::Result parseOptions(const std::vector<std::string>& args, std::ostream& err, Options* out);

}  // namespace quillon::rtcpeer
