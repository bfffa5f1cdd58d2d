// Schema convergence, on real files in temporary directories.
//
//   Platform  - the six platform models: empty file, again unchanged, reopened
//   Diff      - added columns, rebuilds keeping rows, refusals
//   Switch    - the foreign-key switch and transactions opened by callers
//   Drops     - which tables may go, and when the model is not trusted to say
//   Renames   - tables and columns keep their rows under new names
//   Keys      - self references, keys added or removed at run time, and
//               edits the stored rows cannot take
//   Indexes   - the index of each foreign key's columns through every edit,
//               and an earlier version's file gaining them
#include "zedu/database/converge.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "platform/log.h"
#include "test_support.h"
#include "zedu/database/table_editing.h"

namespace zedu::database {
namespace {

using platform::Value;
using testing::FileColumns;
using testing::FileSQL;
using testing::FileTables;
using testing::OpenDB;
using testing::PlatformModels;
using testing::TempDir;

int64_t SchemaVersion(DB& db) {
  auto row = db.QueryRow("PRAGMA schema_version");
  return row ? row->values[0].as_int() : -1;
}

std::vector<std::vector<Value>> Rows(DB& db, const std::string& sql) {
  auto rs = db.Query(sql);
  EXPECT_TRUE(rs) << rs.error().message();
  return rs ? rs->rows : std::vector<std::vector<Value>>{};
}

std::string Err(const platform::Status& s) { return s ? "<ok>" : s.error().message(); }
// A result's outcome without its value.
platform::Status Done(const platform::Result<std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return platform::Ok();
}

FieldInfo Text(std::string name, bool not_null = false, std::string def = "") {
  return FieldInfo{name, name, datacontract::FieldType_String, 0, false, not_null, std::move(def)};
}
FieldInfo Int(std::string name, bool not_null = false, std::string def = "") {
  return FieldInfo{name, name, datacontract::FieldType_Int, 0, false, not_null, std::move(def)};
}

// The indexes made by CREATE INDEX (the engine's own for keys and unique
// constraints left out), each as "name ON table(columns)", sorted by name.
std::vector<std::string> MadeIndexes(DB& db) {
  std::vector<std::string> out;
  for (const auto& row :
       Rows(db, "SELECT i.name, m.name, (SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info(i.name) "
                "ORDER BY seqno)) FROM sqlite_master AS m JOIN pragma_index_list(m.name) AS i "
                "WHERE m.type = 'table' AND i.origin = 'c' ORDER BY i.name"))
    out.push_back(row[0].as_string() + " ON " + row[1].as_string() + "(" + row[2].as_string() + ")");
  return out;
}

// How SQLite would find the rows of `sql`, its plan's details joined.
std::string Plan(DB& db, const std::string& sql) {
  std::string out;
  for (const auto& row : Rows(db, "EXPLAIN QUERY PLAN " + sql)) out += row.back().as_string() + "; ";
  return out;
}

// A DB on a file in `dir` whose model holds table "t" (id, name, qty) with
// two rows, converged.
std::shared_ptr<DB> FileWithRows(const TempDir& dir) {
  auto db = OpenDB(dir.File("data.db"));
  EXPECT_TRUE(db->EnsureTable("t"));
  EXPECT_TRUE(db->EnsureFieldEx("t", Text("name")));
  EXPECT_TRUE(db->EnsureFieldEx("t", Int("qty")));
  EXPECT_TRUE(db->EnsureSchema());
  EXPECT_TRUE(db->Exec("INSERT INTO t (id, name, qty) VALUES ('a', 'apple', 3), ('b', 'pear', 7)"));
  return db;
}

// FileWithRows plus table "kids" (id, parent_id, nick), converged and empty.
std::shared_ptr<DB> FileWithKids(const TempDir& dir) {
  auto db = FileWithRows(dir);
  EXPECT_TRUE(db->EnsureTable("kids"));
  EXPECT_TRUE(db->EnsureFieldEx("kids", Text("parent_id")));
  EXPECT_TRUE(db->EnsureFieldEx("kids", Text("nick")));
  EXPECT_TRUE(db->EnsureSchema());
  return db;
}

TEST(ConvergePlatform, EmptyFileThenUnchangedThenReopened) {
  TempDir dir;
  {
    auto db = OpenDB(dir.File("nvdata.db"));
    ASSERT_TRUE(db->SetModels(PlatformModels()));
    ASSERT_TRUE(db->Migrate());
    EXPECT_EQ(db->AlignedRevision(), db->Revision());
    EXPECT_EQ(FileTables(*db), (std::vector<std::string>{"app_components", "application_info", "application_install_hosts",
                                                         "application_versions", "handler_info", "handler_versions"}));
    EXPECT_EQ(FileColumns(*db, "app_components"),
              (std::vector<std::string>{"id", "component_id", "component_name", "state"}));
    const std::string hosts = FileSQL(*db, "application_install_hosts");
    EXPECT_NE(hosts.find("CONSTRAINT \"fk_host_application_version\" FOREIGN KEY (\"application_id\", \"version\") "
                         "REFERENCES \"application_versions\" (\"application_id\", \"version\")"),
              std::string::npos)
        << hosts;
    EXPECT_NE(FileSQL(*db, "handler_versions").find("CONSTRAINT \"uniq_handler_version\" UNIQUE (\"handler_id\", \"version\")"),
              std::string::npos);
    // The one no-op seed row of each model wrote nothing.
    EXPECT_EQ(Rows(*db, "SELECT count(*) FROM application_info")[0][0], Value(int64_t{0}));

    const int64_t version = SchemaVersion(*db);
    ASSERT_TRUE(db->Migrate());
    EXPECT_EQ(SchemaVersion(*db), version) << "a second convergence changes nothing";
    ASSERT_TRUE(db->Exec("INSERT INTO application_info (id, name_cn, name_en, app_kind, version) VALUES ('x', 'a', 'b', 1, 1)"));
    ASSERT_TRUE(db->Close());
  }
  auto again = OpenDB(dir.File("nvdata.db"));
  const int64_t version = SchemaVersion(*again);
  ASSERT_TRUE(again->SetModels(PlatformModels()));
  ASSERT_TRUE(again->Migrate());
  EXPECT_EQ(SchemaVersion(*again), version);
  EXPECT_EQ(Rows(*again, "SELECT name_en FROM application_info")[0][0], Value("b"));
}

TEST(ConvergeDiff, NewColumnsAreAddedAndRowsStay) {
  TempDir dir;
  auto db = FileWithRows(dir);
  ASSERT_TRUE(db->EnsureFieldEx("t", Text("note")));                     // nullable
  ASSERT_TRUE(db->EnsureFieldEx("t", Int("level", true, "5")));          // NOT NULL with a default
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_EQ(FileColumns(*db, "t"), (std::vector<std::string>{"id", "name", "qty", "note", "level"}));
  EXPECT_EQ(Rows(*db, "SELECT id, note, level FROM t ORDER BY id"),
            (std::vector<std::vector<Value>>{{Value("a"), Value(), Value(int64_t{5})},
                                             {Value("b"), Value(), Value(int64_t{5})}}));
}

// A table that cannot take its model stays as the file has it; the others
// converge, and TableStatus names the cause until a convergence takes it.
TEST(ConvergeDiff, ATableThatCannotTakeItsModelStopsOnlyItself) {
  TempDir dir;
  FileWithRows(dir)->Close();
  // Edits made while the file was out of reach (a saved state) reach it only
  // at convergence.
  auto db = DB::NewDB();
  ASSERT_TRUE(db->EnsureTable("t"));
  ASSERT_TRUE(db->EnsureFieldEx("t", Text("name")));
  ASSERT_TRUE(db->EnsureFieldEx("t", Int("qty")));
  ASSERT_TRUE(db->EnsureFieldEx("t", Int("must", true)));
  ASSERT_TRUE(db->EnsureFieldEx("u", Text("Id")));  // an id column of any letter case counts as NOT NULL
  ASSERT_TRUE(db->EnsureTable("fresh"));
  Config cfg{"sqlite", dir.File("data.db")};
  ASSERT_TRUE(db->Open(cfg));
  ASSERT_TRUE(db->Exec("CREATE TABLE u (name TEXT)"));
  ASSERT_TRUE(db->Exec("INSERT INTO u VALUES ('held')"));
  const int64_t version = SchemaVersion(*db);
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_EQ(db->AlignedRevision(), db->Revision());
  EXPECT_EQ(Err(db->TableStatus("t")),
            "表 t 未能与表模型对齐，请先在数据库管理中修正：表 t：新增列 must 为 NOT NULL 且没有默认值，无法为已有数据补值，"
            "请先为它设置默认值");
  EXPECT_EQ(Err(db->TableStatus("u")),
            "表 u 未能与表模型对齐，请先在数据库管理中修正：表 u：新增列 Id 为 NOT NULL 且没有默认值，无法为已有数据补值，"
            "请先为它设置默认值");
  EXPECT_TRUE(db->TableStatus("fresh"));
  EXPECT_NE(SchemaVersion(*db), version);
  EXPECT_EQ(FileTables(*db), (std::vector<std::string>{"fresh", "t", "u"}));
  EXPECT_EQ(FileColumns(*db, "t"), (std::vector<std::string>{"id", "name", "qty"}));
  EXPECT_EQ(Rows(*db, "SELECT count(*) FROM t")[0][0], Value(int64_t{2}));

  // Mended, the table converges and counts as aligned again.
  ASSERT_TRUE(db->UpdateField("t", "must", FieldPatch{.NewDefault = "0"}));
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_TRUE(db->TableStatus("t"));
  EXPECT_EQ(FileColumns(*db, "t"), (std::vector<std::string>{"id", "name", "qty", "must"}));
}

// A column SQLite cannot add to a table holding rows (a default that is not
// a constant) comes with a rebuild, and the rows stay.
TEST(ConvergeDiff, ColumnsAddColumnCannotAddComeWithARebuild) {
  TempDir dir;
  auto db = FileWithRows(dir);
  ASSERT_TRUE(db->EnsureFieldEx("t", FieldInfo{"made", "made", datacontract::FieldType_Time, 0, false, false,
                                               "CURRENT_TIMESTAMP"}));
  ASSERT_TRUE(db->EnsureFieldEx("t", FieldInfo{"day", "day", datacontract::FieldType_String, 0, false, true,
                                               "current_date"}));
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_TRUE(db->TableStatus("t"));
  EXPECT_EQ(FileColumns(*db, "t"), (std::vector<std::string>{"id", "name", "qty", "made", "day"}));
  EXPECT_EQ(Rows(*db, "SELECT count(*) FROM t WHERE made IS NOT NULL AND day IS NOT NULL")[0][0], Value(int64_t{2}));
}

TEST(ConvergeDiff, ChangedColumnsRebuildTheTableKeepingItsRows) {
  struct Case {
    const char* name;
    FieldPatch patch;
    const char* want_type;
  };
  const Case cases[] = {
      {"type", FieldPatch{.NewType = datacontract::FieldType_String}, "TEXT"},
      {"length", FieldPatch{.NewType = datacontract::FieldType_String, .NewMaxLength = 40}, "VARCHAR(40)"},
      {"not null", FieldPatch{.NewNotNull = true}, "INTEGER"},
      {"default", FieldPatch{.NewDefault = "0"}, "INTEGER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = FileWithRows(dir);
    ASSERT_TRUE(db->UpdateField("t", "qty", c.patch));
    ASSERT_TRUE(db->EnsureSchema());
    auto info = Rows(*db, "SELECT type FROM pragma_table_info('t') WHERE name = 'qty'");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0][0], Value(c.want_type));
    EXPECT_EQ(Rows(*db, "SELECT id, name FROM t ORDER BY id"),
              (std::vector<std::vector<Value>>{{Value("a"), Value("apple")}, {Value("b"), Value("pear")}}));
    EXPECT_EQ(FileTables(*db), (std::vector<std::string>{"t"})) << "no temporary table left";
  }
}

TEST(ConvergeDiff, ColumnMissingFromTheModelIsDroppedByRebuild) {
  TempDir dir;
  auto db = FileWithRows(dir);
  ASSERT_TRUE(db->RemoveField("t", "qty"));
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_EQ(FileColumns(*db, "t"), (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(Rows(*db, "SELECT count(*) FROM t")[0][0], Value(int64_t{2}));
}

TEST(ConvergeDiff, AModelThatDidNotLoadKeepsFileColumnsItDidNotRemove) {
  TempDir dir;
  { auto db = FileWithRows(dir); }
  auto db = OpenDB(dir.File("data.db"));
  // The model knows only the id column of t; name and qty hold data.
  ASSERT_TRUE(db->EnsureTable("t"));
  auto st = db->EnsureSchema();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(FileColumns(*db, "t"), (std::vector<std::string>{"id", "name", "qty"}));
  EXPECT_EQ(Rows(*db, "SELECT name, qty FROM t ORDER BY id"),
            (std::vector<std::vector<Value>>{{Value("apple"), Value(int64_t{3})}, {Value("pear"), Value(int64_t{7})}}));

  // A change that needs a rebuild would lose qty: refused, the file unchanged.
  ASSERT_TRUE(db->EnsureFieldEx("t", Text("name", false, "'?'")));
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_EQ(Err(db->TableStatus("t")), "表 t 未能与表模型对齐，请先在数据库管理中修正：表 t：列 qty 不在表模型中但存有数据，"
                                       "表模型未完整加载，重建该表会丢失这些数据");
  EXPECT_EQ(Rows(*db, "SELECT count(*) FROM t WHERE qty IS NOT NULL")[0][0], Value(int64_t{2}));

  // Once the model itself removes qty, the rebuild may drop it.
  ASSERT_TRUE(db->EnsureFieldEx("t", Int("qty")));
  ASSERT_TRUE(db->RemoveField("t", "qty"));
  st = db->EnsureSchema();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(FileColumns(*db, "t"), (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(Rows(*db, "SELECT name FROM t ORDER BY id"), (std::vector<std::vector<Value>>{{Value("apple")}, {Value("pear")}}));

  // An empty column the model lacks does not stop a rebuild.
  ASSERT_TRUE(db->Exec("ALTER TABLE t ADD COLUMN spare TEXT"));
  ASSERT_TRUE(db->UpdateField("t", "name", FieldPatch{.NewDefault = "'!'"}));
  st = db->EnsureSchema();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(FileColumns(*db, "t"), (std::vector<std::string>{"id", "name"}));
}

// A column the model removed goes from the file at the next convergence;
// after that, a column of the same name that another program adds and fills
// is data the model does not know, and a model that did not load keeps it.
TEST(ConvergeDiff, ARemovedColumnIsForgottenOnceTheFileFollowed) {
  TempDir dir;
  { auto db = FileWithRows(dir); }
  auto db = OpenDB(dir.File("data.db"));
  ASSERT_TRUE(db->EnsureTable("t"));
  ASSERT_TRUE(db->EnsureFieldEx("t", Text("name")));
  ASSERT_TRUE(db->EnsureFieldEx("t", Int("qty")));
  ASSERT_TRUE(db->RemoveField("t", "qty"));
  auto st = db->EnsureSchema();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(FileColumns(*db, "t"), (std::vector<std::string>{"id", "name"}));

  ASSERT_TRUE(db->Exec("ALTER TABLE t ADD COLUMN qty INTEGER"));
  ASSERT_TRUE(db->Exec("UPDATE t SET qty = 5"));
  // A change that needs a rebuild would lose qty: refused, the file unchanged.
  ASSERT_TRUE(db->UpdateField("t", "name", FieldPatch{.NewDefault = "'!'"}));
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_FALSE(db->TableStatus("t"));
  EXPECT_EQ(Rows(*db, "SELECT count(*) FROM t WHERE qty = 5")[0][0], Value(int64_t{2}));
}

TEST(ConvergeDiff, TablesNamedLikeTheOldTemporaryNamesKeepTheirRows) {
  TempDir dir;
  auto db = FileWithRows(dir);
  for (const char* name : {"t__zedu_rebuild", "u__zedu_rename"}) {
    ASSERT_TRUE(db->EnsureTable(name));
    ASSERT_TRUE(db->EnsureSchema());
    ASSERT_TRUE(db->Exec(fmt::format("INSERT INTO \"{}\" (id) VALUES ('keep')", name)));
  }
  // A rebuild of t, then a rename of t to u.
  ASSERT_TRUE(db->UpdateField("t", "qty", FieldPatch{.NewDefault = "1"}));
  auto st = db->EnsureSchema();
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(db->RenameTable("t", "u"));
  st = db->EnsureSchema();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(FileTables(*db), (std::vector<std::string>{"t__zedu_rebuild", "u", "u__zedu_rename"}));
  EXPECT_EQ(Rows(*db, "SELECT count(*) FROM u")[0][0], Value(int64_t{2}));
  EXPECT_EQ(Rows(*db, "SELECT id FROM t__zedu_rebuild"), (std::vector<std::vector<Value>>{{Value("keep")}}));
  EXPECT_EQ(Rows(*db, "SELECT id FROM u__zedu_rename"), (std::vector<std::vector<Value>>{{Value("keep")}}));
}

TEST(ConvergeDiff, SameDefinitionRules) {
  migrateFieldConfig f;
  f.DBFieldName = "n";
  f.ValueType = datacontract::FieldType_Int;
  f.Default = "'abc'";
  _physicalColumn p{"n", " integer ", false, " 'abc' ", false};
  EXPECT_TRUE(_sameColumnDefinition(f, p));  // type case and blanks do not count
  p.defaultVal = "'ABC'";
  EXPECT_FALSE(_sameColumnDefinition(f, p));  // default case does
  p.defaultVal = "'abc'";
  p.notNull = true;
  EXPECT_FALSE(_sameColumnDefinition(f, p));
  p.notNull = false;
  p.primaryKey = true;
  EXPECT_FALSE(_sameColumnDefinition(f, p));
}

TEST(ConvergeDiff, LeftOverTemporaryTableIsReplaced) {
  TempDir dir;
  auto db = FileWithRows(dir);
  // A rebuild that died half way long ago left its temporary table behind
  // (the model is not trusted to drop it here: it was never loaded).
  ASSERT_TRUE(db->Exec("CREATE TABLE \"t;zedu_rebuild\" (junk)"));
  ASSERT_TRUE(db->UpdateField("t", "qty", FieldPatch{.NewDefault = "1"}));
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_EQ(FileTables(*db), (std::vector<std::string>{"t"}));
  EXPECT_EQ(Rows(*db, "SELECT count(*) FROM t")[0][0], Value(int64_t{2}));
}

TEST(ConvergeSwitch, ForeignKeysAreOffDuringDestructiveRunsAndOnAgainAfterwards) {
  TempDir dir;
  auto db = FileWithRows(dir);
  ASSERT_TRUE(db->Exec("PRAGMA foreign_keys=ON"));
  // Success.
  ASSERT_TRUE(db->UpdateField("t", "name", FieldPatch{.NewDefault = "'?'"}));
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_EQ(Rows(*db, "PRAGMA foreign_keys")[0][0], Value(int64_t{1}));
  // Failure: a NULL stored after the edit breaks the new NOT NULL; the table
  // rolls back.
  const int64_t version = SchemaVersion(*db);
  ASSERT_TRUE(db->UpdateField("t", "qty", FieldPatch{.NewNotNull = true}));
  ASSERT_TRUE(db->Exec("INSERT INTO t (id, name, qty) VALUES ('c', 'fig', NULL)"));
  ASSERT_TRUE(db->EnsureSchema());
  const std::string why = Err(db->TableStatus("t"));
  EXPECT_NE(why.find("重建表 t 时拷贝数据失败："), std::string::npos) << why;
  EXPECT_EQ(Rows(*db, "PRAGMA foreign_keys")[0][0], Value(int64_t{1}));
  EXPECT_EQ(SchemaVersion(*db), version);
  EXPECT_EQ(FileTables(*db), (std::vector<std::string>{"t"}));
  EXPECT_FALSE(db->IsInTransaction());
  // With the switch off, it stays off.
  ASSERT_TRUE(db->Exec("PRAGMA foreign_keys=OFF"));
  ASSERT_TRUE(db->UpdateField("t", "qty", FieldPatch{.NewNotNull = false}));
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_EQ(Rows(*db, "PRAGMA foreign_keys")[0][0], Value(int64_t{0}));
}

// On a connection that enforces foreign keys, a referenced table is rebuilt
// with its rows, and the rows referring to it stay valid and checked.
TEST(ConvergeSwitch, EnforcedKeysSurviveTheRebuildOfAReferencedTable) {
  TempDir dir;
  auto db = DB::NewDB();
  Config cfg{"sqlite", dir.File("data.db"), true};
  ASSERT_TRUE(db->Open(cfg));
  ASSERT_TRUE(db->EnsureTable("t"));
  ASSERT_TRUE(db->EnsureFieldEx("t", Int("qty")));
  ASSERT_TRUE(db->EnsureFieldEx("kid", Text("t_id")));
  ASSERT_TRUE(db->AddForeignKey("kid", ForeignKeyInfo{"fk_kid_t", {"t_id"}, "t", {"id"}}));
  ASSERT_TRUE(db->EnsureSchema());
  ASSERT_TRUE(db->Exec("INSERT INTO t (id, qty) VALUES ('a', 1); INSERT INTO kid (t_id) VALUES ('a')"));
  ASSERT_TRUE(db->UpdateField("t", "qty", FieldPatch{.NewDefault = "2"}));  // forces a rebuild of t
  ASSERT_EQ(Err(db->EnsureSchema()), "<ok>");
  EXPECT_EQ(Rows(*db, "SELECT t.id FROM kid JOIN t ON t.id = kid.t_id"), (std::vector<std::vector<Value>>{{Value("a")}}));
  EXPECT_EQ(Rows(*db, "PRAGMA foreign_keys")[0][0], Value(int64_t{1}));
  EXPECT_FALSE(db->Exec("INSERT INTO kid (t_id) VALUES ('nobody')"));
  EXPECT_FALSE(db->Exec("DELETE FROM t"));
}

TEST(ConvergeSwitch, InsideACallersTransactionNothingIsCommitted) {
  TempDir dir;
  auto db = FileWithRows(dir);
  // A table outside the model (kept: this model was never loaded) holding a
  // dangling reference.
  ASSERT_TRUE(db->Exec("CREATE TABLE orphan_child (id TEXT, parent TEXT REFERENCES missing_parent(id))"));
  ASSERT_TRUE(db->Exec("INSERT INTO orphan_child VALUES ('1', 'gone')"));
  ASSERT_TRUE(db->UpdateField("t", "qty", FieldPatch{.NewDefault = "9"}));  // forces a rebuild
  ASSERT_TRUE(db->Begin());
  platform::LogCapture log;
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_TRUE(db->IsInTransaction());
  EXPECT_EQ(Rows(*db, "SELECT dflt_value FROM pragma_table_info('t') WHERE name = 'qty'")[0][0], Value("9"));
  // The report of dangling references runs inside the caller's transaction too.
  ASSERT_GE(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0], "[converge] 外键一致性检查发现 1 条悬空引用（与本次对齐无关，已忽略）");
  ASSERT_TRUE(db->Rollback());
  EXPECT_EQ(Rows(*db, "SELECT dflt_value FROM pragma_table_info('t') WHERE name = 'qty'")[0][0], Value());
}

TEST(ConvergeSwitch, DanglingReferencesAreReportedAfterDestructiveRuns) {
  TempDir dir;
  auto db = FileWithRows(dir);
  ASSERT_TRUE(db->EnsureFieldEx("kid", Text("t_id")));
  ASSERT_TRUE(db->AddForeignKey("kid", ForeignKeyInfo{"fk_kid_t", {"t_id"}, "t", {"id"}}));
  ASSERT_TRUE(db->EnsureSchema());
  ASSERT_TRUE(db->Exec("INSERT INTO kid (t_id) VALUES ('nobody')"));
  ASSERT_TRUE(db->UpdateField("t", "qty", FieldPatch{.NewDefault = "2"}));  // forces a rebuild
  platform::LogCapture log;
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"[converge] 外键一致性检查发现 1 条悬空引用（与本次对齐无关，已忽略）"}));
}

TEST(ConvergeDrops, AuthoritativeModelsDropWhatTheyDoNotHold) {
  TempDir dir;
  auto db = OpenDB(dir.File("nvdata.db"));
  ASSERT_TRUE(db->Exec("CREATE TABLE zzz (a); CREATE TABLE aaa (a); CREATE TABLE counter (id INTEGER PRIMARY KEY AUTOINCREMENT)"));
  ASSERT_TRUE(db->Exec("INSERT INTO counter DEFAULT VALUES"));
  ASSERT_TRUE(db->SetModels({testing::AppComponent{}}));
  ASSERT_TRUE(db->Migrate());
  EXPECT_EQ(FileTables(*db), (std::vector<std::string>{"app_components"}));
  // Engine tables are never touched.
  EXPECT_EQ(Rows(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'")[0][0], Value(int64_t{1}));
}

TEST(ConvergeDrops, AModelThatDidNotLoadDropsNothingItDidNotRemove) {
  TempDir dir;
  {
    auto db = FileWithRows(dir);
    ASSERT_TRUE(db->EnsureTable("gone"));
    ASSERT_TRUE(db->EnsureFieldEx("gone", Text("x")));
    ASSERT_TRUE(db->EnsureSchema());
  }
  struct Case {
    const char* name;
    std::string state;  // empty: never restored
    bool restore_ok;
  };
  const Case cases[] = {
      {"never restored", "", true},
      {"restore failed", "{\"schemas\": 42}", false},
      {"state without a table list", "{}", true},
      {"null state", "null", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = OpenDB(dir.File("data.db"));
    if (!c.state.empty()) {
      EXPECT_EQ(bool(db->UnmarshalJSON(c.state)), c.restore_ok);
    }
    platform::LogCapture log;
    ASSERT_TRUE(db->Migrate());
    EXPECT_EQ(FileTables(*db), (std::vector<std::string>{"gone", "t"}));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"[converge] ⚠️ 表模型未完整加载，保留文件中模型之外的表：[gone t]"}));
    if (!c.restore_ok) {
      // After a failed restore the model takes no edits (see StateRestoring);
      // a successful restore makes it editable again.
      ASSERT_FALSE(db->EnsureTable("gone"));
      ASSERT_TRUE(db->UnmarshalJSON("{}"));
    }
    // A table removed by editing still goes.
    ASSERT_TRUE(db->EnsureTable("gone"));
    ASSERT_TRUE(db->EnsureSchema());
    ASSERT_TRUE(db->RemoveTable("gone"));
    ASSERT_TRUE(db->EnsureSchema());
    EXPECT_EQ(FileTables(*db), (std::vector<std::string>{"t"}));
    EXPECT_EQ(Rows(*db, "SELECT count(*) FROM t")[0][0], Value(int64_t{2}));
    ASSERT_TRUE(db->Exec("CREATE TABLE gone (id TEXT, x TEXT)"));
  }
  // A restored state that carries a table list is the model: the rest goes.
  auto db = OpenDB(dir.File("data.db"));
  ASSERT_TRUE(db->UnmarshalJSON(R"({"schemas": [], "revision": 3})"));
  ASSERT_TRUE(db->Migrate());
  EXPECT_TRUE(FileTables(*db).empty());
}

// The state a model stores when it did not know the whole file (its own
// state was lost, say, and a table was made since) is restored as such at
// the next start: the file's other tables and columns stay, rows and all. A
// model that came to know the whole file is stored as the whole model.
TEST(ConvergeDrops, AModelThatDidNotLoadStillDoesNotAfterItsStateIsStored) {
  TempDir dir;
  { auto db = FileWithRows(dir); }
  std::string state;
  {
    auto db = OpenDB(dir.File("data.db"));
    ASSERT_TRUE(db->Migrate());
    ASSERT_TRUE(db->EnsureTable("notes"));
    ASSERT_TRUE(db->EnsureTable("t"));  // known by its id alone
    ASSERT_TRUE(db->EnsureSchema());
    auto stored = db->MarshalJSON();
    ASSERT_TRUE(stored) << stored.error().message();
    state = *stored;
  }
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    auto db = OpenDB(dir.File("data.db"));
    ASSERT_TRUE(db->Exec("CREATE TABLE IF NOT EXISTS mine (x TEXT)"));
    ASSERT_TRUE(db->UnmarshalJSON(state));
    ASSERT_TRUE(db->Migrate());
    EXPECT_EQ(FileTables(*db), (std::vector<std::string>{"mine", "notes", "t"}));
    EXPECT_EQ(FileColumns(*db, "t"), (std::vector<std::string>{"id", "name", "qty"}));
    EXPECT_EQ(Rows(*db, "SELECT name, qty FROM t ORDER BY id"),
              (std::vector<std::vector<Value>>{{Value("apple"), Value(int64_t{3})}, {Value("pear"), Value(int64_t{7})}}));
    auto again = db->MarshalJSON();
    ASSERT_TRUE(again) << again.error().message();
    state = *again;
  }

