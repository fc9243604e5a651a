/*
 * Tests the per-pair statistics record. The test checks that every slot on both sides of a
 * host/client pair resolves to one record, which only pairFor creates and resetPairs forgets. It
 * also checks that the counter helpers ignore non-positive amounts and null records.
 */
#include "core/stats/pairs.h"

#include <gtest/gtest.h>

#include "core/app/app.h"

namespace quillon {
namespace {

TEST(Pairs, BothSidesAndEverySlotOfAPairShareOneRecord) {
  App a;
  // Each SetConfig call adds two slots, which makes the four asserted below, and the host and
  // client entries name each other as peer.
  a.SetConfig("host", "h", "c", "localhost:9090", "", "http://sig", 2, "client");
  a.SetConfig("client", "c", "h", "", "localhost:27777", "http://sig", 2, "client");
  auto slots = a.configsSnapshot();
  ASSERT_EQ(slots.size(), 4u);
  EXPECT_EQ(a.lookupPair("h", "c"), nullptr);
  EXPECT_TRUE(a.pairs.empty());  // looking up creates nothing
  auto p = a.pairFor(*slots[0]);
  for (const auto& s : slots) EXPECT_EQ(a.pairFor(*s), p);
  EXPECT_EQ(p->key, (pairKey{"h", "c"}));
  EXPECT_EQ(a.lookupPair("h", "c"), p);
  a.resetPairs();
  EXPECT_EQ(a.lookupPair("h", "c"), nullptr);
}

TEST(Pairs, CountersIgnoreEmptyAmountsAndAbsentRecords) {
  pairState p({"h", "c"});
  addIn(&p, 0);
  addIn(&p, -5);
  addOut(&p, -1);
  addIn(&p, 7);
  addOut(&p, 3);
  streamOpened(&p);
  streamOpened(&p);
  streamClosed(&p);
  EXPECT_EQ(p.bytesIn, 7u);
  EXPECT_EQ(p.bytesOut, 3u);
  EXPECT_EQ(p.active, 1);
  EXPECT_EQ(p.streamsTotal, 2u);
  // proxyActiveAdd returns the new count: 0 + 2 = 2.
  EXPECT_EQ(proxyActiveAdd(&p, 2), 2);

  // Every helper accepts a null record and then changes nothing; proxyActiveAdd then returns 0.
  pairState* none = nullptr;
  addIn(none, 5);
  streamOpened(none);
  noteDenied(none);
  EXPECT_EQ(proxyActiveAdd(none, 1), 0);
}

}  // namespace
}  // namespace quillon
