/*
 * Tests the random helpers: the shape and coverage of cryptoRandomHex and cryptoRandomBytes, the
 * range and edge arguments of randInt63n, and concurrent calls from several threads.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace quillon {
namespace {

TEST(Random, CryptoHexHasTwoLowerHexDigitsPerByte) {
  EXPECT_EQ(cryptoRandomHex(0), "");
  std::set<std::string> seen;
  for (size_t n : {1, 8, 16, 33}) {
    std::string h = cryptoRandomHex(n);
    ASSERT_EQ(h.size(), 2 * n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    // Each pass adds one fresh 16-byte string, so four passes must give four distinct set entries.
    seen.insert(cryptoRandomHex(16));
  }
  EXPECT_EQ(seen.size(), 4u) << "16 random bytes never repeat";
}

TEST(Random, CryptoBytesFillTheWholeBuffer) {
  // 4096 zero bytes staying zero by chance is impossible in practice; check
  // every 256-byte block got written.
  std::vector<unsigned char> buf(4096, 0);
  cryptoRandomBytes(buf.data(), buf.size());
  for (size_t block = 0; block < buf.size(); block += 256) {
    bool any = false;
    // Any nonzero byte marks the block as written; the check needs all 16 blocks of 256.
    for (size_t i = block; i < block + 256; i++) any = any || buf[i] != 0;
    EXPECT_TRUE(any) << "block at " << block;
  }
}

TEST(Random, Int63nStaysInRangeAndCoversIt) {
  // A bound of zero or below returns 0 instead of failing.
  EXPECT_EQ(randInt63n(0), 0);
  EXPECT_EQ(randInt63n(-5), 0);
  for (int i = 0; i < 100; i++) EXPECT_EQ(randInt63n(1), 0);
  std::vector<int> hits(10);
  for (int i = 0; i < 10000; i++) {
    int64_t v = randInt63n(10);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 10);
    hits[v]++;
  }
  // Uniform: each bucket expects 1000; a bucket outside [800, 1200] is a
  // six-sigma event.
  for (int h : hits) {
    // 10000 draws over 10 buckets expect 1000 each, giving a standard deviation near 30.
    EXPECT_GT(h, 800);
    EXPECT_LT(h, 1200);
  }
  // A bound of 2^62 checks that large ranges still stay within [0, big).
  const int64_t big = int64_t{1} << 62;
  for (int i = 0; i < 1000; i++) {
    int64_t v = randInt63n(big);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, big);
  }
}

TEST(Random, ConcurrentUseFromManyTasks) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([] {
      for (int i = 0; i < 1000; i++) {
        ASSERT_LT(randInt63n(100), 100);
        if (i % 100 == 0) {
          ASSERT_EQ(cryptoRandomHex(4).size(), 8u);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace quillon
