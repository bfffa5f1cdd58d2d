// The saver: its statements (text and parameter order), the upsert of a
// level on SQLite with sub-savers, transactions, matching of rows, the
// design-time editors, the views and the stored configuration.
#include "zedu/datacontractexecutors/saver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "datacontract/data_contract.h"
#include "platform/json.h"
#include "zedu/database/test_support.h"
#include "zedu/datacontractexecutors/helpers.h"
#include "zedu/datacontractexecutors/querier.h"
#include "zedu/datacontractexecutors/saver_plan.h"

namespace zedu::datacontractexecutors {
namespace {

using datacontract::FieldType_ID;
using datacontract::FieldType_Int;
using datacontract::FieldType_String;
using database::FieldInfo;
using platform::Value;
namespace cond = condition;

template <class T>
std::string Err(const platform::Result<T>& st) {
  return st ? "" : st.error().message();
}
std::string ErrOf(const std::optional<platform::Error>& e) { return e ? e->message() : ""; }
std::string Args(const std::vector<Value>& args) { return platform::ToJson(Value(platform::MakeRef<platform::List>(args))); }
platform::Map M(const std::string& json) { return *platform::ParseJson(json)->as_map(); }

// Tables whose "id" is an INTEGER key that SQLite numbers itself (the table
// editors make text keys; the model is patched through its saved state).
void MakeTables(database::DB& db, const std::vector<std::pair<std::string, std::vector<FieldInfo>>>& tables,
                const std::vector<std::pair<std::string, database::ForeignKeyInfo>>& keys = {}) {
  for (const auto& [name, cols] : tables) {
    ASSERT_TRUE(db.EnsureTable(name));
    for (const auto& c : cols) ASSERT_TRUE(db.EnsureFieldEx(name, c));
  }
  std::string state = *db.MarshalJSON();
  const std::string textKey = R"("name":"id","struct_field":"ID","type":1,)";
  for (auto at = state.find(textKey); at != std::string::npos; at = state.find(textKey))
    state.replace(at, textKey.size(), R"("name":"id","struct_field":"ID","type":3,)");
  ASSERT_TRUE(db.UnmarshalJSON(state));
  // The keys once the keys they reference are integers too.
  for (const auto& [table, key] : keys) ASSERT_TRUE(db.AddForeignKey(table, key));
  ASSERT_TRUE(db.EnsureSchema());
}

FieldInfo Col(const std::string& name, datacontract::FieldType ft) { return FieldInfo{name, name, ft, 0, false, false, ""}; }

SaverFieldConfigDTO F(const std::string& column, const std::string& dc, database::FieldUsage usage, int ft, int64_t seq,
                      std::optional<Value> def = std::nullopt) {
  return SaverFieldConfigDTO{column, dc, usage, ft, std::move(def), seq};
}

// --- Statements ---

// Table t with a WHERE on code (a column no field has), as in the shapes
// the statements are described with.
class SaverStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeTables(*db_, {{"t", {Col("code", FieldType_String), Col("name", FieldType_String), Col("price", FieldType_Int),
                             Col("order_id", FieldType_Int)}}});
  }

  std::shared_ptr<Saver> Make(bool where, std::vector<SaverFieldConfigDTO> fields, const std::string& table = "t") {
    auto s = Saver::LazyNewSaver("node");
    s->SetSaverDB(db_);
    SaverConfig cfg;
    cfg.PrimaryTable = table;
    cfg.Fields = std::move(fields);
    if (where) {
      cond::ConditionBuilderConfig w;
      w.Conditions.push_back(cond::FieldToValueCondition{1, "and", "t", "code", "string", "=", Value("c0")});
      w.NextSeq = 1;
      cfg.Where = std::move(w);
    }
    s->FromConfig(&cfg);
    EXPECT_FALSE(s->Error());
    return s;
  }

  std::vector<SaverFieldConfigDTO> Standard() {
    auto returning = database::UsageReturning();
    return {F("id", "id", returning, 3, 1), F("name", "name", database::UsageInserted(), 2, 2),
            F("price", "price", database::UsageInserted(), 3, 3), F("order_id", "oid", database::UsageParentPassed(), 3, 4)};
  }

  std::shared_ptr<database::DB> db_ = database::testing::OpenDB(database::testing::MemoryDSN());
};

