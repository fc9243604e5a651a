/*
 * Tests Prefix and its parsers. parsePrefixes turns a list of text entries into prefixes and fails
 * the whole list at the first bad entry. Prefix::parse accepts only CIDR text, and mustPrefixes
 * parses built-in tables and ends the program on a bad entry. A stored prefix has its host bits
 * cleared and no IPv6 scope, and contains matches only addresses of the prefix's own family.
 */
#include "net/prefix.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using asio::ip::make_address;

// Renders each prefix with toString, so the comparisons below run on canonical text.
std::vector<std::string> texts(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.toString());
  return out;
}

struct EntryCase {
  std::string entry;
  std::string want;  // the stored prefix, or the error text
  bool ok;
};

TEST(ParsePrefixes, Entries) {
  const EntryCase cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8", true},
      {"192.168.1.7", "192.168.1.7/32", true},
      {"::ffff:10.0.0.1", "10.0.0.1/32", true},
      {"fe80::1%eth0", "fe80::1/128", true},
      {"fe80::1%3", "fe80::1/128", true},
      {"::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104", true},
      {"::ffff:10.0.0.1/128", "::ffff:10.0.0.1/128", true},
      {"2001:db8:ffff::1/33", "2001:db8:8000::/33", true},
      {"2001:DB8::1", "2001:db8::1/128", true},
      {"0.0.0.0/0", "0.0.0.0/0", true},
      {"255.255.255.255/0", "0.0.0.0/0", true},
      {"::/0", "::/0", true},
      {"::1", "::1/128", true},
      {"172.16.5.4/12", "172.16.0.0/12", true},
      {" \t10.0.0.0/8 \n", "10.0.0.0/8", true},
      {"\xc2\xa0"
       "10.0.0.1\xe3\x80\x80",
       "10.0.0.1/32", true},
      {"intranet", R"("intranet" is neither a CIDR nor an IP address)", false},
      {"  bad\t", R"("bad" is neither a CIDR nor an IP address)", false},
      {"10.0.0.1/33", R"("10.0.0.1/33" is neither a CIDR nor an IP address)", false},
      {"::1/129", R"("::1/129" is neither a CIDR nor an IP address)", false},
      {"10.0.0.0/08", R"("10.0.0.0/08" is neither a CIDR nor an IP address)", false},
      {"10.0.0.0/+8", R"("10.0.0.0/+8" is neither a CIDR nor an IP address)", false},
      {"10.0.0.0/-1", R"("10.0.0.0/-1" is neither a CIDR nor an IP address)", false},
      {"10.0.0.0/", R"("10.0.0.0/" is neither a CIDR nor an IP address)", false},
      {"/8", R"("/8" is neither a CIDR nor an IP address)", false},
      {"10.0.0.0/8/8", R"("10.0.0.0/8/8" is neither a CIDR nor an IP address)", false},
      {"10.0.0.0 /8", R"("10.0.0.0 /8" is neither a CIDR nor an IP address)", false},
      {"fe80::1%eth0/64", R"("fe80::1%eth0/64" is neither a CIDR nor an IP address)", false},
      {"fe80::1%", R"("fe80::1%" is neither a CIDR nor an IP address)", false},
      {"10.0.0.1%eth0", R"("10.0.0.1%eth0" is neither a CIDR nor an IP address)", false},
      {"010.0.0.1", R"("010.0.0.1" is neither a CIDR nor an IP address)", false},
      {"1.2.3", R"("1.2.3" is neither a CIDR nor an IP address)", false},
      {"256.0.0.1", R"("256.0.0.1" is neither a CIDR nor an IP address)", false},
      {"1:2:3:4:5:6:7:8:9", R"("1:2:3:4:5:6:7:8:9" is neither a CIDR nor an IP address)", false},
      {"10.0.0.1 10.0.0.2", R"("10.0.0.1 10.0.0.2" is neither a CIDR nor an IP address)", false},
      {std::string("10.0.0.1\0x", 10), R"("10.0.0.1\x00x" is neither a CIDR nor an IP address)",
       false},
      {"10.0.0.\x01", R"("10.0.0.\x01" is neither a CIDR nor an IP address)", false},
  };
  // A good entry yields exactly one prefix, and a bad one yields the error and no prefixes.
  for (const auto& c : cases) {
    auto [prefixes, err] = parsePrefixes({c.entry});
    if (c.ok) {
      EXPECT_FALSE(err) << c.entry << ": " << err.message();
      EXPECT_EQ(texts(prefixes), std::vector<std::string>{c.want}) << c.entry;
    } else {
      EXPECT_EQ(err.message(), c.want) << c.entry;
      EXPECT_TRUE(prefixes.empty()) << c.entry;
    }
  }
}

