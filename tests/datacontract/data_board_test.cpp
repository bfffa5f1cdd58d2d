// Test organization:
//   BoardLoadTest      which children load, required and type checks, row sharing
//   BoardTypeTest      the field type test, time fields included
//   BoardReadTest      GetData and GetNodeJSON
//   BoardSetTest       SetNodeData
#include "datacontract/data_board.h"

#include <limits>

#include <gtest/gtest.h>

#include "datacontract/data_provider.h"
#include "platform/json.h"

namespace datacontract {
namespace {

// The two input types decide what loading does: a child whose first registration is In must be
// sent and is type-checked, one marked Out is skipped unless something below it is read.
constexpr auto In = ParamInputType_UserInput;
constexpr auto Out = ParamInputType_ProcessorFilled;

// Turns success into the text "ok", so that tables can hold passing and failing cases in one
// column of expected strings.
std::string Msg(const platform::Status& s) { return s ? std::string("ok") : s.error().message(); }

// data.name (string), data.items[] {price float, tags[] {t string}}, data.meta {k int}
class BoardFixture : public ::testing::Test {
 protected:
  // The definors returned here are handles on the contract's own nodes: adding through items or
  // tags changes the tree below dc_. Everything is In, so a board with no required set demands
  // every one of these children.
  void SetUp() override {
    auto root = dc_->ParamDefinor();
    ASSERT_TRUE(root.AddParam("e", "h", "name", FieldType_String, In));
    auto items = *root.AddSubDefinor("e", "h", "items", ParamDefinorType_Array, In);
    ASSERT_TRUE(items.AddParam("e", "h", "price", FieldType_Float, In));
    auto tags = *items.AddSubDefinor("e", "h", "tags", ParamDefinorType_Array, In);
    ASSERT_TRUE(tags.AddParam("e", "h", "t", FieldType_String, In));
    auto meta = *root.AddSubDefinor("e", "h", "meta", ParamDefinorType_Object, In);
    ASSERT_TRUE(meta.AddParam("e", "h", "k", FieldType_Int, In));
  }

