// The helpers the data operations share: name checks, column usage through
// the hook manager, data-contract registrations, dynamic values read from a
// board and result rows written back.
#include "zedu/datacontractexecutors/helpers.h"

#include <gtest/gtest.h>

#include "datacontract/data_contract.h"
#include "datacontract/data_provider.h"
#include "platform/json.h"
#include "zedu/database/test_support.h"

namespace zedu::datacontractexecutors {
namespace {

using datacontract::FieldType_Int;
using datacontract::FieldType_String;
using platform::Value;

std::string Err(const platform::Status& st) { return st ? "" : st.error().message(); }

TEST(NameChecks, Cases) {
  const std::string s64(64, 'a'), s65(65, 'a');
  std::string zh64;
  for (int i = 0; i < 64; ++i) zh64 += "名";
  struct Case {
    std::string name, got, want;
  };
  const Case cases[] = {
      {"table ok", Err(validateIdentifier("orders_2", "表名")), ""},
      {"table empty", Err(validateIdentifier("", "表名")), "表名不能为空"},
      // Tables and columns take what the table manager takes: the statements
      // quote every name.
      {"table named in Chinese", Err(validateIdentifier("订单明细表", "主表名")), ""},
      {"table digit first, with a dot and a dash", Err(validateIdentifier("9a.b-c", "表名")), ""},
      {"table with a space", Err(validateIdentifier("a b", "表名")), "表名 \"a b\" 含非法字符"},
      {"table with a double quote", Err(validateIdentifier("a\"b", "表名")), "表名 \"a\\\"b\" 含非法字符"},
      {"table with a semicolon", Err(validateIdentifier("t;DROP", "表名")), "表名 \"t;DROP\" 含非法字符"},
      {"table blank", Err(validateIdentifier("  ", "表名")), "表名不能为空"},
      {"64 bytes", Err(validateDBField(s64)), ""},
      {"65 characters", Err(validateDBField(s65)), "数据库字段名 \"" + s65 + "\" 过长（最多 64 字符）"},
      {"64 Chinese characters", Err(validateDBField(zh64)), ""},
      {"column empty", Err(validateDBField("")), "数据库字段名不能为空"},
      {"column with a control character", Err(validateDBField("a\tb")), "数据库字段名 \"a\\tb\" 含非法字符"},
      {"column with a backquote", Err(validateDBField("a`b")), "数据库字段名 \"a`b\" 含非法字符"},
      {"dc field with a dot", Err(validateDCField("a.b")), "DC 字段名 'a.b' 不能包含 '.'"},
      {"dc field empty", Err(validateDCField("")), "DC 字段名不能为空"},
      {"dc field space", Err(validateDCField("a b")), "DC 字段名 'a b' 包含非法字符，只能包含字母、数字、下划线"},
      {"dc field underscore first", Err(validateDCField("_x1")), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  const std::string key = generateDcfieldholderKey();
  ASSERT_EQ(key.size(), 36u);
  EXPECT_EQ(key[14], '4');
}

TEST(FieldUsageHelpers, RecordAndRelease) {
  auto db = database::DB::NewDB();
  ASSERT_TRUE(db->EnsureTable("orders"));
  // Nothing happens without a DB, without a hook manager, or for a column
  // the model lacks.
  recordFieldUsage(nullptr, "e1", "orders", "id");
  recordFieldUsage(db.get(), "e1", "orders", "id");
  EXPECT_FALSE(db->FindFieldRecorder("orders", "id"));
  auto hooks = std::make_shared<database::testing::TestHooks>();
  db->SetHookManage(hooks);
  recordFieldUsage(db.get(), "e1", "orders", "missing");
  releaseFieldUsage(db.get(), "e1", "orders", "id");  // no record yet: nothing made
  EXPECT_FALSE(db->FindFieldRecorder("orders", "id"));

  recordFieldUsage(db.get(), "e1", "orders", "id");
  EXPECT_TRUE(db->FindFieldRecorder("orders", "id"));
  EXPECT_FALSE(db->CanRemoveField("orders", "id"));
  releaseFieldUsage(db.get(), "e1", "orders", "id");
  EXPECT_TRUE(db->CanRemoveField("orders", "id"));
}

// data.filter {minPrice, kind, note, tags} (read), data.rows[] {code, qty} (read),
// data.out {} and data.list[] for results.
class BoardFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = dc_->ParamDefinor();
    filter_ = *root.AddSubDefinor("e", "h", "filter", datacontract::ParamDefinorType_Object, In);
    rows_ = *root.AddSubDefinor("e", "h", "rows", datacontract::ParamDefinorType_Array, In);
    ASSERT_TRUE(registerDynamicValueToDC(filter_, "e", "minPrice", "float", "h"));
    ASSERT_TRUE(registerDynamicValueToDC(filter_, "e", "kind", "unknown", "h"));
    ASSERT_TRUE(registerDynamicValueToDC(filter_, "e", "note", "", "h"));
    ASSERT_TRUE(registerDynamicValueToDC(filter_, "e", "tags", "id", "h"));  // ids take any value
    ASSERT_TRUE(registerFieldToDC(rows_, "e", "h", "code", FieldType_String));
    ASSERT_TRUE(registerFieldToDC(rows_, "e", "h", "qty", FieldType_Int));
    out_ = *root.AddSubDefinor("e", "h", "out", datacontract::ParamDefinorType_Object, Out);
    list_ = *root.AddSubDefinor("e", "h", "list", datacontract::ParamDefinorType_Array, Out);
  }

  // Every input field is required: the board is loaded with both parts.
  std::string Read(const datacontract::ParamDefinor& pd, const std::string& filter, const std::string& rows) {
    const std::string input = R"({"filter":)" + filter + R"(,"rows":)" + rows + "}";
    auto board = dc_->NewDataBoard();
    auto loaded = board->LoadData(input);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message());
    auto values = ReadDynamicValues(pd, board, "e");
    if (!values) return values.error().message();
    return platform::ToJson(Value(platform::MakeRef<platform::Map>(*values)));
  }

