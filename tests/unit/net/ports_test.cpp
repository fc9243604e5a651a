/*
 * Table tests for parsePorts and portRange::contains. parsePorts turns comma-separated ports and
 * ranges into portRange pairs, kept in input order. On failure it returns an error naming the bad
 * item and no ranges at all.
 */
#include "net/ports.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

struct PortsCase {
  std::string text;
  std::vector<portRange> want;
  std::string err;
};

// Whitespace around items and around '-' is trimmed, empty items are skipped, a single port p
// becomes {p, p} and leading zeros are accepted. The error text quotes the trimmed item, as in "5
// -". "-5", "x-5" and "+80" are reported as bad ports, while "10-5", "5-" and "5-x" are reported
// as bad ranges.
TEST(ParsePorts, Texts) {
  const PortsCase cases[] = {
      {"25,465,6000-6010", {{25, 25}, {465, 465}, {6000, 6010}}, ""},
      {"6000 - 6010", {{6000, 6010}}, ""},
      {" 22 ,\t80-80 , 0, 65535", {{22, 22}, {80, 80}, {0, 0}, {65535, 65535}}, ""},
      {"0-65535", {{0, 65535}}, ""},
      {"443,22", {{443, 443}, {22, 22}}, ""},  // order kept, no sorting
      {"080", {{80, 80}}, ""},
      {"", {}, ""},
      {" , ,", {}, ""},
      {",25,", {{25, 25}}, ""},
      {"10-5", {}, R"(bad port range "10-5")"},
      {"1-2-3", {}, R"(bad port range "1-2-3")"},
      {"5-", {}, R"(bad port range "5-")"},
      {" 5 - ", {}, R"(bad port range "5 -")"},
      {"5-65536", {}, R"(bad port range "5-65536")"},
      {"5-x", {}, R"(bad port range "5-x")"},
      {"-5", {}, R"(bad port "-5")"},
      {"65536", {}, R"(bad port "65536")"},
      {"99999999999999999999", {}, R"(bad port "99999999999999999999")"},
      {"http", {}, R"(bad port "http")"},
      {"+80", {}, R"(bad port "+80")"},
      {"8 0", {}, R"(bad port "8 0")"},
      {"x-5", {}, R"(bad port "x-5")"},
      {"22, 80\t, 9x", {}, R"(bad port "9x")"},
      {"22,\"", {}, R"(bad port "\"")"},
  };
  for (const auto& c : cases) {
    auto [ranges, err] = parsePorts(c.text);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.text << ": " << err.message();
      EXPECT_EQ(ranges, c.want) << c.text;
    } else {
      EXPECT_EQ(err.message(), c.err) << c.text;
      // Even when the bad item comes last, as "9x" does, the valid items before it are not
      // returned.
      EXPECT_TRUE(ranges.empty()) << c.text;
    }
  }
}

TEST(PortRange, ContainsBothEnds) {
  // Both ends are inclusive: 6000 and 6010 match, while 5999 and 6011 do not.
  portRange r{6000, 6010};
  EXPECT_FALSE(r.contains(5999));
  EXPECT_TRUE(r.contains(6000));
  EXPECT_TRUE(r.contains(6005));
  EXPECT_TRUE(r.contains(6010));
  EXPECT_FALSE(r.contains(6011));
  EXPECT_TRUE((portRange{0, 65535}).contains(65535));
}

}  // namespace
}  // namespace quillon