  // GoogleTest builds a new fixture for each test, so nodes that one test adds to the contract do
  // not reach the next.
  std::shared_ptr<DataContract> dc_ = NewDataContract();
};

using BoardLoadTest = BoardFixture;

TEST_F(BoardLoadTest, FullRequest) {
  auto board = dc_->NewDataBoard();
  // Sends an unknown key at each level: "extra" in the root, "more" in an object, "drop" and "x"
  // in array elements. The first two survive in the output and the last two do not, because object
  // rows are the request's maps while array rows are built from the contract's children alone.
  ASSERT_TRUE(board->LoadData(
      R"({"name":"n","extra":1,"meta":{"k":2,"more":true},"items":[{"price":1.5,"drop":0,"tags":[{"t":"a","x":1}]},{"price":2,"tags":[]}]})"));
  EXPECT_EQ(*board->GetData(),
            R"({"extra":1,"items":[{"price":1.5,"tags":[{"t":"a"}]},{"price":2,"tags":[]}],"meta":{"k":2,"more":true},"name":"n"})");
  EXPECT_EQ(*board->GetNodeJSON("data.items"), R"([{"price":1.5,"tags":[{"t":"a"}]},{"price":2,"tags":[]}])");
  // Asking for a nested array joins the rows of all its groups; the second item's empty list adds
  // nothing.
  EXPECT_EQ(*board->GetNodeJSON("data.items.tags"), R"([{"t":"a"}])");
  EXPECT_EQ(*board->GetNodeJSON("data.meta"), R"({"k":2,"more":true})");

  // The root row is the request object itself; the meta row is the map
  // inside it; the array's rows are new maps stored in the parent row as a
  // list of row maps.
  const auto& root = *board->dataRoot();
  ASSERT_EQ(root.values.size(), 1u);
  EXPECT_EQ(root.values[0].ParentData, nullptr);
  const auto& rootRow = root.values[0].NodeData;
  auto& meta = static_cast<ObjectValueNode&>(*root.children.at("meta"));
  EXPECT_EQ(meta.values[0].ParentData, rootRow);
  EXPECT_EQ(rootRow->at("meta").as_map(), meta.values[0].NodeData);
  auto& items = static_cast<ArrayValueNode&>(*root.children.at("items"));
  // One group for the one parent row, holding both elements; the number of groups follows the
  // parents, not the elements.
  ASSERT_EQ(items.values->size(), 1u);
  ASSERT_TRUE(rootRow->at("items").is_rows());
  // Compares pointers: the list in the parent row and the node's group share the same row maps, so
  // a change made through one is seen through the other.
  EXPECT_EQ((*rootRow->at("items").as_rows())[1], (*items.values)[0].NodeDatas[1]);
  // A nested array records the request's element as its group's parent row.
  auto& tags = static_cast<ArrayValueNode&>(*items.children.at("tags"));
  // One group per item, including the second item, whose tags list is empty.
  ASSERT_EQ(tags.values->size(), 2u);
  // "drop" was left out of the item's new row, so finding it here proves that the parent is the
  // element as sent and not the built row.
  EXPECT_TRUE((*tags.values)[0].ParentData->contains("drop"));
}

TEST_F(BoardLoadTest, Failures) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;
  };
  // An error below a child is wrapped once per level on the way up. In "deep" the root names
  // items, items names tags, and tags names t with the type found. A key that is present but null
  // is not a missing field: for an array or object child it is a value of the wrong kind, shown as
  // <nil>. Array elements carry no index in the messages.
  const Case kCases[] = {
      {"missing field", R"({"items":[],"meta":{"k":1}})", "节点 data 缺少必需字段：name"},
      {"missing array", R"({"name":"n","meta":{"k":1}})", "节点 data 缺少必需字段：items"},
      {"wrong field type", R"({"name":1,"items":[],"meta":{"k":1}})",
       "节点 data 的子节点 name 的值类型不匹配：期望 string 类型，但得到 float64"},
      {"text price", R"({"name":"n","items":[{"price":"x","tags":[]}],"meta":{"k":1}})",
       "节点 data 的子节点 items 加载失败：节点 items 的子节点 price 的值类型不匹配：期望数字类型，但得到 string"},
      {"missing element field", R"({"name":"n","items":[{"tags":[]}],"meta":{"k":1}})",
       "节点 data 的子节点 items 加载失败：节点 items 缺少必需字段：price"},
      {"element not a map", R"({"name":"n","items":[3],"meta":{"k":1}})",
       "节点 data 的子节点 items 加载失败：节点 items 的子节点期望对象类型数据，但得到 float64"},
      {"null array", R"({"name":"n","items":null,"meta":{"k":1}})",
       "节点 data 的子节点 items 期望数组类型数据，但得到 <nil>"},
      {"null object", R"({"name":"n","items":[],"meta":null})",
       "节点 data 的子节点 meta 期望对象类型数据，但得到 <nil>"},
      {"nested wrong kind", R"({"name":"n","items":[{"price":1,"tags":{}}],"meta":{"k":1}})",
       "节点 data 的子节点 items 加载失败：节点 items 的子节点 tags 期望数组类型数据，但得到 map[string]interface {}"},
      {"deep", R"({"name":"n","items":[{"price":1,"tags":[{"t":false}]}],"meta":{"k":1}})",
       "节点 data 的子节点 items 加载失败：节点 items 的子节点 tags 加载失败：节点 tags 的子节点 t 的值类型不匹配：期望 string 类型，但得到 bool"},
      {"cut off", "{", "解析 JSON 数据失败：unexpected end of JSON input"},
      {"trailing text", "{} x", "解析 JSON 数据失败：invalid character 'x' after top-level value"},
      {"top-level array", "[1]", "解析 JSON 数据失败：json: cannot unmarshal array into value of type map[string]interface {}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new board for each case, so rows left by an earlier load cannot affect the next.
    EXPECT_EQ(Msg(dc_->NewDataBoard()->LoadData(c.json)), c.want);
  }
}

TEST_F(BoardLoadTest, NullValuesPassFieldTests) {
  auto board = dc_->NewDataBoard();
  // For fields a present null is enough, whatever their type. This differs from array and object
  // children, where null is refused.
  ASSERT_TRUE(board->LoadData(R"({"name":null,"items":[{"price":null,"tags":[]}],"meta":{"k":null}})"));
  EXPECT_EQ(*board->GetNodeJSON("data.items"), R"([{"price":null,"tags":[]}])");
}

TEST(BoardLoadSkipTest, FieldsWrittenByExecutorsAreNotRequired) {
  auto dc = NewDataContract();
  ASSERT_TRUE(dc->ParamDefinor().AddParam("e", "h", "name", FieldType_String, Out));
  auto board = dc->NewDataBoard();
  ASSERT_TRUE(board->LoadData("{}"));
  // Loading "{}" succeeds since nothing is required, but the root row stays empty and there is no
  // array to show, so reading reports that no data was loaded.
  EXPECT_EQ(board->GetData().error().message(), "数据板中没有数据被加载");

  board = dc->NewDataBoard();
  ASSERT_TRUE(board->LoadData(R"({"name":5})"));  // not tested either
  EXPECT_EQ(*board->GetData(), R"({"name":5})");

  // A JSON null is accepted as a request as long as no field is required.
  EXPECT_TRUE(dc->NewDataBoard()->LoadData("null"));
}

TEST(BoardLoadSkipTest, SkippedArrayShowsEmptySkippedObjectAsSent) {
  auto dc = NewDataContract();
  auto root = dc->ParamDefinor();
  auto arr = *root.AddSubDefinor("e", "h", "arr", ParamDefinorType_Array, Out);
  ASSERT_TRUE(arr.AddParam("e", "h", "x", FieldType_Int, Out));
  auto obj = *root.AddSubDefinor("e", "h", "obj", ParamDefinorType_Object, Out);
  ASSERT_TRUE(obj.AddParam("e", "h", "y", FieldType_Int, Out));
  auto board = dc->NewDataBoard();
  // Neither child is required, so neither is loaded into its value node. The output takes an array
  // from its node, which has no rows, hence []. The object has no row of its own either and is
  // shown from the request's map, with "text" left untested in an int field.
  ASSERT_TRUE(board->LoadData(R"({"arr":[{"x":1}],"obj":{"y":"text"}})"));
  EXPECT_EQ(*board->GetData(), R"({"arr":[],"obj":{"y":"text"}})");
}

TEST(BoardLoadSkipTest, UserInputDescendantLoadsAWrittenObject) {
  // The object's own first registration writes it, but a field below is read
  // (in any registration position): the object is loaded and checked.
  auto dc = NewDataContract();
  auto obj = *dc->ParamDefinor().AddSubDefinor("e", "h", "obj", ParamDefinorType_Object, Out);
  // The same field is registered twice, first as written and then as read. The order matters: the
  // second registration makes the object above required, while the first still exempts the field
  // itself.
  ASSERT_TRUE(obj.AddParam("e", "w", "y", FieldType_Int, Out));
  ASSERT_TRUE(obj.AddParam("e", "r", "y", FieldType_Int, In));
  EXPECT_EQ(Msg(dc->NewDataBoard()->LoadData("{}")), "节点 data 缺少必需字段：obj");
  // The field itself is skipped: its own first registration writes it.
  EXPECT_EQ(Msg(dc->NewDataBoard()->LoadData(R"({"obj":{}})")), "ok");
}

TEST_F(BoardLoadTest, RequiredSet) {
  // Once an entry is true, only the named fields and the nodes on the way to them are loaded. Here
  // that is items and price.
  auto board = dc_->NewDataBoard({{"data.items.price", true}});
  // Only price is required: name and meta skipped, tags dropped from rows.
  ASSERT_TRUE(board->LoadData(R"({"items":[{"price":1,"tags":[{"t":"a"}],"other":2}]})"));
  // "other" is dropped as unknown to the contract; tags is known but not required, and array rows
  // receive only what is loaded.
  EXPECT_EQ(*board->GetNodeJSON("data.items"), R"([{"price":1}])");
  EXPECT_EQ(Msg(dc_->NewDataBoard({{"data.items.price", true}})->LoadData(R"({"items":[{}]})")),
            "节点 data 的子节点 items 加载失败：节点 items 缺少必需字段：price");

  // A set whose entries are all false (fields the chart writes for itself)
  // requires everything else, as an empty one does; what it names is
  // neither required nor tested, nor is an object whose fields it all names.
  board = dc_->NewDataBoard({{"data.name", false}, {"data.meta.k", false}});
  ASSERT_TRUE(board->LoadData(R"({"name":5,"items":[{"price":1,"tags":[]}]})"));
  EXPECT_EQ(*board->GetNodeJSON("data.items"), R"([{"price":1,"tags":[]}])");
  EXPECT_EQ(Msg(dc_->NewDataBoard({{"data.name", false}})->LoadData(R"({"items":[]})")),
            "节点 data 缺少必需字段：meta");

  // A required field named directly is loaded and tested.
  EXPECT_EQ(Msg(dc_->NewDataBoard({{"data.name", true}})->LoadData(R"({"name":1})")),
            "节点 data 的子节点 name 的值类型不匹配：期望 string 类型，但得到 float64");
}

// A run's board borrows the contract: it loads and reads like a shared one,
// with the required fields read in place, and takes no share of the
// contract or its nodes, nor do its providers.
TEST_F(BoardLoadTest, BorrowingBoardReadsAsASharedOne) {
  // Taken before any board exists, as the baseline for the counts below.
  const long contractShares = dc_.use_count();
  auto items = *dc_->ParamDefinorFromPath("data.items");
  // The handle from the path lookup is itself alive here, so its own share is already part of this
  // count.
  const long itemsShares = items.node().use_count();
  // Kept in a named variable because the borrowing board reads this set in place; it has to
  // outlive that board.
  const RequiredFields required{{"data.items.price", true}};
  auto shared = dc_->NewDataBoard(required);
  auto borrowing = dc_->BorrowDataBoard(required);
  // Two boards exist but the count rises by one, so the borrowing board holds no share.
  EXPECT_EQ(dc_.use_count(), contractShares + 1);  // the shared board's
  const std::string body = R"({"items":[{"price":1,"tags":[{"t":"a"}],"other":2}]})";
  ASSERT_TRUE(shared->LoadData(body));
  ASSERT_TRUE(borrowing->LoadData(body));
  EXPECT_EQ(*borrowing->GetNodeJSON("data.items"), R"([{"price":1}])");
  EXPECT_EQ(*borrowing->GetData(), *shared->GetData());
  EXPECT_EQ(Msg(dc_->BorrowDataBoard(required)->LoadData(R"({"items":[{}]})")),
            "节点 data 的子节点 items 加载失败：节点 items 缺少必需字段：price");
  EXPECT_EQ(borrowing->GetNodeJSON("data.nothing").error().message(), "节点不存在：data.nothing");

  auto provider = borrowing->GetDataProvider(items);
  ASSERT_TRUE(provider);
  // The definor handed in shares its node, yet the provider's copy only borrows it; a provider
  // therefore must not outlive the contract.
  EXPECT_TRUE(provider->definor().borrowed());
  // meta is not in the required set and was not loaded, so its node has no value yet and can be
  // set once.
  ASSERT_TRUE(borrowing->SetNodeData("data.meta", platform::Value(platform::MakeMap({{"k", platform::Value(int64_t{3})}}))));
  EXPECT_EQ(*borrowing->GetNodeJSON("data.meta"), R"({"k":3})");
  shared.reset();
  // Dropping the shared board brings the count back to the baseline while the borrowing board and
  // its provider are still alive. A share held by either would show here.
  EXPECT_EQ(dc_.use_count(), contractShares);
  EXPECT_EQ(items.node().use_count(), itemsShares);
  EXPECT_EQ(borrowing->requiredFields().size(), 1u);
}

TEST(BoardLoadTypeTest, UnknownTypeFieldNamesItself) {
  auto dc = NewDataContract();
  // Read from JSON so that the field can have the type "unknown". Its registration has input type
  // 1, which makes loading test it.
  ASSERT_TRUE(dc->UnmarshalJSON(R"({"name":"data","kind":"object","children":{"u":{"name":"u","kind":"field",)"
                                R"("fieldType":"unknown","registrations":[{"dcfieldholderKey":"h","executorId":"e","inputType":1}]}}})"));
  EXPECT_EQ(Msg(dc->NewDataBoard()->LoadData(R"({"u":1})")),
            "节点 data 的子节点 u 的值类型不匹配：节点 u 不能是未知类型，请检查");
  // Null is let through before the type is looked at, so even an unknown type does not fail.
  EXPECT_EQ(Msg(dc->NewDataBoard()->LoadData(R"({"u":null})")), "ok");
}

TEST(BoardTypeTest, FieldTypeValues) {
  platform::Time t;
  struct Case {
    FieldType ft;
    platform::Value v;
    const char* want;
  };
  // All numeric field types accept any number, whole or not: 1.5 passes for an int field and an
  // unsigned 3 for a float. ID takes any value, here a map. A time may be a time value or text in
  // one of several layouts, and text that cannot be read is quoted in the message. A type code
  // outside the table, 12, is not tested at all.
  const Case kCases[] = {
      {FieldType_ID, platform::Value(platform::MakeMap()), "ok"},
      {FieldType_String, "s", "ok"},
      {FieldType_String, true, "期望 string 类型，但得到 bool"},
      {FieldType_Int, 1.5, "ok"},
      {FieldType_Long, int64_t{3}, "ok"},
      {FieldType_Float, uint64_t{3}, "ok"},
      {FieldType_Int, "1", "期望数字类型，但得到 string"},
      {FieldType_Bool, false, "ok"},
      {FieldType_Bool, 0.0, "期望 bool 类型，但得到 float64"},
      {FieldType_Time, t, "ok"},
      {FieldType_Time, "2024-01-02T03:04:05Z", "ok"},
      {FieldType_Time, "2024-01-02T03:04:05+08:00", "ok"},
      {FieldType_Time, "2024-01-02 03:04:05", "ok"},
      {FieldType_Time, "2024-01-02", "ok"},
      {FieldType_Time, "yesterday", "期望 time 类型，但得到 string（无法识别的时间文本 \"yesterday\"）"},
      {FieldType_Time, 1.0, "期望 time 类型，但得到 float64"},
      {FieldType_Unknown, 1.0, "节点 f 不能是未知类型，请检查"},
      {static_cast<FieldType>(12), platform::Value(platform::MakeList()), "ok"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Msg(_validateFieldTypeValue(c.ft, c.v, "f")), c.want);
  }
  // Null passes for every code from 0 to 8, whatever the type asks of other values.
  for (int code = 0; code <= 8; ++code) {
    EXPECT_EQ(Msg(_validateFieldTypeValue(static_cast<FieldType>(code), platform::Value(), "f")), "ok");
  }
}

using BoardReadTest = BoardFixture;

TEST_F(BoardReadTest, BeforeLoading) {
  auto board = dc_->NewDataBoard();
  // An array is shown as [] even without rows, while meta, an object without a row, is left out.
  // Asked for by its own path below, the same object gives {}.
  EXPECT_EQ(*board->GetData(), R"({"items":[]})");
  EXPECT_EQ(*board->GetNodeJSON("data.items"), "[]");
  EXPECT_EQ(*board->GetNodeJSON("data.meta"), "{}");
  EXPECT_EQ(*board->GetNodeJSON("data"), R"({"items":[]})");

  auto fieldsOnly = NewDataContract();
  ASSERT_TRUE(fieldsOnly->ParamDefinor().AddParam("e", "h", "x", FieldType_Int, In));
  // With no array in the contract and no rows there is nothing at all to show, and that is an
  // error rather than {}.
  EXPECT_EQ(fieldsOnly->NewDataBoard()->GetData().error().message(), "数据板中没有数据被加载");
}

TEST_F(BoardReadTest, NumbersJsonCannotHoldAreErrors) {
  // A node can compute NaN or an infinity; the output then fails with the
  // writer's error instead of showing null.
  auto board = dc_->NewDataBoard();
  ASSERT_TRUE(board->LoadData(R"({"name":"n","items":[],"meta":{"k":1}})"));
  // Reaches into the loaded row directly, since loading JSON cannot produce NaN. The root row
  // holds this same map, so the value also shows up in GetData.
  auto& meta = static_cast<ObjectValueNode&>(*board->dataRoot()->children.at("meta"));
  (*meta.values[0].NodeData)["ratio"] = platform::Value(std::numeric_limits<double>::quiet_NaN());
  // Returns the text on success and the message on failure, so that an unexpected success appears
  // in the comparison.
  const auto error = [](const platform::Result<std::string>& r) { return r ? *r : r.error().message(); };
  EXPECT_EQ(error(board->GetData()), "json: unsupported value: NaN");
  EXPECT_EQ(error(board->GetNodeJSON("data.meta")), "json: unsupported value: NaN");
  (*meta.values[0].NodeData)["ratio"] = platform::Value(-std::numeric_limits<double>::infinity());
  EXPECT_EQ(error(board->GetData()), "json: unsupported value: -Inf");
}

TEST_F(BoardReadTest, NodeJSONErrors) {
  auto board = dc_->NewDataBoard();
  // A path of blanks counts as empty, but the leading space in " data" further down is not trimmed
  // and makes the path invalid.
  EXPECT_EQ(board->GetNodeJSON(" \t").error().message(), "输出节点路径不能为空");
  EXPECT_EQ(board->GetNodeJSON("data.nope").error().message(), "节点不存在：data.nope");
  EXPECT_EQ(board->GetNodeJSON("data.name").error().message(),
            "节点 data.name 不是对象或数组节点，不具备参数定义能力");
  EXPECT_EQ(board->GetNodeJSON(" data").error().message(), "数据合约路径应该以data开头");

  // A contract node added after the board was made has no value node.
  ASSERT_TRUE(dc_->ParamDefinor().AddSubDefinor("e", "h", "late", ParamDefinorType_Object, In));
  // The path is found in the contract but not in the board's own tree, which is built when the
  // board is made. Nodes must be in the contract before that.
  EXPECT_EQ(board->GetNodeJSON("data.late").error().message(), "数据树中找不到路径 data.late");
}

// What a chart writes below objects is answered: below objects the
// request left out, and over what the request sent at that place.
TEST(BoardReadWrittenBelowObjectsTest, AnswersWhatWasWritten) {
  auto dc = NewDataContract();
  auto root = dc->ParamDefinor();
  ASSERT_TRUE(root.AddParam("e", "h", "n", FieldType_Float, In));
  auto a = *root.AddSubDefinor("e", "h", "a", ParamDefinorType_Object, In);
  ASSERT_TRUE(a.AddParam("e", "h", "c", FieldType_Float, In));
  auto ab = *a.AddSubDefinor("e", "k", "b", ParamDefinorType_Object, Out);
  ASSERT_TRUE(ab.AddParam("e", "k", "total", FieldType_Float, Out));
  auto x = *root.AddSubDefinor("e", "k", "x", ParamDefinorType_Object, Out);
  auto xy = *x.AddSubDefinor("e", "k", "y", ParamDefinorType_Object, Out);
  ASSERT_TRUE(xy.AddParam("e", "k", "total", FieldType_Float, Out));
  // Only n and a.c are demanded. The objects b, x and y are written by the chart, so a request may
  // leave them out or send anything in their place.
  const RequiredFields required{{"data.n", true}, {"data.a.c", true}};
  // Loads the body, merges total = 6 at the path and returns the whole output followed by the
  // parent object's own JSON: for "data.x.y" the parent is "data.x". Both views must agree. A
  // failing step returns its message, which then shows up in the comparison.
  const auto merged = [&](const std::string& body, const std::string& path) {
    auto board = dc->NewDataBoard(required);
    if (auto loaded = board->LoadData(body); !loaded) return loaded.error().message();
    auto provider = board->GetDataProvider(*dc->ParamDefinorFromPath(path));
    if (!provider) return provider.error().message();
    if (auto st = provider->MergeToNodeData(platform::MakeMap({{"total", 6}})); !st) return st.error().message();
    return *board->GetData() + " " + *board->GetNodeJSON(path.substr(0, path.rfind('.')));
  };
  // Neither x nor y was sent, so the merge must create x in the root row and hang y in it;
  // otherwise the total would be held by y alone and be missing from the output.
  EXPECT_EQ(merged(R"({"n":1,"a":{"c":2}})", "data.x.y"), R"({"a":{"c":2},"n":1,"x":{"y":{"total":6}}} {"y":{"total":6}})");
  EXPECT_EQ(merged(R"({"n":1,"a":{"c":2}})", "data.a.b"), R"({"a":{"b":{"total":6},"c":2},"n":1} {"b":{"total":6},"c":2})");
  // The request sent text as b's total. It is not tested, as b is not required, and the written 6
  // replaces it.
  EXPECT_EQ(merged(R"({"n":1,"a":{"c":2,"b":{"total":"sent"}}})", "data.a.b"),
            R"({"a":{"b":{"total":6},"c":2},"n":1} {"b":{"total":6},"c":2})");
  // An object written whole below one left out.
  auto board = dc->NewDataBoard(required);
  ASSERT_TRUE(board->LoadData(R"({"n":1,"a":{"c":2}})"));
  // Unlike a merge, SetNodeData hands over a whole map; it too has to create the left-out object x
  // above.
  ASSERT_TRUE(board->SetNodeData("data.x.y", platform::Value(platform::MakeMap({{"total", 7}}))));
  EXPECT_EQ(*board->GetData(), R"({"a":{"c":2},"n":1,"x":{"y":{"total":7}}})");
}

TEST(BoardReadObjectBelowArrayTest, FirstElementOnly) {
  auto dc = NewDataContract();
  auto items = *dc->ParamDefinor().AddSubDefinor("e", "h", "items", ParamDefinorType_Array, In);
  auto sku = *items.AddSubDefinor("e", "h", "sku", ParamDefinorType_Object, In);
  ASSERT_TRUE(sku.AddParam("e", "h", "code", FieldType_String, In));
  auto board = dc->NewDataBoard();
  ASSERT_TRUE(board->LoadData(R"({"items":[{"sku":{"code":"a"}},{"sku":{"code":"b"}}]})"));
  // An object node answers with its first row even if it has one per array element. The other
  // elements are reached through the array, as the next line shows.
  EXPECT_EQ(*board->GetNodeJSON("data.items.sku"), R"({"code":"a"})");
  EXPECT_EQ(*board->GetNodeJSON("data.items"), R"([{"sku":{"code":"a"}},{"sku":{"code":"b"}}])");
}

using BoardSetTest = BoardFixture;

TEST_F(BoardSetTest, ObjectArrayAndFieldPaths) {
  auto board = dc_->NewDataBoard();
  // An object or array node can be set once. The second attempt is refused even though it brings
  // only an empty map, and the same goes for the empty list given to items below.
  ASSERT_TRUE(board->SetNodeData("data.meta", platform::Value(platform::MakeMap({{"k", 7}}))));
  EXPECT_EQ(Msg(board->SetNodeData("data.meta", platform::Value(platform::MakeMap()))),
            "对象查询器值已经存在，不能重复设置");
  // A path to a field has no value node of its own: the value is tested against the field's type
  // and put into the row of the object above.
  ASSERT_TRUE(board->SetNodeData("data.name", "written"));
  ASSERT_TRUE(board->SetNodeData("data.free", 1));  // not in the contract: written untested
  auto items = platform::MakeList({platform::Value(platform::MakeMap({{"price", 1}})),
                                   platform::Value(platform::MakeMap({{"price", 2}}))});
  ASSERT_TRUE(board->SetNodeData("data.items", platform::Value(items)));
  EXPECT_EQ(Msg(board->SetNodeData("data.items", platform::Value(platform::MakeList()))),
            "数组查询器值已经存在，不能重复设置");
  // All four writes end up in the root row, and the output lists the keys in sorted order.
  EXPECT_EQ(*board->GetData(), R"({"free":1,"items":[{"price":1},{"price":2}],"meta":{"k":7},"name":"written"})");
}

TEST_F(BoardSetTest, Errors) {
  auto board = dc_->NewDataBoard();
  struct Case {
    const char* path;
    platform::Value v;
    const char* want;
  };
  // The last two parts of the outcome depend on where the path is split: what stands before the
  // last dot is looked up as the parent. "nodot" and ".x" have no parent part and are invalid,
  // "data.nope.x" fails on its parent, and "other.x" on the root name. The literal 1 is reported
  // as int64, whereas numbers read from JSON are float64.
  const Case kCases[] = {
      {"data.meta", 1, "路径 data.meta 期望对象数据，但得到 int64"},
      {"data.items", platform::Value(platform::MakeMap()), "路径 data.items 期望数组数据，但得到 map[string]interface {}"},
      {"data.name", 1.0, "节点 name 的值类型不匹配：期望 string 类型，但得到 float64"},
      {"data.meta.k", "x", "节点 k 的值类型不匹配：期望数字类型，但得到 string"},
      {"nodot", 1, "路径 nodot 无效"},
      {".x", 1, "路径 .x 无效"},
      {"data.nope.x", 1, "节点不存在：data.nope"},
      {"other.x", 1, "数据合约路径应该以data开头"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Msg(board->SetNodeData(c.path, c.v)), c.want);
  }
}

TEST_F(BoardSetTest, FieldOfAnArrayPathAddsAGroup) {
  auto board = dc_->NewDataBoard();
  // Below an array there is no single row to put the field into, so each call adds a group with
  // one new row. Two calls on the same path give two elements; the 4 does not replace the 3.
  ASSERT_TRUE(board->SetNodeData("data.items.price", 3));
  ASSERT_TRUE(board->SetNodeData("data.items.price", 4));
  EXPECT_EQ(*board->GetNodeJSON("data.items"), R"([{"price":3},{"price":4}])");
}

}  // namespace
}  // namespace datacontract
