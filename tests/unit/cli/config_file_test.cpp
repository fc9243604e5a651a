/*
 * Tests loadConfigsFromFile, which reads a JSON array of pair entries and expands each entry into
 * the given number of slots on an App. The fixture writes the text to a uniquely named file under
 * the test temp directory and removes it on teardown. The cases check default values,
 * case-insensitive keys, skipped null entries, replacement of an earlier entry by a later one for
 * the same pair, and error messages that begin with the file path while leaving the App with no
 * slots.
 */
#include "cli/config_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/random.h"

namespace quillon::cli {
namespace {

class ConfigFile : public ::testing::Test {
 protected:
  std::string write(const std::string& text) {
    // A random hex suffix keeps the files of different tests and runs apart.
    path_ = testing::TempDir() + "quillon-config-" + cryptoRandomHex(6) + ".json";
    // The temporary ofstream is flushed and closed at the end of this statement, before the path
    // is handed to the loader.
    std::ofstream(path_) << text;
    return path_;
  }
  void TearDown() override {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  std::string path_;
  App app;
};

TEST_F(ConfigFile, ExpandsEntriesWithDefaultsAndCaseInsensitiveKeys) {
  auto path = write(R"([
    {"MODE": "host", "Client_ID": "bob", "peer_id": "alice", "offer_sender": "client",
     "unknown": 1},
    null,
    {"mode": "client", "client_id": "carol", "peer_id": "dave", "sig_url": "http://sig:1",
     "listen_tcp_addr": "127.0.0.1:1", "target_tcp_addr": "x:1"}
  ])");
  // A count of 2 gives two slots per entry and the null entry adds none, so the two entries make
  // four slots, suffixed _t01 and _t02.
  ASSERT_FALSE(loadConfigsFromFile(path, 2, app));
  auto slots = app.configsSnapshot();
  ASSERT_EQ(slots.size(), 4u);
  EXPECT_EQ(slots[0]->ClientID, "bob_t01");
  EXPECT_EQ(slots[0]->PeerID, "alice_t01");
  // For a host entry the peer's ID comes first in the channel name: alice_t01@bob_t01.
  EXPECT_EQ(slots[0]->channelName, "alice_t01@bob_t01");
  // Addresses and the signaling URL that are left out fall back to these defaults.
  EXPECT_EQ(slots[0]->TargetTCPAddr, "localhost:8080");
  EXPECT_EQ(slots[0]->ListenTCPAddr, "localhost:27777");
  EXPECT_EQ(slots[0]->SigBaseURL, kDefaultSignalingURL);
  EXPECT_EQ(slots[0]->OfferSender, "client");
  EXPECT_EQ(slots[2]->channelName, "carol_t01@dave_t01");
  EXPECT_EQ(slots[2]->SigBaseURL, "http://sig:1");
  EXPECT_EQ(slots[3]->ListenTCPAddr, "127.0.0.1:1");
  // A client entry without offer_sender keeps it empty instead of taking a default.
  EXPECT_EQ(slots[3]->OfferSender, "");
}

TEST_F(ConfigFile, LaterEntryReplacesEarlierOne) {
  auto path = write(R"([{"mode":"client","client_id":"a","peer_id":"b","listen_tcp_addr":"one"},
                        {"mode":"client","client_id":"a","peer_id":"b","listen_tcp_addr":"two"}])");
  // Both entries name the same pair, so the second one replaces the first in all three slots
  // instead of adding three more.
  ASSERT_FALSE(loadConfigsFromFile(path, 3, app));
  auto slots = app.configsSnapshot();
  ASSERT_EQ(slots.size(), 3u);
  for (auto& s : slots) EXPECT_EQ(s->ListenTCPAddr, "two");
}

TEST_F(ConfigFile, ErrorsNameTheFileAndLeaveNoSlots) {
  // A non-array top level, a non-object element and a field of the wrong type are all reported as
  // parse failures with the same prefix.
  struct Case {
    std::string text, prefix;
  } cases[] = {
      {"{not json", "failed to parse JSON from "},
      {R"({"mode":"host"})", "failed to parse JSON from "},
      {R"([1])", "failed to parse JSON from "},
      {R"([{"mode": 5}])", "failed to parse JSON from "},
  };
  for (const auto& c : cases) {
    auto path = write(c.text);
    Error err = loadConfigsFromFile(path, 1, app);
    ASSERT_TRUE(err) << c.text;
    // An rfind at position 0 checks that the message starts with the prefix, then the path, then a
    // colon.
    EXPECT_EQ(err.message().rfind(c.prefix + path + ": ", 0), 0u) << err.message();
    EXPECT_TRUE(app.configsSnapshot().empty());
  }
  // A missing file fails earlier, while reading, and the system error text is appended.
  Error err = loadConfigsFromFile("/nonexistent/quillon.json", 1, app);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "failed to read config file /nonexistent/quillon.json: No such file or directory");
}

TEST_F(ConfigFile, EmptyArrayGivesNoSlots) {
  // An empty array is valid and yields no slots, whatever the count.
  ASSERT_FALSE(loadConfigsFromFile(write("[]"), 8, app));
  EXPECT_TRUE(app.configsSnapshot().empty());
}

}  // namespace
}  // namespace quillon::cli
