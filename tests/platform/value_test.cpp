#include "platform/value.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ValueTest, ContainersAreSharedByReference) {
  Value row = Value::NewMap();
  Value parent = Value::NewMap();
  (*parent.if_map())["child"] = row;
  (*row.if_map())["x"] = 1;
  EXPECT_EQ((*parent.as_map())["child"], row);
  EXPECT_EQ((*(*parent.as_map())["child"].as_map())["x"], Value(1));
}

TEST(ValueTest, EqualityNeedsTheSameKind) {
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_EQ(Value(1.5), Value(1.5));
  EXPECT_EQ(Value(MakeList({1, "a"})), Value(MakeList({1, "a"})));
  EXPECT_NE(Value(MakeList({1})), Value(MakeMap({{"a", 1}})));
  EXPECT_EQ(Value(MakeMap({{"a", nullptr}})), Value(MakeMap({{"a", Value()}})));
  EXPECT_TRUE(Value(MapPtr()).is_null());
}

}  // namespace
}  // namespace platform
