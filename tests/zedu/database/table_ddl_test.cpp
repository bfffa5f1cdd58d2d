// Column definitions and CREATE TABLE statements.
#include "zedu/database/table_ddl.h"

#include <gtest/gtest.h>

#include "zedu/database/test_support.h"

namespace zedu::database {
namespace {

// Takes the column name first and the struct field name second. The remaining arguments default to
// no length limit, nullable, not a key and no default value.
migrateFieldConfig Column(std::string name, std::string field, datacontract::FieldType type, int max_length = 0,
                          bool pk = false, bool not_null = false, std::string def = "") {
  migrateFieldConfig f;
  f.DBFieldName = std::move(name);
  f.ResultsetFieldName = std::move(field);
  f.ValueType = type;
  f.MaxLength = max_length;
  f.PrimaryKey = pk;
  f.NotNull = not_null;
  f.Default = std::move(def);
  return f;
}

TEST(TableDDL, ColumnDefinitions) {
  using namespace datacontract;
  struct Case {
    migrateFieldConfig f;
    const char* want;
  };
  // A length matters for strings alone: 20 gives VARCHAR(20), while an ID with 36 stays TEXT and
  // an integer with 20 stays INTEGER. The unknown type 9 falls back to TEXT, and a quote inside a
  // name is doubled.
  const Case cases[] = {
      {Column("id", "ID", FieldType_ID, 36, true, true), R"("id" TEXT PRIMARY KEY NOT NULL)"},
      {Column("ID", "ID", FieldType_ID), R"("ID" TEXT NOT NULL)"},  // an id column is always NOT NULL
      {Column("name", "Name", FieldType_String, 20), R"("name" VARCHAR(20))"},
      {Column("name", "Name", FieldType_String, 0), R"("name" TEXT)"},
      {Column("n", "N", FieldType_Int, 20), R"("n" INTEGER)"},
      {Column("big", "Big", FieldType_Long, 0, false, true, "0"), R"("big" BIGINT NOT NULL DEFAULT 0)"},
      {Column("f", "F", FieldType_Float, 0, false, false, "-1.5e3"), R"("f" DOUBLE DEFAULT -1.5e3)"},
      {Column("b", "B", FieldType_Bool, 0, false, false, "FALSE"), R"("b" BOOLEAN DEFAULT FALSE)"},
      {Column("t", "T", FieldType_Time, 0, false, false, "CURRENT_TIMESTAMP"), R"("t" DATETIME DEFAULT CURRENT_TIMESTAMP)"},
      {Column("s", "S", FieldType_String, 0, false, false, "'it''s'"), R"("s" TEXT DEFAULT 'it''s')"},
      {Column("u", "U", static_cast<FieldType>(9)), R"("u" TEXT)"},
      {Column("odd\"name", "X", FieldType_String), R"("odd""name" TEXT)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto def = generateColumnDefinition(c.f);
    ASSERT_TRUE(def) << def.error().message();
    EXPECT_EQ(*def, c.want);
  }
  // A default that is more than one literal never reaches the statement.
  for (const char* bad : {"0); DROP TABLE x; --", "(1+1)", "abc", "'a' || 'b'", " ", "'unterminated", "X'4'", "X'GG'",
                          "X'41' || X'42'", "X'41", "0x", "0x1G", "0x11112222333344445", "- 0x1", "0x1.5"}) {
    // The list holds expressions, bare words, several literals in a row and malformed ones. X'4'
    // has an odd number of digits, and 0x11112222333344445 has 17 hexadecimal digits, one more
    // than 64 bits can hold.
    SCOPED_TRACE(bad);
    EXPECT_FALSE(generateColumnDefinition(Column("c", "C", FieldType_String, 0, false, false, bad)));
  }
}

// Blob literals and hexadecimal numbers are defaults too, and SQLite writes
// them as the values they spell.
TEST(TableDDL, BlobAndHexadecimalDefaults) {
  using namespace datacontract;
  struct Case {
    const char* def;
    FieldType type;
    const char* stored;  // the default as SQLite reads it back, by hex(c)
  };
  // SQLite's hex() turns a number into text first and then shows the bytes. So 0x1F is 31, the
  // characters 3 and 1, shown as 3331; -0X10 is -16, shown as 2D3136. Sixteen f digits fill 64
  // bits and read as -1, shown as 2D31.
  const Case cases[] = {{"X'41'", FieldType_String, "41"},
                        {"x''", FieldType_String, ""},
                        {"X'00fF'", FieldType_String, "00FF"},
                        {"0x1F", FieldType_Int, "3331"},  // 31 as text
                        {"-0X10", FieldType_Long, "2D3136"},
                        {"0xffffffffffffffff", FieldType_Long, "2D31"}};
  auto db = testing::OpenDB(testing::MemoryDSN());
  // Numbers the tables, since the cases share one database and each needs a table of its own.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.def);
    auto def = generateColumnDefinition(Column("c", "C", c.type, 0, false, false, c.def));
    ASSERT_TRUE(def) << def.error().message();
    const std::string table = "t" + std::to_string(n++);
    // The extra column k lets the insert below name a column other than c, so that c is filled
    // from its default.
    ASSERT_TRUE(db->Exec("CREATE TABLE " + table + " (k INTEGER, " + *def + ")"));
    ASSERT_TRUE(db->Exec("INSERT INTO " + table + " (k) VALUES (1)"));
    auto row = db->QueryRow("SELECT hex(c) FROM " + table);
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->values[0].as_string(), c.stored);
  }
}

// Compares whole statements, so the order is fixed as well: columns first, then foreign keys, then
// unique constraints.
TEST(TableDDL, CreateStatement) {
  using namespace datacontract;
  Schema parent{"parent", "Parent", {Column("id", "ID", FieldType_ID, 0, true, true)}, {}, {}, {}, ""};
  // The first key refers to struct names, ParentID and Parent, the second to database names,
  // parent_id and parent. Both must end in the same SQL. The column parent_id has type ID but
  // stays nullable: the NOT NULL rule follows the column name id, not the type.
  Schema child{"child",
               "Child",
               {Column("id", "ID", FieldType_ID, 0, true, true), Column("parent_id", "ParentID", FieldType_ID),
                Column("code", "Code", FieldType_String, 8)},
               {foreignKeyInfo{"fk_c_p", {"ParentID"}, {"Parent", {"ID"}}},
                // Keys made at run time name columns and tables by their own names.
                foreignKeyInfo{"fk_run_time", {"parent_id"}, {"parent", {"id"}}}},
               {uniqueIndexInfo{"uq_code", {"Code", "ParentID"}}},
               {},
               ""};
  // The generator gets the whole model because a foreign key can be resolved only by looking up
  // the table it refers to.
  std::vector<Schema> model{parent, child};
  auto plain = generateCreateTable(parent, model);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "CREATE TABLE IF NOT EXISTS \"parent\" (\n  \"id\" TEXT PRIMARY KEY NOT NULL\n);");
  auto sql = generateCreateTable(child, model);
  ASSERT_TRUE(sql) << sql.error().message();
  EXPECT_EQ(*sql,
            "CREATE TABLE IF NOT EXISTS \"child\" (\n"
            "  \"id\" TEXT PRIMARY KEY NOT NULL,\n"
            "  \"parent_id\" TEXT,\n"
            "  \"code\" VARCHAR(8),\n"
            "  CONSTRAINT \"fk_c_p\" FOREIGN KEY (\"parent_id\") REFERENCES \"parent\" (\"id\"),\n"
            "  CONSTRAINT \"fk_run_time\" FOREIGN KEY (\"parent_id\") REFERENCES \"parent\" (\"id\"),\n"
            "  CONSTRAINT \"uq_code\" UNIQUE (\"code\", \"parent_id\")\n"
            ");");
}

