// Test organization:
//   ProviderReadTest     GetValueOrFirst, GetDataInFlatMode, GetDatasWithParent
//   ProviderAddRowTest   AddRowDataWithParentFieldMatched, AddRowsWithParentFieldMatched and
//                        hanging rows into parents
//   ProviderMergeTest    MergeToNodeData, MergeNodeDataByIndex
//   ProviderSetTest      SetFullDataTree, SetArrayData
//   ProviderMatchTest    mapsEqual and rowMatches
#include "datacontract/data_provider.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "datacontract/data_board.h"

namespace datacontract {
namespace {

using platform::MakeList;
using platform::MakeMap;
using platform::MapPtr;
using platform::Value;

constexpr auto In = ParamInputType_UserInput;
// Subtrees marked Out are not demanded on loading, so the requests below can leave out order and
// sku.
constexpr auto Out = ParamInputType_ProcessorFilled;

std::string Msg(const platform::Status& s) { return s ? std::string("ok") : s.error().message(); }

// data.order {no, addr {city}}, data.items[] {price, sku {code} (written only), tags[] {t}}
class ProviderFixture : public ::testing::Test {
 protected:
  // The board comes last because it takes its value nodes from the contract as it stands at that
  // moment; a node added afterwards would have none.
  void SetUp() override {
    auto root = dc_->ParamDefinor();
    auto order = *root.AddSubDefinor("e", "h", "order", ParamDefinorType_Object, Out);
    ASSERT_TRUE(order.AddParam("e", "h", "no", FieldType_Int, Out));
    auto addr = *order.AddSubDefinor("e", "h", "addr", ParamDefinorType_Object, Out);
    ASSERT_TRUE(addr.AddParam("e", "h", "city", FieldType_String, Out));
    auto items = *root.AddSubDefinor("e", "h", "items", ParamDefinorType_Array, In);
    ASSERT_TRUE(items.AddParam("e", "h", "price", FieldType_Float, In));
    auto sku = *items.AddSubDefinor("e", "h", "sku", ParamDefinorType_Object, Out);
    ASSERT_TRUE(sku.AddParam("e", "h", "code", FieldType_String, Out));
    auto tags = *items.AddSubDefinor("e", "h", "tags", ParamDefinorType_Array, In);
    ASSERT_TRUE(tags.AddParam("e", "h", "t", FieldType_String, In));
    board_ = dc_->NewDataBoard();
  }

  // Makes a new provider on each call. Rows live in the board's nodes and not in the provider, so
  // separate calls for one path see each other's changes. EXPECT is used because GoogleTest's
  // ASSERT macros need a function that returns void.
  DataProvider At(std::string_view path) {
    auto pd = dc_->ParamDefinorFromPath(path);
    EXPECT_TRUE(pd) << path;
    auto p = board_->GetDataProvider(*pd);
    EXPECT_TRUE(p) << path;
    return *p;
  }