  // Once the file holds nothing outside the model, the model is whole.
  auto db = OpenDB(dir.File("data.db"));
  ASSERT_TRUE(db->UnmarshalJSON(state));
  ASSERT_TRUE(db->Exec("DROP TABLE mine"));
  ASSERT_TRUE(db->Exec("ALTER TABLE t DROP COLUMN name"));
  ASSERT_TRUE(db->Exec("ALTER TABLE t DROP COLUMN qty"));
  ASSERT_TRUE(db->Migrate());
  auto whole = db->MarshalJSON();
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->find("incomplete_model"), std::string::npos) << *whole;
  auto next = OpenDB(dir.File("data.db"));
  ASSERT_TRUE(next->Exec("CREATE TABLE mine (x TEXT)"));
  ASSERT_TRUE(next->UnmarshalJSON(*whole));
  ASSERT_TRUE(next->Migrate());
  EXPECT_EQ(FileTables(*next), (std::vector<std::string>{"notes", "t"}));
}

TEST(ConvergeRenames, TablesAndColumnsKeepTheirRows) {
  TempDir dir;
  auto db = FileWithRows(dir);
  ASSERT_TRUE(db->RenameTable("t", "fruit"));
  ASSERT_TRUE(db->UpdateField("fruit", "name", FieldPatch{.NewName = "title"}));
  ASSERT_TRUE(db->UpdateField("fruit", "title", FieldPatch{.NewName = "label"}));  // twice before converging
  // The state saved in between carries the pending renames.
  auto state = db->MarshalJSON();
  ASSERT_TRUE(state);
  EXPECT_NE(state->find("\"renamed_from\":\"t\""), std::string::npos);
  EXPECT_NE(state->find("\"renamed_from\":\"name\""), std::string::npos);
  auto restarted = OpenDB(dir.File("data.db"));
  ASSERT_TRUE(restarted->UnmarshalJSON(*state));
  ASSERT_TRUE(restarted->Migrate());
  EXPECT_EQ(FileTables(*restarted), (std::vector<std::string>{"fruit"}));
  EXPECT_EQ(FileColumns(*restarted, "fruit"), (std::vector<std::string>{"id", "label", "qty"}));
  EXPECT_EQ(Rows(*restarted, "SELECT id, label, qty FROM fruit ORDER BY id"),
            (std::vector<std::vector<Value>>{{Value("a"), Value("apple"), Value(int64_t{3})},
                                             {Value("b"), Value("pear"), Value(int64_t{7})}}));
  // Converged: the pending names are gone from the model.
  auto after = restarted->MarshalJSON();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->find("renamed_from"), std::string::npos);
}

