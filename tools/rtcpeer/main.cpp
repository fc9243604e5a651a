// rtcpeer: a data-channel peer that signals through quillon-signal mailboxes.
//
//   rtcpeer -s http://127.0.0.1:8080 -i a -p b -echo -loopback
//   rtcpeer -s http://127.0.0.1:8080 -i b -p a -offer -bytes 1000000 -loopback
//
// The offering side opens the channel. With -echo every message is written
// back; with -bytes N a pattern of N bytes is sent, its echo checked byte by
// byte, and the throughput printed. With -bytes N -oneway the pattern goes to
// a peer running -sink, which checks it and prints the throughput. The side
// that sent closes the channel and the other side ends when it sees the close.
#include <fmt/format.h>

#include <iostream>

#include "rtc/peer_connection/peer_connection.h"
#include "tools/rtcpeer/options.h"
#include "tools/rtcpeer/peer.h"
#include "tools/rtcpeer/traffic.h"

using namespace quillon;
using namespace quillon::rtcpeer;

namespace {

constexpr auto kCloseWait = std::chrono::seconds(5);

void say(const std::string& line) {
  std::cout << line << std::endl;
}

Error runTraffic(const Options& o, rtc::MessageStream& s, SteadyTime deadline) {
  if (o.echo) {
    uint64_t echoed = 0;
    auto err = echoMessages(s, deadline, &echoed);
    if (err) return err;
    say("channel closed by peer");
    say(fmt::format("echoed {} bytes", echoed));
    return {};
  }
  SendResult r;
  const char* what = "sent {} bytes, echo checked, in {:.3f} s: {:.2f} Mbit/s";
  Error err;
  if (o.sink) {
    err = receiveAndCheck(s, deadline, &r);
    what = "received {} bytes, pattern checked, in {:.3f} s: {:.2f} Mbit/s";
  } else if (o.oneWay) {
    err = sendOneWay(s, o.bytes, o.messageSize, deadline, &r);
    what = "sent {} bytes one way, written in {:.3f} s: {:.2f} Mbit/s";
  } else {
    err = sendAndCheck(s, o.bytes, o.messageSize, deadline, &r);
  }
  if (err) return err;
  double seconds = std::chrono::duration<double>(r.elapsed).count();
  say(fmt::format(fmt::runtime(what), r.bytes, seconds,
                  seconds > 0 ? r.bytes * 8 / seconds / 1e6 : 0.0));
  return {};
}

// Closes the channel and waits a little for the peer to close its side too.
void closeChannel(rtc::DataChannel& ch) {
  ch.close();
  auto until = deadlineAfter(kCloseWait);
  while (ch.state() != rtc::DataChannelState::Closed && SteadyClock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  say(ch.state() == rtc::DataChannelState::Closed ? "channel closed, peer confirmed"
                                                  : "channel closed, no confirmation from peer");
}

int run(const Options& o) {
  auto deadline = deadlineAfter(std::chrono::seconds(o.timeoutSeconds));
  auto [ctx, cancel] = withDeadline(Context::background(), deadline);
  Peer peer(o);
  std::shared_ptr<rtc::DataChannel> ch;
  if (auto err = peer.connect(ctx, &ch)) {
    std::cerr << "rtcpeer: " << err.message() << std::endl;
    return 1;
  }
  say(fmt::format("channel \"{}\" open", ch->label()));
  std::shared_ptr<rtc::MessageStream> stream;
  auto err = ch->detach(&stream);
  if (!err) err = runTraffic(o, *stream, deadline);
  if (err) {
    std::cerr << "rtcpeer: " << err.message() << std::endl;
    return 1;
  }
  closeChannel(*ch);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  auto parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc), std::cerr, &o);
  if (parsed != FlagSet::Result::Ok) return FlagSet::exitCode(parsed);
  return run(o);
}