  std::shared_ptr<DataContract> dc_ = NewDataContract();
  std::shared_ptr<DataBoard> board_;
};

using ProviderReadTest = ProviderFixture;

TEST_F(ProviderReadTest, GetValueOrFirst) {
  EXPECT_EQ(At("data.items").GetValueOrFirst("x").error().message(), "查询器中不包含任何值，获取值失败，请检查");
  EXPECT_EQ(At("data").GetValueOrFirst("x").error().message(), "查询器中不包含任何值，获取值失败，请检查");

  ASSERT_TRUE(board_->LoadData(R"({"items":[{"price":1,"tags":[]},{"price":2,"tags":[]}],"n":3})"));
  auto root = At("data");
  // The request's 3 was read as a double. The contract does not know "n", but the root row is the
  // request object itself and keeps it.
  EXPECT_EQ(*root.GetValueOrFirst("n"), Value(3.0));
  EXPECT_EQ(root.GetValueOrFirst("zz").error().message(), "键名为 zz 的数值在查询器中未找到，请检查该数值是否提供");
  // The loaded rows of a nested array come back as a generic list of the same maps.
  auto items = root.GetValueOrFirst("items");
  ASSERT_TRUE(items && items->is_list());
  ASSERT_EQ(items->as_list()->size(), 2u);
  auto flat = *At("data.items").GetDataInFlatMode();
  // Compares the map pointers: the list is converted for the caller, but its rows are still the
  // ones in the items node.
  EXPECT_EQ((*items->as_list())[0].as_map(), flat[0].NodeData);

  // For an array the key plays no part; the rows of the first group are returned as a list.
  auto first = At("data.items").GetValueOrFirst("ignored");
  ASSERT_TRUE(first && first->is_list());
  EXPECT_EQ(first->as_list()->size(), 2u);
  // First group without rows: an empty list.
  auto tags = At("data.items.tags").GetValueOrFirst("");
  ASSERT_TRUE(tags && tags->is_list());
  EXPECT_TRUE(tags->as_list()->empty());
}

TEST_F(ProviderReadTest, FlatAndGrouped) {
  ASSERT_TRUE(board_->LoadData(R"({"items":[{"price":1,"tags":[{"t":"a"},{"t":"b"}]},{"price":2,"tags":[{"t":"c"}]}]})"));
  auto flat = At("data.items.tags").GetDataInFlatMode();
  ASSERT_TRUE(flat);
  // Flat mode joins the groups, two rows under the first item and one under the second. Each row
  // keeps its own parent, so index 2 is "c" with the parent priced 2.
  ASSERT_EQ(flat->size(), 3u);
  EXPECT_EQ(flat->at(2).NodeData->at("t"), Value("c"));
  EXPECT_EQ(flat->at(2).ParentData->at("price"), Value(2.0));

  auto groups = At("data.items.tags").GetDatasWithParent();
  ASSERT_TRUE(groups);
  EXPECT_EQ((*groups)->size(), 2u);
  (*groups)->push_back({});  // the node's own list, not a copy
  EXPECT_EQ((*At("data.items.tags").GetDatasWithParent())->size(), 3u);

  auto rootGroups = At("data").GetDatasWithParent();
  ASSERT_TRUE(rootGroups);
  // An object node is presented as a group list too, with one group holding its one row, so
  // callers can treat both kinds alike.
  ASSERT_EQ((*rootGroups)->size(), 1u);
  EXPECT_EQ((**rootGroups)[0].NodeDatas.size(), 1u);
  // A node that was never filled gives an empty list here; it is not an error, unlike
  // GetValueOrFirst on an empty node.
  EXPECT_TRUE(At("data.order").GetDataInFlatMode()->empty());

  // A field's value node is paired with the root's definor, a mismatch that At cannot produce. The
  // messages say "data" because the name comes from the definor, and the refusal comes from the
  // value node.
  DataProvider leaf(dc_->ParamDefinor(), std::make_shared<FieldValueNode>(), board_);
  EXPECT_EQ(leaf.GetValueOrFirst("x").error().message(), "data 不是查询器节点，请检查");
  EXPECT_EQ(leaf.GetDataInFlatMode().error().message(), "data 不是查询器节点，请检查");
  EXPECT_EQ(leaf.GetDatasWithParent().error().message(), "data 不是查询器节点，请检查");
  EXPECT_EQ(Msg(leaf.AddRowDataWithParentFieldMatched(MakeMap(), nullptr)),
            "对象查询器是不支持的类型，AddRow 失败，请检查。");
  EXPECT_EQ(Msg(leaf.MergeToNodeData(MakeMap())), "MergeToNodeData: 不支持的节点类型 *datacontract.FieldValueNode");
}

using ProviderAddRowTest = ProviderFixture;

TEST_F(ProviderAddRowTest, SameRowTwiceUnderAnObjectAndUnderAnArray) {
  // Array under an object (data.items under data): hung twice.
  auto items = At("data.items");
  auto row = MakeMap({{"price", 1}});
  ASSERT_TRUE(items.AddRowDataWithParentFieldMatched(row, nullptr));
  // A separate map with equal content: equality is decided by value and not by pointer. The node
  // files it once, but the list in the parent object takes it again, hence 1 row in the group and
  // 2 in the list.
  ASSERT_TRUE(items.AddRowDataWithParentFieldMatched(MakeMap({{"price", 1}}), nullptr));
  auto groups = *items.GetDatasWithParent();
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].NodeDatas.size(), 1u);
  auto hung = At("data").GetValueOrFirst("items");
  ASSERT_TRUE(hung && hung->is_list());
  EXPECT_EQ(hung->as_list()->size(), 2u);

