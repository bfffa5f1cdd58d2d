// The JSON state of a DB.
//
//   Writing   - exact form, connection config, refused values
//   Restoring - revisions, usage records with and without a hook manager,
//               value types of seed rows, missing members, bad input
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "test_support.h"

namespace zedu::database {
namespace {

using platform::Value;
using testing::MemoryDSN;
using testing::OpenDB;
using testing::TestHooks;
using testing::TestRecorder;

// Pins down how a DB's table model is written to JSON and read back. Price is the sample model:
// its field table supplies columns, a unique index and one seed row, which the writing tests
// compare as text and the restoring tests read back as typed values. Each test builds its own DB,
// applies edits that raise its revision, and calls MarshalJSON or UnmarshalJSON. The last tests
// cover failure: bad input must leave the model as it was, and a DB whose restore failed refuses
// saves and edits until one succeeds.
struct Price {
  TableName Table;
  std::string ID;
  int64_t Qty = 0;
  double Amount = 0;
  bool Active = false;
  platform::Time At;
  Unique QtyUnique;
  ValueOperation Op;

  static const ModelInfo& Model() {
    using T = Price;
    // Built on the first call and shared afterwards. The order of the column entries is the order
    // in the JSON and in a seed row's Fields, so qty is Fields[1] below. Table, QtyUnique and Op
    // produce no column: they become the table name, the unique index and the value_op member.
    static const ModelInfo info("Price", {
        Field("Table", &T::Table, R"(zedu:"table:prices")"),
        Field("ID", &T::ID, R"(zedu:"column:id;type:ID;primaryKey")"),
        Field("Qty", &T::Qty, R"(zedu:"column:qty;type:INTEGER;default:0")"),
        Field("Amount", &T::Amount, R"(zedu:"column:amount;type:DOUBLE")"),
        Field("Active", &T::Active, R"(zedu:"column:active;type:BOOL")"),
        Field("At", &T::At, R"(zedu:"column:at;type:DATETIME")"),
        Field("QtyUnique", &T::QtyUnique, R"t(zedu:"index:uq_qty;fields:(Qty)")t"),
        Field("Op", &T::Op),
    });
    return info;
  }
};

Price OnePrice() {
  Price p;
  p.ID = "p1";
  p.Qty = 3;
  p.Amount = 2.5;
  p.Active = true;
  // Nanosecond 0 gives the expected text "1970-01-01T00:00:00Z" whatever the clock says.
  p.At = platform::FromUnixNanos(0);
  // The depend column names the struct field ID, not the column id. Its value in this row, "p1",
  // becomes the depend_key in the JSON.
  p.Op = ValueOperation{OpSave, UpdateOverwrite, {"ID"}};
  return p;
}

TEST(StateWriting, ExactFormWithoutConnection) {
  auto db = DB::NewDB();
  ASSERT_TRUE(db->SetModels({OnePrice()}));
  // No EnsureTable is needed first: this call also creates the notes table, with its own name as
  // struct_name.
  ASSERT_TRUE(db->EnsureFieldEx("notes", FieldInfo{"body", "Body", datacontract::FieldType_String, 200, false, true, "''"}));
  ASSERT_TRUE(db->AddForeignKey("notes", ForeignKeyInfo{"fk_n", {"body"}, "prices", {"id"}}));
  auto json = db->MarshalJSON();
  ASSERT_TRUE(json) << json.error().message();
  // The whole text is compared, so member order and omissions count too. An empty default, a zero
  // max_length and empty index, foreign key or seed lists are left out, while primary_key and
  // not_null are written even when false. SetModels, EnsureFieldEx and AddForeignKey each add one
  // to the revision, which gives 3.
  EXPECT_EQ(*json,
            R"({"config":{"driver":"","dsn":""},"schemas":[)"
            R"({"table_name":"prices","struct_name":"Price","fields":[)"
            R"({"name":"id","struct_field":"ID","type":1,"primary_key":true,"not_null":false},)"
            R"({"name":"qty","struct_field":"Qty","type":3,"primary_key":false,"not_null":false,"default":"0"},)"
            R"({"name":"amount","struct_field":"Amount","type":5,"primary_key":false,"not_null":false},)"
            R"({"name":"active","struct_field":"Active","type":6,"primary_key":false,"not_null":false},)"
            R"({"name":"at","struct_field":"At","type":7,"primary_key":false,"not_null":false}],)"
            R"("unique_indexes":[{"name":"uq_qty","fields":["Qty"]}],)"
            R"("model_data":[{"value_op":{"op_type":1,"update_mode":1,"depend_cols":["ID"]},"fields":[)"
            R"({"column":"id","value":"p1"},{"column":"qty","value":3},{"column":"amount","value":2.5},)"
            R"({"column":"active","value":true},{"column":"at","value":"1970-01-01T00:00:00Z"}],"depend_key":"p1"}]},)"
            R"({"table_name":"notes","struct_name":"notes","fields":[)"
            R"({"name":"body","struct_field":"Body","type":2,"max_length":200,"primary_key":false,"not_null":true,"default":"''"}],)"
            R"("foreign_keys":[{"name":"fk_n","fields":["body"],"reference":{"struct_table_name":"prices","ref_fields":["id"]}}]}],)"
            R"("revision":3})");
}

TEST(StateWriting, ConfigComesFromTheConnection) {
  auto db = DB::NewDB();
  // Left at its defaults on purpose: the driver and DSN expected below are what Open settles on
  // for an empty configuration.
  Config cfg;
  ASSERT_TRUE(db->Open(cfg));
  auto json = db->MarshalJSON();
  ASSERT_TRUE(json);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // state is not compared.
  EXPECT_EQ(json->rfind(R"({"config":{"driver":"sqlite","dsn":"file::memory:?cache=shared"},"schemas":[],)", 0), 0u)
      << *json;
}

TEST(StateWriting, NumbersJSONCannotHoldAreRefused) {
  auto db = DB::NewDB();
  Price p = OnePrice();
  p.Amount = std::numeric_limits<double>::quiet_NaN();
  // SetModels accepts the NaN; it is refused only when the state is written, with an error instead
  // of invalid JSON.
  ASSERT_TRUE(db->SetModels({p}));
  auto json = db->MarshalJSON();
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message(), "序列化 DB 状态失败：json: unsupported value: NaN");
}

TEST(StateRestoring, RevisionsConfigAndSeedValueTypes) {
  auto src = DB::NewDB();
  ASSERT_TRUE(src->SetModels({OnePrice()}));
  ASSERT_TRUE(src->EnsureTable("extra"));
  auto json = src->MarshalJSON();
  ASSERT_TRUE(json);

  // The stored config names a file; restoring never switches to it.
  std::string state = *json;
  // The 8 characters replaced are exactly "dsn":"", which is empty because src was never opened.
  state.replace(state.find(R"("dsn":"")"), 8, R"("dsn":"/nonexistent/elsewhere.db")");
  auto db = OpenDB(MemoryDSN());
  const Config before = db->Config();
  ASSERT_TRUE(db->UnmarshalJSON(state));
  EXPECT_EQ(db->Config().DSN, before.DSN);
  // The revision comes from the state: two edits on src, SetModels and EnsureTable. The aligned
  // revision is not restored, and -1 marks a model that has not converged on this connection yet.
  EXPECT_EQ(db->Revision(), 2);
  EXPECT_EQ(db->AlignedRevision(), -1);
  EXPECT_EQ(db->Tables(), (std::vector<std::string>{"prices", "extra"}));

  auto rows = db->GetSchema("prices")->ModelData;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Fields[1].Value, Value(int64_t{3}));  // an integer again, not 3.0
  EXPECT_EQ(rows[0].Fields[2].Value, Value(2.5));
  EXPECT_EQ(rows[0].Fields[3].Value, Value(true));
  // The time stays text after a restore; it is not turned back into a time value.
  EXPECT_EQ(rows[0].Fields[4].Value, Value("1970-01-01T00:00:00Z"));