  static constexpr auto In = datacontract::ParamInputType_UserInput;
  static constexpr auto Out = datacontract::ParamInputType_ProcessorFilled;
  std::shared_ptr<datacontract::DataContract> dc_ = datacontract::NewDataContract();
  datacontract::ParamDefinor filter_, rows_, out_, list_;
};

TEST_F(BoardFixture, Registrations) {
  // Unknown and empty type words register string fields; an existing field
  // of a compatible type (id for a string field) keeps its own type; another
  // type under the same name is refused, naming the field and its type.
  EXPECT_EQ((*filter_.GetParam("kind"))->GetFieldType(), FieldType_String);
  EXPECT_EQ((*filter_.GetParam("note"))->GetFieldType(), FieldType_String);
  ASSERT_TRUE(registerFieldToDC(rows_, "e2", "h2", "code", datacontract::FieldType_ID));
  ASSERT_TRUE(registerDynamicValueToDC(rows_, "e2", "code", "id", "h3"));
  EXPECT_EQ((*rows_.GetParam("code"))->GetFieldType(), FieldType_String);
  const std::string taken =
      "字段 data.rows.qty 已经存在，类型为 int，与要创建的类型 string 不一致，添加出错";
  EXPECT_EQ(Err(registerFieldToDC(rows_, "e2", "h2", "qty", FieldType_String)), taken);
  EXPECT_EQ(Err(registerDynamicValueToDC(rows_, "e2", "qty", "string", "h3")), taken);
  unregisterFieldFromDC(rows_, "h2", "code");
  unregisterFieldFromDC(rows_, "h2", "never");  // nothing to undo
  EXPECT_TRUE(rows_.GetParam("code"));
}

TEST_F(BoardFixture, ReadDynamicValues) {
  const std::string filter = R"({"minPrice":10,"kind":"x","note":"n","tags":["a"]})";
  const std::string row = R"([{"code":"z","qty":0}])";
  EXPECT_EQ(Read(rows_, filter, R"([{"code":"a","qty":1},{"code":null,"qty":2},{"code":"c","qty":null}])"),
            R"({"code":["a","c"],"qty":[1,2]})");
  // A null sent is a value to compare with (as SQL does); beside other
  // rows' values it adds nothing.
  EXPECT_EQ(Read(rows_, filter, R"([{"code":"a","qty":null}])"), R"({"code":"a","qty":null})");
  EXPECT_EQ(Read(rows_, filter, "[]"), "{}");
  // An object node hands on scalars and nulls only: the list under "tags" is
  // left out.
  EXPECT_EQ(Read(filter_, filter, row), R"({"kind":"x","minPrice":10,"note":"n"})");
  EXPECT_EQ(Read(filter_, R"({"minPrice":null,"kind":"x","note":"n","tags":["a"]})", row),
            R"({"kind":"x","minPrice":null,"note":"n"})");
}

TEST_F(BoardFixture, ReadDynamicValuesOfFieldsWrittenUpstream) {
  // "total" is written by node w before e registers it as a key it reads:
  // e reads it all the same. "other" is only written by w: e leaves it out.
  ASSERT_TRUE(filter_.AddParam("w", "hw", "total", datacontract::FieldType_Float, Out));
  ASSERT_TRUE(filter_.AddParam("w", "hw", "other", FieldType_String, Out));
  ASSERT_TRUE(registerDynamicValueToDC(filter_, "e", "total", "float", "h"));
  ASSERT_TRUE(rows_.AddParam("w", "hw", "sum", FieldType_Int, Out));
  ASSERT_TRUE(registerFieldToDC(rows_, "e", "h", "sum", FieldType_Int));
  EXPECT_EQ(Read(filter_, R"({"minPrice":1,"kind":"k","note":"n","tags":"t","total":2.5,"other":"o"})", "[]"),
            R"({"kind":"k","minPrice":1,"note":"n","tags":"t","total":2.5})");
  // In an array the rows keep only what the request loads; a writer upstream
  // fills "sum" into them (here by hand).
  auto board = dc_->NewDataBoard();
  ASSERT_TRUE(board->LoadData(R"({"filter":{"minPrice":1,"kind":"k","note":"n","tags":"t"},"rows":[{"code":"a","qty":1}]})"));
  auto rows = board->GetDataProvider(rows_);
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->MergeNodeDataByIndex(0, platform::MakeRef<platform::Map>(platform::Map{{"sum", Value(7)}})));
  auto values = ReadDynamicValues(rows_, board, "e");
  ASSERT_TRUE(values);
  EXPECT_EQ(platform::ToJson(Value(platform::MakeRef<platform::Map>(*values))), R"({"code":"a","qty":1,"sum":7})");
  // Another executor reads neither field of w's.
  values = ReadDynamicValues(filter_, board, "x");
  ASSERT_TRUE(values);
  EXPECT_EQ(platform::ToJson(Value(platform::MakeRef<platform::Map>(*values))), R"({"kind":"k","minPrice":1,"note":"n","tags":"t"})");
}

