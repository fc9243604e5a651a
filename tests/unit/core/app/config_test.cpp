/*
 * Tests the slot naming helpers and the parsing and printing of log levels.
 */
#include "core/app/config.h"

#include <gtest/gtest.h>

#include "core/app/log_level.h"

namespace quillon {
namespace {

TEST(SlotIDs, BaseWireID) {
  // The cases show that a trailing _t plus any two characters is stripped, so x_tab also loses
  // _tab, while one or three characters after _t, or nothing left before the suffix, leave the ID
  // unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"node_t01", "node"},   {"node", "node"}, {"node_t1", "node_t1"}, {"_t01", "_t01"},
      {"a_tb_t02", "a_tb"},   {"x_tab", "x"},   {"n_t100", "n_t100"},   {"", ""},
      {"a_t01_t", "a_t01_t"}, {"_t", "_t"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(baseWireID(in), want) << in;
}

TEST(SlotIDs, NamesAndSuffixes) {
  EXPECT_EQ(slotID("alice", 1), "alice_t01");
  EXPECT_EQ(slotID("alice", 100), "alice_t100");
  EXPECT_EQ(channelName("client", "alice_t01", "bob_t01"), "alice_t01@bob_t01");
  // In host mode the two IDs swap places, so both sides of a pair derive the same channel name.
  EXPECT_EQ(channelName("host", "bob_t01", "alice_t01"), "alice_t01@bob_t01");
}

TEST(LogLevels, ParseAndPrint) {
  // Parsing trims the text, ignores case, accepts WARNING, and treats empty text as Info.
  const std::pair<std::string, LogLevel> ok[] = {
      {"", LogLevel::Info},     {"info", LogLevel::Info},   {" WARNING\t", LogLevel::Warn},
      {"warn", LogLevel::Warn}, {"Debug", LogLevel::Debug}, {"error", LogLevel::Error},
  };
  for (const auto& [text, level] : ok) {
    auto [got, err] = ParseLogLevel(text);
    EXPECT_FALSE(err) << text;
    EXPECT_EQ(got, level) << text;
  }
  auto [_, err] = ParseLogLevel(" Loud ");
  EXPECT_EQ(err.message(), "unknown log level \" Loud \" (want error, warn, info or debug)");
  EXPECT_EQ(toString(LogLevel::Warn), "warn");
  // A value outside the enum prints as LogLevel followed by its number.
  EXPECT_EQ(toString(static_cast<LogLevel>(7)), "LogLevel(7)");
}

}  // namespace
}  // namespace quillon
