// Seed rows.
//
//   Registration - instruction checks, duplicate keys, extraction
//   Writing      - insert-or-ignore, upsert, delete, dependency order,
//                  failures of the pass
#include <gtest/gtest.h>

#include "platform/gofmt.h"
#include "test_support.h"
#include "zedu/database/migrator_helper.h"

namespace zedu::database {
namespace {

using platform::Value;
using testing::MemoryDSN;
using testing::OpenDB;

// The parent table, with one column per kind of value, so that text, integer, boolean and double
// zero values can all be checked. Op has no tag and is not a column: a row taken from this record
// carries five fields, from id to score.
struct Category {
  TableName Table;
  std::string ID;
  std::string Code;
  int64_t Rank = 0;
  bool Active = false;
  double Score = 0;
  // Puts a UNIQUE constraint on code. An overwrite keyed by code needs it, because SQLite refuses
  // an upsert whose conflict columns are neither the primary key nor unique.
  Unique CodeUnique;
  ValueOperation Op;

  static const ModelInfo& Model() {
    using T = Category;
    // Built on the first call and shared afterwards, so the returned reference stays valid. The
    // index tag uses the delimiter R"t( because its text contains a closing parenthesis followed
    // by a quote, which would end a plain raw string early.
    static const ModelInfo info("Category", {
        Field("Table", &T::Table, R"(zedu:"table:categories")"),
        Field("ID", &T::ID, R"(zedu:"column:id;type:ID;primaryKey")"),
        Field("Code", &T::Code, R"(zedu:"column:code;type:TEXT;not null")"),
        Field("Rank", &T::Rank, R"(zedu:"column:rank;type:INTEGER")"),
        Field("Active", &T::Active, R"(zedu:"column:active;type:BOOL")"),
        Field("Score", &T::Score, R"(zedu:"column:score;type:DOUBLE")"),
        Field("CodeUnique", &T::CodeUnique, R"t(zedu:"index:uniq_category_code;fields:(Code)")t"),
        Field("Op", &T::Op),
    });
    return info;
  }
};

// The child table. Its foreign key names the model and the struct field, Category(ID), rather than
// the table and column, and it is what gives the two tables an order for saving and deleting.
struct Item {
  TableName Table;
  std::string ID;
  std::string CategoryID;
  std::string Name;
  ForeignKey CategoryFK;
  ValueOperation Op;

