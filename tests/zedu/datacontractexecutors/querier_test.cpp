// Test organization:
//   QuerierSql        statement text and parameter order per level, as case
//                     tables (the UNION ALL of a sub-querier with its PI_
//                     columns, joins, ORDER BY, LIMIT), and names, kinds and
//                     directions of a hand-edited stored configuration that
//                     never reach SQL text
//   QuerierRun        runs against rows: NULL conversion, child rows merged
//                     into parents, parents that pass nothing, ORDER BY and
//                     LIMIT over a child level (also by a column it does not
//                     select), the board afterwards, runs after a refused edit
//   QuerierSnapshot   the levels of a run read one commit: a commit at the
//                     point between two levels, and saves on other threads
//   QuerierDesign     editing refusals, stored configuration round trip,
//                     restore, Clear releasing every column use, the views
#include "zedu/datacontractexecutors/querier.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "datacontract/data_contract.h"
#include "platform/json.h"
#include "platform/test_hooks.h"
#include "zedu/database/test_support.h"
#include "zedu/datacontractexecutors/condition/condition_list_view.h"

namespace zedu::datacontractexecutors {
namespace {

using datacontract::FieldType;
using datacontract::FieldType_Float;
using datacontract::FieldType_ID;
using datacontract::FieldType_Int;
using datacontract::FieldType_String;
using datacontract::FieldType_Time;
using platform::Map;
using platform::Value;

std::string Msg(const std::optional<platform::Error>& e) { return e ? e->message() : ""; }

class QuerierFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A file, so that queries run on the read connections beside the
    // writing one, as in the server.
    db_ = database::testing::OpenDB(dir_.File("data.db"));
    hooks_ = std::make_shared<database::testing::TestHooks>();
    db_->SetHookManage(hooks_);
    ASSERT_TRUE(db_->EnsureTable("orders"));
    Column("orders", "customer", FieldType_Int);
    Column("orders", "code", FieldType_String);
    Column("orders", "total", FieldType_Float);
    Column("orders", "placed", FieldType_Time);
    ASSERT_TRUE(db_->EnsureTable("order_item"));
    Column("order_item", "order_id", FieldType_String);
    Column("order_item", "item_id", FieldType_String);
    Column("order_item", "qty", FieldType_Int);
    ASSERT_TRUE(db_->EnsureSchema());
    Exec("INSERT INTO orders (id, customer, code, total) VALUES ('o1', 7, 'A-1', 10.5), ('o2', 7, 'A-2', NULL), "
         "('o3', 8, 'B-1', 3), ('o4', 7, '', 1)");
    Exec("INSERT INTO order_item (id, order_id, item_id, qty) VALUES ('i1', 'o1', 'apple', 2), "
         "('i2', 'o1', 'pear', 5), ('i3', 'o2', 'fig', 1), ('i4', 'o3', 'kiwi', 9), ('i5', 'o4', 'plum', 3)");
    root_ = dc_->ParamDefinor();
    ASSERT_TRUE(root_.AddParam("start", "start-key", "customer", FieldType_Int, datacontract::ParamInputType_UserInput));
  }

  void Column(const std::string& table, const std::string& name, FieldType type) {
    database::FieldInfo f{name, name, type, 0, false, false, ""};
    ASSERT_TRUE(db_->EnsureFieldEx(table, f));
  }
  void Exec(const std::string& sql) {
    auto st = db_->Exec(sql);
    ASSERT_TRUE(st) << st.error().message();
  }

  // A top-level querier on orders, output "orders", order_item allowed too.
  std::shared_ptr<Querier> NewOrders() {
    auto q = Querier::LazyNewQuerier("node-1");
    q->LazySetQuerierDB(db_);
    q->LazySetQuerierInputDefinor(root_, "orders");
    q->LazySetQuerierPrimaryTable("orders");
    q->LazySetQuerierTables({"order_item"});
    EXPECT_EQ(Msg(q->Error()), "");
    return q;
  }
  static int64_t Field(Querier& q, const std::string& table, const std::string& column, const std::string& dc = "",
                       FieldType type = datacontract::FieldType_Unknown) {
    const int64_t seq = q.LazyAddField();
    q.LazySetFieldDBField(seq, table, column);
    if (!dc.empty()) q.LazySetFieldDCField(seq, dc, type);
    EXPECT_EQ(Msg(q.Error()), "") << table << "." << column;
    return seq;
  }
  // A WHERE on q keeping the order whose id is `id`.
  static void WhereOrderIs(Querier& q, const std::string& id) {
    auto where = q.LazyUseWhere();
    const int64_t c = where->LazyAddF2VCondition();
    where->LazySetF2VConditionTableField(c, "orders", "id");
    where->LazySetF2VConditionOperator(c, "=");
    where->LazySetF2VConditionValue(c, Value(id));
  }
  // Orders with id as orderId and a sub-querier "items" on order_item tied
  // by order_item.order_id = the parent's orderId.
  std::shared_ptr<Querier> OrdersWithItems() {
    auto q = NewOrders();
    Field(*q, "orders", "id", "orderId", FieldType_ID);
    auto [seq, key] = q->LazyAddSubQuerier("items");
    q->LazySetSubQuerierTable(seq, "order_item");
    q->LazyAddSubQuerierParentField(seq, "orders", "id", "orderId");
    auto sub = q->GetQuerierByKey(key);
    Field(*sub, "order_item", "item_id", "itemId", FieldType_String);
    Field(*sub, "order_item", "qty");
    auto where = sub->LazyUseWhere();
    const int64_t c = where->LazyAddF2PCondition();
    where->LazySetF2PConditionTableField(c, "order_item", "order_id");
    where->LazySetF2PConditionOperator(c, "=");
    where->LazySetF2PConditionParentField(c, "orderId");
    EXPECT_EQ(Msg(q->Error()), "");
    EXPECT_EQ(Msg(where->Error()), "");
    return q;
  }
  std::shared_ptr<datacontract::DataBoard> Board(std::string_view json) {
    auto b = dc_->NewDataBoard();
    EXPECT_TRUE(b->LoadData(json));
    return b;
  }
  // A querier restored from a stored configuration, bound as the executor
  // binds it.
  std::shared_ptr<Querier> Restored(std::string_view json) {
    QuerierConfig cfg;
    auto st = cfg.UnmarshalJSON(json);
    EXPECT_TRUE(st) << st.error().message();
    auto q = Querier::LazyNewQuerier("node-1");
    q->LazySetQuerierInputDefinor(root_, cfg.OutputFieldName.empty() ? "orders" : cfg.OutputFieldName);
    if (!cfg.PrimaryTable.empty()) q->LazySetQuerierPrimaryTable(cfg.PrimaryTable);
    if (cfg.Tables.size() > 1) q->LazySetQuerierTables({cfg.Tables.begin() + 1, cfg.Tables.end()});
    q->RestoreFromConfig(&cfg);
    EXPECT_EQ(Msg(q->Error()), "");
    q->InjectDB(db_);
    return q;
  }
  static std::string Rows(const std::vector<platform::MapPtr>& rows) {
    auto l = platform::MakeRef<platform::List>();
    for (const auto& r : rows) l->emplace_back(r);
    return platform::ToJson(Value(l));
  }