TEST(ParsePrefixes, KeepsOrderAndSkipsBlanks) {
  // Empty and whitespace-only entries are skipped, and the remaining entries keep their given
  // order.
  auto [prefixes, err] = parsePrefixes({"", "192.168.0.0/16", "  ", "::1", "10.9.8.7/8", "\t"});
  ASSERT_FALSE(err);
  EXPECT_EQ(texts(prefixes), (std::vector<std::string>{"192.168.0.0/16", "::1/128", "10.0.0.0/8"}));
  EXPECT_TRUE(prefixes[0].address().is_v4());
  EXPECT_EQ(prefixes[0].bits(), 16);

  // An empty list and an all-blank list both yield no prefixes and no error.
  for (const auto& blank : {std::vector<std::string>{}, std::vector<std::string>{"", " ", "\n"}}) {
    auto [none, noErr] = parsePrefixes(blank);
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(noErr);
  }

  // The first bad entry fails the whole list.
  auto [bad, badErr] = parsePrefixes({"10.0.0.0/8", "nope", "also bad"});
  EXPECT_TRUE(bad.empty());
  EXPECT_EQ(badErr.message(), R"("nope" is neither a CIDR nor an IP address)");
}

TEST(Prefix, StoredMaskedAndWithoutScope) {
  Prefix p(make_address("10.1.2.3"), 40);
  EXPECT_EQ(p.toString(), "10.1.2.3/32") << "a length past the width is clamped";
  EXPECT_EQ(Prefix(make_address("10.1.2.3"), -1).toString(), "0.0.0.0/0");
  EXPECT_EQ(Prefix(make_address("10.1.2.3"), 23).toString(), "10.1.2.0/23");
  EXPECT_EQ(Prefix(make_address("10.1.3.3"), 23).toString(), "10.1.2.0/23");
  // The scope id 7 is dropped on construction. Equality then compares the masked address and the
  // length, so fe80::1/64 matches and /65 does not.
  asio::ip::address_v6 scoped = make_address("fe80::abcd").to_v6();
  scoped.scope_id(7);
  Prefix ll(scoped, 64);
  EXPECT_EQ(ll.toString(), "fe80::/64");
  EXPECT_EQ(ll.address().to_v6().scope_id(), 0u);
  EXPECT_TRUE(ll == *Prefix::parse("fe80::1/64"));
  EXPECT_FALSE(ll == *Prefix::parse("fe80::1/65"));
  // Prefix::parse returns an empty optional for a bare address, while parsePrefixes turns the same
  // text into a /32.
  EXPECT_FALSE(Prefix::parse("10.0.0.1").has_value()) << "a bare address is not a prefix";
}

struct ContainsCase {
  const char* prefix;
  const char* addr;
  bool want;
};

TEST(Prefix, Contains) {
  const ContainsCase cases[] = {
      {"10.0.0.0/8", "10.255.0.1", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},  // another family
      {"::ffff:10.0.0.0/104", "10.0.0.1", false},
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.1", true},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "::1", true},
      {"::/0", "127.0.0.1", false},
      {"192.168.1.7/32", "192.168.1.7", true},
      {"192.168.1.7/32", "192.168.1.8", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"::1/128", "::1", true},
      {"::1/128", "::2", false},
  };
  for (const auto& c : cases) {
    auto p = Prefix::parse(c.prefix);
    ASSERT_TRUE(p.has_value()) << c.prefix;
    EXPECT_EQ(p->contains(make_address(c.addr)), c.want) << c.prefix << " ∋ " << c.addr;
  }
  // The scope id of an interface's link-local address plays no part.
  auto scoped = make_address("fe80::1").to_v6();
  scoped.scope_id(2);
  EXPECT_TRUE(Prefix::parse("fe80::/64")->contains(scoped));
  // A bare address given to mustPrefixes becomes fe80::1/128, which still contains the address
  // carrying scope id 2.
  EXPECT_TRUE(mustPrefixes({"fe80::1"})[0].contains(scoped));
}

TEST(MustPrefixes, ParsesBuiltInTables) {
  auto ps = mustPrefixes({"127.0.0.0/8", "::1", "169.254.0.0/16"});
  EXPECT_EQ(texts(ps), (std::vector<std::string>{"127.0.0.0/8", "::1/128", "169.254.0.0/16"}));
}

TEST(MustPrefixesDeathTest, MalformedEntryStopsTheProgram) {
  // The threadsafe style re-runs the test binary for the dying child instead of forking the
  // current process. The regex expects the parse error text with a "mustPrefixes: " prefix.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(mustPrefixes({"10.0.0.0/8", "nope"}),
               R"(mustPrefixes: "nope" is neither a CIDR nor an IP address)");
}

}  // namespace
}  // namespace quillon