TEST(ConvergeRenames, SwapsAndReusedNames) {
  TempDir dir;
  auto db = FileWithRows(dir);
  ASSERT_TRUE(db->EnsureFieldEx("u", Text("x")));
  ASSERT_TRUE(db->EnsureSchema());
  ASSERT_TRUE(db->Exec("INSERT INTO u (x) VALUES ('from u')"));
  // Two tables trade names; two columns trade names.
  ASSERT_TRUE(db->RenameTable("t", "tmp"));
  ASSERT_TRUE(db->RenameTable("u", "t"));
  ASSERT_TRUE(db->RenameTable("tmp", "u"));
  ASSERT_TRUE(db->UpdateField("u", "name", FieldPatch{.NewName = "swap"}));
  ASSERT_TRUE(db->UpdateField("u", "qty", FieldPatch{.NewName = "name", .NewType = datacontract::FieldType_Int}));
  ASSERT_TRUE(db->UpdateField("u", "swap", FieldPatch{.NewName = "qty", .NewType = datacontract::FieldType_String}));
  // A new column reuses a name that was renamed away: it starts empty.
  ASSERT_TRUE(db->UpdateField("t", "x", FieldPatch{.NewName = "y"}));
  ASSERT_TRUE(db->EnsureFieldEx("t", Text("x")));
  auto st = db->EnsureSchema();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Rows(*db, "SELECT id, name, qty FROM u ORDER BY id"),
            (std::vector<std::vector<Value>>{{Value("a"), Value(int64_t{3}), Value("apple")},
                                             {Value("b"), Value(int64_t{7}), Value("pear")}}));
  EXPECT_EQ(Rows(*db, "SELECT y, x FROM t"), (std::vector<std::vector<Value>>{{Value("from u"), Value()}}));
}

