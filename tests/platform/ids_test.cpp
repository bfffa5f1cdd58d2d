// Tests of random identifiers and the pseudo-random source.
#include "platform/ids.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Checks the 8-4-4-4-12 grouping of lower-case hex.
void ExpectGroupedHex(const std::string& s) {
  ASSERT_EQ(s.size(), 36u) << s;
  for (size_t i = 0; i < s.size(); ++i) {
    // Each hyphen follows its group: 8 digits fill 0 to 7, then 8 + 1 + 4 gives 13, then 18 and
    // 23, leaving 24 to 35 for the last 12.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(s[i], '-') << s;
    } else {
      EXPECT_TRUE(IsLowerHex(s[i])) << s;
    }
  }
}

TEST(IdsTest, Forms) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string uuid = NewUUID();
    ExpectGroupedHex(uuid);
    EXPECT_EQ(uuid[14], '4') << uuid;                                  // version 4
    // Index 19 opens the fourth group; its top two bits are 10, which leaves only 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);  // variant
    ExpectGroupedHex(NewLayerKey());
    const std::string session = NewSessionID();
    ASSERT_EQ(session.size(), 32u);
    for (char c : session) EXPECT_TRUE(IsLowerHex(c)) << session;
    seen.insert(uuid);
    seen.insert(session);
  }
  // 200 rounds add two strings each, so one repeat would lower the count; layer keys are checked
  // for form only.
  EXPECT_EQ(seen.size(), 400u);
}

TEST(RandTest, RangesAndReproducibleSeeds) {
  Rand a(42), b(42);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(a.Uint64(), b.Uint64());
  std::set<int64_t> values;
  for (int i = 0; i < 2000; ++i) {
    const int64_t v = RandIntN(100) + 1;
    ASSERT_GE(v, 1);
    ASSERT_LE(v, 100);
    values.insert(v);
    const double f = RandFloat64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }
  // With uniform draws, a given value is missed 2000 times with chance 0.99^2000, about 2 in a
  // billion.
  EXPECT_EQ(values.size(), 100u);  // every value turns up
  EXPECT_EQ(Rand(7).IntN(1), 0);
}

}  // namespace
}  // namespace platform