TEST(TableDDL, UnresolvedConstraints) {
  using namespace datacontract;
  Schema parent{"parent", "Parent", {Column("id", "ID", FieldType_ID, 0, true, true)}, {}, {}, {}, ""};
  // Builds a child table with columns id and a, adds the given constraints and returns the
  // resulting message. The child is part of the model too, next to its parent.
  auto with = [&](std::vector<foreignKeyInfo> fks, std::vector<uniqueIndexInfo> idx) {
    Schema s{"child", "Child", {Column("id", "ID", FieldType_ID), Column("a", "A", FieldType_ID)}, fks, idx, {}, ""};
    auto r = generateCreateTable(s, {parent, s});
    return r ? std::string("<ok>") : r.error().message();
  };
  struct Case {
    std::string got, want;
  };
  // When no local column is found the message says that none is set; when some are found it gives
  // the counts, so A and Nope read 2 vs 1. On the referenced side, even zero matches are reported
  // as counts. The comparison of both sides applies once the names resolve: A and ID against one
  // ID give 2 vs 1.
  const Case cases[] = {
      {with({{"f", {"Nope"}, {"Parent", {"ID"}}}}, {}), "没有设置外键字段"},
      {with({{"f", {"A", "Nope"}, {"Parent", {"ID", "ID"}}}}, {}),
       "外键设置有未找到的本地字段：设置字段数量 (2) vs 找到字段数量 (1)"},
      {with({{"f", {"A"}, {"Ghost", {"ID"}}}}, {}), "引用的表未找到：Ghost"},
      {with({{"f", {"A"}, {"Parent", {"Nope"}}}}, {}),
       "外键设置有未找到的引用字段：设置引用字段数量 (1) vs 找到引用字段数量 (0)"},
      {with({{"f", {"A", "ID"}, {"Parent", {"ID"}}}}, {}), "外键字段数量不匹配：本地 (2) vs 引用 (1)"},
      {with({}, {{"u", {"Nope"}}}), "没有设置唯一索引字段"},
      {with({}, {{"u", {"A", "Nope"}}}), "唯一索引设置有未找到的字段：设置字段数量 (2) vs 找到字段数量 (1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // A table without columns is refused rather than turned into an empty statement.
  Schema empty{"empty", "empty", {}, {}, {}, {}, ""};
  EXPECT_FALSE(generateCreateTable(empty, {empty}));
}

}  // namespace
}  // namespace zedu::database