  database::testing::TempDir dir_;
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<database::testing::TestHooks> hooks_;
  std::shared_ptr<datacontract::DataContract> dc_ = datacontract::NewDataContract();
  datacontract::ParamDefinor root_;
};

using QuerierSql = QuerierFixture;
using QuerierRun = QuerierFixture;
using QuerierDesign = QuerierFixture;

std::vector<Map> Passed(std::initializer_list<Map> maps) { return maps; }

TEST_F(QuerierSql, StatementsPerLevel) {
  auto top = NewOrders();
  Field(*top, "orders", "id", "orderId", FieldType_ID);
  Field(*top, "orders", "code");
  {
    auto where = top->LazyUseWhere();
    const int64_t c = where->LazyAddF2DVCondition();
    where->LazySetF2DVConditionTableField(c, "orders", "customer");
    where->LazySetF2DVConditionOperator(c, "=");
    where->LazySetF2DVConditionKey(c, "customer");
  }
  auto nested = OrdersWithItems();
  auto sub = nested->SubQueriers().front().SubQuerier;
  const int64_t o = sub->LazyAddOrderBy();
  sub->LazySetOrderByField(o, "order_item", "qty");
  sub->LazySetOrderByOrder(o, "desc");
  sub->LazySetLimit(10);
  ASSERT_EQ(Msg(sub->Error()), "");

  auto joined = NewOrders();
  Field(*joined, "orders", "code", "code", FieldType_String);
  Field(*joined, "order_item", "qty", "qty", FieldType_Int);
  const int64_t j = joined->LazyAddJoin();
  joined->LazySetJoinType(j, "LEFT");
  joined->LazySetJoinTable(j, "order_item");
  {
    auto on = joined->LazyJoinConditionBuilder(j);
    const int64_t c = on->LazyAddF2FCondition();
    on->LazySetF2FLeft(c, "order_item", "order_id");
    on->LazySetF2FOperator(c, "=");
    on->LazySetF2FRight(c, "orders", "id");
  }
  const int64_t ob = joined->LazyAddOrderBy();
  joined->LazySetOrderByField(ob, "orders", "code");
  joined->LazySetLimit(3);
  ASSERT_EQ(Msg(joined->Error()), "");

  // Ordered by a column neither level selects (and, below, one it does).
  auto unselected = OrdersWithItems()->SubQueriers().front().SubQuerier;
  for (const auto& [column, dir] : {std::pair("id", "DESC"), std::pair("qty", "ASC")}) {
    const int64_t uo = unselected->LazyAddOrderBy();
    unselected->LazySetOrderByField(uo, "order_item", column);
    unselected->LazySetOrderByOrder(uo, dir);
  }
  auto topUnselected = NewOrders();
  Field(*topUnselected, "orders", "id", "orderId", FieldType_ID);
  const int64_t to = topUnselected->LazyAddOrderBy();
  topUnselected->LazySetOrderByField(to, "orders", "total");
  topUnselected->LazySetOrderByOrder(to, "DESC");
  ASSERT_EQ(Msg(unselected->Error()) + Msg(topUnselected->Error()), "");

  struct Case {
    std::string name;
    std::shared_ptr<Querier> q;
    Map dynamic;
    std::vector<Map> passed;
    std::string text, args;
  };
  const std::string hidden = R"(SELECT "order_item"."item_id" AS "itemId", "order_item"."qty" AS "qty", )"
                             R"(? AS "PI_orderId", "order_item"."id" AS "order by 1" )"
                             R"(FROM "order_item" WHERE "order_item"."order_id" = ?)";
  const std::string item = R"(SELECT "order_item"."item_id" AS "itemId", "order_item"."qty" AS "qty", ? AS "PI_orderId" )"
                           R"(FROM "order_item" WHERE "order_item"."order_id" = ?)";
  const Case cases[] = {
      {"top level: one SELECT, no PI_ columns", top, {{"customer", Value(int64_t{7})}}, {},
       R"(SELECT "orders"."id" AS "orderId", "orders"."code" AS "code" FROM "orders" WHERE "orders"."customer" = ?)", "[7]"},
      {"child level of two parents: UNION ALL, ORDER BY and LIMIT once", sub, {},
       Passed({{{"orderId", Value("o1")}}, {{"orderId", Value("o2")}}}),
       item + " UNION ALL " + item + R"( ORDER BY "order_item"."qty" DESC LIMIT 10)", R"(["o1","o1","o2","o2"])"},
      {"dynamic values ride along as PI_ columns, keys in one order in every SELECT", sub,
       {{"customer", Value(int64_t{7})}},
       Passed({{{"customer", Value(int64_t{7})}, {"orderId", Value("o1")}},
               {{"customer", Value(int64_t{7})}, {"orderId", Value("o3")}}}),
       R"(SELECT "order_item"."item_id" AS "itemId", "order_item"."qty" AS "qty", ? AS "PI_customer", ? AS "PI_orderId" )"
       R"(FROM "order_item" WHERE "order_item"."order_id" = ? UNION ALL SELECT "order_item"."item_id" AS "itemId", )"
       R"("order_item"."qty" AS "qty", ? AS "PI_customer", ? AS "PI_orderId" FROM "order_item" WHERE "order_item"."order_id" = ? )"
       R"(ORDER BY "order_item"."qty" DESC LIMIT 10)",
       R"([7,"o1","o1",7,"o3","o3"])"},
      {"a sort column the child level does not select rides along under a hidden alias", unselected, {},
       Passed({{{"orderId", Value("o1")}}, {{"orderId", Value("o2")}}}),
       hidden + " UNION ALL " + hidden + R"( ORDER BY "order by 1" DESC, "order_item"."qty" ASC)",
       R"(["o1","o1","o2","o2"])"},
      {"a top level orders by the column itself", topUnselected, {}, {},
       R"(SELECT "orders"."id" AS "orderId" FROM "orders" ORDER BY "orders"."total" DESC)", "[]"},
      {"join with its ON, select columns table by table", joined, {}, {},
       R"(SELECT "order_item"."qty" AS "qty", "orders"."code" AS "code" FROM "orders" LEFT JOIN "order_item" )"
       R"(ON "order_item"."order_id" = "orders"."id" ORDER BY "orders"."code" ASC LIMIT 3)",
       "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.q->BuildStatement(c.dynamic, c.passed);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->Text, c.text);
    EXPECT_EQ(platform::ToJson(Value(platform::MakeRef<platform::List>(st->Args))), c.args);
  }
  // A parent level with no qualifying row: one SELECT without a parent map,
  // so a field-to-parent condition has nothing to compare with.
  auto none = sub->BuildStatement({}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "构建 SQL 失败：父字段值 'orderId' 未找到");
}

TEST_F(QuerierSql, HandEditedConfigurationsNeverReachSqlText) {
  const std::string head = R"({"primary_table":"orders","tables":["orders","order_item"],)"
                           R"("fields":[{"table":"orders","db_field":"id","dc_field":"orderId","value_type":1}],)";
  struct Case {
    std::string name, tail, error;
  };
  const Case cases[] = {
      {"join kind", R"("joins":[{"type":"inner join order_item; --","table":"order_item","on":null}]})",
       "构建 SQL 失败：表连接类型 \"inner join order_item; --\" 无效"},
      {"join table", R"("joins":[{"type":"left","table":"order_item o, orders","on":null}]})",
       "构建 SQL 失败：表名 \"order_item o, orders\" 含非法字符"},
      {"order direction", R"("order_by":[{"field":"id","order":"ASC; DROP TABLE orders","table":"orders"}]})",
       "构建 SQL 失败：排序方向 \"ASC; DROP TABLE orders\" 无效"},
      {"order column", R"x("order_by":[{"field":"(SELECT 1)","order":"ASC","table":"orders"}]})x",
       "构建 SQL 失败：数据库字段名 \"(SELECT 1)\" 含非法字符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = Restored(head + c.tail);
    auto st = q->BuildStatement({}, {});
    ASSERT_FALSE(st) << st->Text;
    EXPECT_EQ(st.error().message(), c.error);
    auto run = q->Execute(Board(R"({"customer":7})"));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), c.error);
  }
  // A join is never run without an ON condition (it would pair every row
  // with every row): not with none, not with only items left out of the
  // text (here an operator outside the vocabulary).
  const std::string badOn =
      R"("joins":[{"type":"left","table":"order_item","on":{"conditions":[{"type":"field_to_field","data":)"
      R"({"left_table":"order_item","left_field":"order_id","operator":"= orders.id OR 1 =",)"
      R"("right_table":"orders","right_field":"id"}}],"next_seq":1}}]})";
  for (const std::string& tail : {std::string(R"("joins":[{"type":"left","table":"order_item","on":null}]})"), badOn}) {
    SCOPED_TRACE(tail);
    auto on = Restored(head + tail);
    auto onSql = on->BuildStatement({}, {});
    ASSERT_FALSE(onSql) << onSql->Text;
    EXPECT_EQ(onSql.error().message(), "构建 SQL 失败：表连接 order_item 缺少 ON 条件");
    auto onRun = on->Execute(Board(R"({"customer":7})"));
    ASSERT_FALSE(onRun);
    EXPECT_EQ(onRun.error().message(), "构建 SQL 失败：表连接 order_item 缺少 ON 条件");
    auto valid = on->Validate();
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().message(), "表连接 order_item 缺少 ON 条件");
  }
  // A restored column or alias that breaks the name rule stops the restore.
  QuerierConfig cfg;
  ASSERT_TRUE(cfg.UnmarshalJSON(R"({"primary_table":"orders","tables":["orders"],"fields":[)"
                                R"({"table":"orders","db_field":"id","dc_field":"x` FROM orders; --"}]})"));
  auto q = Querier::LazyNewQuerier("node-1");
  q->LazySetQuerierInputDefinor(root_, "orders");
  q->LazySetQuerierPrimaryTable("orders");
  q->RestoreFromConfig(&cfg);
  EXPECT_EQ(Msg(q->Error()), "添加字段失败：DC 字段名 'x` FROM orders; --' 包含非法字符，只能包含字母、数字、下划线");
  // Dynamic keys come from the data contract and are written as quoted
  // aliases, a double quote doubled.
  auto sub = OrdersWithItems()->SubQueriers().front().SubQuerier;
  auto st = sub->BuildStatement({}, Passed({{{"a\"b", Value(int64_t{1})}, {"orderId", Value("o1")}}}));
  ASSERT_TRUE(st);
  EXPECT_NE(st->Text.find(R"(? AS "PI_a""b", ? AS "PI_orderId")"), std::string::npos) << st->Text;
}

TEST_F(QuerierRun, NullsBecomeTheFieldTypesZero) {
  auto q = NewOrders();
  Field(*q, "orders", "id", "orderId", FieldType_ID);
  Field(*q, "orders", "total", "sum", FieldType_Float);
  Field(*q, "orders", "placed", "placed", FieldType_Time);
  Field(*q, "orders", "customer");  // no DC name: its null would stay
  WhereOrderIs(*q, "o2");
  Exec("UPDATE orders SET customer = NULL WHERE id = 'o2'");
  auto board = Board(R"({"customer":7})");
  auto rows = q->Execute(board);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(Rows(*rows), R"([{"customer":null,"orderId":"o2","placed":null,"sum":0}])");
  // One row is still a list; the column without a DC name is not filled.
  EXPECT_EQ(*board->GetData(), R"({"customer":7,"orders":[{"orderId":"o2","placed":null,"sum":0}]})");
}

// A field whose DC name begins with "PI_" is answered as itself: its null
// takes its own type, not that of a field named as the rest of its name
// (a string field PI_t beside an integer field t was answered 0).
TEST_F(QuerierRun, ANullOfAFieldNamedLikeAPassedValueTakesItsOwnType) {
  auto q = NewOrders();
  Field(*q, "orders", "customer", "t", FieldType_Int);
  Field(*q, "orders", "code", "PI_t", FieldType_String);
  WhereOrderIs(*q, "o2");
  Exec("UPDATE orders SET code = NULL WHERE id = 'o2'");
  auto board = Board(R"({"customer":7})");
  auto rows = q->Execute(board);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(Rows(*rows), R"([{"PI_t":"","t":7}])");
  EXPECT_EQ(*board->GetData(), R"({"customer":7,"orders":[{"PI_t":"","t":7}]})");
}

TEST_F(QuerierRun, ChildRowsMergeIntoTheirParents) {
  auto q = OrdersWithItems();
  // The sub-querier also takes the code; order o4's code "" is a value
  // like any other, and o4 gets its item.
  auto [seqCode, unused] = std::pair<int64_t, int>{q->SubQueriers().front()._createSeq, 0};
  (void)unused;
  Field(*q, "orders", "code", "code", FieldType_String);
  q->LazyAddSubQuerierParentField(seqCode, "orders", "code", "code");
  auto where = q->LazyUseWhere();
  const int64_t c = where->LazyAddF2DVCondition();
  where->LazySetF2DVConditionTableField(c, "orders", "customer");
  where->LazySetF2DVConditionOperator(c, "=");
  where->LazySetF2DVConditionKey(c, "customer");
  const int64_t o = q->LazyAddOrderBy();
  q->LazySetOrderByField(o, "orders", "id");
  ASSERT_EQ(Msg(q->Error()), "");

  auto board = Board(R"({"customer":7})");
  auto rows = q->Execute(board);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(Rows(*rows),
            R"([{"code":"A-1","items":[{"PI_code":"A-1","PI_customer":7,"PI_orderId":"o1","itemId":"apple","qty":2},)"
            R"({"PI_code":"A-1","PI_customer":7,"PI_orderId":"o1","itemId":"pear","qty":5}],"orderId":"o1"},)"
            R"({"code":"A-2","items":[{"PI_code":"A-2","PI_customer":7,"PI_orderId":"o2","itemId":"fig","qty":1}],)"
            R"("orderId":"o2"},)"
            R"({"code":"","items":[{"PI_code":"","PI_customer":7,"PI_orderId":"o4","itemId":"plum","qty":3}],)"
            R"("orderId":"o4"}])");
  EXPECT_EQ(*board->GetData(),
            R"({"customer":7,"orders":[{"code":"A-1","items":[{"itemId":"apple"},{"itemId":"pear"}],"orderId":"o1"},)"
            R"({"code":"A-2","items":[{"itemId":"fig"}],"orderId":"o2"},{"code":"","items":[{"itemId":"plum"}],)"
            R"("orderId":"o4"}]})");

  // A customer without orders: no rows, the sub-querier does not run and the
  // board keeps its output as it was.
  auto empty = Board(R"({"customer":99})");
  auto none = q->Execute(empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Fields whose DC names begin with "PI_", as the values a level passes down
// do, reach the board on both levels; the passed values still do not.
TEST_F(QuerierRun, FieldsNamedLikePassedValuesReachTheBoard) {
  auto q = OrdersWithItems();
  Field(*q, "orders", "code", "PI_code", FieldType_String);
  Field(*q->SubQueriers().front().SubQuerier, "order_item", "qty", "PI_qty", datacontract::FieldType_Int);
  WhereOrderIs(*q, "o1");
  ASSERT_EQ(Msg(q->Error()), "");
  auto board = Board(R"({"customer":7})");
  auto rows = q->Execute(board);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*board->GetData(),
            R"({"customer":7,"orders":[{"PI_code":"A-1","items":[{"PI_qty":2,"itemId":"apple"},)"
            R"({"PI_qty":5,"itemId":"pear"}],"orderId":"o1"}]})");
}

// A field of a sub-level named as a value of the run that links no parent
// row ("PI_customer" beside the request's customer) is answered from its own
// column, not with that value; one named as a link's carried column is
// refused, naming both.
TEST_F(QuerierRun, AFieldNamedAsACarriedValueIsAnsweredFromItsColumnOrRefused) {
  auto q = OrdersWithItems();
  auto sub = q->SubQueriers().front().SubQuerier;
  // The fixture's qty without a DC name becomes PI_customer.
  for (const auto& f : sub->Fields().at("order_item"))
    if (f.DBFieldName == "qty") sub->LazySetFieldDCField(f._createSeq, "PI_customer", FieldType_Int);
  WhereOrderIs(*q, "o1");
  ASSERT_EQ(Msg(q->Error()), "");
  ASSERT_EQ(Msg(sub->Error()), "");
  { auto v = sub->Validate(); ASSERT_TRUE(v) << v.error().message(); }
  auto board = Board(R"({"customer":7})");
  auto rows = q->Execute(board);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*board->GetData(),
            R"({"customer":7,"orders":[{"items":[{"PI_customer":2,"itemId":"apple"},)"
            R"({"PI_customer":5,"itemId":"pear"}],"orderId":"o1"}]})");

  Field(*sub, "order_item", "item_id", "PI_orderId", FieldType_String);
  auto st = sub->Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(字段 "PI_orderId" 与父级传入的字段 "orderId" 随行带回的列同名：请给字段另起名字)");
}

// Orders of customer 7 with their code and their items.
class QuerierSnapshot : public QuerierFixture {
 protected:
  std::shared_ptr<Querier> Orders() {
    auto q = OrdersWithItems();
    Field(*q, "orders", "code", "code", FieldType_String);
    auto where = q->LazyUseWhere();
    const int64_t c = where->LazyAddF2DVCondition();
    where->LazySetF2DVConditionTableField(c, "orders", "customer");
    where->LazySetF2DVConditionOperator(c, "=");
    where->LazySetF2DVConditionKey(c, "customer");
    EXPECT_EQ(Msg(q->Error()), "");
    return q;
  }
  // Order o1's code and its items' quantities in item order, "code:q,q".
  static std::string OrderOne(const std::vector<platform::MapPtr>& rows) {
    for (const auto& r : rows) {
      if (r->at("orderId") != Value("o1")) continue;
      std::vector<std::pair<std::string, int64_t>> items;
      if (auto it = r->find("items"); it != r->end() && it->second.is_list())
        for (const auto& i : *it->second.as_list())
          items.emplace_back(i.as_map()->at("itemId").as_string(), i.as_map()->at("qty").as_int());
      std::sort(items.begin(), items.end());
      std::string out = r->at("code").as_string() + ":";
      for (size_t i = 0; i < items.size(); ++i) out += fmt::format("{}{}", i ? "," : "", items[i].second);
      return out;
    }
    return "no o1";
  }
  // A save of order o1 and its items as version `v`, in one commit.
  platform::Status SaveVersion(int64_t v) {
    return db_->RunGrouped([&]() -> platform::Status {
      TRY(db_->Exec("UPDATE orders SET code = ? WHERE id = 'o1'", {Value(fmt::format("v{}", v))}));
      TRY(db_->Exec("UPDATE order_item SET qty = ? WHERE order_id = 'o1'", {Value(v)}));
      return platform::Ok();
    });
  }
};

// A commit made between the read of the orders and that of their items
// (by a hook at that very point) is in neither: the run answers the orders
// and items of one commit. The next run reads the new commit in both.
TEST_F(QuerierSnapshot, LevelsReadOneCommit) {
  auto q = Orders();
  bool saved = false;
  const platform::test_hooks::Hook between("querier.level_read", [&] {
    if (std::exchange(saved, true)) return;
    EXPECT_TRUE(SaveVersion(9));
  });
  auto first = q->Execute(Board(R"({"customer":7})"));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(saved);
  EXPECT_EQ(OrderOne(*first), "A-1:2,5");
  auto second = q->Execute(Board(R"({"customer":7})"));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(OrderOne(*second), "v9:9,9");
}

// Saves of the order with its items and runs reading them, on several
// threads at once: every answer pairs the order with the items of its own
// commit. The writers save until the readers have made their runs.
TEST_F(QuerierSnapshot, ConcurrentSavesNeverMixTwoCommitsInOneAnswer) {
  auto q = Orders();
  std::atomic<int64_t> version{0};
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, failed{0};
  std::vector<std::thread> writers, readers;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&] {
      while (!done.load())
        if (!SaveVersion(++version)) ++failed;
    });
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (version.load() == 0) std::this_thread::yield();  // a save has begun
      for (int run = 0; run < 100; ++run) {
        auto rows = q->Execute(Board(R"({"customer":7})"));
        if (!rows) {
          ++failed;
          continue;
        }
        // "A-1:2,5" before any save, else "vN:N,N".
        const std::string got = OrderOne(*rows);
        const auto colon = got.find(':');
        const std::string v = got.substr(1, colon - 1);
        if (got != "A-1:2,5" && got != fmt::format("v{0}:{0},{0}", v)) ++mixed;
      }
    });
  for (auto& t : readers) t.join();
  done = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(QuerierRun, ARefusedEditLeavesRunsAsTheyWere) {
  auto q = OrdersWithItems();
  const int64_t code = Field(*q, "orders", "code", "code", FieldType_String);
  auto sub = q->SubQueriers().front().SubQuerier;
  auto before = q->Execute(Board(R"({"customer":7})"));
  ASSERT_TRUE(before) << before.error().message();
  struct Case {
    std::string name;
    std::function<void()> op;
  };
  const Case cases[] = {
      {"primary table of a designed querier", [&] { q->LazySetQuerierPrimaryTable("nosuch"); }},
      {"kind of a missing join", [&] { q->LazySetJoinType(99, "left"); }},
      {"missing column", [&] { q->LazySetFieldDBField(code, "orders", "nosuch"); }},
      {"missing column of the sub-querier", [&] { sub->LazySetFieldDBField(1, "order_item", "nosuch"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    q->ClearError();
    sub->ClearError();
    c.op();
    // The designer still sees the refusal; the run does not.
    EXPECT_NE(Msg(q->Error()) + Msg(sub->Error()), "");
    auto after = q->Execute(Board(R"({"customer":7})"));
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(Rows(*after), Rows(*before));
  }
}

TEST_F(QuerierRun, OrderAndLimitSpanTheWholeChildLevel) {
  auto q = OrdersWithItems();
  auto sub = q->SubQueriers().front().SubQuerier;
  const int64_t o = sub->LazyAddOrderBy();
  sub->LazySetOrderByField(o, "order_item", "qty");
  sub->LazySetOrderByOrder(o, "DESC");
  sub->LazySetLimit(3);
  auto rows = q->Execute(Board(R"({"customer":7})"));
  ASSERT_TRUE(rows) << rows.error().message();
  // Four parents with items; the three largest quantities of all of them.
  std::string got;
  for (const auto& r : *rows) {
    got += r->at("orderId").as_string() + ":";
    if (auto it = r->find("items"); it != r->end())
      for (const auto& i : *it->second.if_list()) got += i.as_map()->at("itemId").as_string() + ",";
    got += " ";
  }
  EXPECT_EQ(got, "o1:pear, o2: o3:kiwi, o4:plum, ");

  // Two equal parents share one SELECT: each lists the child row once.
  auto twice = NewOrders();
  Field(*twice, "orders", "customer", "cust", FieldType_Int);
  auto [seq, key] = twice->LazyAddSubQuerier("same");
  twice->LazySetSubQuerierTable(seq, "orders");
  twice->LazyAddSubQuerierParentField(seq, "orders", "customer", "cust");
  auto child = twice->GetQuerierByKey(key);
  Field(*child, "orders", "code", "code", FieldType_String);
  WhereOrderIs(*child, "o3");
  auto tw = twice->GetQuerierByKey(twice->DcfieldholderKey());
  auto w2 = tw->LazyUseWhere();
  const int64_t c2 = w2->LazyAddF2VCondition();
  w2->LazySetF2VConditionTableField(c2, "orders", "customer");
  w2->LazySetF2VConditionOperator(c2, "=");
  w2->LazySetF2VConditionValue(c2, Value(int64_t{8}));
  Exec("UPDATE orders SET customer = 8 WHERE id = 'o2'");
  auto board = Board(R"({"customer":7})");
  auto both = twice->Execute(board);
  ASSERT_TRUE(both) << both.error().message();
  const std::string same = R"({"PI_cust":8,"PI_customer":7,"code":"B-1"})";
  EXPECT_EQ(Rows(*both), R"([{"cust":8,"same":[)" + same + R"(]},{"cust":8,"same":[)" + same + "]}]");
  // On the board equal rows are filed once, parents and children alike.
  EXPECT_EQ(*board->GetData(), R"({"customer":7,"orders":[{"cust":8,"same":[{"code":"B-1"}]}]})");

  // The limit 0 of a stored configuration gives no rows.
  auto zero = Restored(R"({"primary_table":"orders","tables":["orders"],"fields":[{"table":"orders",)"
                       R"("db_field":"id","dc_field":"orderId","value_type":1}],"limit":0})");
  auto nothing = zero->Execute(Board(R"({"customer":7})"));
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_TRUE(nothing->empty());
}

// A child level ordered by a column it does not select, for several parents
// (a compound SELECT) and for more than one compound SELECT holds (rows of
// two statements ordered and limited here): the order and limit span the
// level, and the column the order needed is in neither the answer nor the
// board.
TEST_F(QuerierRun, AChildLevelOrdersByAColumnItDoesNotSelect) {
  // 501 orders of customer 9, each with items "a" and "b" whose ids sort
  // as they were inserted; one compound SELECT holds 500 parents.
  std::string orders = "INSERT INTO orders (id, customer, code) VALUES ", items =
      "INSERT INTO order_item (id, order_id, item_id, qty) VALUES ";
  std::string everyParent;
  for (int i = 0; i < 501; ++i) {
    orders += fmt::format("{}('p{:04}', 9, 'P')", i ? "," : "", i);
    items += fmt::format("{0}('q{1:04}a', 'p{1:04}', 'x{1:04}a', 1), ('q{1:04}b', 'p{1:04}', 'x{1:04}b', 1)",
                         i ? "," : "", i);
    everyParent += fmt::format("p{0:04}:x{0:04}b,x{0:04}a, ", i);
  }
  Exec(orders);
  Exec(items);
  // The parents with items, in order, each with its items in order.
  auto summary = [](const std::vector<platform::MapPtr>& rows) {
    std::string out;
    for (const auto& r : rows) {
      auto it = r->find("items");
      if (it == r->end() || !it->second.is_list() || it->second.as_list()->empty()) continue;
      out += r->at("orderId").as_string() + ":";
      for (const auto& i : *it->second.as_list()) out += i.as_map()->at("itemId").as_string() + ",";
      out += " ";
    }
    return out;
  };
  struct Case {
    std::string name;
    int64_t customer;
    std::optional<int64_t> limit;
    std::string want;
  };
  const Case cases[] = {
      {"three parents", 7, std::nullopt, "o1:pear,apple, o2:fig, o4:plum, "},
      {"three parents, limited as one level", 7, 2, "o2:fig, o4:plum, "},
      {"501 parents", 9, std::nullopt, everyParent},
      {"501 parents, limited as one level", 9, 3, "p0499:x0499b, p0500:x0500b,x0500a, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = OrdersWithItems();
    auto where = q->LazyUseWhere();
    const int64_t w = where->LazyAddF2VCondition();
    where->LazySetF2VConditionTableField(w, "orders", "customer");
    where->LazySetF2VConditionOperator(w, "=");
    where->LazySetF2VConditionValue(w, Value(c.customer));
    const int64_t o = q->LazyAddOrderBy();
    q->LazySetOrderByField(o, "orders", "id");
    auto sub = q->SubQueriers().front().SubQuerier;
    const int64_t so = sub->LazyAddOrderBy();
    sub->LazySetOrderByField(so, "order_item", "id");
    sub->LazySetOrderByOrder(so, "DESC");
    if (c.limit) sub->LazySetLimit(*c.limit);
    ASSERT_EQ(Msg(q->Error()) + Msg(sub->Error()), "");
    auto board = Board(R"({"customer":7})");
    auto rows = q->Execute(board);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(summary(*rows), c.want);
    const std::string answered = Rows(*rows), onBoard = *board->GetData();
    EXPECT_EQ(answered.find("order by"), std::string::npos) << answered.substr(0, 300);
    EXPECT_EQ(onBoard.find("order by"), std::string::npos) << onBoard.substr(0, 300);
    auto data = platform::ParseJson(onBoard);
    ASSERT_TRUE(data);
    std::vector<platform::MapPtr> filed;
    for (const auto& r : *(*data->as_map())["orders"].as_list()) filed.push_back(r.as_map());
    EXPECT_EQ(summary(filed), c.want);
  }
}

// Sub-levels: more parents than one compound SELECT holds, links that are
// 0 or "" (values like any other) and NULL (matching nothing).
TEST_F(QuerierRun, SubLevelsAnswerEveryChildOfEveryLinkedParent) {
  // Each parent's id and item ids, "id:item,item; ...".
  auto summary = [](const std::vector<platform::MapPtr>& rows, const std::string& sub) {
    std::string out;
    for (const auto& r : rows) {
      out += r->at("orderId").as_string() + ":";
      if (auto it = r->find(sub); it != r->end() && it->second.is_list())
        for (const auto& i : *it->second.as_list()) out += i.as_map()->at("itemId").as_string() + ",";
      out += " ";
    }
    return out;
  };
  auto many = [&](int n) {
    std::string orders = "INSERT INTO orders (id, customer, code) VALUES ", items =
        "INSERT INTO order_item (id, order_id, item_id, qty) VALUES ";
    for (int i = 0; i < n; ++i) {
      orders += fmt::format("{}('p{}', 9, 'P')", i ? "," : "", i);
      items += fmt::format("{}('q{}', 'p{}', 'x{}', {})", i ? "," : "", i, i, i, i);
    }
    Exec(orders);
    Exec(items);
  };
  auto ofCustomer = [&](int64_t customer) {
    auto q = OrdersWithItems();
    auto where = q->LazyUseWhere();
    const int64_t c = where->LazyAddF2VCondition();
    where->LazySetF2VConditionTableField(c, "orders", "customer");
    where->LazySetF2VConditionOperator(c, "=");
    where->LazySetF2VConditionValue(c, Value(customer));
    const int64_t o = q->LazyAddOrderBy();
    q->LazySetOrderByField(o, "orders", "id");
    EXPECT_EQ(Msg(q->Error()), "");
    return q;
  };
  // Orders (id, code, customer) with a sub-querier of the items whose
  // order_id is the parent's code, linked by code and customer.
  auto byCode = [&] {
    auto q = NewOrders();
    Field(*q, "orders", "id", "orderId", FieldType_ID);
    Field(*q, "orders", "code", "code", FieldType_String);
    Field(*q, "orders", "customer", "cust", FieldType_Int);
    auto [seq, key] = q->LazyAddSubQuerier("items");
    q->LazySetSubQuerierTable(seq, "order_item");
    q->LazyAddSubQuerierParentField(seq, "orders", "code", "code");
    q->LazyAddSubQuerierParentField(seq, "orders", "customer", "cust");
    auto sub = q->GetQuerierByKey(key);
    Field(*sub, "order_item", "item_id", "itemId", FieldType_String);
    auto where = sub->LazyUseWhere();
    const int64_t c = where->LazyAddF2PCondition();
    where->LazySetF2PConditionTableField(c, "order_item", "order_id");
    where->LazySetF2PConditionOperator(c, "=");
    where->LazySetF2PConditionParentField(c, "code");
    const int64_t o = q->LazyAddOrderBy();
    q->LazySetOrderByField(o, "orders", "id");
    EXPECT_EQ(Msg(q->Error()), "");
    EXPECT_EQ(Msg(where->Error()), "");
    return q;
  };
  struct Case {
    std::string name;
    std::function<std::shared_ptr<Querier>()> make;
    std::function<std::string(const std::vector<platform::MapPtr>&)> want;
  };
  const Case cases[] = {
      {"501 parents",
       [&] {
         many(501);
         return ofCustomer(9);
       },
       [&](const std::vector<platform::MapPtr>& rows) {
         size_t ok = 0;
         for (const auto& r : rows)
           if (summary({r}, "items") == fmt::format("{}:x{}, ", r->at("orderId").as_string(),
                                                    r->at("orderId").as_string().substr(1)))
             ++ok;
         return fmt::format("{} of {}", ok, rows.size());
       }},
      {"1 200 parents, ordered and limited as one level",
       [&] {
         many(1200);
         auto q = ofCustomer(9);
         auto sub = q->SubQueriers().front().SubQuerier;
         const int64_t o = sub->LazyAddOrderBy();
         sub->LazySetOrderByField(o, "order_item", "qty");
         sub->LazySetOrderByOrder(o, "DESC");
         sub->LazySetLimit(3);
         return q;
       },
       [&](const std::vector<platform::MapPtr>& rows) {
         std::string out;
         for (const auto& r : rows)
           if (!r->at("items").as_list()->empty()) out += summary({r}, "items");
         return out;
       }},
      {"links 0 and \"\" match, NULL matches nothing",
       [&] {
         Exec("UPDATE orders SET code = NULL WHERE id = 'o2'");
         Exec("UPDATE orders SET customer = 0, code = '' WHERE id = 'o3'");
         Exec("INSERT INTO order_item (id, order_id, item_id, qty) VALUES ('e1', '', 'empty', 0)");
         return byCode();
       },
       [&](const std::vector<platform::MapPtr>& rows) { return summary(rows, "items"); }},
      {"a level whose every parent link is NULL has no child rows",
       [&] {
         Exec("UPDATE orders SET code = NULL WHERE id = 'o2'");
         Exec("INSERT INTO order_item (id, order_id, item_id, qty) VALUES ('e1', '', 'empty', 0)");
         auto q = byCode();
         WhereOrderIs(*q, "o2");
         return q;
       },
       [&](const std::vector<platform::MapPtr>& rows) { return summary(rows, "items"); }},
  };
  const std::string wants[] = {"501 of 501", "p1197:x1197, p1198:x1198, p1199:x1199, ",
                               "o1: o2: o3:empty, o4:empty, ", "o2: "};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Exec("DELETE FROM order_item WHERE id NOT LIKE 'i%'");
    Exec("DELETE FROM orders WHERE id LIKE 'p%'");
    Exec("UPDATE orders SET code = 'A-2' WHERE id = 'o2'");
    Exec("UPDATE orders SET customer = 8, code = 'B-1' WHERE id = 'o3'");
    auto q = cases[i].make();
    auto board = Board(R"({"customer":7})");
    auto rows = q->Execute(board);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(cases[i].want(*rows), wants[i]);
    // The board, which the answer is made of, files each child row under
    // the parents it was found for: a NULL link's zero stands in for it only
    // once the children are filed.
    auto data = platform::ParseJson(*board->GetData());
    ASSERT_TRUE(data);
    std::vector<platform::MapPtr> onBoard;
    for (const auto& r : *(*data->as_map())["orders"].as_list()) onBoard.push_back(r.as_map());
    EXPECT_EQ(summary(onBoard, "items"), summary(*rows, "items"));
    EXPECT_EQ(platform::ToJson(*data).find("null"), std::string::npos) << "a NULL answers its type's zero";
  }
}

TEST(QuerierValues, ZeroValues) {
  EXPECT_TRUE(isZeroValue(Value()));
  EXPECT_TRUE(isZeroValue(Value(false)));
  EXPECT_TRUE(isZeroValue(Value(int64_t{0})));
  EXPECT_TRUE(isZeroValue(Value(0.0)));
  EXPECT_TRUE(isZeroValue(Value("")));
  EXPECT_FALSE(isZeroValue(Value(-0.0)));
  EXPECT_FALSE(isZeroValue(Value(0.5)));
  EXPECT_FALSE(isZeroValue(Value("0")));
  EXPECT_FALSE(isZeroValue(Value::NewList()));
}

TEST_F(QuerierDesign, RefusalsKeepTheQuerierAsItWas) {
  auto q = OrdersWithItems();
  auto sub = q->SubQueriers().front().SubQuerier;
  const int64_t total = Field(*q, "orders", "total", "total", FieldType_Float);
  struct Case {
    std::string name;
    std::function<void()> op;
    std::string want;
  };
  const Case cases[] = {
      {"binding a designed querier", [&] { q->LazySetQuerierPrimaryTable("order_item"); }, "查询器已进行设计，不能更改"},
      {"column of another type", [&] { q->LazySetFieldDBField(total, "orders", "customer"); },
       "设置查询字段失败：DC 字段类型 (float) 与数据库字段 'customer' 的类型 (int) 不一致"},
      {"table not allowed", [&] { q->LazySetFieldDBField(total, "customer", "id"); },
       "设置查询字段失败：表 customer 不在允许的表列表中"},
      {"DC name taken", [&] { q->LazySetFieldDCField(total, "orderId", FieldType_Float); },
       "设置 DC 字段名失败：DC 字段 orderId 在 orders.id 中已定义"},
      {"field passed down", [&] { q->LazyRemoveField(1); },
       "删除查询字段失败：字段 'orderId' 被子查询器(holderKey=\"" + sub->DcfieldholderKey() +
           "\")作为父传递字段引用，请先移除该子查询器中的父传递字段"},
      {"sub-querier named like a column", [&] { q->LazyAddSubQuerier("total"); }, "添加子查询器错误：字段名 total 已存在"},
      {"sub-querier twice", [&] { q->LazyAddSubQuerier("items"); }, "添加子查询器错误：子查询器 items 已存在"},
      {"join kind", [&] { q->LazySetJoinType(q->LazyAddJoin(), "full"); },
       "设置连接类型失败：表连接类型只能为 left、right 或 inner"},
      {"order direction", [&] { q->LazySetOrderByOrder(q->LazyAddOrderBy(), "up"); },
       "设置排序方向失败：排序方向只能为 ASC 或 DESC"},
      {"unknown sub-querier by seq", [&] { q->RemoveSubQuerierBySeq(99); },
       "删除子查询器失败：未找到序号 99 对应的子查询器"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    q->ClearError();
    c.op();
    EXPECT_EQ(Msg(q->Error()), c.want);
  }
  // The sticky error stops the next step until it is cleared.
  q->ClearError();
  q->LazySetJoinType(99, "left");
  EXPECT_EQ(q->LazyAddField(), 0);
  EXPECT_EQ(Msg(q->Error()), "设置连接类型失败：未找到序号 99 对应的表连接");
  q->ClearError();
  const int64_t o = q->LazyAddOrderBy();
  q->LazySetOrderByOrder(o, "desc");
  q->LazySetLimit(5);
  q->LazySetLimit(0);
  EXPECT_FALSE(q->Limit());
  EXPECT_EQ(q->OrderBy().back().Order, "DESC");
}

// A parent-field item in the top level (from a chart stored before such
// items were refused there) has no parent row: the chart check refuses it,
// as it would fail every run.
TEST_F(QuerierDesign, AParentFieldItemWithoutAParentFailsTheCheck) {
  auto q = OrdersWithItems();
  auto where = q->LazyUseWhere();
  const int64_t c = where->LazyAddF2PCondition();
  where->LazySetF2PConditionTableField(c, "orders", "code");
  where->LazySetF2PConditionOperator(c, "=");
  where->LazySetF2PConditionParentField(c, "code");
  ASSERT_EQ(Msg(where->Error()), "");
  auto st = q->Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "WHERE 校验失败：父字段条件（f2p）只能用于子查询器：顶层查询器没有父级");
}

// The contract fields the tree's members use, by the member's holder key:
// what the designer keeps from being deleted under the node.
TEST_F(QuerierDesign, FieldsInUse) {
  auto q = OrdersWithItems();
  auto sub = q->SubQueriers().front().SubQuerier;
  const std::string key = q->DcfieldholderKey();
  EXPECT_TRUE(q->UsesContractField("data", "orders", key));
  EXPECT_TRUE(q->UsesContractField("data.orders", "orderId", key));
  EXPECT_TRUE(q->UsesContractField("data.orders", "items", key));
  EXPECT_TRUE(q->UsesContractField("data.orders.items", "itemId", sub->DcfieldholderKey()));
  EXPECT_FALSE(q->UsesContractField("data.orders", "orderId", sub->DcfieldholderKey()));
  EXPECT_FALSE(q->UsesContractField("data.orders", "total", key));
  EXPECT_FALSE(q->UsesContractField("data", "orderId", key));
  // A dynamic value of the WHERE list is read from the input.
  auto where = q->LazyUseWhere();
  const int64_t c = where->LazyAddF2DVCondition();
  where->LazySetF2DVConditionField(c, "customer");
  where->LazySetF2DVConditionKey(c, "customer");
  ASSERT_EQ(Msg(where->Error()), "");
  EXPECT_TRUE(q->UsesContractField("data", "customer", key));
}

TEST_F(QuerierDesign, StoredConfigurationRoundTrip) {
  auto q = OrdersWithItems();
  const int64_t j = q->LazyAddJoin();
  q->LazySetJoinTable(j, "order_item");
  auto on = q->LazyJoinConditionBuilder(j);
  const int64_t c = on->LazyAddF2DVCondition();
  on->LazySetF2DVConditionTableField(c, "order_item", "qty");
  on->LazySetF2DVConditionOperator(c, ">");
  on->LazySetF2DVConditionKey(c, "customer");
  q->LazySetLimit(0);
  ASSERT_EQ(Msg(q->Error()), "");
  auto text = q->ToConfig().MarshalJSON();
  ASSERT_TRUE(text);
  auto back = Restored(*text);
  EXPECT_EQ(*back->ToConfig().MarshalJSON(), *text);
  EXPECT_EQ(back->NextSeq(), q->NextSeq());
  EXPECT_EQ(back->SubQueriers().front().SubQuerier->Parent(), back);

  QuerierConfig missing;
  ASSERT_TRUE(missing.UnmarshalJSON(R"({"primary_table":"orders","tables":["orders"],"sub_queriers":[{"struct_field":"items"}]})"));
  auto r = Querier::LazyNewQuerier("node-1");
  r->LazySetQuerierInputDefinor(root_, "orders");
  r->LazySetQuerierPrimaryTable("orders");
  r->RestoreFromConfig(&missing);
  EXPECT_EQ(Msg(r->Error()), "子查询器 \"items\" 缺少 Querier 配置");
  QuerierConfig bad;
  EXPECT_EQ(bad.UnmarshalJSON(R"({"where":{"conditions":[{"type":"nope"}]}})").error().message(),
            "反序列化 WHERE 条件失败: 未知的条件类型: \"nope\"");
  EXPECT_EQ(*QuerierConfig{}.MarshalJSON(), R"({"primary_table":"","tables":null,"fields":null})");
}

TEST_F(QuerierDesign, ClearReleasesEveryColumnUse) {
  auto q = OrdersWithItems();
  const int64_t j = q->LazyAddJoin();
  q->LazySetJoinTable(j, "order_item");
  auto on = q->LazyJoinConditionBuilder(j);
  const int64_t c = on->LazyAddF2FCondition();
  on->LazySetF2FLeft(c, "order_item", "order_id");
  on->LazySetF2FOperator(c, "=");
  on->LazySetF2FRight(c, "orders", "id");
  const int64_t o = q->LazyAddOrderBy();
  q->LazySetOrderByField(o, "orders", "code");
  auto sub = q->SubQueriers().front().SubQuerier;
  const int64_t so = sub->LazyAddOrderBy();
  sub->LazySetOrderByField(so, "order_item", "qty");
  ASSERT_EQ(Msg(q->Error()), "");
  auto uses = [&](const std::string& t, const std::string& col) {
    auto rec = db_->FindFieldRecorder(t, col);
    auto* r = rec ? dynamic_cast<database::testing::TestRecorder*>(rec.get()) : nullptr;
    return r ? r->uses : 0;
  };
  EXPECT_EQ(uses("orders", "code"), 1);
  EXPECT_EQ(uses("order_item", "order_id"), 2);  // the child's WHERE and the join's ON
  // Clearing and setting a field's DC name again: the field selects its
  // column all along, so the column stays used exactly once.
  const int64_t total = Field(*q, "orders", "total", "total", FieldType_Float);
  EXPECT_EQ(uses("orders", "total"), 1);
  q->LazyClearFieldDCField(total);
  EXPECT_EQ(uses("orders", "total"), 1);
  q->LazySetFieldDCField(total, "sum", FieldType_Float);
  EXPECT_EQ(uses("orders", "total"), 1);
  EXPECT_EQ(Msg(q->Error()), "");
  q->Clear();
  for (const auto& [t, col] : std::vector<std::pair<std::string, std::string>>{
           {"orders", "id"}, {"orders", "code"}, {"orders", "total"}, {"order_item", "order_id"}, {"order_item", "qty"},
           {"order_item", "item_id"}}) {
    SCOPED_TRACE(t + "." + col);
    EXPECT_EQ(uses(t, col), 0);
  }
  EXPECT_EQ(Msg(q->Error()), "");
  EXPECT_FALSE(q->InputDefinor());
  // The output array went with the registrations.
  auto out = root_.GetSubDefinor("orders");
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);
}

TEST_F(QuerierDesign, Views) {
  auto q = Querier::LazyNewQuerier("node-1");
  EXPECT_EQ(q->GetQuerierInfo(),
            R"({"definer_path":"","has_field":false,"has_join":false,"has_limit":false,"has_order":false,)"
            R"("has_sub":false,"has_where":false,"is_sub_querier":false,"output_path":"","primary_table":"",)"
            R"("querierkey":")" + q->DcfieldholderKey() + R"(","tables":null})");
  EXPECT_EQ(q->GetParentFieldOptions(), R"({"fields":[]})");
  EXPECT_EQ(q->GetQuerierJoins(), R"({"items":null})");
  EXPECT_EQ(q->GetQuerierFieldsAndSubQueriers(), R"({"items":null})");
  EXPECT_EQ(q->GetQuerierConditions(), R"({"items":[]})");

  q = NewOrders();
  q->LazyAddField();                                 // seq 1
  const int64_t two = q->LazyAddField();             // seq 2
  auto [three, key] = q->LazyAddSubQuerier("items"); // seq 3
  q->LazyAddField();                                 // seq 4
  q->LazySetFieldDBField(two, "orders", "code");
  EXPECT_EQ(three, 3);
  auto sub = q->GetQuerierByKey(key);
  EXPECT_EQ(sub->GetParentFieldOptions(), R"({"fields":null})");
  EXPECT_EQ(q->GetQuerierFieldsAndSubQueriers(),
            R"({"items":[{"_type":"field","seq":1,"field_type":0},{"_type":"field","seq":2,"table":"orders",)"
            R"("db_field":"code","field_type":2},{"_type":"sub","seq":3,"field_type":0,"struct_field":"items",)"
            R"("dcfieldholderKey":")" + key + R"("},{"_type":"field","seq":4,"field_type":0}]})");
  auto where = q->LazyUseWhere();
  EXPECT_EQ(q->GetQuerierConditions(), R"({"items":[]})");
  where->LazyAddF2VCondition();
  auto [g, gk] = where->LazyAddGroup("or");
  where->GetGroupByKey(gk)->LazyAddF2DVCondition();
  EXPECT_EQ(q->GetQuerierConditions(),
            R"({"items":[{"_type":"f2v","field":"","logic":"and","op":"","operator":"","seq":1,"table":"orders",)"
            R"("value":null},{"_type":"group","condition_count":1,"conditions":[{"data":{"dynamic_key":"",)"
            R"("field":"","logic":"and","operator":"","seq":1,"table":"orders"},"type":"field_to_dynamic"}],)"
            R"("dcfieldholder_key":")" + gk + R"(","logic_op":"or","seq":2}]})");
  EXPECT_EQ(g, 2);
}

}  // namespace
}  // namespace zedu::datacontractexecutors