// A column or table added under the name of one removed before the removal
// reached the file starts empty: the removed values never come back, and a
// column the stored rows could not take as they were is filled from its
// default. The pending replacement survives a restart.
TEST(ConvergeRenames, AddedInPlaceOfARemovedOneStartsEmpty) {
  TempDir dir;
  auto db = FileWithRows(dir);
  ASSERT_TRUE(db->RemoveField("t", "name"));
  ASSERT_TRUE(db->EnsureFieldEx("t", Text("name", true, "'x'")));
  ASSERT_TRUE(db->RemoveField("t", "qty"));
  ASSERT_TRUE(db->EnsureFieldEx("t", Text("qty")));
  ASSERT_TRUE(db->UpdateField("t", "qty", FieldPatch{.NewName = "note"}));  // renamed: still nothing to carry
  ASSERT_TRUE(db->EnsureFieldEx("old", Text("x")));
  ASSERT_TRUE(db->EnsureSchema());
  ASSERT_TRUE(db->Exec("INSERT INTO old (x) VALUES ('gone')"));
  ASSERT_TRUE(db->RemoveTable("old"));
  ASSERT_TRUE(db->EnsureTable("old"));
  ASSERT_TRUE(db->EnsureFieldEx("old", Int("x")));
  auto state = db->MarshalJSON();
  ASSERT_TRUE(state);
  auto restarted = OpenDB(dir.File("data.db"));
  ASSERT_TRUE(restarted->UnmarshalJSON(*state));
  auto st = restarted->Migrate();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(restarted->UnconvergedTables().empty());
  EXPECT_EQ(Rows(*restarted, "SELECT id, name, note FROM t ORDER BY id"),
            (std::vector<std::vector<Value>>{{Value("a"), Value("x"), Value()}, {Value("b"), Value("x"), Value()}}));
  EXPECT_EQ(FileColumns(*restarted, "t"), (std::vector<std::string>{"id", "name", "note"}));
  EXPECT_EQ(Rows(*restarted, "SELECT count(*) FROM old")[0][0], Value(int64_t{0}));
  EXPECT_EQ(FileColumns(*restarted, "old"), (std::vector<std::string>{"id", "x"}));
  EXPECT_EQ(restarted->MarshalJSON()->find("replaces_removed"), std::string::npos);

  // Without a restart, and with a column renamed in letter case only.
  ASSERT_TRUE(restarted->Exec("UPDATE t SET note = 'kept'"));
  ASSERT_TRUE(restarted->RemoveField("t", "name"));
  ASSERT_TRUE(restarted->EnsureFieldEx("t", Int("name")));
  ASSERT_TRUE(restarted->UpdateField("t", "note", FieldPatch{.NewName = "Note"}));
  st = restarted->EnsureSchema();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(restarted->UnconvergedTables().empty());
  EXPECT_EQ(Rows(*restarted, "SELECT name, Note FROM t ORDER BY id"),
            (std::vector<std::vector<Value>>{{Value(), Value("kept")}, {Value(), Value("kept")}}));
  EXPECT_EQ(FileColumns(*restarted, "t"), (std::vector<std::string>{"id", "Note", "name"}));
  ASSERT_TRUE(restarted->UpdateField("t", "Note", FieldPatch{.NewName = "NOTE"}));  // renamed in place
  ASSERT_TRUE(restarted->EnsureSchema());
  EXPECT_TRUE(restarted->UnconvergedTables().empty());
  EXPECT_EQ(Rows(*restarted, "SELECT NOTE FROM t WHERE id = 'a'")[0][0], Value("kept"));
  EXPECT_EQ(FileColumns(*restarted, "t"), (std::vector<std::string>{"id", "NOTE", "name"}));
}

TEST(ConvergeRenames, ARenamedTableTakesTheNameOfARemovedOne) {
  TempDir dir;
  auto db = FileWithRows(dir);
  ASSERT_TRUE(db->EnsureFieldEx("old", Text("x")));
  ASSERT_TRUE(db->EnsureSchema());
  ASSERT_TRUE(db->RemoveTable("old"));
  ASSERT_TRUE(db->RenameTable("t", "old"));
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_EQ(FileTables(*db), (std::vector<std::string>{"old"}));
  EXPECT_EQ(Rows(*db, "SELECT count(*) FROM old")[0][0], Value(int64_t{2}));
}

TEST(ConvergeKeys, RunTimeKeysNamingIdResolveAndSurviveRebuilds) {
  TempDir dir;
  auto db = FileWithRows(dir);
  ASSERT_TRUE(db->EnsureTable("line"));
  ASSERT_TRUE(db->EnsureFieldEx("line", Text("t_id")));
  ASSERT_TRUE(db->EnsureFieldEx("line", Text("parent_line")));
  ASSERT_TRUE(db->AddForeignKey("line", ForeignKeyInfo{"fk_line_t", {"t_id"}, "t", {"id"}}));
  ASSERT_TRUE(db->AddForeignKey("line", ForeignKeyInfo{"fk_line_self", {"parent_line"}, "line", {"id"}}));
  auto st = db->EnsureSchema();
  ASSERT_TRUE(st) << st.error().message();
  const std::string sql = FileSQL(*db, "line");
  EXPECT_NE(sql.find("REFERENCES \"t\" (\"id\")"), std::string::npos) << sql;
  EXPECT_NE(sql.find("REFERENCES \"line\" (\"id\")"), std::string::npos) << sql;
  // A rebuild keeps both keys, the self reference pointing at the table itself.
  ASSERT_TRUE(db->Exec("INSERT INTO line (id, t_id) VALUES ('l1', 'a')"));
  ASSERT_TRUE(db->UpdateField("line", "t_id", FieldPatch{.NewMaxLength = 36, .NewDefault = "'a'"}));
  ASSERT_TRUE(db->EnsureSchema());
  const std::string rebuilt = FileSQL(*db, "line");
  EXPECT_NE(rebuilt.find("REFERENCES \"line\" (\"id\")"), std::string::npos) << rebuilt;
  EXPECT_EQ(rebuilt.find("zedu_rebuild"), std::string::npos) << rebuilt;
  EXPECT_EQ(Rows(*db, "SELECT count(*) FROM line")[0][0], Value(int64_t{1}));
  ASSERT_TRUE(db->Exec("PRAGMA foreign_keys=ON"));
  EXPECT_TRUE(Rows(*db, "PRAGMA foreign_key_check").empty());
}

