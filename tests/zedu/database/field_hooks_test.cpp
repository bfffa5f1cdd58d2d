// Usage records of columns, the column look-up and FieldUsage.
#include <gtest/gtest.h>

#include "platform/json.h"
#include "test_support.h"
#include "zedu/database/field_usage.h"

namespace zedu::database {
namespace {

using testing::TestHooks;

// Builds the model the column tests share: "orders" gets a "code" column on top of the "id" that
// EnsureTable itself brings, while "lines" keeps "id" alone. The column order matters to the
// ForEachField test.
std::shared_ptr<DB> ModelWithOrders() {
  auto db = DB::NewDB();
  EXPECT_TRUE(db->EnsureTable("orders"));
  EXPECT_TRUE(db->EnsureFieldEx("orders", FieldInfo{"code", "Code", datacontract::FieldType_String, 0, false, false, ""}));
  EXPECT_TRUE(db->EnsureTable("lines"));
  return db;
}

// With no hook manager set, asking for a record yields null even for an existing column, and
// nothing stands in the way of removing that column.
TEST(FieldHooks, WithoutAHookManagerNothingIsMade) {
  auto db = ModelWithOrders();
  EXPECT_FALSE(db->Hooks());
  EXPECT_FALSE(db->EnsureFieldRecorder("orders", "code"));
  EXPECT_FALSE(db->FindFieldRecorder("orders", "code"));
  EXPECT_TRUE(db->CanRemoveField("orders", "code"));
}

TEST(FieldHooks, RecordsAreMadeOnceAndConsulted) {
  auto db = ModelWithOrders();
  auto hooks = std::make_shared<TestHooks>();
  db->SetHookManage(hooks);
  EXPECT_EQ(db->Hooks(), hooks);
  auto rec = db->EnsureFieldRecorder("orders", "code");
  ASSERT_TRUE(rec);
  // A second request returns the same recorder, so usages recorded through either pointer land in
  // one place; `created` stays at 1.
  EXPECT_EQ(db->EnsureFieldRecorder("orders", "code"), rec);
  EXPECT_EQ(hooks->created, 1);
  // An unknown column or table yields null before the hook manager is asked to create anything,
  // hence the unchanged count below.
  EXPECT_FALSE(db->EnsureFieldRecorder("orders", "missing"));
  EXPECT_FALSE(db->EnsureFieldRecorder("missing", "code"));
  EXPECT_EQ(hooks->created, 1);

  // While "e1" uses the column its removal is refused; releasing that one usage allows it again,
  // though the record itself still exists.
  hooks->RecordFieldUsage("e1", rec);
  EXPECT_FALSE(db->CanRemoveField("orders", "code"));
  EXPECT_TRUE(db->CanRemoveField("orders", "id"));       // no record
  EXPECT_TRUE(db->CanRemoveField("orders", "missing"));  // no column
  EXPECT_TRUE(db->CanRemoveField("missing", "code"));    // no table
  hooks->ReleaseFieldUsage("e1", db->FindFieldRecorder("orders", "code"));
  EXPECT_TRUE(db->CanRemoveField("orders", "code"));
}

TEST(FieldHooks, ForEachFieldVisitsEveryColumnInModelOrder) {
  auto db = ModelWithOrders();
  db->SetHookManage(std::make_shared<TestHooks>());
  (void)db->EnsureFieldRecorder("orders", "code");
  // Each entry is "table.column", with "*" added if a record existed when the column was visited.
  std::vector<std::string> seen;
  // The callback may call back into the DB.
  db->ForEachField([&](const std::string& table, const std::string& column, const std::shared_ptr<FieldUsageRecorder>& rec) {
    seen.push_back(table + "." + column + (rec ? "*" : ""));
    (void)db->EnsureFieldRecorder(table, column);
  });
  // "lines.id" has no star although the callback makes its record: the recorder is passed in
  // before the callback body runs.
  EXPECT_EQ(seen, (std::vector<std::string>{"orders.id", "orders.code*", "lines.id"}));
  EXPECT_TRUE(db->FindFieldRecorder("lines", "id"));
}

TEST(FieldHooks, LookupField) {
  auto db = ModelWithOrders();
  auto id = db->LookupField("orders", "id");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->ValueType, datacontract::FieldType_ID);
  EXPECT_EQ(id->StructField, "ID");
  EXPECT_EQ(db->LookupField("orders", "code")->StructField, "Code");
  // The table is checked first, so a column's name given as the table reports the table as
  // undefined.
  EXPECT_EQ(db->LookupField("code", "code").error().message(), "表 \"code\" 未在 Schema 中定义");
  EXPECT_EQ(db->LookupField("lines", "code").error().message(), "表 \"lines\" 中不存在字段 \"code\"");
}

TEST(FieldUsageJson, WrittenAndRead) {
  struct Case {
    FieldUsage u;
    const char* json;
  };
  // HasDefault is set by hand so that this case covers the "hasDefault" key.
  FieldUsage with_default = UsageDefaultOnly();
  with_default.HasDefault = true;
  const Case cases[] = {
      {UsageInserted(), R"({"source":1})"},
      {UsageReturning(), R"({"source":0,"isReturning":true})"},
      {UsageParentPassed(), R"({"source":2})"},
      {with_default, R"({"source":3,"hasDefault":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    platform::JsonWriter w;
    WriteJson(w, c.u);
    // The text must match exactly: "source" is written even when 0, whereas a flag that is false
    // is left out and reads back as false.
    EXPECT_EQ(w.str(), c.json);
    auto back = FieldUsageFromValue(*platform::ParseJson(c.json));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Source, c.u.Source);
    EXPECT_EQ(back->HasDefault, c.u.HasDefault);
    EXPECT_EQ(back->IsReturning, c.u.IsReturning);
  }
  EXPECT_TRUE(UsageInserted().IsFromDC());
  EXPECT_TRUE(UsageParentPassed().IsFromParent());
  EXPECT_TRUE(UsageDefaultOnly().IsFromConstant());
  // Wrongly typed values are refused, not converted: a string is no source, and 1 is no boolean.
  EXPECT_FALSE(FieldUsageFromValue(*platform::ParseJson(R"({"source":"dc"})")));
  EXPECT_FALSE(FieldUsageFromValue(*platform::ParseJson(R"({"isReturning":1})")));
}

}  // namespace
}  // namespace zedu::database