  // A restored model converges and seeds like the registered one.
  ASSERT_TRUE(db->Migrate());
  auto rs = db->Query("SELECT id, qty, amount, active FROM prices");
  ASSERT_TRUE(rs);
  // The bool seed value true comes back from the BOOL column as the integer 1.
  EXPECT_EQ(rs->rows, (std::vector<std::vector<Value>>{{Value("p1"), Value(int64_t{3}), Value(2.5), Value(int64_t{1})}}));

  // Saved again, the state reads the same.
  auto again = db->MarshalJSON();
  ASSERT_TRUE(again);
  // Compared from "schemas" on, because the config differs: src has no connection and db has one.
  // The compared part includes the revision, so Migrate must not have raised it.
  EXPECT_EQ(again->substr(again->find("\"schemas\"")), json->substr(json->find("\"schemas\"")));
}

TEST(StateRestoring, UsageRecordsWithAHookManager) {
  auto src = DB::NewDB();
  auto src_hooks = std::make_shared<TestHooks>();
  src->SetHookManage(src_hooks);
  ASSERT_TRUE(src->EnsureTable("orders"));
  ASSERT_TRUE(src->EnsureFieldEx("orders", FieldInfo{"code", "code", datacontract::FieldType_String, 0, false, false, ""}));
  ASSERT_TRUE(src->EnsureFieldEx("orders", FieldInfo{"note", "note", datacontract::FieldType_String, 0, false, false, ""}));
  // Two uses recorded on the same column add up to the {"uses":2} expected in the JSON.
  src_hooks->RecordFieldUsage("e1", src->EnsureFieldRecorder("orders", "code"));
  src_hooks->RecordFieldUsage("e2", src->EnsureFieldRecorder("orders", "code"));
  (void)src->EnsureFieldRecorder("orders", "note");  // an empty record exports nothing
  auto json = src->MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("name":"code","struct_field":"code","type":2,"primary_key":false,"not_null":false,"recorder_cfg":{"uses":2}})"),
            std::string::npos)
      << *json;
  EXPECT_EQ(json->find(R"("name":"note","struct_field":"note","type":2,"primary_key":false,"not_null":false,"recorder_cfg")"),
            std::string::npos);

  auto db = DB::NewDB();
  auto hooks = std::make_shared<TestHooks>();
  db->SetHookManage(hooks);
  ASSERT_TRUE(db->UnmarshalJSON(*json));
  EXPECT_EQ(hooks->created, 1);  // only the column with a stored record
  EXPECT_FALSE(db->CanRemoveField("orders", "code"));
  EXPECT_TRUE(db->CanRemoveField("orders", "note"));
  // Looking a recorder up does not create one, and neither did CanRemoveField just above, so note
  // still has none.
  EXPECT_FALSE(db->FindFieldRecorder("orders", "note"));
  EXPECT_EQ(dynamic_cast<TestRecorder*>(db->FindFieldRecorder("orders", "code").get())->uses, 2);
  EXPECT_EQ(db->RemoveField("orders", "code").error().message(), "字段 code 已被功能使用，不允许删除");

  // A record that cannot be read starts empty; the restore still succeeds.
  std::string broken = *json;
  // The 10 characters replaced are exactly {"uses":2}. The result is still valid JSON, so only the
  // hook's own reading of the record can fail.
  broken.replace(broken.find(R"({"uses":2})"), 10, R"({"uses":"many"})");
  auto db2 = DB::NewDB();
  db2->SetHookManage(std::make_shared<TestHooks>());
  ASSERT_TRUE(db2->UnmarshalJSON(broken));
  // The two stored uses are lost with the unreadable record, so the column no longer counts as
  // used.
  EXPECT_TRUE(db2->CanRemoveField("orders", "code"));
}

