#include "platform/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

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

// The map keeps its entries sorted in one array: every edit must keep the
// order, the values and the references other holders have to shared content.
TEST(MapTest, EditsKeepKeyOrderAndValues) {
  Map m;
  const std::vector<std::string> keys = {"m", "b", "z", "a", "q", "c", "y", "d", "", "\xff", "ab"};
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_TRUE(m.try_emplace(keys[i], static_cast<int64_t>(i)).second);
  EXPECT_FALSE(m.emplace("b", 99).second);
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> seen;
  for (const auto& [k, v] : m) seen.push_back(k);
  EXPECT_EQ(seen, sorted);
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(m.at(keys[i]), Value(static_cast<int64_t>(i))) << keys[i];

  m.insert_or_assign("b", "two");
  m["new"] = 5.5;
  EXPECT_EQ(m.erase("z"), 1u);
  EXPECT_EQ(m.erase("absent"), 0u);
  auto it = m.erase(m.find("a"));
  EXPECT_EQ(it->first, "ab");
  EXPECT_EQ(m.size(), keys.size() - 1);
  EXPECT_EQ(m.at("b"), Value("two"));
  EXPECT_EQ(m.at("new"), Value(5.5));
  EXPECT_FALSE(m.contains("z"));
  EXPECT_THROW(m.at("z"), std::out_of_range);

  // Copies are deep for the map and shared for its containers.
  m["list"] = MakeList({1});
  Map copy = m;
  copy["b"] = 3;
  copy.at("list").as_list()->push_back(2);
  EXPECT_EQ(m.at("b"), Value("two"));
  EXPECT_EQ(m.at("list").as_list()->size(), 2u);

  Map moved = std::move(copy);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(moved.size(), m.size());
  moved.clear();
  EXPECT_TRUE(moved.empty());
  moved["again"] = 1;
  EXPECT_EQ(moved.size(), 1u);
}

TEST(MapTest, OneEntryInlineAndBackToEmpty) {
  Map m;
  m["only"] = MakeMap({{"x", 1}});
  Map copy = m;
  Map moved = std::move(m);
  EXPECT_EQ(copy, moved);
  EXPECT_TRUE(m.empty());
  moved.erase("only");
  EXPECT_TRUE(moved.empty());
  moved["a"] = 1;
  moved["b"] = 2;  // spills to the heap
  EXPECT_EQ(moved.size(), 2u);
  m = moved;
  EXPECT_EQ(m, moved);
}

TEST(MapTest, EntriesInTheMapsOwnBlockGrowMoveAndCopy) {
  MapPtr m = Map::WithCapacity(3);
  EXPECT_EQ(m.use_count(), 1);
  m->AppendInOrder("a", std::string(40, 'a'));  // a text beyond the short-string size
  m->AppendInOrder("b", 2);
  (*m)["c"] = MakeList({1});
  EXPECT_EQ(m->size(), 3u);
  (*m)["aa"] = 4;  // past the room it was made with: the entries move out
  const Map want{{"a", std::string(40, 'a')}, {"aa", 4}, {"b", 2}, {"c", MakeList({1})}};
  EXPECT_EQ(*m, want);

  MapPtr full = Map::WithCapacity(2);
  full->AppendInOrder("x", 1);
  full->AppendInOrder("y", std::string(40, 'y'));
  Map copy = *full;
  Map moved = std::move(*full);  // the entries cannot leave the block: they move one by one
  EXPECT_TRUE(full->empty());
  EXPECT_EQ(moved, copy);
  (*full)["z"] = 3;  // still usable after the move
  *full = std::move(moved);
  EXPECT_EQ(*full, copy);
  EXPECT_EQ(Map::WithCapacity(0)->size(), 0u);
}

TEST(ValueTest, TextIsSharedAndTakenOnlyWhenAlone) {
  Value a(std::string(100, 'x'));
  Value b = a;
  EXPECT_EQ(std::move(b).TakeString(), std::string(100, 'x'));
  EXPECT_EQ(a.as_string(), std::string(100, 'x'));  // still there: b shared it
  EXPECT_EQ(std::move(a).TakeString(), std::string(100, 'x'));
  EXPECT_THROW(Value(1).as_string(), std::bad_variant_access);
  EXPECT_EQ(sizeof(Value), 16u);
}

}  // namespace
}  // namespace platform