  // Array under an array (tags under items): hung once.
  auto tags = At("data.items.tags");
  ASSERT_TRUE(tags.AddRowDataWithParentFieldMatched(MakeMap({{"t", "a"}}), MakeMap({{"price", 1}})));
  // The parent is an array this time, and before hanging a row its list is searched for an equal
  // one, so the repeat changes nothing. The parent fields match because both prices are the
  // integer 1.
  ASSERT_TRUE(tags.AddRowDataWithParentFieldMatched(MakeMap({{"t", "a"}}), MakeMap({{"price", 1}})));
  EXPECT_EQ(*board_->GetNodeJSON("data.items"), R"([{"price":1,"tags":[{"t":"a"}]}])");
  EXPECT_EQ(*board_->GetNodeJSON("data.items.tags"), R"([{"t":"a"}])");
}

TEST_F(ProviderAddRowTest, UnmatchedParentFieldsMakeANewGroupHungNowhere) {
  auto addr = At("data.order.addr");
  // The parent order has no row yet, so one is created, but empty: it has no "no" equal to 9. The
  // address is stored in its own node and is not hung below the order.
  ASSERT_TRUE(addr.AddRowDataWithParentFieldMatched(MakeMap({{"city", "x"}}), MakeMap({{"no", 9}})));
  // The parent object got its empty row first, which does not match.
  auto orderRows = *At("data.order").GetDataInFlatMode();
  ASSERT_EQ(orderRows.size(), 1u);
  EXPECT_TRUE(orderRows[0].NodeData->empty());

  auto tags = At("data.items.tags");
  // No item has price 5, and unlike an object parent, the array gets no row made for it. The group
  // exists only in the tags node and the items output stays [].
  ASSERT_TRUE(tags.AddRowDataWithParentFieldMatched(MakeMap({{"t", "z"}}), MakeMap({{"price", 5}})));
  EXPECT_EQ((*tags.GetDatasWithParent())->size(), 1u);
  EXPECT_EQ(*board_->GetNodeJSON("data.items"), "[]");
}

TEST_F(ProviderAddRowTest, ObjectRows) {
  auto addr = At("data.order.addr");
  auto row = MakeMap({{"city", "x"}});
  // Null parent fields match any parent row, including the empty one just created for the order.
  ASSERT_TRUE(addr.AddRowDataWithParentFieldMatched(row, nullptr));
  EXPECT_EQ(Msg(addr.AddRowDataWithParentFieldMatched(MakeMap(), nullptr)), "对象查询器值已经存在，不能重复添加");
  // Object under an object: the parent's first row holds the row itself.
  auto orderRow = (*At("data.order").GetDataInFlatMode())[0].NodeData;
  // The parent holds the same map and not a copy, so later changes to the address show in the
  // order.
  EXPECT_EQ(orderRow->at("addr").as_map(), row);

  // Object under an array: every matching row of the parent array.
  ASSERT_TRUE(board_->LoadData(R"({"items":[{"price":1,"tags":[]},{"price":2,"tags":[]},{"price":1,"tags":[]}]})"));
  // The price has to be written as 1.0: loaded numbers are doubles, and an integer 1 would match
  // none of the items. The first and third items match and both receive the sku.
  ASSERT_TRUE(At("data.items.sku").AddRowDataWithParentFieldMatched(MakeMap({{"code", "c1"}}), MakeMap({{"price", 1.0}})));
  EXPECT_EQ(*board_->GetNodeJSON("data.items"),
            R"([{"price":1,"sku":{"code":"c1"},"tags":[]},{"price":2,"tags":[]},{"price":1,"sku":{"code":"c1"},"tags":[]}])");
}

// Loading stores an array's rows in the parent row as a list of row maps; a
// row added later joins that list instead of being nested beside it.
TEST_F(ProviderAddRowTest, RowJoinsTheListThatLoadingStored) {
  ASSERT_TRUE(board_->LoadData(R"({"items":[{"price":1,"tags":[{"t":"a"}]}]})"));

  ASSERT_TRUE(At("data.items").AddRowDataWithParentFieldMatched(MakeMap({{"price", 2}}), nullptr));
  auto rootItems = At("data").GetValueOrFirst("items");
  ASSERT_TRUE(rootItems && rootItems->is_list());
  ASSERT_EQ(rootItems->as_list()->size(), 2u);
  // Index 1 must be the new row itself. Had the loaded list been wrapped as one element, the size
  // would still be 2 but the first entry would be a list.
  EXPECT_EQ((*rootItems->as_list())[1], Value(MakeMap({{"price", 2}})));

  auto tags = At("data.items.tags");
  ASSERT_TRUE(tags.AddRowDataWithParentFieldMatched(MakeMap({{"t", "b"}}), MakeMap({{"price", 1.0}})));
  // The repeated "b" is neither filed nor hung a second time, as the parent is an array.
  ASSERT_TRUE(tags.AddRowDataWithParentFieldMatched(MakeMap({{"t", "b"}}), MakeMap({{"price", 1.0}})));
  EXPECT_EQ(*board_->GetNodeJSON("data.items"), R"([{"price":1,"tags":[{"t":"a"},{"t":"b"}]},{"price":2}])");
}