TEST_F(BoardFixture, ExportResults) {
  auto board = dc_->NewDataBoard();
  ASSERT_TRUE(board->LoadData(R"({"filter":{"minPrice":1,"kind":"k","note":"n","tags":"t"},"rows":[]})"));
  auto row = [](const std::string& json) { return platform::ParseJson(json)->as_map(); };
  // Object: merged into its one row.
  ASSERT_TRUE(ExportResults(out_, board, {row(R"({"id":1,"a":"x"})"), row(R"({"id":2})")}, "h", {}));
  EXPECT_EQ(*board->GetNodeJSON("data.out"), R"({"a":"x","id":2})");
  // Array without rows: new rows.
  ASSERT_TRUE(ExportResults(list_, board, {row(R"({"id":1})"), row(R"({"id":2})")}, "h", {}));
  EXPECT_EQ(*board->GetNodeJSON("data.list"), R"([{"id":1},{"id":2}])");
  // One group holding two rows: merged by index; a third result row fails
  // after the first two were merged.
  auto st = ExportResults(list_, board, {row(R"({"v":"a"})"), row(R"({"v":"b"})"), row(R"({"v":"c"})")}, "h", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("导出结果失败：", 0), 0u) << st.error().message();
  EXPECT_EQ(*board->GetNodeJSON("data.list"), R"([{"id":1,"v":"a"},{"id":2,"v":"b"}])");
}

}  // namespace
}  // namespace zedu::datacontractexecutors