  static const ModelInfo& Model() {
    using T = Item;
    static const ModelInfo info("Item", {
        Field("Table", &T::Table, R"(zedu:"table:items")"),
        Field("ID", &T::ID, R"(zedu:"column:id;type:ID;primaryKey")"),
        Field("CategoryID", &T::CategoryID, R"(zedu:"column:category_id;type:ID;not null")"),
        Field("Name", &T::Name, R"(zedu:"column:name;type:TEXT")"),
        Field("CategoryFK", &T::CategoryFK, R"t(zedu:"fk:fk_item_category;fields:(CategoryID);reference:Category(ID)")t"),
        Field("Op", &T::Op),
    });
    return info;
  }
};

// A record without a seed-row instruction.
struct Plain {
  TableName Table;
  std::string ID;
  static const ModelInfo& Model() {
    static const ModelInfo info("Plain", {
        Field("Table", &Plain::Table, R"(zedu:"table:plain")"),
        Field("ID", &Plain::ID, R"(zedu:"column:id;type:ID;primaryKey")"),
    });
    return info;
  }
};

// Active and Score stay at false and 0 here. Tests rely on that to show that zero values are
// written too; a test that uses them as key columns has to set them first.
Category Cat(std::string id, std::string code, int64_t rank, ValueOperation op) {
  Category c;
  c.ID = std::move(id);
  c.Code = std::move(code);
  c.Rank = rank;
  c.Op = std::move(op);
  return c;
}

// The second argument is the id of a category. With foreign keys enforced, that category must
// exist by the time the item is inserted.
Item It(std::string id, std::string cat, std::string name, ValueOperation op) {
  Item i;
  i.ID = std::move(id);
  i.CategoryID = std::move(cat);
  i.Name = std::move(name);
  i.Op = std::move(op);
  return i;
}

// The key is given by struct field name here and by column name in the two instructions below.
// Both spellings reach the same column.
const ValueOperation kSaveByID{OpSave, UpdateIgnore, {"ID"}};
const ValueOperation kOverwriteByCode{OpSave, UpdateOverwrite, {"code"}};
const ValueOperation kDeleteByID{OpDelete, UpdateIgnore, {"id"}};

// Turns success into a fixed text, so that an unexpected success shows up as a readable mismatch
// against the wanted message.
std::string Err(const platform::Status& s) { return s ? "<ok>" : s.error().message(); }

// A failed query is recorded as a test failure without stopping the test, and gives an empty
// result. The error text is read only when the expectation fails.
std::vector<std::vector<Value>> Rows(DB& db, const std::string& sql) {
  auto rs = db.Query(sql);
  EXPECT_TRUE(rs) << rs.error().message();
  return rs ? rs->rows : std::vector<std::vector<Value>>{};
}

// Checks the whole text of each refusal made by SetModels. Rows are counted from 1 in these
// messages, and a duplicate is reported on the later row together with the earlier one it collides
// with.
TEST(SeedRowsRegistration, Refusals) {
  const std::string dup =
      "，同一批次中相同 DependCols 的数据只能有一条";
  struct Case {
    const char* name;
    ModelValue model;
    std::string want;
  };
  Category* null_cat = nullptr;
  // A null element inside a list still counts as a row, and fails for having no instruction. A
  // bare null pointer, by contrast, registers the model with no rows.
  std::vector<Category*> with_null = {nullptr};
  // Keys are compared per set of key columns. In the second case all three rows have code c1, but
  // row 1 is keyed by its id, so row 3 collides with row 2. Save or delete makes no difference,
  // nor does code or Code. The last case has another prefix because a no-op row passes the
  // validation and fails later, when its key is computed.
  const Case cases[] = {
      {"two saves with one key",
       std::vector<Category>{Cat("a", "c1", 1, kSaveByID), Cat("a", "c2", 2, kSaveByID)},
       "模型 Category 的 ValueOperation 验证失败：第 2 条数据和第 1 条数据的 DependCols 值重复（a）" + dup},
      {"a save and a delete with one key",
       std::vector<Category>{Cat("a", "c1", 1, kSaveByID), Cat("b", "c1", 2, ValueOperation{OpDelete, UpdateIgnore, {"code"}}),
                             Cat("c", "c1", 3, ValueOperation{OpSave, UpdateIgnore, {"Code"}})},
       "模型 Category 的 ValueOperation 验证失败：第 3 条数据和第 2 条数据的 DependCols 值重复（c1）" + dup},
      {"overwrite without key",
       Cat("a", "c", 1, ValueOperation{OpSave, UpdateOverwrite, {}}),
       "模型 Category 的 ValueOperation 验证失败：第 1 条数据的 ValueOperation 配置错误：UpdateMode 为 UpdateOverwrite "
       "时必须指定 DependCols"},
      {"delete without key",
       Cat("a", "c", 1, ValueOperation{OpDelete, UpdateIgnore, {}}),
       "模型 Category 的 ValueOperation 验证失败：第 1 条数据的 ValueOperation 配置错误：删除操作必须指定 DependCols 用于定位记录"},
      {"unknown key column",
       Cat("a", "c", 1, ValueOperation{OpSave, UpdateIgnore, {"nope"}}),
       "模型 Category 的 ValueOperation 验证失败：第 1 条数据的 ValueOperation 配置错误：DependCols 中的字段 nope 不存在于表 "
       "categories"},
      {"unknown op",
       Cat("a", "c", 1, ValueOperation{static_cast<DataOpType>(5), UpdateIgnore, {}}),
       "模型 Category 的 ValueOperation 验证失败：第 1 条数据的 ValueOperation 配置错误：未知的 OpType: 5"},
      {"empty key value",
       Cat("a", "c", 0, ValueOperation{OpDelete, UpdateIgnore, {"rank"}}),
       "模型 Category 的 ValueOperation 验证失败：第 1 条数据获取 DependKey 失败：DependCols 中的字段 rank 值为空"},
      {"element pointing nowhere", with_null,
       "模型 Category 的 ValueOperation 验证失败：第 1 条数据未包含 ValueOperation 字段"},
      {"record without instruction", Plain{},
       "模型 Plain 的 ValueOperation 验证失败：第 1 条数据未包含 ValueOperation 字段"},
      {"a no-op row still needs its key",
       Cat("", "c", 1, ValueOperation{OpNone, UpdateIgnore, {"ID"}}),
       "提取模型 Category 数据失败：计算 DependKey 失败：DependCols 中的字段 ID 值为空"},
  };
  (void)null_cat;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new DB for each case, so that no model registered by one case is present in the next.
    auto db = DB::NewDB();
    EXPECT_EQ(Err(db->SetModels({c.model})), c.want);
  }
}

TEST(SeedRowsRegistration, RowsAndKeys) {
  auto db = DB::NewDB();
  Category* none = nullptr;
  ASSERT_TRUE(db->SetModels({none}));  // a pointer that points nowhere: no rows
  EXPECT_TRUE(db->GetSchema("categories")->ModelData.empty());
  // An empty list still registers the table; it just has no seed rows.
  ASSERT_TRUE(db->SetModels({std::vector<Category>{}}));
  EXPECT_TRUE(db->GetSchema("categories")->ModelData.empty());

  // Mode 2 is neither of the named update modes, yet registration takes it. The key joins the
  // values with a bar in the order of DependCols, not of the columns: rank 3 and code beta give
  // 3|beta.
  Category c = Cat("7", "beta", 3, ValueOperation{OpSave, UpdateMode(2), {"rank", "Code"}});
  ASSERT_TRUE(db->SetModels({&c}));
  auto rows = db->GetSchema("categories")->ModelData;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].DependKey, "3|beta");
  // Every column of the record, zero values included, in column order.
  ASSERT_EQ(rows[0].Fields.size(), 5u);
  EXPECT_EQ(rows[0].Fields[0].Column, "id");
  EXPECT_EQ(rows[0].Fields[3].Column, "active");
  EXPECT_EQ(rows[0].Fields[3].Value, Value(false));
  EXPECT_EQ(rows[0].Fields[2].Value, Value(int64_t{3}));
}