TEST(StateRestoring, WithoutAHookManagerRecordsAreKeptAsRead) {
  const std::string state =
      R"({"config":{"driver":"sqlite","dsn":"x.db"},"schemas":[{"table_name":"t","struct_name":"t","fields":[)"
      R"({"name":"c","struct_field":"c","type":2,"primary_key":false,"not_null":false,"recorder_cfg":{"apps":[{"app_id":"a","versions":[]}],"z":1}}]}],"revision":7})";
  auto db = DB::NewDB();
  ASSERT_TRUE(db->UnmarshalJSON(state));
  EXPECT_EQ(db->Revision(), 7);
  auto json = db->MarshalJSON();
  ASSERT_TRUE(json);
  // With no hook manager to interpret it, the record must pass through restore and save unchanged,
  // including members such as z.
  EXPECT_NE(json->find(R"("recorder_cfg":{"apps":[{"app_id":"a","versions":[]}],"z":1})"), std::string::npos) << *json;
}

TEST(StateRestoring, MissingMembersAndBadInput) {
  auto db = DB::NewDB();
  // The upper-case TABLE_NAME is still matched to table_name, as the lookup of "t" below shows.
  // Config, revision and struct_name are absent and do not make the restore fail.
  ASSERT_TRUE(db->UnmarshalJSON(R"({"schemas":[{"TABLE_NAME":"t","fields":[{"name":"id","type":1}]}]})"));
  auto s = db->GetSchema("t");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->ForeignKeys.empty());
  EXPECT_TRUE(s->UniqueIndexes.empty());
  EXPECT_TRUE(s->ModelData.empty());
  EXPECT_EQ(s->Fields[0].ValueType, datacontract::FieldType_ID);

  struct Case {
    const char* in;
    // A null want means that only the common prefix is checked, leaving the JSON parser's own
    // wording open.
    const char* want;
  };
  const Case cases[] = {
      {"{", nullptr},
      {"[]", "反序列化 DB 状态失败：DB 状态 应为对象，得到 []interface {}"},
      {R"({"schemas":{}})", "反序列化 DB 状态失败：\"schemas\" 应为数组，得到 map[string]interface {}"},
      {R"({"schemas":[{"fields":[{"type":"id"}]}]})", "反序列化 DB 状态失败：\"type\" 应为整数，得到 string"},
      {R"({"schemas":[{"fields":[{"type":1.5}]}]})", "反序列化 DB 状态失败：\"type\" 应为整数，得到 1.5"},
      {R"({"revision":"7"})", "反序列化 DB 状态失败：\"revision\" 应为整数，得到 string"},
      {R"({"schemas":[{"foreign_keys":[{"fields":[1]}]}]})", "反序列化 DB 状态失败：\"fields\" 的元素应为文本，得到 float64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto st = db->UnmarshalJSON(c.in);
    ASSERT_FALSE(st);
    if (c.want) EXPECT_EQ(st.error().message(), c.want);
    else EXPECT_EQ(st.error().message().rfind("反序列化 DB 状态失败：", 0), 0u);
    // The cases share one DB, so this also shows that no earlier failure left a partial model
    // behind for the next case.
    EXPECT_EQ(db->Tables(), (std::vector<std::string>{"t"})) << "the model stays";
  }
}