TEST_F(ProviderAddRowTest, OtherValuesUnderTheArrayName) {
  auto root = At("data");
  // Puts plain text under the key where the rows of items belong. Hanging a row then has to turn
  // it into a list, keeping the text in front: "text" at index 0 and the row at index 1.
  ASSERT_TRUE(root.MergeToNodeData(MakeMap({{"items", "text"}})));
  ASSERT_TRUE(At("data.items").AddRowDataWithParentFieldMatched(MakeMap({{"price", 1}}), nullptr));
  auto v = root.GetValueOrFirst("items");
  ASSERT_TRUE(v && v->is_list());
  ASSERT_EQ(v->as_list()->size(), 2u);
  EXPECT_EQ((*v->as_list())[0], Value("text"));

  // Under an array, a null entry stays as it is.
  auto board = dc_->NewDataBoard();
  ASSERT_TRUE(board->LoadData(R"({"items":[{"price":1,"tags":[]}]})"));
  auto items = *board->GetDataProvider(*dc_->ParamDefinorFromPath("data.items"));
  (*(*items.GetDataInFlatMode())[0].NodeData)["tags"] = Value();
  auto tags = *board->GetDataProvider(*dc_->ParamDefinorFromPath("data.items.tags"));
  // Null parent fields match the one item, so the row is meant for it, but its tags entry is null
  // and is not turned into a list. The row is kept by the tags node only.
  ASSERT_TRUE(tags.AddRowDataWithParentFieldMatched(MakeMap({{"t", "x"}}), nullptr));
  EXPECT_EQ(*board->GetNodeJSON("data.items"), R"([{"price":1,"tags":null}])");
}

// Rows filed in one call are filed as one call each would file them: into
// the first group of an equal parent row unless it holds an equal row, and
// into every matching parent row's list unless an equal row is there.
TEST_F(ProviderAddRowTest, ManyRowsInOneCall) {
  ASSERT_TRUE(board_->LoadData(R"({"items":[{"price":1,"tags":[]},{"price":2,"tags":[{"t":"a"}]},{"price":1,"tags":[]}]})"));
  using Row = DataProvider::MatchedRow;
  const auto t = [](const char* v) { return MakeMap({{"t", v}}); };
  // Filing compares parent fields as whole maps, while hanging only asks that a parent row
  // contains them. The loaded groups' parents also carry a tags key, so none of them equals
  // {price: 1.0} and new groups are started. The last row wants "other" to be null; the second
  // item lacks that key, which counts as null, so it matches there.
  ASSERT_TRUE(At("data.items.tags")
                  .AddRowsWithParentFieldMatched({
                      Row{t("b"), MakeMap({{"price", 1.0}})},  // the first and third item
                      Row{t("b"), MakeMap({{"price", 1.0}})},  // equal: filed and hung once
                      Row{t("b"), MakeMap({{"price", 1}})},    // an integer 1: no item, a group of its own
                      Row{t("a"), MakeMap({{"price", 2.0}})},  // the second item holds it already
                      Row{t("c"), nullptr},                    // every item
                      Row{t("d"), MakeMap()},                  // every item, in the group of c
                      Row{MakeMap({{"t", "f"}, {"n", Value()}}), MakeMap({{"price", 2.0}, {"other", Value()}})},
                  }));
  EXPECT_EQ(*board_->GetNodeJSON("data.items"),
            R"([{"price":1,"tags":[{"t":"b"},{"t":"c"},{"t":"d"}]},)"
            R"({"price":2,"tags":[{"t":"a"},{"t":"c"},{"t":"d"},{"n":null,"t":"f"}]},)"
            R"({"price":1,"tags":[{"t":"b"},{"t":"c"},{"t":"d"}]}])");
  // In group order: "a" from loading, "b" filed under 1.0, "b" under the integer 1, "a" under 2.0,
  // then "c" and "d" sharing one group since null and empty parent fields are equal, and at last
  // "f". The second "a" is filed here although the item's own list did not take it again.
  EXPECT_EQ(*board_->GetNodeJSON("data.items.tags"),
            R"([{"t":"a"},{"t":"b"},{"t":"b"},{"t":"a"},{"t":"c"},{"t":"d"},{"n":null,"t":"f"}])");

  // Equal as Value's == has it: 0 and -0, one instant in two zones; an
  // integer and a float are not.
  auto utc = platform::ParseTimeText("2024-01-02T03:04:05Z");
  auto east = platform::ParseTimeText("2024-01-02T11:04:05+08:00");
  ASSERT_TRUE(utc && east);
  auto board = dc_->NewDataBoard();
  auto items = *board->GetDataProvider(*dc_->ParamDefinorFromPath("data.items"));
  // Six rows with the same null parent fields go to one group. -0.0 equals 0.0 and the second time
  // is the same instant as the first, so four stay: 0.0, the integer 1, the float 1.0 and one
  // time.
  ASSERT_TRUE(items.AddRowsWithParentFieldMatched({Row{MakeMap({{"price", 0.0}}), nullptr},
                                                   Row{MakeMap({{"price", -0.0}}), nullptr},
                                                   Row{MakeMap({{"price", 1}}), nullptr},
                                                   Row{MakeMap({{"price", 1.0}}), nullptr},
                                                   Row{MakeMap({{"at", Value(*utc)}}), nullptr},
                                                   Row{MakeMap({{"at", Value(*east)}}), nullptr}}));
  auto groups = *items.GetDatasWithParent();
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].NodeDatas.size(), 4u);
}

