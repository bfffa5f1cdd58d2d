// Display version labels: lenient parsing, ordering and the patch increment.
#include "core/display_version.h"

#include <gtest/gtest.h>

namespace core {
namespace {

// An unreadable or missing part counts as zero: "V2.0.0" keeps its capital V, so its first part
// reads as 0 and it sorts below v1.0.0. Parts after the third are ignored.
TEST(DisplayVersion, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"v1.0.0", "v1.0.0", 0},     {"v0.9.9", "v1.0.0", -1},  {"v1.0.0-beta", "v1.0.0", 0},
      {"V2.0.0", "v1.0.0", -1},    {" v1.2 ", "v1.2.0", 0},   {"v1.10.0", "v1.9.9", 1},
      {"1.0.1", "v1.0.0", 1},      {"v-1.0.0", "v0.0.0", -1}, {"v1.0.0.9", "v1.0.0", 0},
      {"", "v0.0.0", 0},           {"v1. 2 .3", "v1.2.3", 0}, {"vv1.0.0", "v0.0.0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const int got = _compareDisplayVersion(c.a, c.b);
    // Only the sign is compared, so the result may be any negative or positive number.
    EXPECT_EQ((got > 0) - (got < 0), c.sign);
  }
}

// The patch number grows without a carry, so 9 becomes 10, and a suffix such as "-beta" is
// dropped.
TEST(DisplayVersion, Increment) {
  EXPECT_EQ(_incrementDisplayVersion("v1.2.0"), "v1.2.1");
  EXPECT_EQ(_incrementDisplayVersion("v2.3.9"), "v2.3.10");
  EXPECT_EQ(_incrementDisplayVersion("v1.0.0-beta"), "v1.0.1");
  EXPECT_EQ(_incrementDisplayVersion("V2.0.0"), "v0.0.1");
  EXPECT_EQ(_incrementDisplayVersion("v4.0.0"), "v4.0.1");
}

}  // namespace
}  // namespace core
