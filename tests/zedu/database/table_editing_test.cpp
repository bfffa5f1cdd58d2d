// Run-time editing of the table model (the model only; convergence has its
// own tests).
//
//   Names       - the name rule and default literals
//   Tables      - EnsureTable, RenameTable, RemoveTable, listings
//   Columns     - EnsureFieldEx, UpdateField guards, RemoveField guards
//   Keys        - AddForeignKey, RemoveForeignKey, generated names
#include <gtest/gtest.h>

#include "test_support.h"

namespace zedu::database {
namespace {

using datacontract::FieldType_ID;
using datacontract::FieldType_Int;
using datacontract::FieldType_String;
using testing::TestHooks;
using testing::TestRecorder;

// Accepts any result that tests as true on success and carries an error message, so it serves
// plain statuses as well as results that hold a value.
std::string Err(const auto& s) { return s ? std::string("<ok>") : s.error().message(); }

// Uses one name for both the column and the struct field, and makes a nullable text column without
// a length.
FieldInfo Text(std::string name, std::string def = "") {
  return FieldInfo{name, name, FieldType_String, 0, false, false, std::move(def)};
}

// A model with table "orders" (id, code, amount) and table "lines"
// (id, order_id -> orders.id), and a hook manager.
class TableEditing : public ::testing::Test {
 protected:
  // The order matters: the key can be added only when orders, its id and lines.order_id exist. The
  // base revision is read last, so that tests count just their own changes.
  void SetUp() override {
    db_ = DB::NewDB();
    hooks_ = std::make_shared<TestHooks>();
    db_->SetHookManage(hooks_);
    ASSERT_TRUE(db_->EnsureTable("orders"));
    ASSERT_TRUE(db_->EnsureFieldEx("orders", Text("code")));
    ASSERT_TRUE(db_->EnsureFieldEx("orders", FieldInfo{"amount", "Amount", FieldType_Int, 0, false, true, "0"}));
    ASSERT_TRUE(db_->EnsureTable("lines"));
    ASSERT_TRUE(db_->EnsureFieldEx("lines", FieldInfo{"order_id", "order_id", FieldType_ID, 0, false, false, ""}));
    ASSERT_TRUE(db_->AddForeignKey("lines", ForeignKeyInfo{"fk_lines_orders", {"order_id"}, "orders", {"id"}}));
    base_ = db_->Revision();
  }

  // Marks a column as used by one executor.
  void Use(const std::string& table, const std::string& column) {
    // Looks the recorder up by table and column and files the use under exec-1. A test that ends
    // the use has to release it under the same name.
    auto rec = db_->EnsureFieldRecorder(table, column);
    ASSERT_TRUE(rec);
    hooks_->RecordFieldUsage("exec-1", rec);
  }

