/*
 * Registers rtcpeer's flags on a FlagSet, parses the arguments, then checks how the flags combine.
 * The checks run in a fixed order and only the first problem found is printed, followed by the
 * usage text, to err.
 */
#include "tools/rtcpeer/options.h"

#include "base/split_csv.h"

namespace quillon::rtcpeer {

// Data channel messages larger than this are not accepted by every peer
// (a=max-message-size of 65536 is common).
constexpr int64_t kMaxMessageSize = 65536;

FlagSet::Result parseOptions(const std::vector<std::string>& args, std::ostream& err, Options* o) {
  FlagSet fs("rtcpeer");
  std::string stun;
  fs.stringVar(&o->signalURL, "s", "http://localhost:8080", "signaling server URL");
  fs.stringVar(&o->token, "token", "", "bearer token for the signaling server; empty: none");
  fs.stringVar(&o->id, "i", "", "this peer's mailbox id (required)");
  fs.stringVar(&o->peer, "p", "", "the other peer's mailbox id (required)");
  fs.boolVar(&o->offer, "offer", false, "make the offer and open the channel (default: answer)");
  fs.boolVar(&o->echo, "echo", false, "echo every message received on the channel");
  fs.intVar(&o->bytes, "bytes", 0,
            "send this many bytes, check that the peer echoes each of them, and report throughput");
  fs.boolVar(&o->sink, "sink", false,
             "check every byte received against the pattern of -bytes until the peer closes the "
             "channel, and report throughput");
  fs.boolVar(&o->oneWay, "oneway", false,
             "with -bytes: send without an echo, to a peer that runs -sink");
  fs.intVar(&o->messageSize, "msg", 16384, "size of each message sent with -bytes");
  fs.stringVar(&stun, "stun", "", "comma-separated STUN URLs; empty: none");
  fs.boolVar(&o->loopback, "loopback", false,
             "loopback candidates only: include loopback, exclude every other address");
  fs.stringVar(&o->label, "label", "rtcpeer", "label of the channel opened with -offer");
  fs.intVar(&o->timeoutSeconds, "timeout", 60, "seconds before giving up");
  auto r = fs.parse(args, err);
  // Help requests and flag syntax errors are returned as the FlagSet reported them, before any
  // combination check.
  if (r != FlagSet::Result::Ok) return r;
  o->stun = splitCSV(stun);

  std::string problem;
  // The order decides which message is shown: "-i a -p a -echo extra" reports the extra argument,
  // not the equal ids.
  if (!fs.rest().empty()) {
    problem = "unexpected argument \"" + fs.rest().front() + "\"";
  } else if (o->id.empty() || o->peer.empty()) {
    problem = "-i and -p are required";
  } else if (o->id == o->peer) {
    problem = "-i and -p must differ";
  } else if (o->bytes < 0) {
    problem = "-bytes must not be negative";
  } else if (int(o->echo) + int(o->sink) + int(o->bytes > 0) != 1) {
    problem = "give exactly one of -echo, -sink and -bytes N (N > 0)";
  } else if (o->oneWay && o->bytes == 0) {
    problem = "-oneway goes with -bytes";
  } else if (o->messageSize < 1 || o->messageSize > kMaxMessageSize) {
    problem = "-msg must be between 1 and " + std::to_string(kMaxMessageSize);
  } else if (o->timeoutSeconds < 1) {
    problem = "-timeout must be at least 1";
  }
  if (!problem.empty()) {
    err << "rtcpeer: " << problem << "\n" << fs.usage();
    return FlagSet::Result::Error;
  }
  return FlagSet::Result::Ok;
}

}  // namespace quillon::rtcpeer