TEST_F(SaverStatements, TextAndParameterOrder) {
  auto s = Make(true, Standard());
  const std::vector<platform::Map> two = {M(R"({"code":"a","name":"n1","price":1,"oid":7})"),
                                          M(R"({"code":"b","name":"n2","price":2,"oid":8})")};
  struct Case {
    std::string name;
    platform::Result<SaverStatement> got;
    std::string text, args;
  };
  const Case cases[] = {
      {"match SELECT: the saver's condition, then the records' values of the one match column",
       s->buildMatchQuery(two, {}),
       R"(SELECT "code", "id" FROM "t" WHERE ("t"."code" = ?) AND ("code" IN (?, ?)))",
       R"(["c0","a","b"])"},
      {"batch INSERT with RETURNING", s->buildBatchInsertSQLWithReturning(two),
       R"(INSERT INTO "t" ("name", "price", "order_id") VALUES (?, ?, ?), (?, ?, ?) RETURNING "id", "code")",
       R"(["n1",1,7,"n2",2,8])"},
      {"INSERT without WHERE or returning field has no RETURNING",
       Make(false, {F("name", "name", database::UsageInserted(), 2, 1)})->buildBatchInsertSQLWithReturning(
           {M(R"({"name":null})")}),
       R"(INSERT INTO "t" ("name") VALUES (?))", "[null]"},
      {"a missing DC field takes the default; a constant field its value",
       Make(false, {F("name", "name", database::UsageInserted(), 2, 1, Value("dflt")),
                    F("price", "", database::UsageDefaultOnly(), 3, 2, Value(5)),
                    F("order_id", "oid", database::UsageInserted(), 3, 3, Value())})
           ->buildBatchInsertSQLWithReturning({M("{}")}),
       R"(INSERT INTO "t" ("name", "price", "order_id") VALUES (?, ?, ?))", R"(["dflt",5,null])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got) << c.got.error().message();
    EXPECT_EQ(c.got->Text, c.text);
    EXPECT_EQ(Args(c.got->Args), c.args);
  }
  // UPDATE: the rows each record's key matched, by their ids, joined with
  // the records' values; a record whose parent passed no value down keeps
  // the stored one, in a statement of its own.
  auto updates = s->buildUpdateSQL({two[0], M(R"({"code":"b","name":"n2","price":2})")},
                                   {{Value(1)}, {Value(2), Value(3)}});
  ASSERT_TRUE(updates) << updates.error().message();
  ASSERT_EQ(updates->size(), 2u);
  EXPECT_EQ((*updates)[0].Text,
            R"(WITH "saved rows"("k", "v0", "v1", "v2") AS (VALUES (?, ?, ?, ?)) UPDATE "t" SET "name" = "saved rows"."v0", )"
            R"("price" = "saved rows"."v1", "order_id" = "saved rows"."v2" FROM "saved rows" WHERE "t"."id" = "saved rows"."k" )"
            R"(RETURNING "id", "code")");
  EXPECT_EQ(Args((*updates)[0].Args), R"([1,"n1",1,7])");
  EXPECT_EQ((*updates)[1].Text,
            R"(WITH "saved rows"("k", "v0", "v1") AS (VALUES (?, ?, ?), (?, ?, ?)) UPDATE "t" SET "name" = "saved rows"."v0", )"
            R"("price" = "saved rows"."v1", "order_id" = "t"."order_id" FROM "saved rows" WHERE "t"."id" = "saved rows"."k" )"
            R"(RETURNING "id", "code")");
  EXPECT_EQ(Args((*updates)[1].Args), R"([2,"n2",2,3,"n2",2])");
}

TEST_F(SaverStatements, Refusals) {
  auto s = Make(true, Standard());
  auto idOnly = Make(true, {F("id", "id", database::UsageInserted(), 1, 1)});
  auto constant = Make(false, {F("price", "", database::UsageDefaultOnly(), 3, 1)});
  auto noTag = Make(false, {F("name", "", database::UsageInserted(), 2, 1)});
  auto noWhere = Make(false, Standard());
  struct Case {
    std::string name, got, want;
  };
  const Case cases[] = {
      {"update of nothing", Err(s->buildUpdateSQL({}, {})), "记录列表为空"},
      {"insert of nothing", Err(s->buildBatchInsertSQLWithReturning({})), "数据列表不能为空"},
      {"an id column is never updated", Err(idOnly->buildUpdateSQL({M(R"({"code":"a","id":"x"})")}, {{Value(1)}})),
       "没有可用于更新的字段"},
      {"record 1 lacks an updated field", Err(s->buildUpdateSQL({M(R"({"code":"a","name":"n","price":1})"),
                                                                 M(R"({"code":"b","name":"n"})")},
                                                                {{Value(1)}, {Value(2)}})),
       "记录1缺少字段'price'"},
      {"inserted field without value or default",
       Err(s->buildBatchInsertSQLWithReturning({M(R"({"name":"n","price":1})")})), "字段 'oid' 没有提供值"},
      {"constant field without default", Err(constant->buildBatchInsertSQLWithReturning({M("{}")})),
       "必需字段 '' 没有提供值且无默认值"},
      {"inserted field without DC field", Err(noTag->buildBatchInsertSQLWithReturning({M("{}")})),
       "字段 'name' 没有提供查找标签"},
      {"match query without any WHERE", Err(noWhere->buildMatchQuery({}, {})), "未设置 WHERE 条件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// The primary table and every column pass the identifier rule where SQL is
// built, and the table must be the table model's: a table set without a
// check, or a stored configuration edited by hand, never reaches SQL.
TEST_F(SaverStatements, NamesCheckedWhereSQLIsBuilt) {
  const std::vector<platform::Map> one = {M(R"({"code":"a","name":"n","price":1,"oid":1})")};
  auto badTable = Make(true, Standard(), "t; DROP TABLE t");
  EXPECT_EQ(Err(badTable->buildBatchInsertSQLWithReturning(one)),
            "主表名 \"t; DROP TABLE t\" 含非法字符");
  auto fields = Standard();
  fields[1].DBField = "name) VALUES (1); --";
  EXPECT_EQ(Err(Make(false, fields)->buildBatchInsertSQLWithReturning(one)),
            "数据库字段名 \"name) VALUES (1); --\" 含非法字符");
  EXPECT_EQ(Err(Make(true, Standard(), "elsewhere")->buildMatchQuery(one, {})), "表 \"elsewhere\" 不在表模型中，拒绝写入");
  auto t = db_->Query("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(t);
}

// Numbers in match keys compare by value: a JSON 1000000 (a double) and a
// stored 1000000 (an integer) give one key.
TEST(SaverMatchKey, NumbersCompareByValue) {
  struct Case {
    Value v;
    std::string want;
  };
  // A whole double within 64 bits keys as the integer SQLite stores it as,
  // up to the last double below 2^63.
  const Case cases[] = {{Value(1000000.0), "1000000"},
                        {Value(int64_t{1000000}), "1000000"},
                        {Value(3.0), "3"},
                        {Value(1.5), "1.5"},
                        {Value(1.5e-05), "1.5e-05"},
                        {Value("1e+06"), "1e+06"},
                        {Value(true), "true"},
                        {Value(), "<nil>"},
                        {Value(9.21e18), "9210000000000000000"},
                        {Value(-9.2e18), "-9200000000000000000"},
                        {Value(9223372036854774784.0), "9223372036854774784"},
                        {Value(9223372036854775808.0), "9.223372036854776e+18"}};
  for (const auto& c : cases) EXPECT_EQ(matchKeyText(c.v), c.want) << platform::ToJson(c.v);
}

// --- Execution on SQLite ---

// A DB on the file that enforces declared foreign keys, as data.db is opened.
std::shared_ptr<database::DB> OpenEnforcing(const std::string& path) {
  auto db = database::DB::NewDB();
  database::Config cfg{"sqlite", path, true};
  EXPECT_TRUE(db->Open(cfg));
  return db;
}

// orders(id, code, name, qty) with lines(id, order_id, sku, qty,
// product_id) and products(id), the lines' keys declared and enforced as in
// the server; the board holds data.orders[] with data.orders[].lines[]. Both
// savers match on a dynamic key (code, sku), read their ids back, and lines
// take order_id from their order's id.
// The rows of a query as a JSON list of lists, or the query's failure.
std::string RowsOf(database::DB& db, const std::string& sql) {
  auto rs = db.Query(sql);
  if (!rs) return rs.error().message();
  platform::List out;
  for (const auto& r : rs->rows) out.push_back(Value(platform::MakeRef<platform::List>(r)));
  return platform::ToJson(Value(platform::MakeRef<platform::List>(out)));
}

// A saver that reads its id back, inserts `inserted` (qty an integer, the
// rest text) and matches rows by `matchColumn` = the dynamic key `key`
// (by default the column's own name).
void Design(Saver& s, const std::vector<std::string>& inserted, const std::string& matchColumn,
          const std::string& key = "") {
  const int64_t id = s.LazyAddFieldReturning();
  s.LazySetReturningFieldName(id, "id");
  s.LazySetReturningDCField(id, "id", FieldType_Int);
  for (const auto& c : inserted) {
    const int64_t seq = s.LazyAddFieldInserted();
    s.LazySetInsertedFieldName(seq, c);
    s.LazySetInsertedDCField(seq, c, c == "qty" ? FieldType_Int : FieldType_String);
  }
  auto where = s.LazyUseWhere();
  const int64_t seq = where->LazyAddF2DVCondition();
  where->LazySetF2DVConditionField(seq, matchColumn);
  where->LazySetF2DVConditionOperator(seq, "=");
  where->LazySetF2DVConditionKey(seq, key.empty() ? matchColumn : key);
  ASSERT_EQ(ErrOf(where->Error()), "");
  ASSERT_EQ(ErrOf(s.Error()), "");
}

class SaverRun : public ::testing::Test {
 protected:
  void SetUp() override {
    db_->SetHookManage(hooks_);
    MakeTables(*db_,
               {{"orders", {Col("code", FieldType_String), Col("name", FieldType_String), Col("qty", FieldType_Int)}},
                {"products", {}},
                {"lines", {Col("order_id", FieldType_Int), Col("sku", FieldType_String), Col("qty", FieldType_Int),
                           Col("product_id", FieldType_Int)}}},
               {{"lines", {"fk_lines_order", {"order_id"}, "orders", {"id"}}},
                {"lines", {"fk_lines_product", {"product_id"}, "products", {"id"}}}});
    orders_ = *dc_->ParamDefinor().AddSubDefinor("sys", "h", "orders", datacontract::ParamDefinorType_Array,
                                                 datacontract::ParamInputType_UserInput);
    s_ = Saver::LazyNewSaver("node");
    s_->SetSaverDB(db_).SetSaverPrimaryTable("orders").SetSaverParamDefinor(orders_);
    Design(*s_, {"code", "name", "qty"}, "code");
    auto [seq, key] = s_->LazyAddSubSaver("lines");
    ASSERT_EQ(ErrOf(s_->Error()), "");
    lines_ = s_->GetSaverByKey(key);
    lines_->SetSaverPrimaryTable("lines");
    lines_->LazyAddParentField("id", "order_id");
    const int64_t pf = lines_->LazyAddFieldFromParent();
    lines_->LazySetParentFieldName(pf, "order_id");
    lines_->LazySetParentStructField(pf, "order_id", FieldType_Int);
    Design(*lines_, {"sku", "qty"}, "sku");
  }

  // Runs the saver on the input; the board's JSON, or the error.
  std::string Run(const std::string& input) {
    auto board = dc_->NewDataBoard();
    auto loaded = board->LoadData(input);
    if (!loaded) return "load: " + loaded.error().message();
    if (auto st = s_->Execute(board); !st) return st.error().message();
    return *board->GetData();
  }

  std::string Rows(const std::string& sql) { return RowsOf(*db_, sql); }

  // A file, so that reads outside a transaction run on the read connections
  // beside the writing one, as in the server.
  database::testing::TempDir dir_;
  std::shared_ptr<database::DB> db_ = OpenEnforcing(dir_.File("data.db"));
  std::shared_ptr<database::testing::TestHooks> hooks_ = std::make_shared<database::testing::TestHooks>();
  std::shared_ptr<datacontract::DataContract> dc_ = datacontract::NewDataContract();
  datacontract::ParamDefinor orders_;
  std::shared_ptr<Saver> s_, lines_;
};

TEST_F(SaverRun, UpsertOfAMixedListWithChildRows) {
  ASSERT_TRUE(db_->Exec("INSERT INTO orders (code, name, qty) VALUES ('A', 'old', 0)"));
  const std::string out = Run(
      R"({"orders":[{"code":"A","name":"new","qty":1,"lines":[{"sku":"x","qty":1},{"sku":"y","qty":2}]},)"
      R"({"code":"B","name":"b","qty":2,"lines":[{"sku":"z","qty":3}]}]})");
  EXPECT_EQ(Rows("SELECT id, code, name, qty FROM orders ORDER BY id"), R"([[1,"A","new",1],[2,"B","b",2]])");
  EXPECT_EQ(Rows("SELECT id, order_id, sku, qty FROM lines ORDER BY id"), R"([[1,1,"x",1],[2,1,"y",2],[3,2,"z",3]])");
  // The ids come back in input order; B's one line stays a list.
  auto board = platform::ParseJson(out);
  ASSERT_TRUE(board) << out;
  const auto& orders = *(*board->as_map())["orders"].as_list();
  ASSERT_EQ(orders.size(), 2u) << out;
  EXPECT_EQ(platform::ToJson((*orders[0].as_map())["id"]), "1");
  EXPECT_EQ(platform::ToJson((*orders[1].as_map())["id"]), "2");
  const Value& bLines = (*orders[1].as_map())["lines"];
  ASSERT_TRUE(bLines.is_list() || bLines.is_rows()) << out;
  EXPECT_NE(out.find(R"("order_id":2)"), std::string::npos) << out;

  // Again with a changed quantity: updates, no duplicates.
  Run(R"({"orders":[{"code":"B","name":"b2","qty":5,"lines":[{"sku":"z","qty":9}]}]})");
  EXPECT_EQ(Rows("SELECT id, code, name, qty FROM orders ORDER BY id"), R"([[1,"A","new",1],[2,"B","b2",5]])");
  EXPECT_EQ(Rows("SELECT id, order_id, sku, qty FROM lines WHERE sku = 'z'"), R"([[3,2,"z",9]])");
}

// The statements of a level take the records in slices: an order of
// 10 000 lines saves, then updates, each line getting its own row's id.
TEST_F(SaverRun, TenThousandLinesSaveAndUpdate) {
  for (const int base : {0, 1}) {
    std::string lines;
    for (int i = 0; i < 10000; ++i) lines += fmt::format(R"({}{{"sku":"s{}","qty":{}}})", i ? "," : "", i, i + base);
    const std::string out = Run(R"({"orders":[{"code":"A","name":"a","qty":1,"lines":[)" + lines + "]}]}");
    ASSERT_EQ(out.find(R"({"orders")"), 0u) << out.substr(0, 300);
    EXPECT_EQ(Rows("SELECT COUNT(*), COUNT(DISTINCT id), SUM(qty) FROM lines"),
              fmt::format("[[10000,10000,{}]]", 49995000 + base * 10000));
    // The last line's id is that of its row.
    const auto at = out.rfind(R"("id":)");
    EXPECT_EQ(out.substr(at, out.find(',', at) - at), R"("id":10000)") << out.substr(out.size() - 200);
  }
}

// However many records a slice holds (a few are looked up one by one, more
// through one IN list), each finds every row of its key, once, and the
// others are inserted: half of the codes are stored already, the first one
// twice.
TEST_F(SaverRun, EveryNumberOfRecordsFindsItsRows) {
  for (const int n : {1, 2, 3, 8, 9, 17}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(db_->Exec("DELETE FROM orders"));
    ASSERT_TRUE(db_->Exec("INSERT INTO orders (code, name, qty) VALUES ('k0', 'old', 0)"));
    for (int i = 0; i < (n + 1) / 2; ++i)
      ASSERT_TRUE(db_->Exec(fmt::format("INSERT INTO orders (code, name, qty) VALUES ('k{}', 'old', 0)", i)));
    std::vector<platform::Map> records;
    std::string codes, want;
    for (int i = 0; i < n; ++i) {
      records.push_back(M(fmt::format(R"({{"code":"k{}","name":"new","qty":{}}})", i, i + 1)));
      codes += fmt::format(R"({}"k{}")", i ? "," : "", i);
      want += fmt::format(R"({}["k{}","new",{},{}])", i ? "," : "", i, i + 1, i == 0 ? 2 : 1);
    }
    auto out = s_->executeWithConflictMode(std::move(records), M(R"({"code":[)" + codes + "]}"));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->size(), static_cast<size_t>(n));  // a row for each record
    EXPECT_EQ(Rows("SELECT code, name, qty, COUNT(*) FROM orders GROUP BY code, name, qty ORDER BY MIN(id)"),
              "[" + want + "]");
  }
}

// However many rows an update writes (a few one at a time, more through
// one batch), each matched row is written once with its record's values,
// and each record answers the first row of its code: every code is stored,
// the first one twice.
TEST_F(SaverRun, EveryNumberOfRowsIsUpdatedAndAnswered) {
  for (const int n : {1, 2, 3, 4, 5, 9}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(db_->Exec("DELETE FROM orders"));
    ASSERT_TRUE(db_->Exec("INSERT INTO orders (id, code, name, qty) VALUES (100, 'k0', 'old', 0)"));
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(db_->Exec(fmt::format("INSERT INTO orders (id, code, name, qty) VALUES ({}, 'k{}', 'old', 0)", 10 + i, i)));
    std::vector<platform::Map> records;
    std::string codes, answered, stored;
    for (int i = 0; i < n; ++i) {
      records.push_back(M(fmt::format(R"({{"code":"k{}","name":"new","qty":{}}})", i, i + 1)));
      codes += fmt::format(R"({}"k{}")", i ? "," : "", i);
      answered += fmt::format("{} ", 10 + i);
      stored += fmt::format(R"({}[{},"k{}","new",{}])", i ? "," : "", 10 + i, i, i + 1);
    }
    auto out = s_->executeWithConflictMode(std::move(records), M(R"({"code":[)" + codes + "]}"));
    ASSERT_TRUE(out) << out.error().message();
    std::string ids;
    for (const auto& row : *out) ids += platform::ToJson((*row)["id"]) + " ";
    EXPECT_EQ(ids, answered);
    EXPECT_EQ(Rows("SELECT id, code, name, qty FROM orders ORDER BY id"), "[" + stored + R"(,[100,"k0","new",1]])");
  }
}

// A batch UPDATE returns its rows in the table's order; each record still
// gets the id of its own row.
TEST_F(SaverRun, ReturnedRowsPairWithRecordsByMatchColumns) {
  ASSERT_TRUE(db_->Exec("INSERT INTO orders (code, name, qty) VALUES ('A', 'a', 0), ('B', 'b', 0)"));
  const std::string out = Run(R"({"orders":[{"code":"B","name":"b1","qty":1,"lines":[]},{"code":"A","name":"a1","qty":1,"lines":[]}]})");
  auto board = platform::ParseJson(out);
  ASSERT_TRUE(board) << out;
  const auto& orders = *(*board->as_map())["orders"].as_list();
  ASSERT_EQ(orders.size(), 2u) << out;
  EXPECT_EQ(platform::ToJson(Value(orders[0].as_map())), R"({"code":"B","id":2,"lines":[],"name":"b1","qty":1})");
  EXPECT_EQ(platform::ToJson(Value(orders[1].as_map())), R"({"code":"A","id":1,"lines":[],"name":"a1","qty":1})");
}

// A WHERE that is only the records' match finds rows by their values alone
// (its SELECT fixed by their number); where the level's dynamic values are
// not the records' own, the WHERE with those values is built as it stands,
// and a row it leaves out is not found.
TEST_F(SaverRun, AWhereOfTheRecordsMatchAloneFindsWhatTheWholeWhereFinds) {
  ASSERT_TRUE(db_->Exec("INSERT INTO orders (code, name, qty) VALUES ('A', 'a', 0), ('B', 'b', 0)"));
  const auto ids = [](const platform::Result<std::vector<platform::MapPtr>>& out) {
    std::string text;
    if (!out) return out.error().message();
    for (const auto& row : *out) text += platform::ToJson((*row)["id"]) + " ";
    return text;
  };
  auto out = s_->executeWithConflictMode({M(R"({"code":"A","name":"a1","qty":1})"), M(R"({"code":"C","name":"c1","qty":1})")},
                                         M(R"({"code":["A","C"]})"));
  EXPECT_EQ(ids(out), "1 3 ");
  out = s_->executeWithConflictMode({M(R"({"code":"B","name":"b2","qty":2})"), M(R"({"code":"C","name":"c2","qty":2})")},
                                    M(R"({"code":"B"})"));
  EXPECT_EQ(ids(out), "2 4 ");
  EXPECT_EQ(Rows("SELECT id, code, name, qty FROM orders ORDER BY id"),
            R"([[1,"A","a1",1],[2,"B","b2",2],[3,"C","c1",1],[4,"C","c2",2]])");
}

TEST_F(SaverRun, NumbersMatchStoredIntegersByValue) {
  // A saver of orders matching on qty: an input 1000000 (a JSON number)
  // finds the stored integer 1000000 and updates it.
  auto node = *dc_->ParamDefinor().AddSubDefinor("sys", "h", "byqty", datacontract::ParamDefinorType_Array,
                                                 datacontract::ParamInputType_UserInput);
  auto s = Saver::LazyNewSaver("node2");
  s->SetSaverDB(db_).SetSaverPrimaryTable("orders").SetSaverParamDefinor(node);
  Design(*s, {"name", "qty"}, "qty");
  ASSERT_TRUE(db_->Exec("INSERT INTO orders (code, name, qty) VALUES ('A', 'a', 1000000)"));
  auto board = dc_->NewDataBoard();
  ASSERT_TRUE(board->LoadData(
      R"({"orders":[],"byqty":[{"name":"renamed","qty":1000000},{"name":"new","qty":1.5e6}]})"));
  ASSERT_EQ(Err(s->Execute(board)), "");
  EXPECT_EQ(Rows("SELECT id, name, qty FROM orders ORDER BY id"), R"([[1,"renamed",1000000],[2,"new",1500000]])");
}

// An update keeps the saver's own WHERE: a row the WHERE excludes is never
// updated, even when a record's match columns name it.
TEST_F(SaverRun, UpdateKeepsTheSaversWhere) {
  auto where = s_->LazyUseWhere();
  const int64_t seq = where->LazyAddF2VCondition();
  where->LazySetF2VConditionField(seq, "name");
  where->LazySetF2VConditionOperator(seq, "!=");
  where->LazySetF2VConditionValue(seq, Value("locked"));
  ASSERT_EQ(ErrOf(where->Error()), "");
  ASSERT_TRUE(db_->Exec("INSERT INTO orders (code, name, qty) VALUES ('A', 'a', 0), ('L', 'locked', 0)"));
  auto out = s_->executeWithConflictMode({M(R"({"code":"L","name":"locked","qty":1})"), M(R"({"code":"A","name":"a","qty":2})")},
                                         M(R"({"code":["L","A"]})"));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(Rows("SELECT id, code, name, qty FROM orders ORDER BY id"),
            R"([[1,"A","a",2],[2,"L","locked",0],[3,"L","locked",1]])");
}

// A run writes all of its rows or none: the line's quantity does not fit its
// integer column, so the sub-saver fails after the order was written, and
// the order goes too.
TEST_F(SaverRun, AFailingRunWritesNothing) {
  const std::string broken =
      R"({"orders":[{"code":"A","name":"a","qty":1,"lines":[{"sku":"x","qty":18446744073709551615}]}]})";
  const std::string refusal =
      "子保存器执行失败：记录0：字段 'qty' 的值 18446744073709551615 超出 64 位整数范围，整数列不能保存它";
  EXPECT_EQ(Run(broken), refusal);
  EXPECT_FALSE(db_->IsInTransaction());
  EXPECT_EQ(Rows("SELECT (SELECT COUNT(*) FROM orders) + (SELECT COUNT(*) FROM lines)"), "[[0]]");
  // A run inside a transaction of its caller is a savepoint of it: the run's
  // rows go, the caller's stay, and the transaction is the caller's to end.
  ASSERT_TRUE(db_->Begin());
  ASSERT_TRUE(db_->Exec("INSERT INTO orders (code, name, qty) VALUES ('T', 'in tx', 0)"));
  EXPECT_EQ(Run(broken), refusal);
  EXPECT_TRUE(db_->IsInTransaction());
  EXPECT_EQ(Rows("SELECT code FROM orders"), R"([["T"]])");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM lines"), "[[0]]");
  ASSERT_TRUE(db_->Rollback());
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM orders"), "[[0]]");
  // The next run is not hindered.
  ASSERT_NE(Run(R"({"orders":[{"code":"A","name":"a","qty":1,"lines":[{"sku":"x","qty":1}]}]})").front(), 'l');
  EXPECT_EQ(Rows("SELECT (SELECT COUNT(*) FROM orders) + (SELECT COUNT(*) FROM lines)"), "[[2]]");
}

// A line naming a product that does not exist breaks a declared key: the
// run fails and nothing of it is written, its order included.
TEST_F(SaverRun, AForeignKeyViolationFailsTheRunWritingNothing) {
  const int64_t seq = lines_->LazyAddFieldInserted();
  lines_->LazySetInsertedFieldName(seq, "product_id");
  lines_->LazySetInsertedDCField(seq, "product_id", FieldType_Int);
  ASSERT_EQ(ErrOf(lines_->Error()), "");
  ASSERT_TRUE(db_->Exec("INSERT INTO products (id) VALUES (1)"));
  const std::string out = Run(
      R"({"orders":[{"code":"A","name":"a","qty":1,"lines":[{"sku":"x","qty":1,"product_id":1},)"
      R"({"sku":"y","qty":1,"product_id":99}]}]})");
  EXPECT_EQ(out.rfind("子保存器执行失败：插入记录失败：执行批量插入失败：", 0), 0u) << out;
  EXPECT_NE(out.find("FOREIGN KEY constraint failed"), std::string::npos) << out;
  EXPECT_EQ(Rows("SELECT (SELECT COUNT(*) FROM orders) + (SELECT COUNT(*) FROM lines)"), "[[0]]");
  EXPECT_EQ(Rows("PRAGMA foreign_key_check"), "[]");
}

// Runs on several threads saving the same keys at once keep one row per
// key: each run matches what the runs before it committed.
TEST_F(SaverRun, ConcurrentRunsOfOneKeyKeepOneRow) {
  constexpr int kThreads = 8, kRuns = 25;
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        const std::string out = Run(fmt::format(
            R"({{"orders":[{{"code":"race-{}","name":"t{}","qty":{},"lines":[{{"sku":"s-{}","qty":{}}}]}}]}})", i, t,
            i, i, t));
        if (!platform::ParseJson(out)) {
          std::lock_guard lock(mu);
          failures.push_back(out);
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(Rows("SELECT COUNT(*), COUNT(DISTINCT code) FROM orders"), "[[25,25]]");
  EXPECT_EQ(Rows("SELECT COUNT(*), COUNT(DISTINCT sku) FROM lines"), "[[25,25]]");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM lines JOIN orders ON orders.id = lines.order_id "
                 "WHERE substr(lines.sku, 3) = substr(orders.code, 6)"),
            "[[25]]");
}

// The reply states what the table holds. A line matched by its own sku
// moves to the order it was saved with last; two lines of one sku in a
// request are written as one row, and both state that row.
TEST_F(SaverRun, TheReplyStatesWhatWasWritten) {
  ASSERT_NE(Run(R"({"orders":[{"code":"A","name":"a","qty":1,"lines":[{"sku":"x","qty":1}]}]})").front(), 'l');
  const std::string moved = Run(R"({"orders":[{"code":"B","name":"b","qty":1,"lines":[{"sku":"x","qty":2}]}]})");
  EXPECT_EQ(Rows("SELECT id, order_id, sku, qty FROM lines"), R"([[1,2,"x",2]])");
  EXPECT_NE(moved.find(R"("lines":[{"id":1,"order_id":2,"qty":2,"sku":"x"}])"), std::string::npos) << moved;

  const std::string twice =
      Run(R"({"orders":[{"code":"C","name":"c","qty":1,"lines":[{"sku":"y","qty":1},{"sku":"y","qty":5}]}]})");
  EXPECT_EQ(Rows("SELECT id, order_id, sku, qty FROM lines WHERE sku = 'y'"), R"([[2,3,"y",5]])");
  EXPECT_NE(twice.find(R"("lines":[{"id":2,"order_id":3,"qty":5,"sku":"y"},{"id":2,"order_id":3,"qty":5,"sku":"y"}])"),
            std::string::npos)
      << twice;
}

// An order and its lines matched by their own text ids, as the save
// endpoint stores them, with a second unique key on the lines' sku. Each run
// must write and answer what looking for the rows first writes: new rows,
// rows that exist, a line that moves from another order, a refused line.
TEST(SaverByID, WritesWhatLookingFirstWrites) {
  database::testing::TempDir dir;
  auto db = OpenEnforcing(dir.File("data.db"));
  ASSERT_TRUE(db->EnsureTable("orders"));
  ASSERT_TRUE(db->EnsureFieldEx("orders", Col("customer", FieldType_String)));
  ASSERT_TRUE(db->EnsureTable("order_lines"));
  for (const auto& c : {Col("order_id", FieldType_String), Col("sku", FieldType_String), Col("qty", FieldType_Int)})
    ASSERT_TRUE(db->EnsureFieldEx("order_lines", c));
  ASSERT_TRUE(db->EnsureSchema());
  ASSERT_TRUE(db->Exec("CREATE UNIQUE INDEX order_lines_sku ON order_lines (sku)"));

  auto dc = datacontract::NewDataContract();
  auto order = Saver::LazyNewSaver("node");
  order->SetSaverDB(db).SetSaverPrimaryTable("orders").SetSaverParamDefinor(dc->ParamDefinor());
  const auto design = [](Saver& s, const std::vector<std::pair<std::string, datacontract::FieldType>>& fields) {
    for (const auto& [column, type] : fields) {
      const int64_t seq = s.LazyAddFieldInserted();
      s.LazySetInsertedFieldName(seq, column);
      s.LazySetInsertedDCField(seq, column, type);
    }
    auto where = s.LazyUseWhere();
    const int64_t seq = where->LazyAddF2DVCondition();
    where->LazySetF2DVConditionField(seq, "id");
    where->LazySetF2DVConditionOperator(seq, "=");
    where->LazySetF2DVConditionKey(seq, "id");
    ASSERT_EQ(ErrOf(where->Error()), "");
  };
  design(*order, {{"id", FieldType_ID}, {"customer", FieldType_String}});
  const auto [subSeq, subKey] = order->LazyAddSubSaver("lines");
  auto lines = order->GetSaverByKey(subKey);
  ASSERT_TRUE(lines);
  lines->SetSaverPrimaryTable("order_lines");
  lines->LazyAddParentField("id", "order_id");
  const int64_t pf = lines->LazyAddFieldFromParent();
  lines->LazySetParentFieldName(pf, "order_id");
  lines->LazySetParentStructField(pf, "order_id", FieldType_String);
  design(*lines, {{"id", FieldType_ID}, {"sku", FieldType_String}, {"qty", FieldType_Int}});
  ASSERT_EQ(ErrOf(order->Error()), "");

  struct Case {
    std::string name, input;
    std::string answer;  // a part of the answer, or the start of the failure
    std::string orders, lines;
  };
  const std::vector<Case> cases = {
      {"new rows", R"({"id":"o1","customer":"a","lines":[{"id":"l1","sku":"s1","qty":1},{"id":"l2","sku":"s2","qty":2}]})",
       R"("lines":[{"id":"l1","order_id":"o1","qty":1,"sku":"s1"},{"id":"l2","order_id":"o1","qty":2,"sku":"s2"}])",
       R"([["o1","a"]])", R"([["l1","o1","s1",1],["l2","o1","s2",2]])"},
      {"the order and a line exist, a line is new",
       R"({"id":"o1","customer":"b","lines":[{"id":"l2","sku":"s2","qty":5},{"id":"l3","sku":"s3","qty":3}]})",
       R"("lines":[{"id":"l2","order_id":"o1","qty":5,"sku":"s2"},{"id":"l3","order_id":"o1","qty":3,"sku":"s3"}])",
       R"([["o1","b"]])", R"([["l1","o1","s1",1],["l2","o1","s2",5],["l3","o1","s3",3]])"},
      {"a new order takes a line of another",
       R"({"id":"o2","customer":"c","lines":[{"id":"l4","sku":"s4","qty":4},{"id":"l1","sku":"s1","qty":7}]})",
       R"("lines":[{"id":"l4","order_id":"o2","qty":4,"sku":"s4"},{"id":"l1","order_id":"o2","qty":7,"sku":"s1"}])",
       R"([["o1","b"],["o2","c"]])", R"([["l1","o2","s1",7],["l2","o1","s2",5],["l3","o1","s3",3],["l4","o2","s4",4]])"},
      {"a line one of the same ids twice",
       R"({"id":"o3","customer":"d","lines":[{"id":"l5","sku":"s5","qty":1},{"id":"l5","sku":"s5","qty":2}]})",
       R"("lines":[{"id":"l5","order_id":"o3","qty":2,"sku":"s5"},{"id":"l5","order_id":"o3","qty":2,"sku":"s5"}])",
       R"([["o1","b"],["o2","c"],["o3","d"]])",
       R"([["l1","o2","s1",7],["l2","o1","s2",5],["l3","o1","s3",3],["l4","o2","s4",4],["l5","o3","s5",2]])"},
      {"a new line breaks the other unique key: nothing is written",
       R"({"id":"o4","customer":"e","lines":[{"id":"l6","sku":"s6","qty":1},{"id":"l7","sku":"s4","qty":1}]})",
       R"(子保存器执行失败：插入记录失败：执行批量插入失败：查询 'INSERT INTO "order_lines")",
       R"([["o1","b"],["o2","c"],["o3","d"]])",
       R"([["l1","o2","s1",7],["l2","o1","s2",5],["l3","o1","s3",3],["l4","o2","s4",4],["l5","o3","s5",2]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto board = dc->NewDataBoard();
    ASSERT_TRUE(board->LoadData(c.input));
    const auto st = order->Execute(board);
    const std::string out = st ? *board->GetData() : st.error().message();
    EXPECT_TRUE(st ? out.find(c.answer) != std::string::npos : out.starts_with(c.answer)) << out;
    if (!st) {
      EXPECT_NE(out.find("UNIQUE constraint failed: order_lines.sku"), std::string::npos) << out;
    }
    EXPECT_EQ(RowsOf(*db, "SELECT id, customer FROM orders ORDER BY id"), c.orders);
    EXPECT_EQ(RowsOf(*db, "SELECT id, order_id, sku, qty FROM order_lines ORDER BY id"), c.lines);
  }
}

// An order matched by its code alone, its text id written but never
// updated, and its lines taking the order's id (a declared, enforced key):
// a record that updates the order of another id passes that order's own id
// down, and answers it, so its lines join the order that exists.
TEST(SaverParentValues, ChildrenGoUnderTheRowTheParentWrote) {
  database::testing::TempDir dir;
  auto db = OpenEnforcing(dir.File("data.db"));
  ASSERT_TRUE(db->EnsureTable("o"));
  ASSERT_TRUE(db->EnsureFieldEx("o", Col("k", FieldType_String)));
  ASSERT_TRUE(db->EnsureTable("ln"));
  ASSERT_TRUE(db->EnsureFieldEx("ln", Col("oid", FieldType_ID)));
  ASSERT_TRUE(db->EnsureFieldEx("ln", Col("v", FieldType_Int)));
  ASSERT_TRUE(db->AddForeignKey("ln", database::ForeignKeyInfo{"fk_ln_o", {"oid"}, "o", {"id"}}));
  ASSERT_TRUE(db->EnsureSchema());
  auto dc = datacontract::NewDataContract();
  auto s = Saver::LazyNewSaver("node");
  s->SetSaverDB(db).SetSaverPrimaryTable("o").SetSaverParamDefinor(dc->ParamDefinor());
  auto insert = [](Saver& on, const std::string& column, datacontract::FieldType ft) {
    const int64_t seq = on.LazyAddFieldInserted();
    on.LazySetInsertedFieldName(seq, column);
    on.LazySetInsertedDCField(seq, column, ft);
  };
  insert(*s, "id", FieldType_ID);
  insert(*s, "k", FieldType_String);
  auto where = s->LazyUseWhere();
  const int64_t c = where->LazyAddF2DVCondition();
  where->LazySetF2DVConditionField(c, "k");
  where->LazySetF2DVConditionOperator(c, "=");
  where->LazySetF2DVConditionKey(c, "k");
  auto lines = s->GetSaverByKey(s->LazyAddSubSaver("lines").second);
  ASSERT_TRUE(lines);
  lines->SetSaverPrimaryTable("ln");
  lines->LazyAddParentField("id", "oid");
  const int64_t pf = lines->LazyAddFieldFromParent();
  lines->LazySetParentFieldName(pf, "oid");
  lines->LazySetParentStructField(pf, "oid", FieldType_ID);
  insert(*lines, "id", FieldType_ID);
  insert(*lines, "v", FieldType_Int);
  auto lineWhere = lines->LazyUseWhere();
  const int64_t lc = lineWhere->LazyAddF2DVCondition();
  lineWhere->LazySetF2DVConditionField(lc, "v");
  lineWhere->LazySetF2DVConditionOperator(lc, "=");
  lineWhere->LazySetF2DVConditionKey(lc, "v");
  ASSERT_EQ(ErrOf(lineWhere->Error()), "");
  ASSERT_EQ(ErrOf(where->Error()), "");
  ASSERT_EQ(ErrOf(s->Error()), "");
  ASSERT_EQ(ErrOf(lines->Error()), "");

  auto run = [&](const std::string& input) {
    auto board = dc->NewDataBoard();
    auto loaded = board->LoadData(input);
    if (!loaded) return "load: " + loaded.error().message();
    if (auto st = s->Execute(board); !st) return st.error().message();
    return *board->GetData();
  };
  auto rows = [&](const std::string& sql) {
    auto rs = db->Query(sql);
    if (!rs) return rs.error().message();
    platform::List out;
    for (const auto& r : rs->rows) out.push_back(Value(platform::MakeRef<platform::List>(r)));
    return platform::ToJson(Value(platform::MakeRef<platform::List>(out)));
  };
  EXPECT_EQ(run(R"({"id":"A","k":"K","lines":[{"id":"l1","v":1}]})"),
            R"({"id":"A","k":"K","lines":[{"id":"l1","oid":"A","v":1}]})");
  EXPECT_EQ(run(R"({"id":"B","k":"K","lines":[{"id":"l2","v":2}]})"),
            R"({"id":"A","k":"K","lines":[{"id":"l2","oid":"A","v":2}]})");
  // A new code inserts its order, whose id its line takes.
  EXPECT_EQ(run(R"({"id":"C","k":"K2","lines":[{"id":"l3","v":3}]})"),
            R"({"id":"C","k":"K2","lines":[{"id":"l3","oid":"C","v":3}]})");
  EXPECT_EQ(rows("SELECT id, k FROM o ORDER BY id"), R"([["A","K"],["C","K2"]])");
  EXPECT_EQ(rows("SELECT id, oid, v FROM ln ORDER BY id"), R"([["l1","A",1],["l2","A",2],["l3","C",3]])");
  // A line found by its value at a level without sub-savers answers the id
  // its row holds, not the one sent, which no row has.
  EXPECT_EQ(run(R"({"id":"A","k":"K","lines":[{"id":"LNEW","v":1}]})"),
            R"({"id":"A","k":"K","lines":[{"id":"l1","oid":"A","v":1}]})");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM ln WHERE id = 'LNEW'"), "[[0]]");
}

// A save may write the column its records are matched by: an order found
// by its old code and given a new one. Each record is still answered with
// the row written for it, and its lines go under that row, whichever
// statement wrote it: one UPDATE per row, a batch UPDATE (more rows than
// are updated one at a time), an INSERT; and when one record's new code is
// another's old one.
TEST(SaverParentValues, ARecordWhoseMatchColumnTheSaveWritesKeepsItsRow) {
  database::testing::TempDir dir;
  auto db = OpenEnforcing(dir.File("data.db"));
  MakeTables(*db, {{"o", {Col("code", FieldType_String)}}, {"ln", {Col("oid", FieldType_Int), Col("sku", FieldType_String)}}},
             {{"ln", {"fk_ln_o", {"oid"}, "o", {"id"}}}});
  auto dc = datacontract::NewDataContract();
  auto orders = *dc->ParamDefinor().AddSubDefinor("sys", "h", "orders", datacontract::ParamDefinorType_Array,
                                                  datacontract::ParamInputType_UserInput);
  ASSERT_TRUE(orders.AddParam("sys", "h", "oldcode", FieldType_String, datacontract::ParamInputType_UserInput));
  auto s = Saver::LazyNewSaver("node");
  s->SetSaverDB(db).SetSaverPrimaryTable("o").SetSaverParamDefinor(orders);
  Design(*s, {"code"}, "code", "oldcode");
  auto lines = s->GetSaverByKey(s->LazyAddSubSaver("lines").second);
  ASSERT_TRUE(lines);
  lines->SetSaverPrimaryTable("ln");
  lines->LazyAddParentField("id", "oid");
  const int64_t pf = lines->LazyAddFieldFromParent();
  lines->LazySetParentFieldName(pf, "oid");
  lines->LazySetParentStructField(pf, "oid", FieldType_Int);
  Design(*lines, {"sku"}, "sku");
  ASSERT_EQ(ErrOf(s->Error()), "");
  ASSERT_EQ(ErrOf(lines->Error()), "");
  const auto run = [&](const std::string& orders) {
    auto board = dc->NewDataBoard();
    if (auto loaded = board->LoadData(R"({"orders":[)" + orders + "]}"); !loaded) return loaded.error().message();
    if (auto st = s->Execute(board); !st) return st.error().message();
    return *board->GetData();
  };
  // An order found by `from`, given `to`, with one line; and the answer
  // with the id of its row and of its line.
  const auto order = [](const std::string& from, const std::string& to, int sku) {
    return fmt::format(R"({{"oldcode":"{}","code":"{}","lines":[{{"sku":"s{}"}}]}})", from, to, sku);
  };
  const auto answer = [](const std::string& from, const std::string& to, int id, int line, int sku) {
    return fmt::format(R"({{"code":"{}","id":{},"lines":[{{"id":{},"oid":{},"sku":"s{}"}}],"oldcode":"{}"}})", to, id,
                       line, id, sku, from);
  };
  for (int k = 1; k <= 6; ++k) ASSERT_TRUE(db->Exec(fmt::format("INSERT INTO o (code) VALUES ('c{}')", k)));
  struct Case {
    std::string name, in, out;
  };
  const Case cases[] = {
      {"one row renamed", order("c1", "d1", 1), answer("c1", "d1", 1, 1, 1)},
      {"a new row given another code", order("x", "y", 2), answer("x", "y", 7, 2, 2)},
      {"each other's codes", order("c2", "c3", 3) + "," + order("c3", "d3", 4),
       answer("c2", "c3", 2, 3, 3) + "," + answer("c3", "d3", 3, 4, 4)},
      {"a batch UPDATE",
       order("c4", "e4", 5) + "," + order("c5", "e5", 6) + "," + order("c6", "e6", 7) + "," + order("d1", "e1", 8) +
           "," + order("y", "e7", 9),
       answer("c4", "e4", 4, 5, 5) + "," + answer("c5", "e5", 5, 6, 6) + "," + answer("c6", "e6", 6, 7, 7) + "," +
           answer("d1", "e1", 1, 8, 8) + "," + answer("y", "e7", 7, 9, 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.in), R"({"orders":[)" + c.out + "]}");
  }
  EXPECT_EQ(RowsOf(*db, "SELECT id, code FROM o ORDER BY id"),
            R"([[1,"e1"],[2,"c3"],[3,"d3"],[4,"e4"],[5,"e5"],[6,"e6"],[7,"e7"]])");
  EXPECT_EQ(RowsOf(*db, "SELECT id, oid FROM ln ORDER BY id"), "[[1,1],[2,7],[3,2],[4,3],[5,4],[6,5],[7,6],[8,1],[9,7]]");
}

// Values passed down reach every level: lines matched by their order (a
// value passed down) and sku, so that a sku is a line of each order, and
// their notes taking the order's code from the line, which was passed it.
TEST(SaverParentValues, PassedValuesMatchAndPassOnThroughTheLevels) {
  database::testing::TempDir dir;
  auto db = OpenEnforcing(dir.File("data.db"));
  ASSERT_TRUE(db->EnsureTable("o"));
  ASSERT_TRUE(db->EnsureFieldEx("o", Col("k", FieldType_String)));
  ASSERT_TRUE(db->EnsureTable("ln"));
  ASSERT_TRUE(db->EnsureFieldEx("ln", Col("oid", FieldType_ID)));
  ASSERT_TRUE(db->EnsureFieldEx("ln", Col("sku", FieldType_String)));
  ASSERT_TRUE(db->EnsureFieldEx("ln", Col("v", FieldType_Int)));
  ASSERT_TRUE(db->EnsureFieldEx("ln", Col("ocode", FieldType_String)));
  ASSERT_TRUE(db->EnsureTable("nt"));
  ASSERT_TRUE(db->EnsureFieldEx("nt", Col("code", FieldType_String)));
  ASSERT_TRUE(db->EnsureFieldEx("nt", Col("txt", FieldType_String)));
  ASSERT_TRUE(db->EnsureSchema());
  auto dc = datacontract::NewDataContract();
  auto s = Saver::LazyNewSaver("node");
  s->SetSaverDB(db).SetSaverPrimaryTable("o").SetSaverParamDefinor(dc->ParamDefinor());
  auto insert = [](Saver& on, const std::string& column, datacontract::FieldType ft) {
    const int64_t seq = on.LazyAddFieldInserted();
    on.LazySetInsertedFieldName(seq, column);
    on.LazySetInsertedDCField(seq, column, ft);
  };
  auto byKey = [](Saver& on, const std::string& column) {
    auto where = on.LazyUseWhere();
    const int64_t c = where->LazyAddF2DVCondition();
    where->LazySetF2DVConditionField(c, column);
    where->LazySetF2DVConditionOperator(c, "=");
    where->LazySetF2DVConditionKey(c, column);
    EXPECT_EQ(ErrOf(where->Error()), "");
  };
  auto fromParent = [](Saver& on, const std::string& parentField, const std::string& column) {
    on.LazyAddParentField(parentField, column);
    const int64_t pf = on.LazyAddFieldFromParent();
    on.LazySetParentFieldName(pf, column);
    on.LazySetParentStructField(pf, column, FieldType_String);
  };
  insert(*s, "id", FieldType_ID);
  insert(*s, "k", FieldType_String);
  byKey(*s, "k");
  auto lines = s->GetSaverByKey(s->LazyAddSubSaver("lines").second);
  ASSERT_TRUE(lines);
  lines->SetSaverPrimaryTable("ln");
  fromParent(*lines, "id", "oid");
  fromParent(*lines, "k", "ocode");
  insert(*lines, "id", FieldType_ID);
  insert(*lines, "sku", FieldType_String);
  insert(*lines, "v", FieldType_Int);
  byKey(*lines, "sku");
  {
    // The order's lines only: its passed-down oid is a match column.
    auto where = lines->LazyUseWhere();
    const int64_t c = where->LazyAddF2VCondition();
    where->LazySetF2VConditionField(c, "oid");
    where->LazySetF2VConditionOperator(c, "!=");
    where->LazySetF2VConditionValue(c, Value(""));
    ASSERT_EQ(ErrOf(where->Error()), "");
  }
  auto notes = lines->GetSaverByKey(lines->LazyAddSubSaver("notes").second);
  ASSERT_TRUE(notes);
  notes->SetSaverPrimaryTable("nt");
  fromParent(*notes, "ocode", "code");
  insert(*notes, "id", FieldType_ID);
  insert(*notes, "txt", FieldType_String);
  byKey(*notes, "id");
  for (const auto& level : {s, lines, notes}) ASSERT_EQ(ErrOf(level->Error()), "");

  const auto compiled = s->Compile();
  auto run = [&](const std::string& input) {
    auto board = dc->NewDataBoard();
    auto loaded = board->LoadData(input);
    if (!loaded) return "load: " + loaded.error().message();
    if (auto st = s->Execute(board, *compiled); !st) return st.error().message();
    return *board->GetData();
  };
  auto rows = [&](const std::string& sql) {
    auto rs = db->Query(sql);
    if (!rs) return rs.error().message();
    platform::List out;
    for (const auto& r : rs->rows) out.push_back(Value(platform::MakeRef<platform::List>(r)));
    return platform::ToJson(Value(platform::MakeRef<platform::List>(out)));
  };
  EXPECT_EQ(run(R"({"id":"A","k":"K","lines":[{"id":"l1","sku":"x","v":1,"notes":[{"id":"n1","txt":"t1"}]}]})"),
            R"({"id":"A","k":"K","lines":[{"id":"l1","notes":[{"code":"K","id":"n1","txt":"t1"}],"ocode":"K",)"
            R"("oid":"A","sku":"x","v":1}]})");
  // The same sku under another order is a line of its own.
  EXPECT_EQ(run(R"({"id":"B","k":"K2","lines":[{"id":"l2","sku":"x","v":2,"notes":[{"id":"n2","txt":"t2"}]}]})"),
            R"({"id":"B","k":"K2","lines":[{"id":"l2","notes":[{"code":"K2","id":"n2","txt":"t2"}],"ocode":"K2",)"
            R"("oid":"B","sku":"x","v":2}]})");
  // Under its own order again, it updates that line, which keeps its id.
  EXPECT_EQ(run(R"({"id":"A","k":"K","lines":[{"id":"l9","sku":"x","v":3,"notes":[{"id":"n1","txt":"t3"}]}]})"),
            R"({"id":"A","k":"K","lines":[{"id":"l1","notes":[{"code":"K","id":"n1","txt":"t3"}],"ocode":"K",)"
            R"("oid":"A","sku":"x","v":3}]})");
  EXPECT_EQ(rows("SELECT id, oid, sku, v FROM ln ORDER BY id"), R"([["l1","A","x",3],["l2","B","x",2]])");
  EXPECT_EQ(rows("SELECT id, code, txt FROM nt ORDER BY id"), R"([["n1","K","t3"],["n2","K2","t2"]])");
}

// A saver and then a querier in one run, as two nodes of a flow on one
// thread: the querier, reading on a read connection, finds what the saver
// wrote, and the saver's second run matches the rows it wrote in the first.
TEST_F(SaverRun, AQuerierAfterItInTheSameRunReadsTheSavedRows) {
  ASSERT_TRUE(db_->GetConnection()->ReadsInParallel());
  auto q = Querier::LazyNewQuerier("node-q");
  q->LazySetQuerierDB(db_);
  q->LazySetQuerierInputDefinor(dc_->ParamDefinor(), "found");
  q->LazySetQuerierPrimaryTable("lines");
  const int64_t sku = q->LazyAddField();
  q->LazySetFieldDBField(sku, "lines", "sku");
  q->LazySetFieldDCField(sku, "sku", FieldType_String);
  const int64_t qty = q->LazyAddField();
  q->LazySetFieldDBField(qty, "lines", "qty");
  q->LazySetFieldDCField(qty, "qty", FieldType_Int);
  ASSERT_EQ(ErrOf(q->Error()), "");
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto board = dc_->NewDataBoard();
    ASSERT_TRUE(board->LoadData(fmt::format(R"({{"orders":[{{"code":"A","name":"a","qty":1,"lines":[{{"sku":"x","qty":{}}}]}}]}})", round)));
    ASSERT_TRUE(s_->Execute(board));
    auto rows = q->Execute(board);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(platform::ToJson(Value(rows->front())), fmt::format(R"({{"qty":{},"sku":"x"}})", round));
  }
}

TEST_F(SaverRun, InputAndStateFailures) {
  EXPECT_EQ(Run(R"({"orders":[]})"), "没有可插入的数据");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM orders"), "[[0]]");
  auto bare = Saver::LazyNewSaver("n2");
  auto board = dc_->NewDataBoard();
  EXPECT_EQ(Err(bare->Execute(board)), "保存器未连接数据库");
  // A table the model lacks fails before any statement.
  auto ghost = Saver::LazyNewSaver("n3");
  ghost->SetSaverDB(db_).SetSaverPrimaryTable("ghost");
  EXPECT_EQ(Err(ghost->executeWithConflictMode({M(R"({"a":1})")}, {})),
            "表 \"ghost\" 不在表模型中，拒绝写入");
}

// docs(id TEXT key, a, b, status, note TEXT, flag BOOLEAN, big BIGINT,
// f DOUBLE) saved from data.docs[] by a saver that writes every column and
// matches as each case says: rows and answer are what the request says, or
// the request is refused whole with nothing written.
TEST(SaverRows, RowsAndAnswersAreWhatWasSent) {
  enum Match { kA, kAB, kID, kIDFlag, kIDDraft, kBig, kIsNull, kNone };
  struct Case {
    std::string name;
    Match match;
    std::string seed;     // SQL run first
    std::string input;    // the board
    std::string rows;     // SELECT id, a, b, status, note, flag, big, f ORDER BY rowid
    std::string answer;   // the board's docs afterwards; empty: not checked
    std::string err;      // the run's failure; empty: none
  };
  const Case cases[] = {
      {"two records whose joined values collide stay two rows", kAB, "",
       R"({"docs":[{"id":"1","a":"x","b":"y|z"},{"id":"2","a":"x|y","b":"z"}]})",
       R"([["1","x","y|z",null,null,null,null,null],["2","x|y","z",null,null,null,null,null]])",
       R"([{"a":"x","b":"y|z","id":"1"},{"a":"x|y","b":"z","id":"2"}])", ""},
      {"and each updates its own stored row", kAB,
       "INSERT INTO docs (id, a, b) VALUES ('1', 'x', 'y|z'), ('2', 'x|y', 'z')",
       R"({"docs":[{"id":"1","a":"x","b":"y|z","note":"n1"},{"id":"2","a":"x|y","b":"z","note":"n2"}]})",
       R"([["1","x","y|z",null,"n1",null,null,null],["2","x|y","z",null,"n2",null,null,null]])", "", ""},
      {"a null key is not the empty text", kID, "",
       R"({"docs":[{"id":"","a":"a"},{"id":null,"a":"b"}]})", "[]", "",
       "记录1的匹配字段 'id' 为 null，null 与任何值都不相等，无法确定这条记录的行"},
      {"a number for a text key is stored as the text it is matched as", kID, "",
       R"({"docs":[{"id":7,"a":"x"},{"id":7.5,"a":"y"}]})",
       R"([["7","x",null,null,null,null,null,null],["7.5","y",null,null,null,null,null,null]])",
       R"([{"a":"x","id":"7"},{"a":"y","id":"7.5"}])", ""},
      {"and saved again it updates that row", kID, "INSERT INTO docs (id, a) VALUES ('7', 'old')",
       R"({"docs":[{"id":7,"a":"new"}]})", R"([["7","new",null,null,null,null,null,null]])", "", ""},
      {"a bool match column matches its stored 1", kIDFlag, "INSERT INTO docs (id, a, flag) VALUES ('k', 'old', 1)",
       R"({"docs":[{"id":"k","flag":true,"a":"new"}]})", R"([["k","new",null,null,null,1,null,null]])", "", ""},
      {"a constant of the WHERE is part of the match", kIDDraft,
       "INSERT INTO docs (id, a, status) VALUES ('d', 'old', 'draft')", R"({"docs":[{"id":"d","a":"new"}]})",
       R"([["d","new",null,"draft",null,null,null,null]])", "", ""},
      {"a present null writes NULL", kID, "INSERT INTO docs (id, a, note) VALUES ('b1', 'a', 'old')",
       R"({"docs":[{"id":"b1","a":"a","note":null}]})", R"([["b1","a",null,null,null,null,null,null]])", "", ""},
      {"a record without any value beside others is refused", kID, "",
       R"({"docs":[{"id":null,"a":null,"note":null},{"id":"v","a":"valid"}]})", "[]", "",
       "data.docs 的第 0 条记录没有任何值，不能与其他记录一起保存"},
      {"integers beyond 2^53 are stored and answered exactly", kID, "",
       R"({"docs":[{"id":"n","big":9007199254740993},{"id":"m","big":9223372036854775807},{"id":"f","f":9007199254740993}]})",
       R"([["n",null,null,null,null,null,9007199254740993,null],["m",null,null,null,null,null,9223372036854775807,null],)"
       R"(["f",null,null,null,null,null,null,9007199254740992]])",
       R"([{"big":9007199254740993,"id":"n"},{"big":9223372036854775807,"id":"m"},{"f":9007199254740992,"id":"f"}])",
       ""},
      {"an integer beyond 64 bits is refused for an integer column", kID, "",
       R"({"docs":[{"id":"u","big":18446744073709551615}]})", "[]", "",
       "记录0：字段 'big' 的值 18446744073709551615 超出 64 位整数范围，整数列不能保存它"},
      {"a whole number for a text key keeps its digits up to 64 bits", kID, "",
       R"({"docs":[{"id":9.21e18},{"id":-9223372036854775808},{"id":18446744073709551615}]})",
       R"([["9210000000000000000",null,null,null,null,null,null,null],)"
       R"(["-9223372036854775808",null,null,null,null,null,null,null],)"
       R"(["18446744073709551615",null,null,null,null,null,null,null]])",
       R"([{"id":"9210000000000000000"},{"id":"-9223372036854775808"},{"id":"18446744073709551615"}])", ""},
      {"beyond 64 bits a text key's digits are lost, and it is refused", kID, "",
       R"({"docs":[{"id":"k"},{"id":-9223372036854775809}]})", "[]", "",
       "记录1：字段 'id' 的值 -9.223372036854776e+18 超出 64 位整数范围，无法按发送的数字保存为文本，请以字符串发送"},
      {"a whole number between 9.2e18 and 2^63 finds its stored row", kBig,
       "INSERT INTO docs (id, a, big) VALUES ('c0', 'first', 9210000000000000000), ('c1', 'first', -9200000000000000000)",
       R"({"docs":[{"id":"c2","a":"second","big":9.21e18},{"id":"c3","a":"second","big":-9.2e18}]})",
       R"([["c0","second",null,null,null,null,9210000000000000000,null],)"
       R"(["c1","second",null,null,null,null,-9200000000000000000,null]])",
       R"([{"a":"second","big":9210000000000000000,"id":"c0"},{"a":"second","big":-9200000000000000000,"id":"c1"}])",
       ""},
      {"a WHERE testing IS NULL matches the row holding NULL", kIsNull,
       "INSERT INTO docs (id, a, status) VALUES ('s', 'old', 'gone'), ('n', 'old', NULL)",
       R"({"docs":[{"id":"x","a":"old","note":"updated"}]})",
       R"([["s","old",null,"gone",null,null,null,null],["n","old",null,null,"updated",null,null,null]])", "", ""},
      {"without a WHERE every record is inserted", kNone, "", R"({"docs":[{"id":"p","a":"x"},{"id":"q","a":"x"}]})",
       R"([["p","x",null,null,null,null,null,null],["q","x",null,null,null,null,null,null]])", "", ""},
      // An update leaves every ID column as the row holds it: the answer
      // says so, whatever the record sent.
      {"an update found by the id answers the other ID column as stored", kID,
       "INSERT INTO docs (id, a, ref) VALUES ('x1', 'old', 'c1')", R"({"docs":[{"id":"x1","a":"new","ref":"c2"}]})",
       R"([["x1","new",null,null,null,null,null,null]])", R"([{"a":"new","id":"x1","ref":"c1"}])", ""},
      {"an update found by another column answers the row's own id", kA,
       "INSERT INTO docs (id, a, note) VALUES ('R1', 'S', 'n1')", R"({"docs":[{"id":"R2","a":"S","note":"n2"}]})",
       R"([["R1","S",null,null,"n2",null,null,null]])", R"([{"a":"S","id":"R1","note":"n2"}])", ""},
      {"an insert answers what it stored", kA, "", R"({"docs":[{"id":7,"a":"S","ref":1e6}]})",
       R"([["7","S",null,null,null,null,null,null]])", R"([{"a":"S","id":"7","ref":"1000000"}])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = database::testing::OpenDB(database::testing::MemoryDSN());
    ASSERT_TRUE(db->EnsureTable("docs"));
    for (const auto& [col, ft] : std::vector<std::pair<std::string, datacontract::FieldType>>{
             {"a", FieldType_String}, {"b", FieldType_String}, {"status", FieldType_String},
             {"note", FieldType_String}, {"flag", datacontract::FieldType_Bool}, {"big", datacontract::FieldType_Long},
             {"f", datacontract::FieldType_Float}, {"ref", FieldType_ID}})
      ASSERT_TRUE(db->EnsureFieldEx("docs", Col(col, ft)));
    ASSERT_TRUE(db->EnsureSchema());
    if (!c.seed.empty()) {
      ASSERT_TRUE(db->Exec(c.seed));
    }
    auto dc = datacontract::NewDataContract();
    auto node = *dc->ParamDefinor().AddSubDefinor("sys", "h", "docs", datacontract::ParamDefinorType_Array,
                                                  datacontract::ParamInputType_UserInput);
    auto s = Saver::LazyNewSaver("node-docs");
    s->SetSaverDB(db).SetSaverPrimaryTable("docs").SetSaverParamDefinor(node);
    for (const auto& [col, ft] : std::vector<std::pair<std::string, datacontract::FieldType>>{
             {"id", FieldType_ID}, {"a", FieldType_String}, {"b", FieldType_String}, {"note", FieldType_String},
             {"flag", datacontract::FieldType_Bool}, {"big", datacontract::FieldType_Long},
             {"f", datacontract::FieldType_Float}, {"ref", FieldType_ID}}) {
      const int64_t seq = s->LazyAddFieldInserted();
      s->LazySetInsertedFieldName(seq, col);
      s->LazySetInsertedDCField(seq, col, ft);
    }
    auto byKey = [&](const std::string& column) {
      auto where = s->LazyUseWhere();
      const int64_t seq = where->LazyAddF2DVCondition();
      where->LazySetF2DVConditionField(seq, column);
      where->LazySetF2DVConditionOperator(seq, "=");
      where->LazySetF2DVConditionKey(seq, column);
      ASSERT_EQ(ErrOf(where->Error()), "");
    };
    // status <op> a constant (a null when none is given).
    auto status = [&](const std::string& op, std::optional<Value> value) {
      auto where = s->LazyUseWhere();
      const int64_t seq = where->LazyAddF2VCondition();
      where->LazySetF2VConditionField(seq, "status");
      where->LazySetF2VConditionOperator(seq, op);
      if (value) where->LazySetF2VConditionValue(seq, *value);
      ASSERT_EQ(ErrOf(where->Error()), "");
    };
    switch (c.match) {
      case kA: byKey("a"); break;
      case kAB: byKey("a"), byKey("b"); break;
      case kID: byKey("id"); break;
      case kIDFlag: byKey("id"), byKey("flag"); break;
      case kIDDraft: byKey("id"), status("=", Value("draft")); break;
      case kBig: byKey("big"); break;
      case kIsNull: byKey("a"), status("IS", std::nullopt); break;
      case kNone: break;
    }
    ASSERT_EQ(ErrOf(s->Error()), "");
    // Every field is required on the board: the ones a case leaves out are
    // sent as null.
    auto input = platform::ParseJson(c.input);
    ASSERT_TRUE(input);
    for (const auto& e : *(*input->as_map())["docs"].as_list())
      for (const char* k : {"id", "a", "b", "note", "flag", "big", "f", "ref"}) e.as_map()->emplace(k, Value());
    auto board = dc->NewDataBoard();
    auto loaded = board->LoadData(platform::ToJson(*input));
    ASSERT_TRUE(loaded) << loaded.error().message();
    auto st = s->Execute(board);
    EXPECT_EQ(Err(st), c.err);
    auto rs = db->Query("SELECT id, a, b, status, note, flag, big, f FROM docs ORDER BY rowid");
    ASSERT_TRUE(rs);
    platform::List got;
    for (const auto& r : rs->rows) got.push_back(Value(platform::MakeRef<platform::List>(r)));
    EXPECT_EQ(platform::ToJson(Value(platform::MakeRef<platform::List>(got))), c.rows);
    if (!c.answer.empty() && st) {
      auto data = platform::ParseJson(*board->GetData());
      ASSERT_TRUE(data);
      // The answered records without their null members.
      for (const auto& e : *(*data->as_map())["docs"].as_list()) {
        std::vector<std::string> nulls;
        for (const auto& [k, v] : *e.as_map())
          if (v.is_null()) nulls.push_back(k);
        for (const auto& k : nulls) e.as_map()->erase(k);
      }
      EXPECT_EQ(platform::ToJson((*data->as_map())["docs"]), c.answer);
    }
  }
}

// --- Editing, views, stored configuration ---

// A constant or a field's default is judged when it is set as a request's
// value for its column would be (stored_form.h): one the column cannot take
// is refused, naming the column, and the field keeps what it had; a value
// the column takes is kept as sent.
TEST_F(SaverRun, ADefaultIsJudgedByItsColumnWhenSet) {
  ASSERT_TRUE(db_->EnsureFieldEx("orders", Col("stock", FieldType_Int)));
  ASSERT_TRUE(db_->EnsureFieldEx("orders", Col("memo", FieldType_String)));
  const int64_t constant = s_->LazyAddDefaultField();
  s_->LazySetDefaultFieldName(constant, "stock");
  const int64_t inserted = s_->LazyAddFieldInserted();
  s_->LazySetInsertedFieldName(inserted, "memo");
  s_->LazySetInsertedDCField(inserted, "memo", FieldType_String);
  ASSERT_EQ(ErrOf(s_->Error()), "");
  struct Case {
    int64_t seq;
    Value value;
    std::string want;
  };
  const Case cases[] = {
      {constant, Value("abc"), "切换默认值失败：字段 stock 类型为 int，值 abc 应为数字"},
      {constant, Value(true), "切换默认值失败：字段 stock 类型为 int，值 true 应为数字"},
      {constant, Value(uint64_t{9223372036854775808u}),
       "切换默认值失败：字段 'stock' 的值 9223372036854775808 超出 64 位整数范围，整数列不能保存它"},
      {constant, Value("12"), ""},
      {constant, Value(5.0), ""},
      {inserted, Value(false), "切换默认值失败：字段 memo 类型为 string，值 false 应为字符串"},
      {inserted, Value(7.0), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::ToJson(c.value));
    s_->ClearError();
    const std::string before = s_->GetSaverFieldsAndSubSavers();
    s_->LazySetHasDefault(c.seq, true, c.value);
    EXPECT_EQ(ErrOf(s_->Error()), c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(s_->GetSaverFieldsAndSubSavers(), before);
    } else {
      EXPECT_NE(s_->GetSaverFieldsAndSubSavers().find(R"("default_value":)" + platform::ToJson(c.value)),
                std::string::npos);
    }
  }
}

TEST_F(SaverRun, EditorsKeepSeqsRegistrationsAndUsage) {
  // Fields 1-4 of orders and the sub-saver 5; the next field is 6.
  EXPECT_EQ(s_->LazyAddFieldInserted(), 6);
  EXPECT_EQ(hooks_->created > 0, true);
  EXPECT_FALSE(db_->CanRemoveField("orders", "code"));
  struct Case {
    std::string name;
    std::function<void(Saver&)> op;
    std::string want;
  };
  const Case cases[] = {
      {"a column another field uses", [](Saver& s) { s.LazySetInsertedFieldName(6, "code"); },
       "设置插入字段名失败：字段名 'code' 已存在"},
      {"a column the table lacks", [](Saver& s) { s.LazySetDefaultFieldName(6, "nope"); },
       "设置默认值字段名失败：表 \"orders\" 中不存在字段 \"nope\""},
      {"parent field on an inserted field", [](Saver& s) { s.LazySetParentFieldName(6, "name2"); },
       "字段 'name2' 已通过 AddFieldInserted 注册为插入字段，不能作为父传递字段"},
      {"unknown seq", [](Saver& s) { s.LazyRemoveField(99); }, "删除字段失败：未找到序号 99 对应的字段"},
      {"pass-down from the top level", [](Saver& s) { s.LazyAddParentField("id", "x"); },
       "当前 Saver 不是子保存器，无法添加父传递字段"},
      {"remove a field a sub-saver passes down", [](Saver& s) { s.LazyRemoveField(1); }, ""},
      {"sub-saver index past the end", [](Saver& s) { s.LazyRemoveSubSaver(1); }, "删除子保存器失败：索引 1 越界"},
      {"sub-saver named like a column", [](Saver& s) { s.LazyAddSubSaver("code"); }, "添加子保存器错误：字段名 code 已存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s_->ClearError();
    c.op(*s_);
    if (c.name == "remove a field a sub-saver passes down")
      EXPECT_EQ(ErrOf(s_->Error()), "删除字段失败：字段 'id' 被子保存器(holderKey=\"" + lines_->DcfieldholderKey() +
                                        "\")作为父传递字段引用，请先移除该子保存器中的父传递字段");
    else
      EXPECT_EQ(ErrOf(s_->Error()), c.want);
  }
  // A sticky error stops the next edit.
  EXPECT_EQ(s_->LazyAddFieldInserted(), 0);
  s_->ClearError();
  // Clearing a DC field releases the column; setting it again records it.
  s_->LazyClearInsertedDCField(3);
  EXPECT_TRUE(db_->CanRemoveField("orders", "name"));
  s_->LazySetInsertedDCField(3, "name", FieldType_String);
  EXPECT_FALSE(db_->CanRemoveField("orders", "name"));
  EXPECT_EQ(ErrOf(s_->Error()), "");
  // A default-value field writes its column as well: the column keeps its
  // name while the field names it.
  ASSERT_TRUE(db_->EnsureFieldEx("orders", Col("status", FieldType_String)));
  const int64_t constant = s_->LazyAddDefaultField();
  s_->LazySetDefaultFieldName(constant, "status");
  ASSERT_EQ(ErrOf(s_->Error()), "");
  EXPECT_EQ(Err(db_->RemoveField("orders", "status")), "字段 status 已被功能使用，不允许删除");
  EXPECT_EQ(Err(db_->UpdateField("orders", "status", database::FieldPatch{.NewName = "state"})),
            "字段 status 已被功能使用，不允许重命名");
  s_->LazyClearDefaultFieldName(constant);
  EXPECT_TRUE(db_->CanRemoveField("orders", "status"));
}

TEST_F(SaverRun, AParentPassedFieldIsRemovedFromItsSubSaverAndItsAliasIsAFieldName) {
  // An alias becomes a member of every child row and reply.
  for (const std::string alias : {"<b>cust name</b>", "a.b", "9x"}) {
    SCOPED_TRACE(alias);
    lines_->ClearError();
    lines_->LazyAddParentField("code", alias);
    EXPECT_EQ(ErrOf(lines_->Error()).rfind("添加父传递字段失败：DC 字段名 '" + alias + "'", 0), 0u)
        << ErrOf(lines_->Error());
  }
  lines_->ClearError();
  // The way out of the refusal to remove a field a sub-saver passes down:
  // first the column reading the alias lets go of it, then the mapping goes.
  lines_->LazyRemoveParentField("id");
  EXPECT_EQ(ErrOf(lines_->Error()), "移除父传递字段失败：别名 'order_id' 正被列 'order_id' 使用，请先清除该列的父字段");
  lines_->ClearError();
  for (const auto& f : lines_->Fields())
    if (f.UseType.IsFromParent()) lines_->LazyClearParentStructField(f._createSeq);
  ASSERT_EQ(ErrOf(lines_->Error()), "");
  lines_->LazyRemoveParentField("id");
  EXPECT_EQ(ErrOf(lines_->Error()), "");
  EXPECT_EQ(lines_->GetParentFieldInfo(), R"({"parent_fields":null})");
  lines_->LazyRemoveParentField("id");
  EXPECT_EQ(ErrOf(lines_->Error()), "移除父传递字段失败：父字段 'id' 不在父传递字段映射中");
  s_->ClearError();
  s_->LazyRemoveField(1);
  EXPECT_EQ(ErrOf(s_->Error()), "");
}

// The passed-down values lie under each child record's own members: an alias
// that a member of the child record also has would pass the child's own value
// on, so it is refused where it is made and where such a member is linked.
TEST_F(SaverRun, AnAliasNamedLikeAMemberOfTheChildRecordIsRefused) {
  const std::string pass = "添加父传递字段失败：别名 '{}' 与子记录的字段 'data.orders.lines.{}' 同名，"
                           "子记录自己的值会盖过父字段 'code' 的值，请换一个别名";
  for (const std::string alias : {"id", "sku"}) {
    SCOPED_TRACE(alias);
    lines_->ClearError();
    lines_->LazyAddParentField("code", alias);
    EXPECT_EQ(ErrOf(lines_->Error()), fmt::format(fmt::runtime(pass), alias, alias));
  }
  lines_->ClearError();
  lines_->LazyAddParentField("code", "order_code");
  ASSERT_EQ(ErrOf(lines_->Error()), "");
  // A written row reaching for an alias is told which row writes the
  // parent's value into a column.
  const int64_t seq = lines_->LazyAddFieldInserted();
  lines_->LazySetInsertedFieldName(seq, "product_id");
  lines_->LazySetInsertedDCField(seq, "order_id", FieldType_Int);
  EXPECT_EQ(ErrOf(lines_->Error()),
            "设置 DC 字段名失败：字段 'order_id' 是父字段 'id' 传给子记录的别名：这个列请用「父传递字段」行写入，"
            "父字段选 'order_id'；要写子记录自己的值，请换一个字段名");
  lines_->ClearError();
  const int64_t ret = lines_->LazyAddFieldReturning();
  lines_->LazySetReturningDCField(ret, "order_code", FieldType_String);
  EXPECT_NE(ErrOf(lines_->Error()).find("字段 'order_code' 与父字段 'code' 传给子记录的别名同名"), std::string::npos);
  lines_->ClearError();

  // The contract knows who writes the alias: another node making a field of
  // that name in the child records is refused where it is made, naming both;
  // another name is taken, and once the mapping goes, so is the alias's.
  auto childRecords = *dc_->ParamDefinorFromPath("data.orders.lines");
  const datacontract::FieldMaker calc{"calc", "root", {}, "子任务 \"行号\""};
  EXPECT_EQ(childRecords.MakeParam("order_code", datacontract::FieldType_Float, calc).error().message(),
            "字段 data.orders.lines.order_code 由节点 \"node\" 作为父记录传下的值写入每条记录，节点 \"calc\" 的子任务 "
            "\"行号\" 再写它会被传下的值盖过，请换一个字段名");
  EXPECT_TRUE(childRecords.MakeParam("line_no", datacontract::FieldType_Float, calc));
  lines_->LazyRemoveParentField("code");
  ASSERT_EQ(ErrOf(lines_->Error()), "");
  EXPECT_FALSE(childRecords.GetChildren().contains("order_code"));
  EXPECT_TRUE(childRecords.MakeParam("order_code", datacontract::FieldType_Float, calc));
}

TEST_F(SaverRun, ViewsAndValidation) {
  EXPECT_EQ(lines_->GetParentFieldInfo(), R"({"parent_fields":[{"parent_field":"id","child_alias":"order_id","field_type":3}]})");
  EXPECT_EQ(s_->GetParentFieldOptions(), R"({"fields":[]})");
  const std::string fields = s_->GetSaverFieldsAndSubSavers();
  EXPECT_NE(fields.find(R"({"_type":"field","seq":1,"db_field":"id")"), std::string::npos) << fields;
  EXPECT_NE(fields.find(R"({"_type":"sub","seq":5,"usage":{"source":0},"field_type":0,"struct_field":"lines")"),
            std::string::npos)
      << fields;
  EXPECT_EQ(Saver::LazyNewSaver("x")->GetSaverFieldsAndSubSavers(), R"({"items":null})");
  // The ids here are integers and read back: no primary key of type id.
  EXPECT_EQ(Err(s_->Validate()), "表 orders 未配置主键 id 字段");
  EXPECT_EQ(Err(s_->ValidateField(9)), "未找到序号 9 对应的字段");
  auto fresh = Saver::LazyNewSaver("x");
  fresh->SetSaverPrimaryTable("orders");
  EXPECT_FALSE(fresh->CheckReady());
  EXPECT_EQ(ErrOf(fresh->Error()), "数据库连接未设置");
  SaverFieldConfig constant;
  constant.DBFieldName = "qty";
  constant.UseType = database::UsageDefaultOnly();
  constant.DefaultValue = Value(0);
  EXPECT_EQ(Err(constant.Validate()), "");
  constant.DefaultValue = Value("");
  EXPECT_EQ(Err(constant.Validate()), "常量值未设置");
}

TEST_F(SaverRun, StoredConfigurationRoundTrip) {
  auto text = s_->ToConfig().MarshalJSON();
  ASSERT_TRUE(text);
  SaverConfig cfg;
  ASSERT_TRUE(cfg.UnmarshalJSON(*text));
  auto restored = Saver::LazyNewSaver("node");
  auto dc2 = datacontract::NewDataContract();
  auto orders2 = *dc2->ParamDefinor().AddSubDefinor("sys", "h", "orders", datacontract::ParamDefinorType_Array,
                                                    datacontract::ParamInputType_UserInput);
  restored->SetSaverParamDefinor(orders2);
  restored->FromConfig(&cfg);
  ASSERT_EQ(ErrOf(restored->Error()), "");
  EXPECT_EQ(*restored->ToConfig().MarshalJSON(), *text);
  EXPECT_EQ(restored->GetSaverByKey(lines_->DcfieldholderKey())->PrimaryTable(), "lines");
  // A new field after a restore takes next_seq + 1.
  restored->InjectDB(db_);
  EXPECT_EQ(restored->LazyAddFieldInserted(), 6);

  SaverConfig broken;
  ASSERT_TRUE(broken.UnmarshalJSON(R"({"primary_table":"orders","sub_savers":[{"struct_field":"lines","seq":1}]})"));
  auto s = Saver::LazyNewSaver("node");
  s->SetSaverParamDefinor(orders2);
  s->FromConfig(&broken);
  EXPECT_EQ(ErrOf(s->Error()), "子保存器 \"lines\" 缺少 Saver 配置");

  // Clear gives an empty configuration with the same key.
  const std::string key = s_->DcfieldholderKey();
  s_->ReleaseUsage();
  s_->Clear();
  EXPECT_EQ(*s_->ToConfig().MarshalJSON(),
            R"({"primary_table":"","fields":null,"dcfieldholderKey":")" + key + R"(","is_sub_saver":false,"next_seq":0})");
  EXPECT_TRUE(db_->CanRemoveField("orders", "code"));
}

}  // namespace
}  // namespace zedu::datacontractexecutors
