// rtcpeer against aiortc through the real quillon-signal, on loopback only:
// each side offers in turn and each side sends in turn while the other
// echoes, so data flows both ways and both sides see the channel open and the
// close of the other.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tools/signal/spawn.h"

namespace quillon {
namespace {

using testing::ChildProcess;

constexpr const char* kPython = "/usr/bin/python3";
constexpr auto kRunTime = std::chrono::seconds(60);
constexpr int kBytes = 200000;  // aiortc's SCTP is slow; keep the payload small

// Why aiortc cannot run here, or "" when it can.
std::string aiortcMissing() {
  ChildProcess probe({kPython, "-c", "import aiortc"});
  auto code = probe.wait(std::chrono::seconds(30));
  if (code == 0) return "";
  return std::string(kPython) +
         " cannot import aiortc (install the Debian package python3-aiortc): " + probe.err();
}

struct Case {
  const char* name;
  bool rtcpeerOffers;
  bool rtcpeerSends;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class AiortcInterop : public ::testing::TestWithParam<Case> {};

TEST_P(AiortcInterop, ChannelOpensCarriesEchoAndCloses) {
  if (auto why = aiortcMissing(); !why.empty()) GTEST_SKIP() << why;
  const Case& c = GetParam();

  std::unique_ptr<sigserver::SignalProcess> server;
  ASSERT_FALSE(sigserver::SignalProcess::start(QUILLON_SIGNAL_BIN, {"-hold", "2s"}, {}, &server));

  const std::string ours = std::string("rtcpeer-") + c.name,
                    theirs = std::string("aiortc-") + c.name;
  std::vector<std::string> rtcArgs = {RTCPEER_BIN, "-s",   server->url(), "-i",       ours,
                                      "-p",        theirs, "-loopback",   "-timeout", "50"};
  std::vector<std::string> pyArgs = {
      kPython, AIORTC_PEER_SCRIPT, "-s", server->url(), "-i", theirs, "-p", ours, "-timeout", "50"};
  auto& offerer = c.rtcpeerOffers ? rtcArgs : pyArgs;
  offerer.push_back("-offer");
  auto& sender = c.rtcpeerSends ? rtcArgs : pyArgs;
  auto& echoer = c.rtcpeerSends ? pyArgs : rtcArgs;
  sender.insert(sender.end(), {"-bytes", std::to_string(kBytes)});
  echoer.push_back("-echo");

  ChildProcess rtc(rtcArgs), py(pyArgs);
  auto rtcCode = rtc.wait(kRunTime);
  auto pyCode = py.wait(kRunTime);
  auto report = "rtcpeer stdout:\n" + rtc.out() + "rtcpeer stderr:\n" + rtc.err() +
                "aiortc stdout:\n" + py.out() + "aiortc stderr:\n" + py.err();
  EXPECT_EQ(rtcCode, 0) << report;
  EXPECT_EQ(pyCode, 0) << report;

  ChildProcess& send = c.rtcpeerSends ? rtc : py;
  ChildProcess& echo = c.rtcpeerSends ? py : rtc;
  const std::string label = c.rtcpeerOffers ? "rtcpeer" : "aiortc";
  for (ChildProcess* p : {&send, &echo}) {
    EXPECT_NE(p->out().find("channel \"" + label + "\" open"), std::string::npos) << report;
  }
  // The sender checks every byte of the echo itself.
  EXPECT_NE(send.out().find("sent " + std::to_string(kBytes) + " bytes, echo checked"),
            std::string::npos)
      << report;
  EXPECT_NE(send.out().find("channel closed, peer confirmed"), std::string::npos) << report;
  EXPECT_NE(echo.out().find("channel closed by peer"), std::string::npos) << report;
  EXPECT_NE(echo.out().find("echoed " + std::to_string(kBytes) + " bytes"), std::string::npos)
      << report;
}

INSTANTIATE_TEST_SUITE_P(Directions, AiortcInterop,
                         ::testing::Values(Case{"RtcpeerOffersAndSends", true, true},
                                           Case{"RtcpeerOffersAndEchoes", true, false},
                                           Case{"AiortcOffersAndSends", false, false},
                                           Case{"AiortcOffersAndEchoes", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillon
