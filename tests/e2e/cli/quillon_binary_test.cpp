// The console program as a user meets it: outputs, streams and exit codes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "tests/support/child_process.h"

namespace quillon {
namespace {

using testing::ChildProcess;

// No test reaches outside this machine: STUN is off and the signaling URL
// points at a loopback port nobody serves.
std::vector<std::string> cmd(std::vector<std::string> args) {
  // The program goes first, as argv[0].
  args.insert(args.begin(), QUILLON_BIN);
  return args;
}
// The agent-mode case expects the missing-token error, which depends on VESPERA_TOKEN having no
// value in the child.
const std::map<std::string, std::optional<std::string>> kNoToken = {
    {"VESPERA_TOKEN", std::nullopt}};

// Each case must exit within 10 s with its code and exact stdout, and its stderr must contain
// errHas. Flag-parsing errors exit 2, other start errors 1, and help 0.
TEST(QuillonBinary, ExitsEarlyWithTheRightStreamsAndCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;     // exact standard output
    std::string errHas;  // a part of standard error
  } cases[] = {
      {{},
       1,
       "Error: without -config the options -m, -i and -p are required\n",
       std::string("Usage of ") + QUILLON_BIN + ":\n  -agent-cache string\n"},
      {{"-h"}, 0, "", "  -c int\n    \tNumber of connections to create (default 8)\n"},
      {{"--help"}, 0, "", "  -do\n    \tDataChannel Ordered (default true)\n"},
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of "},
      {{"-c", "x"}, 2, "", "invalid value \"x\" for flag -c: parse error\nUsage of "},
      {{"-log-level", "loud", "-m", "host", "-i", "a", "-p", "b"},
       2,
       "Error: unknown log level \"loud\" (want error, warn, info or debug)\n",
       ""},
      {{"-m", "agent"},
       1,
       "Error: agent mode needs -token or VESPERA_TOKEN (an agent token)\n",
       ""},
      {{"-config", "/nonexistent/q.json"},
       1,
       "Error loading config file: failed to read config file /nonexistent/q.json: No such file "
       "or directory\n",
       ""},
  };
  for (const auto& c : cases) {
    ChildProcess p(cmd(c.args), kNoToken);
    auto code = p.wait(10s);
    // The argument count identifies which case failed to exit.
    ASSERT_TRUE(code) << c.args.size();
    EXPECT_EQ(*code, c.code) << p.err();
    EXPECT_EQ(p.out(), c.out);
    // An empty errHas always matches, since find("") returns 0.
    EXPECT_NE(p.err().find(c.errHas), std::string::npos) << p.err();
  }
}

TEST(QuillonBinary, VersionIsPrintedAlone) {
  ChildProcess p(cmd({"-version"}));
  ASSERT_EQ(p.wait(10s), 0);
  // The version must be three dot-separated numbers, a + and a suffix, alone on stdout.
  EXPECT_TRUE(std::regex_match(p.out(), std::regex(R"(\d+\.\d+\.\d+\+\S+\n)"))) << p.out();
  EXPECT_EQ(p.err(), "");
}

class Running : public ::testing::TestWithParam<std::pair<int, std::string>> {};

TEST_P(Running, StartsLogsTheBannerAndStopsCleanlyOnASignal) {
  auto [sig, name] = GetParam();
  ChildProcess p(cmd({"-m", "host", "-i", "a", "-p", "b", "-stun", "", "-s", "http://127.0.0.1:9"}),
                 kNoToken);
  // Waits for the banner so the signal arrives after start-up, not during it.
  ASSERT_TRUE(p.waitForStderr("version ", 10s)) << p.err();
  p.signal(sig);
  p.signal(sig);  // a second signal during shutdown changes nothing
  ASSERT_EQ(p.wait(20s), 0) << p.err();
  std::string err = p.err();
  std::regex banner(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Quillon\nversion \S+\n)");
  EXPECT_TRUE(std::regex_search(err, banner)) << err;
  std::regex stopping(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + name +
                      R"( received, stopping\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Stopping\.\.\. 8\n)");
  EXPECT_TRUE(std::regex_search(err, stopping)) << err;
  // find and rfind agree only if the received line appears exactly once, even after two signals.
  EXPECT_EQ(err.find(name + " received, stopping"), err.rfind(name + " received, stopping"));
  EXPECT_EQ(p.out(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, Running,
                         ::testing::Values(std::make_pair(SIGINT, std::string("interrupt")),
                                           std::make_pair(SIGTERM, std::string("terminated"))));

TEST(QuillonBinary, StartFailureEndsWithCodeOne) {
  ChildProcess p(
      cmd({"-m", "host", "-i", "a", "-p", "b", "-stun", "", "-ice-exclude", "10.0.0.0/8,intranet"}),
      kNoToken);
  // One bad entry in the exclude list must stop start-up with code 1.
  ASSERT_EQ(p.wait(10s), 1) << p.err();
  EXPECT_NE(p.err().find("bridge stopped: ice exclude list: \"intranet\" is neither a CIDR nor "
                         "an IP address\n"),
            std::string::npos)
      << p.err();
}

TEST(QuillonBinary, EmptyConfigFileRunsUntilASignal) {
  std::string path = ::testing::TempDir() + "quillon-empty.json";
  // A config that is an empty list starts no connections, so the later stop line must report 0.
  std::ofstream(path) << "[]";
  ChildProcess p(cmd({"-config", path, "-stun", ""}), kNoToken);
  ASSERT_TRUE(p.waitForStderr("version ", 10s)) << p.err();
  // The process must still be running 300 ms after the banner.
  EXPECT_FALSE(p.wait(300ms));
  p.signal(SIGINT);
  ASSERT_EQ(p.wait(10s), 0);
  EXPECT_NE(p.err().find("Stopping... 0"), std::string::npos);
  std::remove(path.c_str());
}

TEST(QuillonBinary, AgentModeTakesTheTokenFromTheEnvironment) {
  ChildProcess p(cmd({"-m", "agent", "-s", "http://127.0.0.1:9", "-stun", ""}),
                 {{"VESPERA_TOKEN", "t0ken"}});
  ASSERT_TRUE(p.waitForStderr("version ", 10s)) << p.err();
  p.signal(SIGINT);
  ASSERT_EQ(p.wait(10s), 0);
  // The token must never be echoed to stderr.
  EXPECT_EQ(p.err().find("t0ken"), std::string::npos);
}

}  // namespace
}  // namespace quillon