// Keys added to or removed from a table the file already holds reach the
// file; a rebuilt table keeps its rows.
TEST(ConvergeKeys, KeysAddedOrRemovedLaterReachTheFile) {
  TempDir dir;
  auto db = FileWithKids(dir);
  // A row without a key value breaks no key.
  ASSERT_TRUE(db->Exec("INSERT INTO kids (id, parent_id) VALUES ('k1', 'a'), ('k0', NULL)"));
  ASSERT_TRUE(db->Exec("PRAGMA foreign_keys=ON"));

  ASSERT_TRUE(db->AddForeignKey("kids", ForeignKeyInfo{"fk_kids_t", {"parent_id"}, "t", {"id"}}));
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_NE(FileSQL(*db, "kids").find("REFERENCES \"t\" (\"id\")"), std::string::npos) << FileSQL(*db, "kids");
  auto orphan = db->Exec("INSERT INTO kids (id, parent_id) VALUES ('k2', 'nobody')");
  ASSERT_FALSE(orphan);
  EXPECT_NE(orphan.error().message().find("FOREIGN KEY constraint failed"), std::string::npos);
  const int64_t version = SchemaVersion(*db);
  ASSERT_TRUE(db->UpdateField("kids", "parent_id", FieldPatch{}));  // a change that leaves the file as it is
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_EQ(SchemaVersion(*db), version) << "matching keys ask for no rebuild";

  ASSERT_TRUE(db->RemoveForeignKey("kids", "fk_kids_t"));
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_EQ(FileSQL(*db, "kids").find("REFERENCES"), std::string::npos) << FileSQL(*db, "kids");
  EXPECT_TRUE(db->Exec("INSERT INTO kids (id, parent_id) VALUES ('k2', 'nobody')"));
  EXPECT_EQ(Rows(*db, "SELECT count(*) FROM kids")[0][0], Value(int64_t{3}));
}

// Edits the stored rows or SQLite could never take are refused before they
// change the model; the refusal names what is wrong and how many rows.
TEST(ConvergeKeys, EditsTheFileCannotTakeAreRefusedAndChangeNothing) {
  struct Case {
    const char* name;
    std::function<platform::Status(DB&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"key over rows without parent",
       [](DB& db) { return Done(db.AddForeignKey("kids", ForeignKeyInfo{"fk", {"parent_id"}, "t", {"id"}})); },
       "表 kids 中有 2 行数据在目标表 t 中找不到对应记录，不能添加该外键，请先修正这些数据"},
      {"key to a table the file lacks yet",
       [](DB& db) { return Done(db.AddForeignKey("kids", ForeignKeyInfo{"fk", {"parent_id"}, "later", {"id"}})); },
       "表 kids 中有 3 行数据在目标表 later 中找不到对应记录，不能添加该外键，请先修正这些数据"},
      {"not null over nulls",
       [](DB& db) { return db.UpdateField("kids", "nick", FieldPatch{.NewNotNull = true}); },
       "表 kids 中有 2 行的字段 nick 为空，不能设为不可空，请先为这些行填值"},
      {"not null over nulls, by adding the column again",
       [](DB& db) { return db.EnsureFieldEx("kids", Text("nick", true, "'x'")); },
       "表 kids 中有 2 行的字段 nick 为空，不能设为不可空，请先为这些行填值"},
      {"new not null column without default",
       [](DB& db) { return db.EnsureFieldEx("kids", Int("level", true)); },
       "表 kids 已有 4 行数据，新增列 level 为 NOT NULL 且没有默认值，无法为已有数据补值，请先为它设置默认值"},
      {"new not null column defaulting to NULL",
       [](DB& db) { return db.EnsureFieldEx("kids", Int("level", true, "null")); },
       "表 kids 已有 4 行数据，新增的不可空字段 level 不能以 NULL 为默认值"},
      {"reserved table name", [](DB& db) { return db.EnsureTable("sqlite_x"); },
       "表名 \"sqlite_x\" 以 sqlite_ 开头，该前缀为 SQLite 保留，请换一个名称"},
      {"reserved name in any case", [](DB& db) { return db.RenameTable("kids", "SQLITE_Y"); },
       "表名 \"SQLITE_Y\" 以 sqlite_ 开头，该前缀为 SQLite 保留，请换一个名称"},
      {"reserved name of a table made by a column", [](DB& db) { return db.EnsureFieldEx("Sqlite_z", Text("a")); },
       "表名 \"Sqlite_z\" 以 sqlite_ 开头，该前缀为 SQLite 保留，请换一个名称"},
      {"default holding NUL", [](DB& db) { return db.EnsureFieldEx("kids", Text("n2", false, std::string("'a\0b'", 5))); },
       "默认值不能含 NUL 字符"},
      {"not null on a column the file does not hold yet",
       [](DB& db) { return db.UpdateField("kids", "extra", FieldPatch{.NewNotNull = true}); },
       "表 kids 已有 4 行数据，新增列 extra 为 NOT NULL 且没有默认值，无法为已有数据补值，请先为它设置默认值"},
      {"the default taken off such a column while it is not null",
       [](DB& db) { return db.UpdateField("kids", "pending", FieldPatch{.NewDefault = ""}); },
       "表 kids 已有 4 行数据，新增列 pending 为 NOT NULL 且没有默认值，无法为已有数据补值，请先为它设置默认值"},
      {"the key column added again", [](DB& db) { return db.EnsureFieldEx("kids", Text("id")); },
       "表 kids 已有主键字段 id，不能再添加同名字段"},
      {"key to a column that is neither key nor unique",
       [](DB& db) { return Done(db.AddForeignKey("kids", ForeignKeyInfo{"fk", {"nick"}, "t", {"name"}})); },
       "目标表 t 的字段 name 既不是主键也没有唯一约束，不能被外键引用"},
      {"column named like another but for letter case", [](DB& db) { return db.EnsureFieldEx("kids", Text("NICK")); },
       "字段名 NICK 与表 kids 已有的字段 nick 只有字母大小写不同，数据库视为同一字段，请换一个名称"},
      {"the key column in another letter case", [](DB& db) { return db.EnsureFieldEx("kids", Text("Id")); },
       "字段名 Id 与表 kids 已有的字段 id 只有字母大小写不同，数据库视为同一字段，请换一个名称"},
      {"a column renamed onto another's name in another letter case",
       [](DB& db) { return db.UpdateField("kids", "nick", FieldPatch{.NewName = "Parent_ID"}); },
       "字段名 Parent_ID 与表 kids 已有的字段 parent_id 只有字母大小写不同，数据库视为同一字段，请换一个名称"},
      {"table named like another but for letter case", [](DB& db) { return db.EnsureTable("KIDS"); },
       "表名 KIDS 与已有的表 kids 只有字母大小写不同，数据库视为同一张表，请换一个名称"},
      {"a table made by a column, named like another", [](DB& db) { return db.EnsureFieldEx("T", Text("a")); },
       "表名 T 与已有的表 t 只有字母大小写不同，数据库视为同一张表，请换一个名称"},
      {"a table renamed onto another's name in another letter case", [](DB& db) { return db.RenameTable("kids", "T"); },
       "表名 T 与已有的表 t 只有字母大小写不同，数据库视为同一张表，请换一个名称"},
      {"a column of a table the model lacks, where tables are not made",
       [](DB& db) { return db.EnsureFieldEx("ghost", Text("v"), MissingTable::Refuse); }, "未找到表 ghost，请先创建该表"},
      {"default followed by an ideographic space",
       [](DB& db) { return db.EnsureFieldEx("kids", Text("n3", false, "'x'\u3000")); },
       "默认值 \"'x'\\u3000\" 不是单个 SQL 字面量（可用数字、十六进制数、单引号文本、X'' 二进制串、NULL、TRUE、FALSE、"
       "CURRENT_TIMESTAMP、CURRENT_DATE 或 CURRENT_TIME）"},
      {"default after a no-break space",
       [](DB& db) { return db.UpdateField("kids", "nick", FieldPatch{.NewDefault = "\u00a0'x'"}); },
       "默认值 \"\\u00a0'x'\" 不是单个 SQL 字面量（可用数字、十六进制数、单引号文本、X'' 二进制串、NULL、TRUE、FALSE、"
       "CURRENT_TIMESTAMP、CURRENT_DATE 或 CURRENT_TIME）"},
      {"negative length",
       [](DB& db) { return db.EnsureFieldEx("kids", FieldInfo{"n5", "n5", datacontract::FieldType_String, -2, false, false, ""}); },
       "最大长度 -2 无效，不能为负数"},
      {"key between columns of two types",
       [](DB& db) { return Done(db.AddForeignKey("kids", ForeignKeyInfo{"fk", {"rank"}, "t", {"id"}})); },
       "外键字段类型不一致：kids.rank 类型为 整数，t.id 类型为 ID"},
      {"retype over text no integer column holds",
       [](DB& db) { return db.UpdateField("kids", "nick", FieldPatch{.NewType = datacontract::FieldType_Int}); },
       "表 kids 中有 2 行的字段 nick 的值不能转为 int 类型（如 text \"x\"），不能修改类型，请先修改这些行的值"},
      {"retype over integers that are no bool",
       [](DB& db) { return db.UpdateField("t", "qty", FieldPatch{.NewType = datacontract::FieldType_Bool}); },
       "表 t 中有 2 行的字段 qty 的值不能转为 bool 类型（如 integer \"3\"），不能修改类型，请先修改这些行的值"},
      {"retype over text that is no time",
       [](DB& db) { return db.UpdateField("t", "name", FieldPatch{.NewType = datacontract::FieldType_Time}); },
       "表 t 中有 2 行的字段 name 的值不能转为 time 类型（如 text \"apple\"），不能修改类型，请先修改这些行的值"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = FileWithKids(dir);
    ASSERT_TRUE(db->Exec("INSERT INTO kids (id, parent_id, nick) VALUES ('k1', 'a', 'x'), ('k2', 'gone', NULL), "
                         "('k3', 'lost', NULL), ('k4', NULL, 'y')"));
    // Columns of the model that the file does not hold yet.
    ASSERT_TRUE(db->EnsureFieldEx("kids", Text("extra")));
    ASSERT_TRUE(db->EnsureFieldEx("kids", Text("pending", true, "'p'")));
    ASSERT_TRUE(db->EnsureFieldEx("kids", Int("rank")));
    ASSERT_TRUE(db->EnsureTable("later"));  // a table the file lacks yet
    auto columns = [&] {
      platform::JsonWriter w;
      w.BeginArray();
      const auto infos = db->GetTableFieldInfos("kids");
      for (const auto& f : *infos) WriteJson(w, f);
      w.EndArray();
      return w.Take();
    };
    const std::string fields = columns();
    const auto tables = db->Tables();
    const int64_t revision = db->Revision();
    EXPECT_EQ(Err(c.edit(*db)), c.want);
    EXPECT_EQ(columns(), fields);
    EXPECT_EQ(db->Tables(), tables);
    EXPECT_EQ(db->Revision(), revision);
    EXPECT_TRUE(db->GetTableForeignKeys("kids")->empty());
    EXPECT_FALSE(db->GetSchema("Sqlite_z"));
  }
}

// Every stored value is judged, however many: the count and the first of
// those the new type does not take, among values it does.
TEST(ConvergeKeys, ARetypeCountsEveryStoredValueItDoesNotTake) {
  TempDir dir;
  auto db = FileWithRows(dir);
  ASSERT_TRUE(db->EnsureTable("many"));
  ASSERT_TRUE(db->EnsureFieldEx("many", Text("code")));
  ASSERT_TRUE(db->EnsureFieldEx("many", Int("flag")));
  ASSERT_TRUE(db->EnsureSchema());
  ASSERT_TRUE(db->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) "
                       "INSERT INTO many (id, code, flag) SELECT 'r' || i, CASE WHEN i IN (70, 140) THEN 'x' || i "
                       "ELSE CAST(i AS TEXT) END, CASE WHEN i = 149 THEN 2 ELSE i % 2 END FROM n"));
  EXPECT_EQ(Err(db->UpdateField("many", "code", FieldPatch{.NewType = datacontract::FieldType_Long})),
            "表 many 中有 2 行的字段 code 的值不能转为 long 类型（如 text \"x70\"），不能修改类型，请先修改这些行的值");
  EXPECT_EQ(Err(db->UpdateField("many", "flag", FieldPatch{.NewType = datacontract::FieldType_Bool})),
            "表 many 中有 1 行的字段 flag 的值不能转为 bool 类型（如 integer \"2\"），不能修改类型，请先修改这些行的值");
  ASSERT_TRUE(db->Exec("UPDATE many SET code = '0' WHERE code LIKE 'x%'"));
  EXPECT_EQ(Err(db->UpdateField("many", "code", FieldPatch{.NewType = datacontract::FieldType_Long})), "<ok>");
}