TEST(SeedRowsRegistration, EmptinessOfValues) {
  struct Case {
    Value v;
    bool empty;
  };
  // Null, false, numeric zeros, empty text and empty containers are empty. A default Time is not,
  // and neither is a negative number.
  const Case cases[] = {{Value(), true},           {Value(false), true},   {Value(int64_t{0}), true},
                        {Value(uint64_t{0}), true}, {Value(0.0), true},     {Value(""), true},
                        {Value::NewList(), true},   {Value::NewMap(), true}, {Value(platform::Time{}), false},
                        {Value(true), false},       {Value(-1), false},     {Value("x"), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::GoV(c.v));
    EXPECT_EQ(MigratorHelper::IsEmptyValue(c.v), c.empty);
  }
}

// Gives each test its own in-memory database with foreign keys enforced. A fatal failure in SetUp
// keeps the test body from running.
class SeedRowsWriting : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = OpenDB(MemoryDSN());
    // With the engine's checks on, any save of a child before its parent or
    // delete of a parent before its child fails.
    ASSERT_TRUE(db_->Exec("PRAGMA foreign_keys=ON"));
  }
  std::shared_ptr<DB> db_;
};

// Runs two passes over the same database, the first with saves and the second with saves and
// deletes mixed.
TEST_F(SeedRowsWriting, SavesParentsFirstAndDeletesChildrenFirst) {
  // The child model is registered first; the table order puts the parent
  // first anyway.
  ASSERT_TRUE(db_->SetModels({std::vector<Item>{It("i1", "c1", "one", kSaveByID), It("i2", "c2", "two", kSaveByID)},
                              std::vector<Category>{Cat("c1", "alpha", 1, kSaveByID), Cat("c2", "beta", 2, kSaveByID)}}));
  ASSERT_TRUE(db_->Migrate()) << "saves";
  EXPECT_EQ(Rows(*db_, "SELECT id FROM items ORDER BY id").size(), 2u);

  // Replaces the registered rows. Item i2 refers to category c2, so i2 has to be deleted first;
  // the other order would break the foreign key. The rows i1 and c1 already exist and are left as
  // they are.
  ASSERT_TRUE(db_->SetModels({std::vector<Item>{It("i1", "c1", "one", kSaveByID), It("i2", "c2", "two", kDeleteByID)},
                              std::vector<Category>{Cat("c1", "alpha", 1, kSaveByID), Cat("c2", "beta", 2, kDeleteByID)}}));
  auto st = db_->Migrate();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Rows(*db_, "SELECT id FROM items"), (std::vector<std::vector<Value>>{{Value("i1")}}));
  EXPECT_EQ(Rows(*db_, "SELECT id FROM categories"), (std::vector<std::vector<Value>>{{Value("c1")}}));
}

