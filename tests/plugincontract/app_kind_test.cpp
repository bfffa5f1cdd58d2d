/*
 * Checks how application kinds are turned into text and JSON and read back, and how plug-in kinds
 * are turned into text. Reading ignores letter case but not stray spaces. A value without a name
 * is written as "unknown", and that word is refused on reading.
 */
#include "plugincontract/app_kind.h"

#include <gtest/gtest.h>

#include "plugincontract/plugin_kind.h"

namespace plugincontract {
namespace {

TEST(AppKindTest, Parse) {
  struct Case {
    const char* in;
    AppKind want;  // AppKindUnknown: refused
  };
  const Case kCases[] = {
      {"api", AppKindAPI}, {"API", AppKindAPI},     {"Service", AppKindService}, {"aPp", AppKindApp},
      {"IoT", AppKindIoT}, {" api", AppKindUnknown}, {"", AppKindUnknown},        {"unknown", AppKindUnknown},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto k = ParseAppKind(c.in);
    if (c.want == AppKindUnknown) {
      ASSERT_FALSE(k);
      // The message repeats the input unchanged, so the leading space of " api" stays visible.
      EXPECT_EQ(k.error().message(), fmt::format("未知应用类型 \"{}\"", c.in));
    } else {
      EXPECT_EQ(k, c.want);
    }
  }
}

TEST(AppKindTest, TextAndJSON) {
  EXPECT_EQ(String(AppKindService), "service");
  EXPECT_EQ(String(static_cast<AppKind>(9)), "unknown");
  EXPECT_EQ(MarshalJSON(AppKindIoT), "\"iot\"");
  EXPECT_EQ(MarshalJSON(AppKindUnknown), "\"unknown\"");
  EXPECT_EQ(AppKindAll, (std::array<AppKind, 4>{AppKindAPI, AppKindService, AppKindApp, AppKindIoT}));

  AppKind k = AppKindAPI;
  ASSERT_TRUE(UnmarshalJSON(k, "\"iOT\""));
  EXPECT_EQ(k, AppKindIoT);
  // Failures leave the kind as it was.
  EXPECT_EQ(UnmarshalJSON(k, "1").error().message(), "json: cannot unmarshal number into value of type string");
  EXPECT_EQ(UnmarshalJSON(k, "\"unknown\"").error().message(), "未知应用类型 \"unknown\"");
  EXPECT_FALSE(UnmarshalJSON(k, "\"api"));
  // A JSON null reads as empty text and fails as an unknown kind, whereas the number above fails
  // for its type.
  EXPECT_EQ(UnmarshalJSON(k, "null").error().message(), "未知应用类型 \"\"");
  // One check covers the four failures: k was moved from api to iot before them, so a reset to
  // either api or unknown would show.
  EXPECT_EQ(k, AppKindIoT);
}

TEST(PluginKindTest, Text) {
  EXPECT_EQ(String(Frame), "Frame");
  EXPECT_EQ(String(Component), "Component");
  EXPECT_EQ(String(NodeExecutor), "NodeExecutor");
  EXPECT_EQ(String(static_cast<PluginKind>(3)), "Unknown");
}

}  // namespace
}  // namespace plugincontract