// A retype whose copy would keep a value only in part is refused like one
// whose value the type does not take: an integer past 2^53 that a float
// column would round, a real whose 15-digit text in a text column reads
// back as another number. Once such rows hold values that survive the copy,
// the same retypes go through and every value reads back as it was.
TEST(ConvergeKeys, ARetypeThatWouldRoundAStoredNumberIsRefused) {
  TempDir dir;
  auto db = FileWithRows(dir);
  ASSERT_TRUE(db->EnsureTable("nums"));
  ASSERT_TRUE(db->EnsureFieldEx("nums", FieldInfo{"big", "big", datacontract::FieldType_Long, 0, false, false, ""}));
  ASSERT_TRUE(db->EnsureFieldEx("nums", FieldInfo{"r", "r", datacontract::FieldType_Float, 0, false, false, ""}));
  ASSERT_TRUE(db->EnsureSchema());
  ASSERT_TRUE(db->Exec("INSERT INTO nums (id, big, r) VALUES ('a', 9007199254740993, 0.30000000000000004), "
                       "('b', 9223372036854775807, 3.141592653589793), ('c', -9223372036854775808, 0.1), "
                       "('d', 9007199254740992, 1e308), ('e', 5, 2.5), ('f', NULL, NULL)"));
  EXPECT_EQ(Err(db->UpdateField("nums", "big", FieldPatch{.NewType = datacontract::FieldType_Float})),
            "表 nums 中有 2 行的字段 big 的值不能转为 float 类型（如 integer \"9007199254740993\"），不能修改类型，"
            "请先修改这些行的值");
  for (auto type : {datacontract::FieldType_String, datacontract::FieldType_ID}) {
    EXPECT_EQ(Err(db->UpdateField("nums", "r", FieldPatch{.NewType = type})),
              fmt::format("表 nums 中有 2 行的字段 r 的值不能转为 {} 类型（如 real \"0.30000000000000004\"），"
                          "不能修改类型，请先修改这些行的值",
                          datacontract::String(type)));
  }
  ASSERT_TRUE(db->Exec("UPDATE nums SET big = 7, r = 0.25 WHERE id IN ('a', 'b')"));
  EXPECT_EQ(Err(db->UpdateField("nums", "big", FieldPatch{.NewType = datacontract::FieldType_Float})), "<ok>");
  EXPECT_EQ(Err(db->UpdateField("nums", "r", FieldPatch{.NewType = datacontract::FieldType_String})), "<ok>");
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_EQ(Rows(*db, "SELECT big = -9223372036854775808, typeof(big), r FROM nums WHERE id = 'c'"),
            (std::vector<std::vector<Value>>{{Value(int64_t{1}), Value("real"), Value("0.1")}}));
  EXPECT_EQ(Rows(*db, "SELECT big, r FROM nums WHERE id IN ('d', 'e') ORDER BY id"),
            (std::vector<std::vector<Value>>{{Value(9007199254740992.0), Value("1.0e+308")},
                                             {Value(5.0), Value("2.5")}}));
}

// The nearest edits to the retypes refused above: every stored value takes
// the new type, and the rebuild converts it ('12' becomes 12, 5 becomes '5');
// NULL stays NULL, and a column the file does not hold yet has nothing to
// judge.
TEST(ConvergeKeys, ARetypeEveryStoredValueTakesConvertsTheRows) {
  TempDir dir;
  auto db = FileWithRows(dir);  // t: ('a', 'apple', 3), ('b', 'pear', 7)
  for (const auto* column : {"code", "ratio", "at"}) ASSERT_TRUE(db->EnsureFieldEx("t", Text(column)));
  ASSERT_TRUE(db->EnsureSchema());
  ASSERT_TRUE(db->Exec("UPDATE t SET code = '12', ratio = '2.5', at = '2024-05-06 07:08:09' WHERE id = 'a'"));
  ASSERT_TRUE(db->EnsureFieldEx("t", Text("later")));
  using datacontract::FieldType;
  for (const auto& [column, type] : std::vector<std::pair<std::string, FieldType>>{
           {"code", datacontract::FieldType_Int},
           {"qty", datacontract::FieldType_String},
           {"ratio", datacontract::FieldType_Float},
           {"at", datacontract::FieldType_Time},
           {"later", datacontract::FieldType_Int}}) {
    SCOPED_TRACE(column);
    EXPECT_EQ(Err(db->UpdateField("t", column, FieldPatch{.NewType = type})), "<ok>");
  }
  ASSERT_TRUE(db->EnsureSchema());
  const std::string sql = "SELECT code, typeof(code), qty, typeof(qty), ratio, typeof(ratio), typeof(at) FROM t ORDER BY id";
  EXPECT_EQ(Rows(*db, sql), (std::vector<std::vector<Value>>{{Value(int64_t{12}), Value("integer"), Value("3"), Value("text"),
                                                               Value(2.5), Value("real"), Value("text")},
                                                              {Value(), Value("null"), Value("7"), Value("text"), Value(),
                                                               Value("null"), Value("null")}}));
}