// Past the short lists the indexes start with: 20 items, 60 tag rows in
// 20 groups, every row sent twice; 50 item rows of which 25 differ.
TEST_F(ProviderAddRowTest, ManyRowsInOneCallPastTheShortLists) {
  std::string loaded = R"({"items":[)";
  for (int p = 1; p <= 20; ++p) loaded += fmt::format(R"({}{{"price":{},"tags":[]}})", p > 1 ? "," : "", p);
  ASSERT_TRUE(board_->LoadData(loaded + "]}"));
  std::vector<DataProvider::MatchedRow> rows;
  // The second pass repeats all 60 rows and must add nothing. Row k goes to price k % 20 + 1 with
  // the text r(k % 30), so price 1 gets k = 0, 20 and 40, that is r0, r20 and r10.
  for (int pass = 0; pass < 2; ++pass)
    for (int k = 0; k < 60; ++k)
      rows.push_back({MakeMap({{"t", fmt::format("r{}", k % 30)}}), MakeMap({{"price", double(k % 20 + 1)}})});
  ASSERT_TRUE(At("data.items.tags").AddRowsWithParentFieldMatched(rows));
  // Builds the expected text from the same rule turned round: price p is served by k = p - 1, p +
  // 19 and p + 39, in that order.
  std::string items = "[";
  for (int p = 1; p <= 20; ++p)
    items += fmt::format(R"({}{{"price":{},"tags":[{{"t":"r{}"}},{{"t":"r{}"}},{{"t":"r{}"}}]}})", p > 1 ? "," : "", p,
                         (p - 1) % 30, (p + 19) % 30, (p + 39) % 30);
  EXPECT_EQ(*board_->GetNodeJSON("data.items"), items + "]");
  // Loading left one empty group per item. Its parent map holds tags as well as price, so it does
  // not equal the parent fields given here, and filing starts 20 groups of its own.
  EXPECT_EQ((*At("data.items.tags").GetDatasWithParent())->size(), 40u);  // 20 loaded, 20 filed

  auto board = dc_->NewDataBoard();
  auto root = *board->GetDataProvider(*dc_->ParamDefinorFromPath("data.items"));
  rows.clear();
  for (int i = 0; i < 50; ++i) rows.push_back({MakeMap({{"price", i % 25}}), nullptr});
  ASSERT_TRUE(root.AddRowsWithParentFieldMatched(rows));
  auto groups = *root.GetDatasWithParent();
  ASSERT_EQ(groups->size(), 1u);
  // The prices run from 0 to 24 twice, so the second half is all duplicates. Rows keep the order
  // of first arrival, which puts 24 at index 24.
  ASSERT_EQ((*groups)[0].NodeDatas.size(), 25u);
  EXPECT_EQ((*groups)[0].NodeDatas[24]->at("price"), Value(24));
}