  std::shared_ptr<DB> db_;
  std::shared_ptr<TestHooks> hooks_;
  // The revision after setup. Refused calls must leave the model at this number, and an accepted
  // change adds one.
  int64_t base_ = 0;
};

TEST(EditingNames, Rule) {
  // The limit is 64 characters, not bytes. Each of these characters takes three bytes in UTF-8, so
  // the accepted name is 192 bytes long; one more letter makes 65 characters and is refused.
  std::string chinese64, chinese65;
  for (int i = 0; i < 64; ++i) chinese64 += "表";
  chinese65 = chinese64 + "x";
  struct Case {
    std::string name;
    std::string want;
  };
  // Blank names, including one made of the wide space U+3000, count as empty. The name with a zero
  // byte is built with an explicit length, since the constructor would otherwise stop at that
  // byte. Messages show control characters and quotes escaped.
  const Case cases[] = {
      {"orders_2024", "<ok>"},
      {chinese64, "<ok>"},
      {"", "表名不能为空"},
      {"   ", "表名不能为空"},
      {"\u3000", "表名不能为空"},
      {"a b", "表名 \"a b\" 含非法字符"},
      {"a;b", "表名 \"a;b\" 含非法字符"},
      {"a\"b", "表名 \"a\\\"b\" 含非法字符"},
      {"a'b", "表名 \"a'b\" 含非法字符"},
      {"a`b", "表名 \"a`b\" 含非法字符"},
      {"a\tb", "表名 \"a\\tb\" 含非法字符"},
      {std::string("a\0b", 3), "表名 \"a\\x00b\" 含非法字符"},
      {chinese65, "表名 \"" + chinese65 + "\" 过长（最多 64 字符）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the label that opens the message, so the same rule serves tables,
    // fields and keys.
    EXPECT_EQ(Err(_validateSchemaName(c.name, "表名")), c.want);
  }
}

// Calling EnsureTable again for a table that has its id is a success without a new revision; a new
// table costs one and starts with the id column alone.
TEST_F(TableEditing, EnsureTable) {
  EXPECT_EQ(Err(db_->EnsureTable("")), "表名不能为空");
  ASSERT_TRUE(db_->EnsureTable("orders"));  // has its id: no change
  EXPECT_EQ(db_->Revision(), base_);
  ASSERT_TRUE(db_->EnsureTable("fresh"));
  EXPECT_EQ(db_->Revision(), base_ + 1);
  auto infos = db_->GetTableFieldInfos("fresh");
  ASSERT_TRUE(infos);
  ASSERT_EQ(infos->size(), 1u);
  const FieldInfo& id = (*infos)[0];
  EXPECT_EQ(id.Name, "id");
  EXPECT_EQ(id.StructField, "ID");
  EXPECT_EQ(id.ValueType, FieldType_ID);
  EXPECT_TRUE(id.PrimaryKey);
  EXPECT_TRUE(id.NotNull);

  // A table made by EnsureFieldEx has no id until EnsureTable appends it.
  ASSERT_TRUE(db_->EnsureFieldEx("bare", Text("x")));
  ASSERT_EQ(db_->GetTableFieldInfos("bare")->size(), 1u);
  ASSERT_TRUE(db_->EnsureTable("bare"));
  auto bare = db_->GetTableFieldInfos("bare");
  ASSERT_EQ(bare->size(), 2u);
  // The missing id is appended after the existing column, not put in front of it.
  EXPECT_EQ((*bare)[1].Name, "id");
  // Tables are listed in the order in which they were created, not by name.
  EXPECT_EQ(db_->Tables(), (std::vector<std::string>{"orders", "lines", "fresh", "bare"}));
  EXPECT_EQ(Err(db_->GetTableFieldInfos("nope")), "未找到表 nope");
  EXPECT_EQ(Err(db_->GetTableForeignKeys("nope")), "未找到表 nope");
}

TEST_F(TableEditing, RenameTable) {
  // Renaming to the same name succeeds but is no change, so the revision stays.
  EXPECT_TRUE(db_->RenameTable("orders", "orders"));
  EXPECT_EQ(db_->Revision(), base_);
  EXPECT_EQ(Err(db_->RenameTable("orders", "lines")), "表 lines 已存在，无法重命名");
  EXPECT_EQ(Err(db_->RenameTable("nope", "x")), "未找到表 nope");
  EXPECT_EQ(Err(db_->RenameTable("orders", "a b")), "表名 \"a b\" 含非法字符");
  // SQLite takes names that differ only in letter case for one name.
  EXPECT_EQ(Err(db_->RenameTable("orders", "Lines")),
            "表名 Lines 与已有的表 lines 只有字母大小写不同，数据库视为同一张表，请换一个名称");
  EXPECT_EQ(Err(db_->EnsureTable("ORDERS")),
            "表名 ORDERS 与已有的表 orders 只有字母大小写不同，数据库视为同一张表，请换一个名称");
  EXPECT_EQ(db_->Revision(), base_);
  // The check for names that differ in letter case must leave out the table being renamed, or this
  // would clash with itself.
  ASSERT_TRUE(db_->RenameTable("lines", "Lines"));  // its own name in another case
  ASSERT_TRUE(db_->RenameTable("Lines", "lines"));
  ASSERT_TRUE(db_->RenameTable("orders", "sales"));
  // One step for each of the three accepted renames; the refused ones and the rename to the same
  // name add nothing.
  EXPECT_EQ(db_->Revision(), base_ + 3);
  EXPECT_EQ(db_->GetSchema("sales")->StructName, "sales");
  // The key in lines follows the rename. Being referenced by another table does not block renaming
  // a table, as long as its columns are not in use.
  auto fks = db_->GetTableForeignKeys("lines");
  ASSERT_TRUE(fks);
  EXPECT_EQ((*fks)[0].RefTable, "sales");
}

// A table a flow reads keeps its name while the use lasts, as the column
// does; the refusal changes nothing.
TEST_F(TableEditing, RenameTableInUse) {
  Use("orders", "amount");
  EXPECT_EQ(Err(db_->RenameTable("orders", "sales")), "表 orders 的字段 amount 已被功能使用，不允许重命名表");
  // Removal is stricter than renaming: id is listed because lines.order_id refers to it, amount
  // because it is in use. A rename is held up by amount alone.
  EXPECT_EQ(Err(db_->RemoveTable("orders")), "表 orders 的字段 id、amount 已被业务使用或其它表外键引用，无法删除表");
  EXPECT_EQ(db_->Revision(), base_);
  EXPECT_EQ(db_->Tables(), (std::vector<std::string>{"orders", "lines"}));
  ASSERT_TRUE(db_->RenameTable("lines", "order_lines"));  // the other table is free
  // Ends the use recorded above. The same rename that was refused now goes through, which shows
  // that the refusal was tied to the use and left nothing behind.
  hooks_->ReleaseFieldUsage("exec-1", db_->FindFieldRecorder("orders", "amount"));
  ASSERT_TRUE(db_->RenameTable("orders", "sales"));
}

TEST_F(TableEditing, EnsureFieldEx) {
  // The default is checked before it gets into the model, since it later becomes part of a column
  // definition.
  EXPECT_EQ(Err(db_->EnsureFieldEx("orders", Text("bad", "1; DROP TABLE x"))),
            "默认值 \"1; DROP TABLE x\" 不是单个 SQL 字面量（可用数字、十六进制数、单引号文本、X'' 二进制串、NULL、TRUE、"
            "FALSE、CURRENT_TIMESTAMP、CURRENT_DATE 或 CURRENT_TIME）");
  EXPECT_EQ(Err(db_->EnsureFieldEx("orders", Text(""))), "字段名不能为空");
  // A new column never becomes a primary key.
  ASSERT_TRUE(db_->EnsureFieldEx("orders", FieldInfo{"pk", "Pk", FieldType_String, 0, true, false, ""}));
  EXPECT_FALSE(db_->findField("orders", "pk")->PrimaryKey);
  // An existing column changes only length, NOT NULL and default, even a
  // used column or a referenced one; the id column is the table's key and
  // is not added again.
  Use("orders", "code");
  // Read after the pk column was added, so that the next comparison counts just the change to
  // code.
  const int64_t before = db_->Revision();
  EXPECT_EQ(Err(db_->EnsureFieldEx("orders", FieldInfo{"id", "Other", FieldType_Int, 40, false, false, "'x'"})),
            "表 orders 已有主键字段 id，不能再添加同名字段");
  // Asks for another type and struct field name as well. The call succeeds, but the column stays a
  // string; the new length, NOT NULL and default are what an existing column can take over.
  ASSERT_TRUE(db_->EnsureFieldEx("orders", FieldInfo{"code", "C", FieldType_Int, 8, false, true, "''"}));
  EXPECT_EQ(db_->Revision(), before + 1);
  // The refused request for id carried another type, struct field name, length and default. None
  // of them may have reached the column.
  auto id = *db_->findField("orders", "id");
  EXPECT_EQ(id.ValueType, FieldType_ID);
  EXPECT_EQ(id.ResultsetFieldName, "ID");
  EXPECT_TRUE(id.PrimaryKey);
  EXPECT_EQ(id.MaxLength, 0);
  EXPECT_EQ(id.Default, "");
  auto code = *db_->findField("orders", "code");
  EXPECT_EQ(code.ValueType, FieldType_String);
  EXPECT_TRUE(code.NotNull);
}

TEST_F(TableEditing, UpdateFieldGuards) {
  Use("orders", "code");
  struct Case {
    const char* name;
    std::string table, column;
    // Members left out of a patch are not touched. A guard looks at whether a member is set, not
    // at whether its value differs.
    FieldPatch patch;
    std::string want;
  };
  // Setting the id's type to the type it already has is therefore refused, and so is an empty
  // default for it. A patch is taken as a whole: with a length and a NOT NULL flag on id, the flag
  // refuses both, though a length alone is accepted further down. The type change of order_id
  // fails because its key would then join an integer to an ID.
  const Case cases[] = {
      {"missing table", "nope", "x", {}, "未找到表 nope"},
      {"missing column", "orders", "nope", {}, "表 orders 中不存在字段 nope"},
      {"name taken", "orders", "id", {.NewName = "amount"}, "字段 amount 已存在"},
      {"bad new name", "orders", "amount", {.NewName = "a;b"}, "字段名 \"a;b\" 含非法字符"},
      {"rename primary key", "orders", "id", {.NewName = "key"}, "主键字段 id 不允许重命名"},
      {"retype primary key to its own type", "orders", "id", {.NewType = FieldType_ID}, "主键字段 id 不允许修改类型"},
      {"primary key nullability", "orders", "id", {.NewNotNull = false}, "主键字段 id 不允许修改可空性"},
      {"primary key default", "orders", "id", {.NewDefault = ""}, "主键字段 id 不允许修改默认值"},
      {"rename used", "orders", "code", {.NewName = "c2"}, "字段 code 已被功能使用，不允许重命名"},
      {"retype used, same type", "orders", "code", {.NewType = FieldType_String, .NewDefault = "'a'"},
       "字段 code 已被功能使用，不允许修改类型"},
      {"primary key nullability with a length", "orders", "id", {.NewMaxLength = 5, .NewNotNull = true}, "主键字段 id 不允许修改可空性"},
      {"name taken in another letter case", "orders", "amount", {.NewName = "CODE"},
       "字段名 CODE 与表 orders 已有的字段 code 只有字母大小写不同，数据库视为同一字段，请换一个名称"},
      {"the key's name in another letter case", "orders", "amount", {.NewName = "Id"},
       "字段名 Id 与表 orders 已有的字段 id 只有字母大小写不同，数据库视为同一字段，请换一个名称"},
      {"negative length", "orders", "code", {.NewMaxLength = -1}, "最大长度 -1 无效，不能为负数"},
      {"a key column retyped away from the column it references", "lines", "order_id", {.NewType = FieldType_Int},
       "字段 order_id 属于外键 fk_lines_orders，改为 整数 类型后与 orders.id（ID 类型）不一致，不允许修改类型，请先删除该外键"},
      {"bad default", "orders", "amount", {.NewDefault = "now()"},
       "默认值 \"now()\" 不是单个 SQL 字面量（可用数字、十六进制数、单引号文本、X'' 二进制串、NULL、TRUE、FALSE、"
       "CURRENT_TIMESTAMP、CURRENT_DATE 或 CURRENT_TIME）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Err(db_->UpdateField(c.table, c.column, c.patch)), c.want);
    // A refused patch must not move the revision, so it can be compared with the same base in each
    // case.
    EXPECT_EQ(db_->Revision(), base_);
  }
  // The id column may change its length; a used column its default.
  ASSERT_TRUE(db_->UpdateField("orders", "id", FieldPatch{.NewMaxLength = 36}));
  ASSERT_TRUE(db_->UpdateField("orders", "code", FieldPatch{.NewDefault = "'n/a'"}));
  EXPECT_EQ(db_->findField("orders", "code")->Default, "'n/a'");
  // An empty patch is still a change.
  ASSERT_TRUE(db_->UpdateField("orders", "amount", FieldPatch{}));
  // A key column may take a type its key can still hold; a column may
  // change the letter case of its own name.
  ASSERT_TRUE(db_->UpdateField("lines", "order_id", FieldPatch{.NewType = FieldType_String}));
  ASSERT_TRUE(db_->UpdateField("orders", "amount", FieldPatch{.NewName = "Amount"}));
  // Five accepted updates: the id length, the default of code, the empty patch, the type of
  // order_id and the letter case of amount.
  EXPECT_EQ(db_->Revision(), base_ + 5);
}

TEST_F(TableEditing, ColumnsReferencedByOtherTables) {
  ASSERT_TRUE(db_->EnsureFieldEx("orders", Text("ref")));
  ASSERT_TRUE(db_->EnsureFieldEx("lines", Text("order_ref")));
  // SQLite wants the columns a foreign key points to be a primary key or unique, and ref is
  // neither when it is added.
  testing::MakeUnique(*db_, "orders", "ref");
  ASSERT_TRUE(db_->AddForeignKey("lines", ForeignKeyInfo{"fk_ref", {"order_ref"}, "orders", {"ref"}}));
  EXPECT_EQ(Err(db_->UpdateField("orders", "ref", FieldPatch{.NewName = "r2"})), "字段 ref 已被其它表外键引用，不允许重命名");
  // The new type equals the old one and is still refused, as with the primary key.
  EXPECT_EQ(Err(db_->UpdateField("orders", "ref", FieldPatch{.NewType = FieldType_String})),
            "字段 ref 已被其它表外键引用，不允许修改类型");
  EXPECT_EQ(Err(db_->RemoveField("orders", "ref")), "字段 ref 已被其它表外键引用，不允许删除");
  // Both columns are named: id is referenced through fk_lines_orders from the setup, ref through
  // fk_ref.
  EXPECT_EQ(Err(db_->RemoveTable("orders")), "表 orders 的字段 id、ref 已被业务使用或其它表外键引用，无法删除表");
  // The guard follows the keys that exist at the moment. With fk_ref gone, the rename refused
  // above is accepted.
  ASSERT_TRUE(db_->RemoveForeignKey("lines", "fk_ref"));
  ASSERT_TRUE(db_->UpdateField("orders", "ref", FieldPatch{.NewName = "r2"}));
}

TEST_F(TableEditing, RenamingAColumnCarriesItsConstraintEntries) {
  // A self reference and the table's own key both name the column.
  ASSERT_TRUE(db_->EnsureFieldEx("lines", Text("parent")));
  testing::MakeUnique(*db_, "lines", "order_id");
  // Here order_id is the source of fk_lines_orders and the target of fk_self. Both keys belong to
  // lines, so the guard against references from other tables does not stop the rename.
  ASSERT_TRUE(db_->AddForeignKey("lines", ForeignKeyInfo{"fk_self", {"parent"}, "lines", {"order_id"}}));
  ASSERT_TRUE(db_->UpdateField("lines", "order_id", FieldPatch{.NewName = "sale_id"}));
  // Keys are listed in the order they were added: the first has the column on its own side, the
  // second on the referenced side. Both entries must carry the new name, or a key would point to a
  // column that no longer exists.
  auto fks = *db_->GetTableForeignKeys("lines");
  EXPECT_EQ(fks[0].Fields, (std::vector<std::string>{"sale_id"}));
  EXPECT_EQ(fks[1].RefFields, (std::vector<std::string>{"sale_id"}));
  // A rename to its own name is no rename: no guard, the struct-field name
  // becomes the column name.
  Use("orders", "amount");
  // The column is in use, so a real rename would be refused here. The struct field name was Amount
  // before the call.
  ASSERT_TRUE(db_->UpdateField("orders", "amount", FieldPatch{.NewName = "amount"}));
  EXPECT_EQ(db_->findField("orders", "amount")->ResultsetFieldName, "amount");
}

TEST_F(TableEditing, RemoveFieldGuards) {
  Use("orders", "code");
  ASSERT_TRUE(db_->EnsureFieldEx("lines", Text("parent")));
  ASSERT_TRUE(db_->AddForeignKey("lines", ForeignKeyInfo{"fk_self", {"parent"}, "lines", {"id"}}));
  struct Case {
    std::string table, column, want;
  };
  // The primary key rule answers for orders.id although lines refers to it as well. A key of the
  // table itself also holds its column: the user has to remove the key first, and the message
  // names it.
  const Case cases[] = {
      {"nope", "x", "未找到表 nope"},
      {"orders", "nope", "表 orders 中不存在字段 nope"},
      {"orders", "id", "主键字段 id 不允许删除"},
      {"orders", "code", "字段 code 已被功能使用，不允许删除"},
      {"lines", "order_id", "字段 order_id 被外键 fk_lines_orders 使用，不允许删除，请先删除该外键"},
      {"lines", "parent", "字段 parent 被外键 fk_self 使用，不允许删除，请先删除该外键"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(Err(db_->RemoveField(c.table, c.column)), c.want);
  }
  // The two steps come from adding the parent column and fk_self. Recording a use and the refused
  // removals do not count.
  EXPECT_EQ(db_->Revision(), base_ + 2);
  ASSERT_TRUE(db_->RemoveField("orders", "amount"));
  EXPECT_FALSE(db_->findField("orders", "amount"));

  // The id column goes nowhere even without its primary-key flag.
  ASSERT_TRUE(db_->EnsureFieldEx("flagless", FieldInfo{"id", "ID", FieldType_ID, 0, false, false, ""}));
  EXPECT_EQ(Err(db_->RemoveField("flagless", "id")), "主键字段 id 不允许删除");
}

// Removes the child before the parent. While lines exists, its key to orders.id would block the
// removal of orders.
TEST_F(TableEditing, RemoveTable) {
  Use("lines", "order_id");
  EXPECT_EQ(Err(db_->RemoveTable("lines")), "表 lines 的字段 order_id 已被业务使用或其它表外键引用，无法删除表");
  hooks_->ReleaseFieldUsage("exec-1", db_->FindFieldRecorder("lines", "order_id"));
  ASSERT_TRUE(db_->RemoveTable("lines"));
  ASSERT_TRUE(db_->RemoveTable("orders"));  // no longer referenced
  EXPECT_TRUE(db_->Tables().empty());
  EXPECT_EQ(Err(db_->RemoveTable("lines")), "未找到表 lines");
}

TEST_F(TableEditing, ForeignKeys) {
  struct Case {
    const char* name;
    std::string table;
    ForeignKeyInfo fk;
    std::string want;
  };
  // Names are matched exactly at this level: ID is the struct field name of the id column and is
  // not accepted, on either side of the key. An empty key name is allowed and asks for a generated
  // one, while an empty target name is an error.
  const Case cases[] = {
      {"no fields", "lines", {"", {}, "orders", {"id"}}, "外键的本表字段与目标表字段不能为空"},
      {"counts differ", "lines", {"", {"order_id", "id"}, "orders", {"id"}}, "本表字段与目标表字段数量不一致"},
      {"bad target name", "lines", {"", {"order_id"}, "", {"id"}}, "目标表名不能为空"},
      {"bad key name", "lines", {"a;b", {"order_id"}, "orders", {"id"}}, "外键名 \"a;b\" 含非法字符"},
      {"missing table", "nope", {"", {"x"}, "orders", {"id"}}, "未找到表 nope"},
      {"duplicate name", "lines", {"fk_lines_orders", {"order_id"}, "orders", {"id"}}, "外键 fk_lines_orders 已存在"},
      {"missing own column", "lines", {"", {"ID"}, "orders", {"id"}}, "表 lines 中不存在字段 ID"},
      {"missing target", "lines", {"", {"order_id"}, "ghost", {"id"}}, "未找到目标表 ghost"},
      {"missing target column", "lines", {"", {"order_id"}, "orders", {"ID"}}, "目标表 orders 中不存在字段 ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Err(db_->AddForeignKey(c.table, c.fk)), c.want);
  }
  EXPECT_EQ(db_->Revision(), base_);

  // A second key over the same columns is accepted, because just the names of keys must differ.
  ASSERT_TRUE(db_->AddForeignKey("lines", ForeignKeyInfo{"", {"order_id"}, "orders", {"id"}}));
  auto fks = *db_->GetTableForeignKeys("lines");
  ASSERT_EQ(fks.size(), 2u);
  const std::string generated = fks[1].Name;
  // The generated name is fk_, the table name, an underscore and six characters. The prefix
  // fk_lines_ is 9 characters long, which is where the loop below starts reading the suffix.
  ASSERT_EQ(generated.size(), std::string("fk_lines_").size() + 6) << generated;
  EXPECT_EQ(generated.rfind("fk_lines_", 0), 0u);
  for (char ch : generated.substr(9)) EXPECT_TRUE(std::islower(static_cast<unsigned char>(ch)) || std::isdigit(ch));

  EXPECT_EQ(Err(db_->RemoveForeignKey("lines", "nope")), "表 lines 中不存在外键 nope");
  EXPECT_EQ(Err(db_->RemoveForeignKey("nope", "x")), "未找到表 nope");
  ASSERT_TRUE(db_->RemoveForeignKey("lines", "fk_lines_orders"));
  fks = *db_->GetTableForeignKeys("lines");
  // The generated key is the one left, so removal went by name and not by position or columns.
  ASSERT_EQ(fks.size(), 1u);
  EXPECT_EQ(fks[0].Name, generated);
}

// A key named for a long table is still one the name rule lets through, so
// that it can be removed; a key stored with a longer name can be removed too.
TEST_F(TableEditing, KeysOfLongTablesCanBeRemoved) {
  // Sixty characters of three bytes each. The table name is within the limit of 64, but with fk_
  // in front and a suffix of seven it would come to 70.
  std::string table;
  for (int i = 0; i < 60; ++i) table += "明";
  ASSERT_TRUE(db_->EnsureTable(table));
  ASSERT_TRUE(db_->EnsureFieldEx(table, FieldInfo{"order_id", "order_id", FieldType_ID, 0, false, false, ""}));
  auto made = db_->AddForeignKey(table, ForeignKeyInfo{"", {"order_id"}, "orders", {"id"}});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(Err(_validateSchemaName(*made, "外键名")), "<ok>");
  // The table name is cut to 54 characters so that the key name just fits: 3 for fk_, 54, 1 for
  // the underscore and 6 for the suffix make 64. The cut is written as 54 * 3 because substr
  // counts bytes; it must not split a character.
  EXPECT_EQ(made->rfind("fk_" + table.substr(0, 54 * 3) + "_", 0), 0u) << *made;
  ASSERT_TRUE(db_->RemoveForeignKey(table, *made));
  EXPECT_TRUE(db_->GetTableForeignKeys(table)->empty());

  // The form an earlier build stored: the whole table name in the key's name.
  const std::string stored = "fk_" + table + "_abc123";
  // A name of 70 characters cannot be given to AddForeignKey, so a short one is added and then
  // swapped in the saved JSON. The 8 in the replacement is the length of fk_short.
  ASSERT_TRUE(db_->AddForeignKey(table, ForeignKeyInfo{"fk_short", {"order_id"}, "orders", {"id"}}));
  auto json = db_->MarshalJSON();
  ASSERT_TRUE(json);
  std::string state = *json;
  state.replace(state.find("fk_short"), 8, stored);
  auto restored = DB::NewDB();
  // Loading takes the long key name as it is; the name rule is not applied to stored state here.
  ASSERT_TRUE(restored->UnmarshalJSON(state));
  // A name that is too long and not stored gets the answer of the name rule. The exception is for
  // names the table really has, as the removal of the stored key shows.
  EXPECT_EQ(Err(restored->RemoveForeignKey(table, stored + "x")),
            "外键名 \"" + stored + "x\" 过长（最多 64 字符）");
  EXPECT_EQ(Err(restored->RemoveForeignKey(table, "a;b" + stored)), "外键名 \"a;b" + stored + "\" 含非法字符");
  ASSERT_TRUE(restored->RemoveForeignKey(table, stored));
  EXPECT_TRUE(restored->GetTableForeignKeys(table)->empty());
}

// A length of 0 and an empty default are left out of the output, while the two flags are written
// even when false. The types appear as numbers, 1 for ID and 2 for String, so a change to those
// values would change the output.
TEST(EditingJson, FieldInfoAndForeignKeyInfo) {
  platform::JsonWriter w;
  w.BeginArray();
  WriteJson(w, FieldInfo{"id", "ID", FieldType_ID, 0, true, true, ""});
  WriteJson(w, FieldInfo{"code", "Code", FieldType_String, 8, false, false, "'x'"});
  WriteJson(w, ForeignKeyInfo{"fk", {"a"}, "t", {"id"}});
  w.EndArray();
  EXPECT_EQ(w.str(),
            R"([{"name":"id","struct_field":"ID","type":1,"primary_key":true,"not_null":true},)"
            R"({"name":"code","struct_field":"Code","type":2,"max_length":8,"primary_key":false,"not_null":false,"default":"'x'"},)"
            R"({"name":"fk","fields":["a"],"ref_table":"t","ref_fields":["id"]}])");
}

}  // namespace
}  // namespace zedu::database