TEST_F(SeedRowsWriting, IgnoreKeepsOverwriteReplacesAndEveryMigrateRepeats) {
  ASSERT_TRUE(db_->SetModels({std::vector<Category>{Cat("c1", "alpha", 1, kSaveByID), Cat("c2", "beta", 2, kOverwriteByCode)}}));
  ASSERT_TRUE(db_->Migrate());
  // Changes both rows behind the seed's back, so that the next pass shows the difference between
  // the two modes: c1 is ignored on conflict, c2 is overwritten.
  ASSERT_TRUE(db_->Exec("UPDATE categories SET rank = 99"));
  ASSERT_TRUE(db_->Migrate());
  // The ignored row keeps its change; the overwritten one gets its seeded value back.
  EXPECT_EQ(Rows(*db_, "SELECT id, rank FROM categories ORDER BY id"),
            (std::vector<std::vector<Value>>{{Value("c1"), Value(int64_t{99})}, {Value("c2"), Value(int64_t{2})}}));
  // With c1 gone its insert no longer meets a conflict, so ignore mode puts the row back and the
  // count returns to 2.
  ASSERT_TRUE(db_->Exec("DELETE FROM categories WHERE id = 'c1'"));
  ASSERT_TRUE(db_->Migrate());
  EXPECT_EQ(Rows(*db_, "SELECT count(*) FROM categories")[0][0], Value(int64_t{2}));
  // Every column was written, zero values included.
  EXPECT_EQ(Rows(*db_, "SELECT active, score FROM categories WHERE id = 'c2'"),
            (std::vector<std::vector<Value>>{{Value(int64_t{0}), Value(0.0)}}));
}

TEST_F(SeedRowsWriting, UnknownUpdateModeAndNoOpRowsWriteNothing) {
  // The save has an unknown mode and the second row a default instruction. Neither is an error:
  // Migrate succeeds and the table exists, but it stays empty.
  ASSERT_TRUE(db_->SetModels({std::vector<Category>{Cat("c1", "a", 1, ValueOperation{OpSave, UpdateMode(2), {}}),
                                                    Cat("c2", "b", 2, ValueOperation{})}}));
  ASSERT_TRUE(db_->Migrate());
  EXPECT_EQ(Rows(*db_, "SELECT count(*) FROM categories")[0][0], Value(int64_t{0}));
}

// These instructions pass registration and fail only when the INSERT runs.
TEST_F(SeedRowsWriting, FailuresStopThePassAfterAlignment) {
  struct Case {
    const char* name;
    ValueOperation op;
  };
  const Case cases[] = {
      // The conflict columns are neither the primary key nor a UNIQUE constraint.
      {"conflict target without constraint", ValueOperation{OpSave, UpdateOverwrite, {"rank"}}},
      // Every written column is a conflict column: nothing left to update.
      {"empty update list", ValueOperation{OpSave, UpdateOverwrite, {"id", "code", "rank", "active", "score"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = OpenDB(MemoryDSN());
    Category cat = Cat("c1", "alpha", 1, c.op);
    // The second case uses all five columns as its key, and a key column with an empty value is
    // refused by SetModels. Without these two values the case would never reach Migrate.
    cat.Active = true;
    cat.Score = 1.5;
    ASSERT_TRUE(db->SetModels({cat}));
    auto st = db->Migrate();
    ASSERT_FALSE(st);
    // A search from position 0 that must match at 0 is a prefix check; the rest of the statement
    // and the engine's own message are left open.
    EXPECT_EQ(st.error().message().rfind("保存表 categories 数据失败：执行查询 'INSERT INTO \"categories\"", 0), 0u)
        << st.error().message();
    // The table structure counts as aligned even though the rows after it failed, so the two
    // revisions agree.
    EXPECT_EQ(db->AlignedRevision(), db->Revision());
  }
}

}  // namespace
}  // namespace zedu::database