using ProviderMergeTest = ProviderFixture;

TEST_F(ProviderMergeTest, MergeToNodeData) {
  auto items = At("data.items");
  // On an array, merging adds a group with a new row each time and never looks for a row to
  // change; on an object, as below, it writes into the single row.
  ASSERT_TRUE(items.MergeToNodeData(MakeMap({{"price", 1}})));
  ASSERT_TRUE(items.MergeToNodeData(MakeMap({{"price", 2}})));
  EXPECT_EQ((*items.GetDatasWithParent())->size(), 2u);

  auto order = At("data.order");
  ASSERT_TRUE(order.MergeToNodeData(MakeMap({{"no", 1}, {"a", 1}})));
  ASSERT_TRUE(order.MergeToNodeData(MakeMap({{"no", 2}})));
  // The second merge overwrites "no" and leaves "a" from the first, so keys that are not given are
  // kept.
  EXPECT_EQ(*board_->GetNodeJSON("data.order"), R"({"a":1,"no":2})");
}

TEST_F(ProviderMergeTest, ByIndex) {
  // This provider is made before loading and still sees the loaded rows: its count goes from 0 to
  // 2 because it works on the board's node.
  auto items = At("data.items");
  EXPECT_EQ(Msg(items.MergeNodeDataByIndex(0, MakeMap())), "MergeNodeDataByIndex: 索引 0 超出范围（共 0 条记录）");
  ASSERT_TRUE(board_->LoadData(R"({"items":[{"price":1,"tags":[]},{"price":2,"tags":[]}]})"));
  EXPECT_EQ(Msg(items.MergeNodeDataByIndex(-1, MakeMap())), "MergeNodeDataByIndex: 索引 -1 超出范围（共 2 条记录）");
  EXPECT_EQ(Msg(items.MergeNodeDataByIndex(2, MakeMap())), "MergeNodeDataByIndex: 索引 2 超出范围（共 2 条记录）");
  // The index starts at 0, so this is the second item. Its price is replaced, x is added and tags
  // stays as loaded.
  ASSERT_TRUE(items.MergeNodeDataByIndex(1, MakeMap({{"price", 5}, {"x", true}})));
  EXPECT_EQ(*board_->GetNodeJSON("data.items"), R"([{"price":1,"tags":[]},{"price":5,"tags":[],"x":true}])");
  EXPECT_EQ(Msg(At("data").MergeNodeDataByIndex(0, MakeMap())),
            "MergeNodeDataByIndex: 仅支持 ArrayNode，当前为 *datacontract.ObjectValueNode");
}

using ProviderSetTest = ProviderFixture;

TEST_F(ProviderSetTest, SetFullDataTreeSpreadsIntoChildren) {
  // The 3 at the end is not a map, so it can be part of the row's own list but cannot become a row
  // of the tags node.
  auto tagList = MakeList({Value(MakeMap({{"t", "a"}})), Value(MakeMap({{"t", "b"}})), Value(3)});
  auto data = MakeMap({{"items", Value(MakeList({Value(MakeMap({{"price", 1}})), Value(MakeMap({{"price", 2}}))}))},
                       {"order", Value(MakeMap({{"no", 1}, {"addr", Value(MakeMap({{"city", "c"}}))}}))},
                       {"unknown", 1}});
  auto root = At("data");
  // Stores the map as the root row and then fills the nodes of the children it has keys for. The
  // whole tree can be set once only; the next call is refused even with an empty map.
  ASSERT_TRUE(root.SetFullDataTree(data));
  EXPECT_EQ(Msg(root.SetFullDataTree(MakeMap())), "对象查询器值已经存在，不能重复设置");
  // This differs from loading, where all elements of one parent share a single group.
  EXPECT_EQ((*At("data.items").GetDatasWithParent())->size(), 2u);  // one group per element
  EXPECT_EQ(*board_->GetNodeJSON("data.order.addr"), R"({"city":"c"})");
  EXPECT_EQ(Msg(At("data.items").SetFullDataTree(MakeMap())), "SetFullDataTree 只支持 ObjectNode 类型");

  // A map under an array child's name fills it with one element.
  auto board = dc_->NewDataBoard();
  auto p = *board->GetDataProvider(*dc_->ParamDefinorFromPath("data"));
  ASSERT_TRUE(p.SetFullDataTree(MakeMap({{"items", Value(MakeMap({{"price", 7}, {"tags", Value(tagList)}}))}})));
  // The output comes from the list in the item's row, which was taken over as given, including the
  // 3.
  EXPECT_EQ(*board->GetNodeJSON("data.items"), R"([{"price":7,"tags":[{"t":"a"},{"t":"b"},3]}])");
  // The nested refusal (a non-map tag) is ignored; the rows before it stay.
  EXPECT_EQ(*board->GetNodeJSON("data.items.tags"), R"([{"t":"a"},{"t":"b"}])");
}