TEST(StateRestoring, AfterAFailedRestoreNothingIsSavedOrEdited) {
  testing::TempDir dir;
  auto db = testing::OpenDB(dir.File("data.db"));
  ASSERT_TRUE(db->EnsureTable("t"));
  ASSERT_TRUE(db->EnsureFieldEx("t", FieldInfo{"name", "name", datacontract::FieldType_String, 0, false, false, ""}));
  // Puts the table into the file itself, so that it and its row outlive this DB object and are
  // there for the second open.
  ASSERT_TRUE(db->EnsureSchema());
  ASSERT_TRUE(db->Exec("INSERT INTO t (id, name) VALUES ('a', 'apple')"));
  auto stored = db->MarshalJSON();
  ASSERT_TRUE(stored);

  // The restore at the next start fails.
  db = testing::OpenDB(dir.File("data.db"));
  ASSERT_FALSE(db->UnmarshalJSON(R"({"schemas": 42})"));
  auto saved = db->MarshalJSON();
  // The message dereferences saved, which is fine because it is evaluated only when saved does
  // hold a value.
  ASSERT_FALSE(saved) << "an empty model would replace the stored one: " << *saved;
  // The refusal repeats the error of the failed restore after its own text, so the cause is still
  // visible at a later save.
  EXPECT_EQ(saved.error().message(),
            "DB 状态恢复失败，恢复成功之前不能保存：反序列化 DB 状态失败：\"schemas\" 应为数组，得到 float64");

  const std::string refused =
      "DB 状态恢复失败，恢复成功之前不能修改表模型：反序列化 DB 状态失败：\"schemas\" 应为数组，得到 float64";
  const FieldInfo col{"c", "c", datacontract::FieldType_Int, 0, false, false, ""};
  // After the failed restore the model holds no table t and no key fk, yet each edit must return
  // the refusal text and not a complaint about a missing name. The check therefore has to come
  // before any lookup.
  const std::pair<const char*, std::function<platform::Status()>> edits[] = {
      {"EnsureTable", [&] { return db->EnsureTable("t"); }},
      {"RenameTable", [&] { return db->RenameTable("t", "u"); }},
      {"EnsureFieldEx", [&] { return db->EnsureFieldEx("t", col); }},
      {"UpdateField", [&] { return db->UpdateField("t", "name", FieldPatch{.NewDefault = "'x'"}); }},
      {"AddForeignKey",
       [&]() -> platform::Status {
         // AddForeignKey returns a result with a value, so TRY passes its error on and success is
         // turned into a plain Status to fit the list.
         TRY(db->AddForeignKey("t", ForeignKeyInfo{"fk", {"name"}, "t", {"id"}}));
         return platform::Ok();
       }},
      {"RemoveForeignKey", [&] { return db->RemoveForeignKey("t", "fk"); }},
      {"RemoveTable", [&] { return db->RemoveTable("t"); }},
      {"RemoveField", [&] { return db->RemoveField("t", "name"); }},
  };
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    auto st = edit();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), refused);
  }
  // No refused edit may count as a change, so the revision stays where a new DB starts.
  EXPECT_EQ(db->Revision(), 0);
  // The file keeps its table and rows through a start's migration.
  ASSERT_TRUE(db->Migrate());
  // The model is empty here, so this shows that migrating does not drop a table the model does not
  // know.
  auto rows = db->Query("SELECT name FROM t");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->rows.size(), 1u);

  // A restore that succeeds lifts both refusals.
  ASSERT_TRUE(db->UnmarshalJSON(*stored));
  // The same column that was refused above is now accepted, since t is back in the model.
  EXPECT_TRUE(db->EnsureFieldEx("t", col));
  EXPECT_TRUE(db->MarshalJSON());
}

}  // namespace
}  // namespace zedu::database
