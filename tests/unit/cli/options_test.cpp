/*
 * Tests getConfigs, which parses a command line into App settings, front-end options and pair
 * slots, and returns an exit code only when the program should stop. Invocation inserts the
 * program name, runs the parse, and keeps the standard and error output for checks. The fixture
 * clears VESPERA_TOKEN before and after each test so the environment fallback for the token cannot
 * carry over between tests. The cases cover stored values and defaults, STUN lists, token
 * precedence, agent mode, early exits with their codes and messages, and pairs loaded from a
 * config file.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace quillon::cli {
namespace {

struct Invocation {
  App app;
  FrontEndOptions fe;
  std::ostringstream out, err;
  std::optional<int> code;
  // args is taken by value so the program name can be inserted without changing the caller's list.
  explicit Invocation(std::vector<std::string> args) {
    args.insert(args.begin(), "./quillon");
    // An empty optional means parsing succeeded and the program should go on; a value is the exit
    // code.
    code = getConfigs(app, args, &fe, out, err);
  }
};

class Options : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("VESPERA_TOKEN"); }
  void TearDown() override { unsetenv("VESPERA_TOKEN"); }
};

TEST_F(Options, StoresSettingsAndSlots) {
  Invocation r({"-m",
                "client",
                "-i",
                "alice",
                "-p",
                "bob",
                "-c",
                "3",
                "-dmr",
                "70000",
                "-dmp",
                "9999",
                "-stun",
                " a , ,b ",
                "-report",
                "0",
                "-log-level",
                " WARNING ",
                "-stats",
                "127.0.0.1:1",
                "-turn",
                "turn:x:1, turns:y:2",
                "-itp",
                "4444",
                "-ice-udp-port",
                "5555"});
  ASSERT_FALSE(r.code) << r.out.str() << r.err.str();
  auto& a = r.app;
  // The stored 4464 is 70000 minus 65536: the value is reduced to 16 bits rather than rejected.
  EXPECT_EQ(a.DatachannelMaxRetransmits, std::optional<uint16_t>(4464));
  EXPECT_FALSE(a.DatachannelMaxPacketLifeTime);
  EXPECT_FALSE(a.PprofWebDebugPort);
  // Options that were not given still get their defaults, here 600 for the idle timeout and 12 for
  // the status timeout.
  EXPECT_EQ(a.DatachannelIdleTimeout, std::optional<uint16_t>(600));
  EXPECT_EQ(a.StatusDatachannelTimeout, std::optional<uint16_t>(12));
  // Entries in the comma list are trimmed and empty ones are dropped.
  EXPECT_EQ(a.STUNURLs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.TurnURLs, (std::vector<std::string>{"turn:x:1", "turns:y:2"}));
  EXPECT_EQ(a.ReportInterval, Duration::zero());
  // The level text is trimmed and matched without regard to case, and WARNING maps to Warn.
  EXPECT_EQ(a.logLevel, LogLevel::Warn);
  EXPECT_EQ(a.SCTPRTOMax, 1500ms);
  EXPECT_EQ(a.SCTPMinCwnd, 48000u);
  EXPECT_EQ(a.ProxyDenyPorts, "25");
  EXPECT_EQ(a.ProxyMaxStreams, 256);
  EXPECT_EQ(a.ICETCPPort, std::optional<uint16_t>(4444));
  EXPECT_EQ(a.ICEUDPPort, std::optional<uint16_t>(5555));
  EXPECT_EQ(r.fe.statsAddr, "127.0.0.1:1");
  auto slots = a.configsSnapshot();
  ASSERT_EQ(slots.size(), 3u);
  // -c 3 makes three slots numbered from _t01, and in client mode the own ID comes first in the
  // channel name.
  EXPECT_EQ(slots[2]->channelName, "alice_t03@bob_t03");
  EXPECT_EQ(slots[0]->TargetTCPAddr, "localhost:9090");
  EXPECT_EQ(slots[0]->SigBaseURL, "http://localhost:8080");
  EXPECT_EQ(slots[0]->OfferSender, "client");
}

TEST_F(Options, EmptyStunDisablesStunWhileDefaultKeepsOne) {
  Invocation off({"-m", "host", "-i", "a", "-p", "b", "-stun", ""});
  // An explicit empty -stun gives a present but empty list, while leaving the option out gives the
  // one default entry; the optional is what tells the two apart.
  ASSERT_TRUE(off.app.STUNURLs.has_value());
  EXPECT_TRUE(off.app.STUNURLs->empty());
  Invocation def({"-m", "host", "-i", "a", "-p", "b"});
  ASSERT_TRUE(def.app.STUNURLs.has_value());
  EXPECT_EQ(def.app.STUNURLs->size(), 1u);
}

TEST_F(Options, TokenFromOptionWinsOverEnvironment) {
  // The final argument 1 lets setenv overwrite any existing value.
  setenv("VESPERA_TOKEN", "from-env", 1);
  Invocation opt({"-m", "host", "-i", "a", "-p", "b", "-token", "from-opt"});
  EXPECT_EQ(opt.app.Token, "from-opt");
  Invocation env({"-m", "host", "-i", "a", "-p", "b"});
  EXPECT_EQ(env.app.Token, "from-env");
}

TEST_F(Options, AgentMode) {
  // Agent mode without a token fails with exit code 1 and prints the error on standard output, not
  // on the error stream.
  Invocation noToken({"-m", "agent", "-s", "http://cp:1"});
  EXPECT_EQ(noToken.code, 1);
  EXPECT_EQ(noToken.out.str(),
            "Error: agent mode needs -token or VESPERA_TOKEN (an agent token)\n");

  setenv("VESPERA_TOKEN", "agent-token", 1);
  Invocation ok(
      {"-m", "agent", "-s", "http://cp:1", "-i", "ignored", "-itp", "5", "-agent-max-pairs", "4"});
  ASSERT_FALSE(ok.code);
  EXPECT_TRUE(ok.app.AgentMode);
  EXPECT_EQ(ok.app.AgentControlURL, "http://cp:1");
  EXPECT_EQ(ok.app.AgentMaxPairs, 4);
  EXPECT_FALSE(ok.app.ICETCPPort);
  EXPECT_TRUE(ok.app.configsSnapshot().empty());
}

TEST_F(Options, ExitsEarly) {
  // Every case must return an exit code: 2 for a bad flag or value, 1 for a missing or unreadable
  // input, 0 for help or version; usage text goes to the error stream.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    bool usage;
  } cases[] = {
      {{"-version"}, 0, std::string(buildVersion()) + "\n", false},
      {{"-h"}, 0, "", true},
      {{"-bogus"}, 2, "", true},
      {{"-m", "host", "-i", "a", "-p", "b", "-log-level", "loud"},
       2,
       "Error: unknown log level \"loud\" (want error, warn, info or debug)\n",
       false},
      {{}, 1, "Error: without -config the options -m, -i and -p are required\n", true},
      {{"-m", "host", "-i", "a"},
       1,
       "Error: without -config the options -m, -i and -p are required\n",
       true},
      {{"-config", "/nonexistent.json"},
       1,
       "Error loading config file: failed to read config file /nonexistent.json: No such file "
       "or directory\n",
       false},
      {{"-m", "host", "-i", "a", "-p", "b", "-c", "-1"},
       2,
       "Error: -c must be from 0 to 999, not -1\n",
       false},
  };
  for (const auto& c : cases) {
    Invocation r(c.args);
    // Streaming the argument count makes it possible to tell which case failed.
    ASSERT_TRUE(r.code) << c.args.size();
    EXPECT_EQ(*r.code, c.code);
    EXPECT_EQ(r.out.str(), c.out);
    EXPECT_EQ(r.err.str().find("Usage of ./quillon:\n") != std::string::npos, c.usage);
  }
}

TEST_F(Options, ConfigFileIgnoresPairOptionsButKeepsCount) {
  std::string path = testing::TempDir() + "quillon-options-test.json";
  FILE* f = fopen(path.c_str(), "w");
  fputs(R"([{"mode":"client","client_id":"x","peer_id":"y"}])", f);
  fclose(f);
  // With -config the file decides the pairs and -m, -i and -p are ignored, while -c still gives
  // two slots per entry and other options such as -dit still apply.
  Invocation r({"-config", path, "-m", "host", "-i", "a", "-p", "b", "-c", "2", "-dit", "30"});
  // The file can be removed right after parsing because the loader has already read it.
  remove(path.c_str());
  ASSERT_FALSE(r.code);
  auto slots = r.app.configsSnapshot();
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0]->Mode, "client");
  EXPECT_EQ(slots[1]->ClientID, "x_t02");
  EXPECT_EQ(r.app.DatachannelIdleTimeout, std::optional<uint16_t>(30));
}

}  // namespace
}  // namespace quillon::cli