TEST_F(ProviderSetTest, SetArrayData) {
  auto items = At("data.items");
  // Empty maps are rows as well, and each one gets its own group.
  ASSERT_TRUE(items.SetArrayData(platform::List{Value(MakeMap()), Value(MakeMap()), Value(MakeMap())}));
  EXPECT_EQ((*items.GetDatasWithParent())->size(), 3u);
  EXPECT_EQ(Msg(items.SetArrayData({})), "数组查询器值已经存在，不能重复设置");
  EXPECT_EQ(Msg(At("data").SetArrayData({})), "setArrayData 只支持 ArrayNode 类型");

  auto board = dc_->NewDataBoard();
  auto p = *board->GetDataProvider(*dc_->ParamDefinorFromPath("data.items"));
  // Elements are filed one by one, so the price 1 is already stored when the text is refused. The
  // error does not undo it, and the node counts as set with one group.
  EXPECT_EQ(Msg(p.SetArrayData(platform::List{Value(MakeMap({{"price", 1}})), Value("text")})),
            "setArrayData 的元素期望 map[string]interface {} 类型，但得到 string");
  EXPECT_EQ((*p.GetDatasWithParent())->size(), 1u);

  // Only the first element that carries a nested value fills the nested node.
  auto board2 = dc_->NewDataBoard();
  auto p2 = *board2->GetDataProvider(*dc_->ParamDefinorFromPath("data.items"));
  ASSERT_TRUE(p2.SetArrayData(platform::List{Value(MakeMap({{"sku", Value(MakeMap({{"code", "a"}}))}})),
                                             Value(MakeMap({{"sku", Value(MakeMap({{"code", "b"}}))}}))}));
  // The object node can be set only once, so "a" from the first element stays and "b" is not put
  // into it.
  EXPECT_EQ(*board2->GetNodeJSON("data.items.sku"), R"({"code":"a"})");
}

TEST(ProviderMatchTest, MapsEqualAndRowMatches) {
  // A null map and an empty one are equal, so rows filed without parent fields and rows filed with
  // empty ones share a group.
  EXPECT_TRUE(mapsEqual(nullptr, MakeMap()));
  EXPECT_TRUE(mapsEqual(MakeMap({{"a", 1}}), MakeMap({{"a", 1}})));
  EXPECT_FALSE(mapsEqual(MakeMap({{"a", 1}}), MakeMap({{"a", 1.0}})));  // kinds differ
  // Equality needs the same keys on both sides; rowMatches below asks only for the keys it is
  // given.
  EXPECT_FALSE(mapsEqual(MakeMap({{"a", 1}}), MakeMap({{"a", 1}, {"b", 2}})));
  EXPECT_FALSE(mapsEqual(MakeMap({{"a", 1}}), MakeMap({{"b", 1}})));

  auto row = MakeMap({{"id", 3}, {"n", Value()}});
  EXPECT_TRUE(rowMatches(row, nullptr));
  EXPECT_TRUE(rowMatches(row, MakeMap()));
  EXPECT_TRUE(rowMatches(row, MakeMap({{"id", 3}})));
  EXPECT_FALSE(rowMatches(row, MakeMap({{"id", 3.0}})));
  // A wanted null is met by a null in the row and also by a key the row does not have; any other
  // wanted value needs the key to be there.
  EXPECT_TRUE(rowMatches(row, MakeMap({{"n", Value()}, {"missing", Value()}})));
  EXPECT_FALSE(rowMatches(row, MakeMap({{"missing", 1}})));
}

}  // namespace
}  // namespace datacontract