// The nearest edits to the refusals above, on a table without rows: a NOT
// NULL column without a default (or defaulting to NULL) is added, and then
// holds what NOT NULL means: a row without a value is refused.
TEST(ConvergeKeys, AnEmptyTableTakesANotNullColumnWithoutDefault) {
  struct Case {
    const char* name;
    std::function<platform::Status(DB&)> edit;
  };
  const Case cases[] = {
      {"new not null column without default", [](DB& db) { return db.EnsureFieldEx("kids", Int("level", true)); }},
      {"new not null column defaulting to NULL",
       [](DB& db) { return db.EnsureFieldEx("kids", Int("level", true, "NULL")); }},
      {"not null on a column the file does not hold yet",
       [](DB& db) -> platform::Status {
         TRY(db.EnsureFieldEx("kids", Int("level")));
         return db.UpdateField("kids", "level", FieldPatch{.NewNotNull = true});
       }},
      {"not null on a column the file holds", [](DB& db) -> platform::Status {
         TRY(db.EnsureFieldEx("kids", Int("level")));
         TRY(db.EnsureSchema());
         return db.UpdateField("kids", "level", FieldPatch{.NewNotNull = true});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = FileWithKids(dir);
    ASSERT_EQ(Err(c.edit(*db)), "<ok>");
    ASSERT_TRUE(db->EnsureSchema());
    EXPECT_TRUE(db->TableStatus("kids"));
    EXPECT_EQ(FileColumns(*db, "kids"), (std::vector<std::string>{"id", "parent_id", "nick", "level"}));
    EXPECT_NE(FileSQL(*db, "kids").find("\"level\" INTEGER NOT NULL"), std::string::npos) << FileSQL(*db, "kids");
    auto missing = db->Exec("INSERT INTO kids (id) VALUES ('k1')");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("NOT NULL constraint failed: kids.level"), std::string::npos);
    EXPECT_TRUE(db->Exec("INSERT INTO kids (id, level) VALUES ('k1', 3)"));
  }

  // Rows that arrive between the edit and the convergence are kept: the
  // table stays as the file has it until the column gets a default.
  TempDir dir;
  auto db = FileWithKids(dir);
  ASSERT_TRUE(db->EnsureFieldEx("kids", Int("level", true)));
  ASSERT_TRUE(db->Exec("INSERT INTO kids (id) VALUES ('k1')"));
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_EQ(Err(db->TableStatus("kids")),
            "表 kids 未能与表模型对齐，请先在数据库管理中修正：表 kids：新增列 level 为 NOT NULL 且没有默认值，"
            "无法为已有数据补值，请先为它设置默认值");
  EXPECT_EQ(Rows(*db, "SELECT id FROM kids"), (std::vector<std::vector<Value>>{{Value("k1")}}));
  ASSERT_TRUE(db->UpdateField("kids", "level", FieldPatch{.NewDefault = "0"}));
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_EQ(Rows(*db, "SELECT id, level FROM kids"), (std::vector<std::vector<Value>>{{Value("k1"), Value(int64_t{0})}}));
}

// A column default is what SQLite makes of it in a column of that type: a
// finite value of the type. Each refusal changes nothing and sits beside the
// nearest default that must still be taken.
TEST(ConvergeKeys, DefaultsAreWhatSQLiteEvaluatesThemTo) {
  using datacontract::FieldType;
  auto col = [](FieldType t, std::string def) { return FieldInfo{"c", "c", t, 0, false, false, std::move(def)}; };
  struct Case {
    FieldType type;
    const char* def;
    std::string want;  // empty: taken; else the refusal (its start, where it holds the clock)
    const char* reads = nullptr;  // taken: what a row that names no value reads, where it matters
  };
  const Case cases[] = {
      {datacontract::FieldType_Int, "-0x8000000000000000",
       "默认值 \"-0x8000000000000000\" 不能用作 int 字段的默认值：hex literal too big: -0x8000000000000000"},
      {datacontract::FieldType_Int, "-0x7FFFFFFFFFFFFFFF", ""},
      {datacontract::FieldType_Long, "-9223372036854775808", ""},
      {datacontract::FieldType_Long, "9223372036854775807", ""},
      {datacontract::FieldType_Long, "99999999999999999999", "默认值 \"99999999999999999999\" 超出 long 字段的取值范围"},
      {datacontract::FieldType_Int, "1e999", "默认值 \"1e999\" 超出 int 字段的取值范围"},
      {datacontract::FieldType_Int, "2.0", ""},
      {datacontract::FieldType_Int, "'12'", ""},
      {datacontract::FieldType_Int, "2.5", "默认值 \"2.5\" 不是 int 字段的值（SQLite 求值为 real \"2.5\"）"},
      {datacontract::FieldType_Int, "CURRENT_DATE", R"(默认值 "CURRENT_DATE" 不是 int 字段的值（SQLite 求值为 text ")"},
      {datacontract::FieldType_Float, "1e999", "默认值 \"1e999\" 超出 float 字段的取值范围"},
      {datacontract::FieldType_Float, "-1e999", "默认值 \"-1e999\" 超出 float 字段的取值范围"},
      {datacontract::FieldType_Float, "1e308", ""},
      {datacontract::FieldType_Float, "99999999999999999999", ""},
      {datacontract::FieldType_Float, "'abc'", "默认值 \"'abc'\" 不是 float 字段的值（SQLite 求值为 text \"abc\"）"},
      {datacontract::FieldType_Bool, "TRUE", ""},
      {datacontract::FieldType_Bool, "2", "默认值 \"2\" 不是 bool 字段的值（SQLite 求值为 integer \"2\"）"},
      {datacontract::FieldType_Time, "CURRENT_TIMESTAMP", ""},
      {datacontract::FieldType_Time, "'2024-01-02'", ""},
      {datacontract::FieldType_Time, "CURRENT_TIME", R"(默认值 "CURRENT_TIME" 不是 time 字段的值（SQLite 求值为 text ")"},
      {datacontract::FieldType_String, "1e999", ""},       // the text SQLite makes of it
      // A blob of UTF-8 text reads as that text; one of other bytes would
      // not read as what it holds, and a number column's value is no blob.
      {datacontract::FieldType_String, "X'41'", "", "A"},
      {datacontract::FieldType_String, "x''", "", ""},
      {datacontract::FieldType_ID, "X'E4BDA0'", "", "你"},
      {datacontract::FieldType_String, "X'FF'",
       "默认值 \"X'FF'\" 不是 string 字段的值（SQLite 求值为 blob，其字节不是 UTF-8 文本）"},
      {datacontract::FieldType_Int, "X'31'", "默认值 \"X'31'\" 不是 int 字段的值（SQLite 求值为 blob）"},
      {static_cast<FieldType>(9), "X'FF'", ""},
      {datacontract::FieldType_ID, "NULL", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(datacontract::String(c.type)) + " " + c.def);
    TempDir dir;
    auto db = FileWithRows(dir);
    const int64_t revision = db->Revision();
    // Added with the default, or given it afterwards.
    for (int way = 0; way < 2; ++way) {
      platform::Status st;
      if (way == 0) {
        st = db->EnsureFieldEx("t", col(c.type, c.def));
      } else {
        ASSERT_TRUE(db->EnsureFieldEx("t2", col(c.type, "")));
        st = db->UpdateField("t2", "c", FieldPatch{.NewDefault = c.def});
      }
      if (c.want.empty()) {
        EXPECT_EQ(Err(st), "<ok>");
        continue;
      }
      EXPECT_EQ(Err(st).substr(0, c.want.size()), c.want);
      EXPECT_EQ(Err(st).find("SELECT"), std::string::npos);
    }
    if (!c.want.empty()) {
      EXPECT_FALSE(db->findField("t", "c"));
      EXPECT_EQ(db->findField("t2", "c")->Default, "");
      EXPECT_EQ(db->Revision(), revision + 1);  // only t2's column
      continue;
    }
    // Taken: the table converges, and a row that names no value gets it.
    ASSERT_TRUE(db->EnsureSchema());
    EXPECT_TRUE(db->TableStatus("t"));
    EXPECT_TRUE(db->Exec("INSERT INTO t (id) VALUES ('z')"));
    if (c.reads) {
      EXPECT_EQ(Rows(*db, "SELECT c FROM t WHERE id = 'z'"), (std::vector<std::vector<Value>>{{Value(c.reads)}}));
    }
  }
}

// A default already stored in the model is not judged again: the state
// restores, the table converges, and edits that leave the default alone
// still pass; a new default or a new type must suit.
TEST(ConvergeKeys, AStoredDefaultIsKeptUntilItIsChanged) {
  TempDir dir;
  auto db = FileWithRows(dir);
  auto state = db->MarshalJSON();
  ASSERT_TRUE(state);
  std::string edited = *state;
  const std::string qty = R"("name":"qty","struct_field":"qty","type":3,"primary_key":false,"not_null":false)";
  ASSERT_NE(edited.find(qty), std::string::npos) << edited;
  edited.replace(edited.find(qty), qty.size(), qty + R"(,"default":"1e999")");
  ASSERT_TRUE(db->UnmarshalJSON(edited));
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_TRUE(db->TableStatus("t"));
  EXPECT_EQ(Rows(*db, "SELECT id, qty FROM t ORDER BY id"),
            (std::vector<std::vector<Value>>{{Value("a"), Value(int64_t{3})}, {Value("b"), Value(int64_t{7})}}));
  EXPECT_EQ(Err(db->UpdateField("t", "qty", FieldPatch{.NewDefault = "1e999", .NewNotNull = false})), "<ok>");
  EXPECT_EQ(Err(db->UpdateField("t", "qty", FieldPatch{.NewType = datacontract::FieldType_Float})),
            "默认值 \"1e999\" 超出 float 字段的取值范围");
  EXPECT_EQ(Err(db->UpdateField("t", "qty", FieldPatch{.NewDefault = "0"})), "<ok>");
  EXPECT_EQ(Err(db->UpdateField("t", "name", FieldPatch{.NewType = datacontract::FieldType_Int, .NewDefault = "'x'"})),
            R"(默认值 "'x'" 不是 int 字段的值（SQLite 求值为 text "x"）)");
}

TEST(ConvergeKeys, SelfReferencingModelKeepsItsKeyAcrossRebuilds) {
  struct Node {
    TableName Table;
    std::string ID, ParentID, Label;
    ForeignKey ParentFK;
    ValueOperation Op;
    static const ModelInfo& Model() {
      static const ModelInfo info("Node", {
          Field("Table", &Node::Table, R"(zedu:"table:nodes")"),
          Field("ID", &Node::ID, R"(zedu:"column:id;type:ID;primaryKey")"),
          Field("ParentID", &Node::ParentID, R"(zedu:"column:parent_id;type:ID")"),
          Field("ParentFK", &Node::ParentFK, R"t(zedu:"fk:fk_node_parent;fields:(ParentID);reference:Node(ID)")t"),
          Field("Op", &Node::Op),
      });
      return info;
    }
  };
  TempDir dir;
  auto db = OpenDB(dir.File("x.db"));
  ASSERT_TRUE(db->Exec("CREATE TABLE nodes (id TEXT PRIMARY KEY NOT NULL, parent_id TEXT, label TEXT)"));
  ASSERT_TRUE(db->Exec("INSERT INTO nodes VALUES ('r', NULL, 'root'), ('c', 'r', 'child')"));
  ASSERT_TRUE(db->SetModels({Node{}}));
  ASSERT_TRUE(db->Migrate());  // label is not in the model: rebuild
  EXPECT_NE(FileSQL(*db, "nodes").find("REFERENCES \"nodes\" (\"id\")"), std::string::npos) << FileSQL(*db, "nodes");
  EXPECT_EQ(Rows(*db, "SELECT count(*) FROM nodes")[0][0], Value(int64_t{2}));
}

// The index of a key's columns is there once the table is created, stays
// through a rebuild, follows the table's and the column's new names and goes
// with its key or its table.
TEST(ConvergeIndexes, EveryDeclaredKeyHasItsIndexThroughEdits) {
  TempDir dir;
  auto db = FileWithKids(dir);
  ASSERT_TRUE(db->Exec("INSERT INTO kids (id, parent_id) VALUES ('k1', 'a'), ('k2', 'b')"));
  EXPECT_TRUE(MadeIndexes(*db).empty());
  EXPECT_NE(Plan(*db, "SELECT * FROM kids WHERE parent_id = 'a'").find("SCAN kids"), std::string::npos);

  // A key added to a table the file holds.
  ASSERT_TRUE(db->AddForeignKey("kids", ForeignKeyInfo{"fk_kids_t", {"parent_id"}, "t", {"id"}}));
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_EQ(MadeIndexes(*db), std::vector<std::string>{"zedu_fk;kids;parent_id ON kids(parent_id)"});
  EXPECT_NE(Plan(*db, "SELECT * FROM kids WHERE parent_id = 'a'").find("USING INDEX zedu_fk;kids;parent_id (parent_id=?)"),
            std::string::npos)
      << Plan(*db, "SELECT * FROM kids WHERE parent_id = 'a'");
  // A table created with its key.
  ASSERT_TRUE(db->EnsureTable("toys"));
  ASSERT_TRUE(db->EnsureFieldEx("toys", Text("kid_id")));
  ASSERT_TRUE(db->AddForeignKey("toys", ForeignKeyInfo{"fk_toys_kid", {"kid_id"}, "kids", {"id"}}));
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_EQ(MadeIndexes(*db), (std::vector<std::string>{"zedu_fk;kids;parent_id ON kids(parent_id)",
                                                        "zedu_fk;toys;kid_id ON toys(kid_id)"}));

  // A rebuild (a new default) keeps it, and the rows.
  ASSERT_TRUE(db->UpdateField("kids", "parent_id", FieldPatch{.NewDefault = "'a'"}));
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_NE(FileSQL(*db, "kids").find("DEFAULT 'a'"), std::string::npos) << FileSQL(*db, "kids");
  EXPECT_EQ(MadeIndexes(*db), (std::vector<std::string>{"zedu_fk;kids;parent_id ON kids(parent_id)",
                                                        "zedu_fk;toys;kid_id ON toys(kid_id)"}));
  EXPECT_EQ(Rows(*db, "SELECT count(*) FROM kids")[0][0], Value(int64_t{2}));

  // New names for the table, its key column and the referenced table.
  ASSERT_TRUE(db->RenameTable("kids", "children"));
  ASSERT_TRUE(db->UpdateField("children", "parent_id", FieldPatch{.NewName = "owner"}));
  ASSERT_TRUE(db->RenameTable("t", "fruit"));
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_EQ(MadeIndexes(*db), (std::vector<std::string>{"zedu_fk;children;owner ON children(owner)",
                                                        "zedu_fk;toys;kid_id ON toys(kid_id)"}));
  EXPECT_EQ(Rows(*db, "SELECT count(*) FROM children WHERE owner = 'a'")[0][0], Value(int64_t{1}));

  // The key goes, then the table with the other key.
  ASSERT_TRUE(db->RemoveForeignKey("children", "fk_kids_t"));
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_EQ(MadeIndexes(*db), std::vector<std::string>{"zedu_fk;toys;kid_id ON toys(kid_id)"});
  ASSERT_TRUE(db->RemoveTable("toys"));
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_TRUE(MadeIndexes(*db).empty());
  EXPECT_TRUE(db->UnconvergedTables().empty());
}

// Two tables trade names: each index ends under its table's new name,
// although the name it needs was the other table's a moment before.
TEST(ConvergeIndexes, TablesThatTradeNamesTradeTheirIndexes) {
  TempDir dir;
  auto db = FileWithRows(dir);
  for (const char* table : {"a", "b"}) {
    ASSERT_TRUE(db->EnsureTable(table));
    ASSERT_TRUE(db->EnsureFieldEx(table, Text(table == std::string("a") ? "x" : "y")));
  }
  ASSERT_TRUE(db->AddForeignKey("a", ForeignKeyInfo{"fk_a", {"x"}, "t", {"id"}}));
  ASSERT_TRUE(db->AddForeignKey("b", ForeignKeyInfo{"fk_b", {"y"}, "t", {"id"}}));
  ASSERT_TRUE(db->EnsureSchema());
  ASSERT_TRUE(db->RenameTable("a", "tmp"));
  ASSERT_TRUE(db->RenameTable("b", "a"));
  ASSERT_TRUE(db->RenameTable("tmp", "b"));
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_EQ(MadeIndexes(*db), (std::vector<std::string>{"zedu_fk;a;y ON a(y)", "zedu_fk;b;x ON b(x)"}));
}

// An index the table has whose leading columns are a key's serves the key:
// a key on the primary key, one whose columns begin a unique constraint's,
// one an index made outside the program serves gets none. That index stays.
TEST(ConvergeIndexes, KeysAnIndexAlreadyServesGetNone) {
  TempDir dir;
  {
    auto db = OpenDB(dir.File("nvdata.db"));
    ASSERT_TRUE(db->SetModels(PlatformModels()));
    ASSERT_TRUE(db->Migrate());
    // application_versions and handler_versions: their keys' columns begin
    // their unique constraints.
    EXPECT_EQ(MadeIndexes(*db),
              (std::vector<std::string>{
                  "zedu_fk;application_install_hosts;application_id;version ON "
                  "application_install_hosts(application_id,version)",
                  "zedu_fk;handler_info;application_id ON handler_info(application_id)"}));
  }
  auto db = FileWithKids(dir);
  ASSERT_TRUE(db->AddForeignKey("kids", ForeignKeyInfo{"fk_kids_t", {"parent_id"}, "t", {"id"}}));
  ASSERT_TRUE(db->AddForeignKey("kids", ForeignKeyInfo{"fk_kids_nick", {"nick"}, "t", {"id"}}));
  ASSERT_TRUE(db->AddForeignKey("kids", ForeignKeyInfo{"fk_kids_self", {"id"}, "t", {"id"}}));
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_EQ(MadeIndexes(*db), (std::vector<std::string>{"zedu_fk;kids;nick ON kids(nick)",
                                                        "zedu_fk;kids;parent_id ON kids(parent_id)"}));
  ASSERT_TRUE(db->Exec("CREATE INDEX kids_by_nick ON kids(nick, parent_id)"));
  ASSERT_TRUE(db->Migrate());
  EXPECT_EQ(MadeIndexes(*db), (std::vector<std::string>{"kids_by_nick ON kids(nick,parent_id)",
                                                        "zedu_fk;kids;parent_id ON kids(parent_id)"}));
}

// A file an earlier version made (its tables, keys and rows, no key
// indexes) gains the indexes at the next start that may write it, and
// nothing else changes: no table is rebuilt (each keeps its root page) and
// no row moves.
TEST(ConvergeIndexes, AnEarlierVersionsFileGainsTheIndexesAndNothingElse) {
  TempDir dir;
  std::string state;
  {
    auto db = FileWithKids(dir);
    ASSERT_TRUE(db->AddForeignKey("kids", ForeignKeyInfo{"fk_kids_t", {"parent_id"}, "t", {"id"}}));
    ASSERT_TRUE(db->EnsureSchema());
    ASSERT_TRUE(db->Exec("INSERT INTO kids (id, parent_id, nick) VALUES ('k1', 'a', 'x'), ('k2', 'b', NULL)"));
    ASSERT_TRUE(db->Exec("DROP INDEX \"zedu_fk;kids;parent_id\""));
    state = *db->MarshalJSON();
    ASSERT_TRUE(db->Close());
  }
  const std::string schema = "SELECT type, name, tbl_name, rootpage, sql FROM sqlite_master ORDER BY name";
  const std::string rows = "SELECT rowid, * FROM kids ORDER BY rowid";
  {
    // Opened for reading only (a restore its user may not write), the file
    // converges as it is: its rows are read, the index waits.
    auto readOnly = OpenDB("file:" + dir.File("data.db") + "?mode=ro");
    ASSERT_TRUE(readOnly->UnmarshalJSON(state));
    auto st = readOnly->Migrate();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(MadeIndexes(*readOnly).empty());
    EXPECT_EQ(Rows(*readOnly, "SELECT count(*) FROM kids WHERE parent_id = 'a'")[0][0], Value(int64_t{1}));
    ASSERT_TRUE(readOnly->Close());
  }
  auto db = OpenDB(dir.File("data.db"));
  auto before = Rows(*db, schema);
  const auto kids = Rows(*db, rows);
  ASSERT_TRUE(db->UnmarshalJSON(state));
  auto st = db->Migrate();
  ASSERT_TRUE(st) << st.error().message();
  before.push_back({Value("index"), Value("zedu_fk;kids;parent_id"), Value("kids"), Value(), Value()});
  auto after = Rows(*db, schema);
  ASSERT_EQ(after.size(), before.size());
  for (auto& row : after)
    if (row[1] == Value("zedu_fk;kids;parent_id")) {
      EXPECT_EQ(row[4], Value("CREATE INDEX \"zedu_fk;kids;parent_id\" ON \"kids\" (\"parent_id\")"));
      row[3] = row[4] = Value();  // where SQLite put it
    }
  std::sort(before.begin(), before.end(), [](const auto& x, const auto& y) { return x[1].as_string() < y[1].as_string(); });
  EXPECT_EQ(after, before);
  EXPECT_EQ(Rows(*db, rows), kids);
}

TEST(ConvergeState, EnsureSchemaFollowsTheRevision) {
  auto db = DB::NewDB();
  EXPECT_EQ(Err(db->Migrate()), "数据库操作出错：数据库未连接，请先调用 Open 打开连接");
  EXPECT_EQ(Err(db->EnsureSchema()), "数据库未连接，无法对齐表结构");
  EXPECT_EQ(db->AlignedRevision(), -1);

  TempDir dir;
  Config cfg{"", dir.File("d.db")};
  ASSERT_TRUE(db->Open(cfg));
  EXPECT_EQ(cfg.Driver, "sqlite");
  ASSERT_TRUE(db->SetModels({testing::AppComponent{}}));
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_EQ(db->AlignedRevision(), 1);
  ASSERT_TRUE(db->Exec("DROP TABLE app_components"));
  ASSERT_TRUE(db->EnsureSchema());  // aligned: the file is not looked at
  EXPECT_TRUE(FileTables(*db).empty());
  ASSERT_TRUE(db->EnsureTable("extra"));
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_EQ(db->AlignedRevision(), 2);
  EXPECT_EQ(FileTables(*db), (std::vector<std::string>{"app_components", "extra"}));

  Config empty;
  auto mem = DB::NewDB();
  ASSERT_TRUE(mem->Open(empty));
  EXPECT_EQ(empty.DSN, ":memory:");
  EXPECT_EQ(mem->Config().DSN, "file::memory:?cache=shared");
}

}  // namespace
}  // namespace zedu::database
