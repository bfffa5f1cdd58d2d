// The deleter: its DELETE statements (text and arguments, as case tables
// over stored trees), the condition checks, the editors and views, the
// stored form, and runs on SQLite that delete children before parents and
// hand the deleted rows to the board. Every safe form has a fixture whose
// rows a looser statement would have deleted. A refused edit leaves runs
// as they were.
#include "zedu/datacontractexecutors/deleter.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "datacontract/data_contract.h"
#include "platform/json.h"
#include "zedu/database/test_support.h"
#include "zedu/datacontractexecutors/helpers.h"
#include "zedu/datacontractexecutors/querier.h"

namespace zedu::datacontractexecutors {
namespace {

using datacontract::FieldType_ID;
using datacontract::FieldType_Int;
using datacontract::FieldType_String;
using platform::Value;

std::string Err(const platform::Status& st) { return st ? "" : st.error().message(); }
std::string Err(const std::optional<platform::Error>& e) { return e ? e->message() : ""; }

// --- Stored condition entries ---
std::string V(const std::string& field, const std::string& op, const std::string& value,
              const std::string& logic = "and", int seq = 1) {
  return R"({"type":"field_to_value","data":{"seq":)" + std::to_string(seq) + R"(,"logic":")" + logic +
         R"(","field":")" + field + R"(","operator":")" + op + R"(","value":)" + value + "}}";
}
std::string D(const std::string& field, const std::string& op, const std::string& key, int seq = 1) {
  return R"({"type":"field_to_dynamic","data":{"seq":)" + std::to_string(seq) + R"(,"logic":"and","field":")" +
         field + R"(","operator":")" + op + R"(","dynamic_key":")" + key + R"("}})";
}
std::string P(const std::string& field, const std::string& op, const std::string& parent, int seq = 1) {
  return R"({"type":"field_to_parent","data":{"seq":)" + std::to_string(seq) + R"(,"logic":"and","field":")" +
         field + R"(","operator":")" + op + R"(","parent_field":")" + parent + R"("}})";
}
std::string G(const std::string& logicOp, const std::string& items, int seq = 9) {
  return R"({"type":"group","data":{"seq":)" + std::to_string(seq) + R"(,"dcfieldholder_key":"g)" +
         std::to_string(seq) + R"(","logic_op":")" + logicOp + R"(","conditions":[)" + items + "]}}";
}
std::string W(std::initializer_list<std::string> items) {
  std::string out = R"({"conditions":[)";
  bool first = true;
  for (const auto& i : items) {
    out += (first ? "" : ",") + i;
    first = false;
  }
  return out + R"(],"next_seq":20})";
}
// A returning field.
std::string RF(const std::string& col, const std::string& dc, int type, int seq) {
  return R"({"db_field":")" + col + R"(","dc_field":")" + dc + R"(","usage":{"source":0,"isReturning":true},"field_type":)" +
         std::to_string(type) + R"(,"seq":)" + std::to_string(seq) + "}";
}
// A sub-deleter entry.
std::string Sub(const std::string& name, const std::string& key, const std::string& cfg, int seq = 5) {
  return R"({"struct_field":")" + name + R"(","deleter":)" + cfg + R"(,"dcfieldholderKey":")" + key +
         R"(","seq":)" + std::to_string(seq) + "}";
}

// orders(id, status, note, active, qty) <- order_items(id, order_id, sku) <- item_notes(id, item_id, text);
// customers(id). The data contract's root holds the dynamic values.
class DeleterFixture : public ::testing::Test {
 public:
  void SetUp() override {
    // A file, so that queries run on the read connections beside the
    // writing one, as in the server.
    db_ = database::testing::OpenDB(dir_.File("data.db"));
    db_->SetHookManage(hooks_);
    auto col = [&](const char* table, const char* name, datacontract::FieldType t) {
      ASSERT_TRUE(db_->EnsureFieldEx(table, database::FieldInfo{name, name, t, 0, false, false, ""}));
    };
    for (const char* t : {"orders", "order_items", "item_notes", "customers"}) ASSERT_TRUE(db_->EnsureTable(t));
    col("orders", "status", FieldType_String);
    col("orders", "note", FieldType_String);
    col("orders", "active", datacontract::FieldType_Bool);
    col("orders", "qty", FieldType_Int);
    col("order_items", "order_id", FieldType_ID);
    col("order_items", "sku", FieldType_String);
    col("item_notes", "item_id", FieldType_ID);
    col("item_notes", "text", FieldType_String);
    ASSERT_TRUE(db_->AddForeignKey("order_items", database::ForeignKeyInfo{"fk_items_order", {"order_id"}, "orders", {"id"}}));
    ASSERT_TRUE(db_->AddForeignKey("item_notes", database::ForeignKeyInfo{"fk_notes_item", {"item_id"}, "order_items", {"id"}}));
    ASSERT_TRUE(db_->EnsureSchema());
    root_ = dc_->ParamDefinor();
    ASSERT_TRUE(registerDynamicValueToDC(root_, "other", "orderId", "id", "hx"));
    ASSERT_TRUE(registerDynamicValueToDC(root_, "other", "qtyMin", "int", "hx"));
    ASSERT_TRUE(registerDynamicValueToDC(root_, "other", "wanted", "string", "hx"));
  }

  // A tree restored the way the node executor restores it.
  std::shared_ptr<Deleter> Restore(const std::string& cfgJson) {
    DeleterConfig cfg;
    auto st = cfg.UnmarshalJSON(cfgJson);
    EXPECT_TRUE(st) << Err(st);
    auto d = Deleter::LazyNewDeleter("node1");
    if (!cfg.PrimaryTable.empty()) d->LazySetDeleterPrimaryTable(cfg.PrimaryTable);
    d->LazySetDeleterInputDefinor(root_);
    if (!cfg.ReturningFieldName.empty()) d->LazySetDeleterReturningFieldName(cfg.ReturningFieldName);
    if (!cfg.DcfieldholderKey.empty()) d->SetDcfieldholderKey(cfg.DcfieldholderKey);
    d->RestoreFromConfig(&cfg);
    d->InjectDB(db_);
    return d;
  }

  // The top-level configuration of orders with the given WHERE.
  static std::string Top(const std::string& where, const std::string& fields = "null", const std::string& subs = "",
                         const std::string& returning = "deleted") {
    std::string out = R"({"input_path":"data",)";
    if (!returning.empty()) out += R"("returning_field_name":")" + returning + R"(",)";
    out += R"("primary_table":"orders","fields":)" + fields;
    if (!where.empty()) out += R"(,"where":)" + where;
    if (!subs.empty()) out += R"(,"sub_deleters":[)" + subs + "]";
    return out + R"(,"dcfieldholderKey":"top","is_sub_deleter":false,"next_seq":9})";
  }
  static std::string Child(const std::string& table, const std::string& where, const std::string& fields,
                           const std::string& parents, const std::string& returning, const std::string& subs = "") {
    std::string out = "{";
    if (!returning.empty()) out += R"("returning_field_name":")" + returning + R"(",)";
    out += R"("primary_table":")" + table + R"(","fields":)" + fields;
    if (!where.empty()) out += R"(,"where":)" + where;
    if (!subs.empty()) out += R"(,"sub_deleters":[)" + subs + "]";
    if (!parents.empty()) out += R"(,"parent_fields":[)" + parents + "]";
    return out + R"(,"is_sub_deleter":true,"next_seq":9})";
  }
  static std::string Inj(const std::string& table, const std::string& col, const std::string& dc) {
    return R"({"parent_table":")" + table + R"(","parent_db_field":")" + col + R"(","parent_dc_field":")" + dc +
           R"(","seq":1})";
  }

  void Exec(const std::string& sql) {
    auto r = db_->Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  std::string Ids(const std::string& table) {
    auto rs = db_->Query("SELECT id FROM " + table + " ORDER BY id");
    std::string out;
    if (rs)
      for (const auto& row : rs->rows) out += (out.empty() ? "" : ",") + row[0].as_string();
    return out;
  }
  void Seed() {
    Exec("PRAGMA foreign_keys=ON");
    Exec("INSERT INTO orders(id,status,note,active,qty) VALUES ('o1','new',NULL,1,1),('o2','paid','x',0,5),"
         "('o3','new',NULL,1,9)");
    Exec("INSERT INTO order_items(id,order_id,sku) VALUES ('i1','o1','A'),('i2','o2','B'),('i3','o2','C'),"
         "('i4','o3','D')");
    Exec("INSERT INTO item_notes(id,item_id,text) VALUES ('n1','i1','fragile'),('n2','i4','late')");
  }
  // Runs the tree on a board loaded with `input`; the board's JSON or the error.
  std::string Run(const std::shared_ptr<Deleter>& d, const std::string& input) {
    auto board = dc_->NewDataBoard();
    // Every input field is required on the board: absent ones come as null.
    auto given = platform::ParseJson(input);
    auto full = platform::MakeMap({{"orderId", nullptr}, {"qtyMin", nullptr}, {"wanted", nullptr}});
    for (const auto& [k, v] : *given->as_map()) (*full)[k] = v;
    auto loaded = board->LoadData(platform::ToJson(Value(full)));
    EXPECT_TRUE(loaded) << input << ": " << Err(loaded);
    if (auto st = d->Execute(board); !st) return "error: " + st.error().message();
    auto json = board->GetData();
    return json ? *json : json.error().message();
  }

  // The answer of a run whose parents return id as pid and whose "kids"
  // return id as cid, as "parent:children ..." (children sorted).
  static std::string Answered(const std::string& out) {
    auto board = platform::ParseJson(out);
    if (!board || !board->is_map()) return out;
    std::string answer;
    for (const auto& p : *(*board->as_map())["deleted"].as_list()) {
      const platform::Map& row = *p.as_map();
      answer += (answer.empty() ? "" : " ") + row.at("pid").as_string() + ":";
      std::vector<std::string> kids;
      if (auto it = row.find("kids"); it != row.end())
        for (const auto& k : *it->second.as_list()) kids.push_back(k.as_map()->at("cid").as_string());
      std::sort(kids.begin(), kids.end());
      for (size_t i = 0; i < kids.size(); ++i) answer += (i ? "," : "") + kids[i];
    }
    return answer;
  }

  std::shared_ptr<database::testing::TestHooks> hooks_ = std::make_shared<database::testing::TestHooks>();
  database::testing::TempDir dir_;
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<datacontract::DataContract> dc_ = datacontract::NewDataContract();
  datacontract::ParamDefinor root_;
};

// The tree of the worked example: orders by id, returning status as state and
// id as oid; order_items below it by order_id, returning sku, with the
// injection (orders, id, oid).
std::string ExampleTree(const std::string& childWhere, const std::string& parents) {
  const std::string fields = "[" + RF("status", "state", 2, 1) + "," + RF("id", "oid", 1, 2) + "]";
  const std::string child = DeleterFixture::Child("order_items", childWhere, "[" + RF("sku", "sku", 2, 1) + "]",
                                                  parents, "items");
  return DeleterFixture::Top(W({D("id", "=", "orderId")}), fields, Sub("items", "kitems", child));
}

struct StatementCase {
  std::string name;
  std::string tree;     // the stored tree
  std::string member;   // holder key of the member; empty = top level
  std::string dynamic;  // dynamic values
  std::string text;     // expected statement ("" = deletes nothing)
  std::string args = "[]";
  std::string error = "";
};

TEST_F(DeleterFixture, StatementsAsCaseTable) {
  const std::string example = ExampleTree(W({P("order_id", "IN", "id")}), Inj("orders", "id", "oid"));
  // Three levels: notes below items below orders.
  const std::string notes = Child("item_notes", W({P("item_id", "IN", "id")}), "null", "", "");
  const std::string items3 = Child("order_items", W({P("order_id", "=", "id"), V("sku", "!=", R"("X")", "and", 2)}),
                                   "null", "", "", Sub("notes", "knotes", notes));
  const std::string three = Top(W({D("id", "=", "orderId")}), "null", Sub("items", "kitems", items3));
  const std::string noWhereChild = Child("order_items", "", "null", "", "", Sub("notes", "knotes", notes));
  const std::string linked = ExampleTree(
      W({P("order_id", "=", "id"), G("or", P("sku", "IN", "status", 2) + "," + V("sku", "=", R"("X")", "and", 3))}),
      Inj("orders", "id", "oid"));
  const StatementCase cases[] = {
      {"worked example, child first", example, "kitems", R"({"orderId":"o7"})",
       R"(DELETE FROM "order_items" WHERE "order_items"."order_id" IN (SELECT "orders"."id" FROM "orders" WHERE "orders"."id" = ?) )"
       R"(RETURNING "sku", (SELECT "orders"."id" FROM "orders" WHERE "orders"."id" = "order_items"."order_id") AS "PI_oid", )"
       // Which of the parent's rows each returned row compares true with.
       R"((SELECT json_group_array(CAST("answered parent"."id" AS TEXT)) FROM "orders" AS "answered parent" )"
       R"(WHERE "answered parent"."id" = ? AND "order_items"."order_id" = "answered parent"."id") AS "parent keys")",
       R"(["o7","o7"])"},
      {"worked example, parent", example, "", R"({"orderId":"o7"})",
       R"(DELETE FROM "orders" WHERE "orders"."id" = ? RETURNING "status", "id", CAST("orders"."id" AS TEXT) AS "row key")", R"(["o7"])"},
      {"injections only, no returning column",
       ExampleTree(W({P("order_id", "IN", "id")}), Inj("orders", "id", "oid")).replace(
           ExampleTree(W({P("order_id", "IN", "id")}), Inj("orders", "id", "oid")).find(RF("sku", "sku", 2, 1)),
           RF("sku", "sku", 2, 1).size(), RF("", "sku", 2, 1)),
       "kitems", R"({"orderId":"o7"})",
       R"(DELETE FROM "order_items" WHERE "order_items"."order_id" IN (SELECT "orders"."id" FROM "orders" WHERE "orders"."id" = ?) )"
       R"(RETURNING (SELECT "orders"."id" FROM "orders" WHERE "orders"."id" = "order_items"."order_id") AS "PI_oid", )"
       R"((SELECT json_group_array(CAST("answered parent"."id" AS TEXT)) FROM "orders" AS "answered parent" )"
       R"(WHERE "answered parent"."id" = ? AND "order_items"."order_id" = "answered parent"."id") AS "parent keys")",
       R"(["o7","o7"])"},
      {"several dynamic values with = become IN", example, "", R"({"orderId":["a","b","c"]})",
       R"(DELETE FROM "orders" WHERE "orders"."id" IN (?, ?, ?) RETURNING "status", "id", CAST("orders"."id" AS TEXT) AS "row key")", R"(["a","b","c"])"},
      {"a one-element list is a single value", example, "", R"({"orderId":["a"]})",
       R"(DELETE FROM "orders" WHERE "orders"."id" = ? RETURNING "status", "id", CAST("orders"."id" AS TEXT) AS "row key")", R"(["a"])"},
      {"top-level or items are still joined by AND",
       Top(W({V("status", "=", R"("new")", "or", 1), V("qty", "\u2265", "3", "or", 2)}), "null", "", ""), "", "{}",
       R"(DELETE FROM "orders" WHERE "orders"."status" = ? AND "orders"."qty" >= ?)", R"(["new",3])"},
      {"constant IN list", Top(W({V("qty", "IN", "[1,2,3]")}), "null", "", ""), "", "{}",
       R"(DELETE FROM "orders" WHERE "orders"."qty" IN (?, ?, ?))", "[1,2,3]"},
      {"empty IN list matches nothing", Top(W({V("note", "IN", "[]")}), "null", "", ""), "", "{}",
       R"(DELETE FROM "orders" WHERE 1 = 0)"},
      {"empty NOT IN list fails", Top(W({V("note", "NOT IN", "[]")}), "null", "", ""), "", "{}", "", "[]",
       "字段 note 的 NOT IN 值列表为空，删除条件不能排除空列表"},
      {"IN with a text", Top(W({V("qty", "IN", R"("1,2")")}), "null", "", ""), "", "{}", "", "[]",
       "IN 操作符的值必须是切片类型"},
      {"group with empty logic joins with AND",
       Top(W({G("", V("status", "=", R"("a")", "and", 1) + "," + V("qty", "<", "4", "and", 2))}), "null", "", ""), "",
       "{}", R"(DELETE FROM "orders" WHERE ("orders"."status" = ? AND "orders"."qty" < ?))", R"(["a",4])"},
      {"group with or", Top(W({G("or", V("status", "=", R"("a")", "and", 1) + "," + V("qty", "<", "4", "and", 2))}),
                            "null", "", ""),
       "", "{}", R"(DELETE FROM "orders" WHERE ("orders"."status" = ? or "orders"."qty" < ?))", R"(["a",4])"},
      {"several dynamic values with > must all hold",
       Top(W({D("qty", ">", "qtyMin")}), "null", "", ""), "", R"({"qtyMin":[2,7]})",
       R"(DELETE FROM "orders" WHERE ("orders"."qty" > ? AND "orders"."qty" > ?))", "[2,7]"},
      {"several dynamic values with NOT IN", Top(W({D("qty", "NOT IN", "qtyMin")}), "null", "", ""), "",
       R"({"qtyMin":[2,7]})", R"(DELETE FROM "orders" WHERE "orders"."qty" NOT IN (?, ?))", "[2,7]"},
      {"one dynamic value with IN is bracketed", Top(W({D("qty", "IN", "qtyMin")}), "null", "", ""), "",
       R"({"qtyMin":2})", R"(DELETE FROM "orders" WHERE "orders"."qty" IN (?))", "[2]"},
      {"missing dynamic value fails", example, "", "{}", "", "[]", "动态值键 'orderId' 未找到"},
      {"the child fails on the parent's missing value", example, "kitems", "{}", "", "[]", "动态值键 'orderId' 未找到"},
      {"three levels: the grandchild carries both WHERE", three, "knotes", R"({"orderId":"o2"})",
       R"(DELETE FROM "item_notes" WHERE "item_notes"."item_id" IN (SELECT "order_items"."id" FROM "order_items" WHERE )"
       R"("order_items"."order_id" IN (SELECT "orders"."id" FROM "orders" WHERE "orders"."id" = ?) AND "order_items"."sku" != ?))",
       R"(["o2","X"])"},
      // Several references hold for one parent row together: the whole WHERE
      // goes into one EXISTS over the parent's rows, groups and constants
      // included, and the answer's pairing reads it the same way.
      {"several references, one parent row", linked, "kitems", R"({"orderId":"o7"})",
       R"(DELETE FROM "order_items" WHERE EXISTS (SELECT 1 FROM "orders" AS "parent row 0" WHERE "parent row 0"."id" = ? AND )"
       R"(("order_items"."order_id" = "parent row 0"."id" AND ("order_items"."sku" = "parent row 0"."status" or "order_items"."sku" = ?))) )"
       R"(RETURNING "sku", (SELECT "orders"."id" FROM "orders" WHERE "orders"."id" = "order_items"."order_id") AS "PI_oid", )"
       R"((SELECT json_group_array(CAST("answered parent"."id" AS TEXT)) FROM "orders" AS "answered parent" )"
       R"(WHERE "answered parent"."id" = ? AND ("order_items"."order_id" = "answered parent"."id" AND )"
       R"(("order_items"."sku" = "answered parent"."status" or "order_items"."sku" = ?))) AS "parent keys")",
       R"(["o7","X","o7","X"])"},
      {"a sub-deleter without returning list has no RETURNING", three, "kitems", R"({"orderId":"o2"})",
       R"(DELETE FROM "order_items" WHERE "order_items"."order_id" IN (SELECT "orders"."id" FROM "orders" WHERE "orders"."id" = ?) AND )"
       R"("order_items"."sku" != ?)",
       R"(["o2","X"])"},
      {"a parent without WHERE blocks its child", Top(W({D("id", "=", "orderId")}), "null",
                                                      Sub("items", "kitems", noWhereChild)),
       "knotes", R"({"orderId":"o2"})", ""},
      {"a top-level builder without items", Top(W({}), "null", "", ""), "", "{}", "", "[]",
       "DELETE 必须包含 WHERE 条件"},
      {"no WHERE at all", Top("", "null", "", ""), "", "{}", "", "[]", "DELETE 必须包含 WHERE 条件"},
      {"a stored operator outside the vocabulary", Top(W({V("status", "= '' OR 1=1 --", R"("a")")}), "null", "", ""),
       "", "{}", "", "[]", R"(操作符 "= '' OR 1=1 --" 无效)"},
      {"a stored column that is not a name", Top(W({V("status = status OR 1", "=", R"("a")")}), "null", "", ""), "",
       "{}", "", "[]", "数据库字段名 \"status = status OR 1\" 含非法字符"},
      {"a stored injection on another table",
       ExampleTree(W({P("order_id", "IN", "id")}), Inj("customers", "id", "oid")), "kitems", R"({"orderId":"o7"})",
       "", "[]", "父字段注入 'oid' 的父表 'customers' 不是父删除器的主表 'orders'"},
      {"a stored injection column that is not a name",
       ExampleTree(W({P("order_id", "IN", "id")}), Inj("orders", "id FROM customers --", "oid")), "kitems",
       R"({"orderId":"o7"})", "", "[]",
       "数据库字段名 \"id FROM customers --\" 含非法字符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto top = Restore(c.tree);
    ASSERT_FALSE(top->Error()) << Err(top->Error());
    auto member = c.member.empty() ? top : top->GetDeleterByKey(c.member);
    ASSERT_TRUE(member);
    auto dyn = platform::ParseJson(c.dynamic);
    auto st = member->BuildDeleteStatement(*dyn->as_map());
    if (!c.error.empty()) {
      EXPECT_EQ(st ? "" : st.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->Text, c.text);
    EXPECT_EQ(platform::ToJson(Value(platform::MakeRef<platform::List>(st->Args))), c.args);
  }
}

TEST_F(DeleterFixture, RunDeletesChildrenFirstAndReturnsRows) {
  Seed();
  auto d = Restore(ExampleTree(W({P("order_id", "IN", "id")}), Inj("orders", "id", "oid")));
  ASSERT_FALSE(d->Error());
  // The foreign keys are enforced: the orders row could not go before its
  // items, and each returned item still finds its order.
  EXPECT_EQ(Run(d, R"({"orderId":"o2"})"),
            R"({"deleted":[{"items":[{"sku":"B"},{"sku":"C"}],"oid":"o2","state":"paid"}],"orderId":"o2",)"
            R"("qtyMin":null,"wanted":null})");
  EXPECT_EQ(Ids("orders"), "o1,o3");
  EXPECT_EQ(Ids("order_items"), "i1,i4");
  // A key that matches nothing deletes nothing and returns nothing.
  EXPECT_EQ(Run(d, R"({"orderId":"zz"})"), R"({"deleted":[],"orderId":"zz","qtyMin":null,"wanted":null})");
  EXPECT_EQ(Ids("orders"), "o1,o3");
}

// Returning fields whose DC names begin with "PI_", as the injections' columns
// do, are answered as data; the injection still places each child row. One
// named as an injection's own column ("PI_oid" beside the injection oid)
// cannot share that column: the check refuses it, naming both.
TEST_F(DeleterFixture, ReturningFieldsNamedLikeInjectionsAreAnsweredUnlessTheyTakeOnesColumn) {
  Seed();
  const std::string fields = "[" + RF("status", "PI_state", 2, 1) + "," + RF("id", "oid", 1, 2) + "]";
  const auto tree = [&](const std::string& childField) {
    const std::string child = Child("order_items", W({P("order_id", "IN", "id")}),
                                    "[" + RF("sku", childField, 2, 1) + "]", Inj("orders", "id", "oid"), "items");
    return Restore(Top(W({D("id", "=", "orderId")}), fields, Sub("items", "kitems", child)));
  };
  auto d = tree("PI_sku");
  ASSERT_FALSE(d->Error());
  ASSERT_TRUE(d->Validate());
  EXPECT_EQ(Run(d, R"({"orderId":"o2"})"),
            R"({"deleted":[{"PI_state":"paid","items":[{"PI_sku":"B"},{"PI_sku":"C"}],"oid":"o2"}],"orderId":"o2",)"
            R"("qtyMin":null,"wanted":null})");

  auto taken = tree("PI_oid");
  ASSERT_FALSE(taken->Error());
  auto st = taken->Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(字段 "PI_oid" 与父级传入的字段 "oid" 随行带回的列同名：请给字段另起名字)");
}

TEST_F(DeleterFixture, ARefusedEditLeavesRunsAsTheyWere) {
  Seed();
  auto d = Restore(ExampleTree(W({P("order_id", "IN", "id")}), Inj("orders", "id", "oid")));
  ASSERT_FALSE(d->Error());
  // Refusals the designer sees; the run after each deletes as it would have.
  d->LazySetDeleterPrimaryTable("nosuch");
  EXPECT_NE(Err(d->Error()), "");
  d->ClearError();
  d->LazySetReturningFieldName(1, "nosuch");
  EXPECT_NE(Err(d->Error()), "");
  EXPECT_EQ(Run(d, R"({"orderId":"o2"})"),
            R"({"deleted":[{"items":[{"sku":"B"},{"sku":"C"}],"oid":"o2","state":"paid"}],"orderId":"o2",)"
            R"("qtyMin":null,"wanted":null})");
  EXPECT_EQ(Ids("orders"), "o1,o3");
}

TEST_F(DeleterFixture, ThreeLevelsRunDeepestFirst) {
  Seed();
  const std::string notes = Child("item_notes", W({P("item_id", "IN", "id")}), "null", "", "");
  const std::string items = Child("order_items", W({P("order_id", "IN", "id")}), "null", "", "", Sub("notes", "kn", notes));
  auto d = Restore(Top(W({D("status", "=", "wanted")}), "null", Sub("items", "ki", items), ""));
  // Both "new" orders go with their items and the notes of those items; the
  // foreign keys would refuse any other order.
  EXPECT_EQ(Run(d, R"({"wanted":"new"})"), R"({"orderId":null,"qtyMin":null,"wanted":"new"})");
  EXPECT_EQ(Ids("orders"), "o2");
  EXPECT_EQ(Ids("order_items"), "i2,i3");
  EXPECT_EQ(Ids("item_notes"), "");
}

// Rows a looser statement would have deleted stay.
TEST_F(DeleterFixture, SafeFormsNeverWidenADelete) {
  Seed();
  // An empty IN list: as "IS NULL" it would have removed o1 and o3, whose
  // note is NULL.
  auto emptyIn = Restore(Top(W({V("note", "IN", "[]")}), "null", "", ""));
  EXPECT_EQ(Run(emptyIn, "{}"), R"({"orderId":null,"qtyMin":null,"wanted":null})");
  EXPECT_EQ(Ids("orders"), "o1,o2,o3");

  // A sub-deleter item left incomplete (no operator): dropped from its
  // WHERE, it would have removed every item of the order. The whole run
  // fails before any row goes, the parent's included.
  const std::string child = Child("order_items", W({P("order_id", "IN", "id"), V("sku", "", R"("B")", "and", 2)}),
                                  "null", "", "");
  auto incomplete = Restore(Top(W({D("id", "=", "orderId")}), "null", Sub("items", "ki", child), ""));
  EXPECT_EQ(Run(incomplete, R"({"orderId":"o2"})"), "error: 子删除器 \"order_items\" 的条件无效：操作符未设置");
  EXPECT_EQ(Ids("orders"), "o1,o2,o3");
  EXPECT_EQ(Ids("order_items"), "i1,i2,i3,i4");

  // A stored operator that would have turned the WHERE into "always true".
  auto injected = Restore(Top(W({V("status", "= 'none' OR 1=1 OR status =", R"("x")")}), "null", "", ""));
  EXPECT_EQ(Run(injected, "{}"), R"(error: 操作符 "= 'none' OR 1=1 OR status =" 无效)");
  // A dynamic value sent as null: the other item is never applied alone
  // (it would have removed o1 and o3); "=" with NULL matches nothing.
  auto missing = Restore(Top(W({V("status", "=", R"("new")", "and", 1), D("id", "=", "orderId", 2)}), "null", "", ""));
  EXPECT_EQ(Run(missing, "{}"), R"({"orderId":null,"qtyMin":null,"wanted":null})");
  EXPECT_EQ(Ids("orders"), "o1,o2,o3");
  EXPECT_EQ(Ids("order_items"), "i1,i2,i3,i4");
}

// A null to compare with, sent for a dynamic value or stored as the
// constant of IS / IS NOT, compares as SQL compares it: only IS and IS NOT
// find rows, and the querier finds exactly the rows the deleter deletes.
TEST_F(DeleterFixture, ANullComparesAsSQLComparesIt) {
  struct Case {
    std::string op;
    bool constant;     // a field-to-value item with a null, else qty <op> data.qtyMin sent as null
    std::string want;  // found, and deleted
    std::string kept;
  };
  const Case cases[] = {
      {"=", false, "", "o1,o2,o3"},       {"!=", false, "", "o1,o2,o3"},     {"<", false, "", "o1,o2,o3"},
      {"IN", false, "", "o1,o2,o3"},      {"NOT IN", false, "", "o1,o2,o3"}, {"IS", false, "o1", "o2,o3"},
      {"IS NOT", false, "o2,o3", "o1"},   {"IS", true, "o1", "o2,o3"},       {"IS NOT", true, "o2,o3", "o1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + (c.constant ? " null" : " data.qtyMin"));
    Exec("DELETE FROM orders");
    Exec("INSERT INTO orders(id,status,qty) VALUES ('o1','new',NULL),('o2','new',1),('o3','paid',2)");

    auto q = Querier::LazyNewQuerier("node-q");
    q->LazySetQuerierDB(db_);
    q->LazySetQuerierInputDefinor(root_, "found");
    q->LazySetQuerierPrimaryTable("orders");
    const int64_t id = q->LazyAddField();
    q->LazySetFieldDBField(id, "orders", "id");
    q->LazySetFieldDCField(id, "oid", FieldType_ID);
    auto where = q->LazyUseWhere();
    if (c.constant) {
      const int64_t seq = where->LazyAddF2VCondition();
      where->LazySetF2VConditionTableField(seq, "orders", "qty");
      where->LazySetF2VConditionOperator(seq, c.op);
    } else {
      const int64_t seq = where->LazyAddF2DVCondition();
      where->LazySetF2DVConditionTableField(seq, "orders", "qty");
      where->LazySetF2DVConditionOperator(seq, c.op);
      where->LazySetF2DVConditionKey(seq, "qtyMin");
    }
    ASSERT_EQ(Err(where->Error()), "");
    // What the chart check asks of the node passes, as its edits did.
    EXPECT_EQ(Err(q->Validate()), "");
    auto board = dc_->NewDataBoard();
    ASSERT_TRUE(board->LoadData(R"({"orderId":null,"qtyMin":null,"wanted":null})"));
    auto rows = q->Execute(board);
    ASSERT_TRUE(rows) << rows.error().message();
    std::vector<std::string> found;
    for (const auto& r : *rows) found.push_back(r->at("oid").as_string());
    std::sort(found.begin(), found.end());
    std::string got;
    for (const auto& f : found) got += (got.empty() ? "" : ",") + f;
    EXPECT_EQ(got, c.want) << "querier";

    const std::string item = c.constant ? V("qty", c.op, "null") : D("qty", c.op, "qtyMin");
    auto d = Restore(Top(W({item}), "null", "", ""));
    EXPECT_EQ(Err(d->ValidateItems()), "");
    const std::string out = Run(d, "{}");
    EXPECT_EQ(out.rfind("error", 0), std::string::npos) << out;
    EXPECT_EQ(Ids("orders"), c.kept) << "deleter";
  }
}

// A sub-deleter applies its parent-field operator as a sub-querier does:
// a child row goes when its column compares so with the parent field of any
// row the parent deletes. The issue's case: pp P1, P2; cc C1->P1, C2->P2,
// C3->P2; deleting P1 with "!=" takes C2 and C3, never C1.
TEST_F(DeleterFixture, ParentFieldOperatorIsApplied) {
  auto col = [&](const char* table, const char* name) {
    ASSERT_TRUE(db_->EnsureFieldEx(table, database::FieldInfo{name, name, FieldType_ID, 0, false, false, ""}));
  };
  for (const char* t : {"pp", "cc", "nodes"}) ASSERT_TRUE(db_->EnsureTable(t));
  col("cc", "pid");
  col("nodes", "up");
  ASSERT_TRUE(db_->EnsureSchema());
  // parent WHERE id IN parents; its sub-deleter on `table` WHERE column OP parent id.
  auto tree = [](const std::string& parent, const std::string& parents, const std::string& table,
                 const std::string& column, const std::string& op) {
    std::string t = Top(W({V("id", "IN", parents)}), "null",
                        Sub("kids", "kk", Child(table, W({P(column, op, "id")}), "null", "", "")), "");
    return t.replace(t.find(R"("orders")"), 8, "\"" + parent + "\"");
  };
  // The statement of one operator other than "=".
  auto d = Restore(tree("pp", R"(["P1"])", "cc", "pid", "\u2260"));
  ASSERT_FALSE(d->Error()) << Err(d->Error());
  auto st = d->GetDeleterByKey("kk")->BuildDeleteStatement({});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Text, R"(DELETE FROM "cc" WHERE EXISTS (SELECT 1 FROM "pp" AS "parent row 0" WHERE )"
                      R"("parent row 0"."id" IN (?) AND "cc"."pid" != "parent row 0"."id"))");

  struct Case {
    std::string op, parents, left;  // the operator, the parents deleted, the children left
  };
  const Case cases[] = {
      {"=", R"(["P1"])", "C2,C3,C4"},         {"IN", R"(["P1"])", "C2,C3,C4"},
      {"!=", R"(["P1"])", "C1,C4"},           {"\u2260", R"(["P1"])", "C1,C4"},
      {"NOT IN", R"(["P1"])", "C1,C4"},       {"<", R"(["P2"])", "C2,C3,C4"},
      {">", R"(["P1"])", "C1,C4"},            {"\u2264", R"(["P1"])", "C2,C3,C4"},
      {"\u2265", R"(["P2"])", "C1,C4"},        {"IS", R"(["P1"])", "C2,C3,C4"},
      {"IS NOT", R"(["P1"])", "C1"},          {"LIKE", R"(["P2"])", "C1,C4"},
      // Two parents: a child goes when it compares so with either of them.
      {"!=", R"(["P1","P2"])", "C4"},         {"=", R"(["P1","P2"])", "C4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.parents);
    Exec("DELETE FROM cc");
    Exec("DELETE FROM pp");
    Exec("INSERT INTO pp(id) VALUES ('P1'),('P2')");
    Exec("INSERT INTO cc(id,pid) VALUES ('C1','P1'),('C2','P2'),('C3','P2'),('C4',NULL)");
    auto run = Restore(tree("pp", c.parents, "cc", "pid", c.op));
    ASSERT_FALSE(run->Error()) << Err(run->Error());
    const std::string out = Run(run, "{}");
    EXPECT_EQ(out.rfind("error", 0), std::string::npos) << out;
    EXPECT_EQ(Ids("cc"), c.left);
  }

  // A table whose rows refer to rows of the same table: the parent's rows
  // are told apart from the child's. Deleting N1 with "!=" takes the rows
  // under N2 and N2 itself is kept, as is N1's own child.
  Exec("INSERT INTO nodes(id,up) VALUES ('N1',NULL),('N2',NULL),('A','N1'),('B','N2'),('C','N2')");
  auto self = Restore(tree("nodes", R"(["N1"])", "nodes", "up", "!="));
  ASSERT_FALSE(self->Error()) << Err(self->Error());
  const std::string out = Run(self, "{}");
  EXPECT_EQ(out.rfind("error", 0), std::string::npos) << out;
  EXPECT_EQ(Ids("nodes"), "A,N2");
}

// The answer lists each deleted child under exactly the parents it
// compares true with by the run's operator. Parents p1 (v 1), p2 (v 3) and
// p3 (v 5, not deleted); children c1 (v 1), c2 (v 2), c3 (v 3).
TEST_F(DeleterFixture, EachDeletedChildIsAnsweredUnderItsOwnParents) {
  for (const char* t : {"pv", "cv"}) {
    ASSERT_TRUE(db_->EnsureTable(t));
    ASSERT_TRUE(db_->EnsureFieldEx(t, database::FieldInfo{"v", "v", FieldType_Int, 0, false, false, ""}));
  }
  ASSERT_TRUE(db_->EnsureSchema());
  struct Case {
    std::string op, parents, answer, left;  // the answer as "parent:children ..."; the children left
  };
  const Case cases[] = {
      {"=", R"(["p1","p2"])", "p1:c1 p2:c3", "c2"},
      {"IN", R"(["p1","p2"])", "p1:c1 p2:c3", "c2"},
      {"!=", R"(["p1","p2"])", "p1:c2,c3 p2:c1,c2", ""},
      {"<", R"(["p1","p2"])", "p1: p2:c1,c2", "c3"},
      {"<", R"(["p2"])", "p2:c1,c2", "c3"},
      {">=", R"(["p1","p2"])", "p1:c1,c2,c3 p2:c3", ""},
      {"NOT IN", R"(["p2"])", "p2:c1,c2", "c3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.parents);
    Exec("DELETE FROM cv");
    Exec("DELETE FROM pv");
    Exec("INSERT INTO pv(id,v) VALUES ('p1',1),('p2',3),('p3',5)");
    Exec("INSERT INTO cv(id,v) VALUES ('c1',1),('c2',2),('c3',3)");
    const std::string child = Child("cv", W({P("v", c.op, "v")}), "[" + RF("id", "cid", 1, 1) + "]", "", "kids");
    std::string tree = Top(W({V("id", "IN", c.parents)}), "[" + RF("id", "pid", 1, 1) + "," + RF("v", "pv", 3, 2) + "]",
                           Sub("kids", "kk", child));
    tree.replace(tree.find(R"("orders")"), 8, R"("pv")");
    auto d = Restore(tree);
    ASSERT_FALSE(d->Error()) << Err(d->Error());
    const std::string out = Run(d, "{}");
    EXPECT_EQ(Answered(out), c.answer) << out;
    EXPECT_EQ(Ids("cv"), c.left);
  }
}

// A child row goes when its WHERE holds for at least one row the parent
// deletes, and is answered under exactly those rows. Parents pp P1 (1,1),
// P2 (2,2) are deleted by tag, P3 (1,2) is kept; children c11, c22 and c12
// (P3's) in cc, and K11, K22, K12 in pp itself by (pa, pb). Each reference
// on its own would find c12's a in P1 and its b in P2.
TEST_F(DeleterFixture, SeveralReferencesHoldForOneParentRow) {
  auto col = [&](const char* table, const char* name, datacontract::FieldType t) {
    ASSERT_TRUE(db_->EnsureFieldEx(table, database::FieldInfo{name, name, t, 0, false, false, ""}));
  };
  for (const char* t : {"pp", "cc"}) {
    ASSERT_TRUE(db_->EnsureTable(t));
    col(t, "a", FieldType_Int);
    col(t, "b", FieldType_Int);
  }
  col("pp", "tag", FieldType_String);
  col("pp", "pa", FieldType_Int);
  col("pp", "pb", FieldType_Int);
  ASSERT_TRUE(db_->EnsureSchema());
  struct Case {
    std::string name, table, where, answer, left;  // the answer as "parent:children ..."; the table's rows left
  };
  const std::string a = P("a", "=", "a", 1), b = P("b", "=", "b", 2);
  const Case cases[] = {
      {"two references joined by AND", "cc", W({a, b}), "P1:c11 P2:c22", "c12"},
      {"two references in an AND group", "cc", W({G("and", a + "," + b)}), "P1:c11 P2:c22", "c12"},
      // Each reference alone would have taken every row: each b differs from
      // one deleted parent's.
      {"references with other operators", "cc", W({a, P("b", "!=", "b", 2)}), "P1:c12 P2:", "c11,c22"},
      // Either reference takes a row, under every parent row it matches.
      {"two references in an OR group", "cc", W({G("or", a + "," + b)}), "P1:c11,c12 P2:c12,c22", ""},
      {"one reference in a group with another item", "cc", W({G("and", a + "," + V("b", "!=", "2", "and", 2))}),
       "P1:c11 P2:", "c12,c22"},
      {"the parent's own table", "pp", W({P("pa", "=", "a", 1), P("pb", "=", "b", 2)}), "P1:K11 P2:K22", "K12,P3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM cc");
    Exec("DELETE FROM pp");
    Exec("INSERT INTO pp(id,a,b,tag,pa,pb) VALUES ('P1',1,1,'x',NULL,NULL),('P2',2,2,'x',NULL,NULL),"
         "('P3',1,2,'keep',NULL,NULL),('K11',NULL,NULL,'k',1,1),('K22',NULL,NULL,'k',2,2),('K12',NULL,NULL,'k',1,2)");
    Exec("INSERT INTO cc(id,a,b) VALUES ('c11',1,1),('c22',2,2),('c12',1,2)");
    const std::string child = Child(c.table, c.where, "[" + RF("id", "cid", 1, 1) + "]", "", "kids");
    std::string tree = Top(W({V("tag", "=", R"("x")")}), "[" + RF("id", "pid", 1, 1) + "]", Sub("kids", "kk", child));
    tree.replace(tree.find(R"("orders")"), 8, R"("pp")");
    auto d = Restore(tree);
    ASSERT_FALSE(d->Error()) << Err(d->Error());
    const std::string out = Run(d, "{}");
    EXPECT_EQ(Answered(out), c.answer) << out;
    EXPECT_EQ(Ids(c.table), c.left);
  }
}

// A run deletes all of its rows or none: the notes and items of the "new"
// orders go first, then o3 cannot go while its item i4 (left by the items'
// own condition) still refers to it, and everything comes back.
TEST_F(DeleterFixture, AFailingRunDeletesNothing) {
  Seed();
  const std::string notes = Child("item_notes", W({P("item_id", "IN", "id")}), "null", "", "");
  const std::string items = Child("order_items", W({P("order_id", "IN", "id"), V("sku", "!=", R"("D")", "and", 2)}),
                                  "null", "", "", Sub("notes", "kn", notes));
  auto d = Restore(Top(W({D("status", "=", "wanted")}), "null", Sub("items", "ki", items), ""));
  const std::string out = Run(d, R"({"wanted":"new"})");
  EXPECT_EQ(out.rfind("error: 执行删除失败：", 0), 0u) << out;
  EXPECT_NE(out.find("FOREIGN KEY constraint failed"), std::string::npos) << out;
  EXPECT_FALSE(db_->IsInTransaction());
  EXPECT_EQ(Ids("orders"), "o1,o2,o3");
  EXPECT_EQ(Ids("order_items"), "i1,i2,i3,i4");
  EXPECT_EQ(Ids("item_notes"), "n1,n2");
  // The same tree on an order whose rows can all go deletes them all.
  EXPECT_EQ(Run(d, R"({"wanted":"paid"})"), R"({"orderId":null,"qtyMin":null,"wanted":"paid"})");
  EXPECT_EQ(Ids("orders"), "o1,o3");
  EXPECT_EQ(Ids("order_items"), "i1,i4");
}

TEST_F(DeleterFixture, ConditionChecks) {
  auto d = Deleter::LazyNewDeleter("node1");
  d->LazySetDeleterDB(db_).LazySetDeleterPrimaryTable("orders").LazySetDeleterInputDefinor(root_);
  EXPECT_EQ(Err(d->ValidateConditions(true)), "WHERE 条件未设置");
  EXPECT_EQ(Err(d->ValidateConditions(false)), "");
  auto w = d->LazyUseWhere();
  ASSERT_TRUE(w);
  struct Case {
    std::string name;
    std::function<int64_t()> make;
    std::string refused, strict, wide;  // the edit's refusal, then the item's checks
  };
  // The operator is set before the column, while the item's type is not
  // known yet.
  auto f2v = [&](const std::string& col, const std::string& op, Value v) {
    return [&, col, op, v]() {
      int64_t s = w->LazyAddF2VCondition();
      if (!op.empty()) w->LazySetF2VConditionOperator(s, op);
      w->LazySetF2VConditionTableField(s, "orders", col);
      w->LazySetF2VConditionValue(s, v);
      return s;
    };
  };
  auto f2dv = [&](const std::string& col, const std::string& key) {
    return [&, col, key]() {
      int64_t s = w->LazyAddF2DVCondition();
      w->LazySetF2DVConditionTableField(s, "orders", col);
      w->LazySetF2DVConditionOperator(s, "=");
      if (!key.empty()) w->LazySetF2DVConditionKey(s, key);
      return s;
    };
  };
  // A value the column cannot hold is refused by the edit (the builder's
  // check, shared by the three kinds): the item stays without a value.
  const Case cases[] = {
      {"complete", f2v("status", "=", Value("new")), "", "", ""},
      {"no operator yet", f2v("status", "", Value("new")), "", "操作符未设置", ""},
      {"bool column with a text", f2v("active", "=", Value("yes")), "字段 active 类型为 bool，值 yes 应为布尔", "值未设置", ""},
      {"int column with a word", f2v("qty", "=", Value("many")), "字段 qty 类型为 int，值 many 应为数字", "值未设置", ""},
      {"int column with a numeric text", f2v("qty", "=", Value("12")), "", "", ""},
      {"int column with a boolean", f2v("qty", "=", Value(true)), "字段 qty 类型为 int，值 true 应为数字", "值未设置", ""},
      {"string column with a boolean", f2v("status", "=", Value(true)), "字段 status 类型为 string，值 true 应为字符串",
       "值未设置", ""},
      {"operator outside the vocabulary", f2v("note", "<> 1 OR 1", Value("x")), R"(操作符 "<> 1 OR 1" 无效)",
       "操作符未设置", ""},
      {"dynamic key of another type", f2dv("qty", "orderId"), "动态值类型不匹配：字段类型为 int，动态值 'orderId' 类型为 id",
       "动态键未设置", ""},
      {"dynamic key registered by the edit", f2dv("status", "fresh"), "", "", ""},
      {"dynamic key not set", f2dv("status", ""), "", "动态键未设置", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w->ClearError();
    const int64_t seq = c.make();
    EXPECT_EQ(Err(w->Error()), c.refused);
    EXPECT_EQ(Err(d->ValidateConditionBySeq(seq, true)), c.strict);
    EXPECT_EQ(Err(d->ValidateConditionBySeq(seq, false)), c.wide);
    w->LazyRemoveCondition(seq);
  }
  // A stored item the edits would have refused still fails the check.
  w->ClearError();
  const int64_t stored = w->LazyAddF2VCondition();
  w->LazySetF2VConditionTableField(stored, "orders", "active");
  w->LazySetF2VConditionOperator(stored, "=");
  condition::FieldToValueCondition item = *w->Inner()->FindCondition(stored)->As<condition::FieldToValueCondition>();
  item.Value = Value("yes");
  w->Inner()->RestoreCondition(condition::QueryCondition(item));
  EXPECT_EQ(Err(d->ValidateConditionBySeq(stored, true)), "字段 active 类型为 bool，值 yes 应为布尔");
  EXPECT_EQ(Err(d->ValidateConditionBySeq(stored, false)), "字段 active 类型为 bool，值 yes 应为布尔");
  w->LazyRemoveCondition(stored);
  EXPECT_EQ(Err(d->ValidateConditionBySeq(99, true)), "未找到序号 99 对应的条件");
  EXPECT_EQ(Err(d->ValidateConditionBySeq(99, false)), "");
  // An empty group is refused in strict mode only; a group's members are
  // checked through the group's own builder.
  auto [gseq, gkey] = w->LazyAddGroup("and");
  EXPECT_EQ(Err(d->ValidateConditions(true)), "条件组不能为空");
  EXPECT_EQ(Err(d->ValidateConditions(false)), "");
  auto g = w->GetGroupByKey(gkey);
  int64_t inner = g->LazyAddF2VCondition();
  g->LazySetF2VConditionTableField(inner, "orders", "active");
  g->LazySetF2VConditionOperator(inner, "=");
  g->LazySetF2VConditionValue(inner, Value(2));
  EXPECT_EQ(Err(g->Error()), "字段 active 类型为 bool，值 2 应为布尔");
  g->LazySetF2VConditionValue(inner, Value(true));
  EXPECT_EQ(Err(d->ValidateConditions(true)), "");
  g->LazySetF2VConditionOperator(inner, "LIKE");
  EXPECT_EQ(Err(g->Error()), "操作符 LIKE 不支持字段类型 bool");
}

// The WHERE builder's callbacks hold the deleter weakly: a builder kept
// after its deleter is gone edits without touching it (no use recorded).
TEST_F(DeleterFixture, AWhereBuilderOutlivingItsDeleterLeavesItAlone) {
  auto d = Deleter::LazyNewDeleter("node1");
  d->LazySetDeleterDB(db_).LazySetDeleterPrimaryTable("orders").LazySetDeleterInputDefinor(root_);
  auto b = d->LazyUseWhere()->Inner();
  const int64_t seq = b->LazyAddF2VCondition();
  b->LazySetF2VConditionTableField(seq, "orders", "qty");
  EXPECT_FALSE(db_->CanRemoveField("orders", "qty"));
  d.reset();
  b->LazySetF2VConditionTableField(seq, "orders", "status");
  EXPECT_TRUE(db_->CanRemoveField("orders", "status"));
}

TEST_F(DeleterFixture, ParentTypeCheck) {
  auto d = Restore(ExampleTree(W({P("order_id", "IN", "qty")}), Inj("orders", "id", "oid")));
  auto child = d->GetDeleterByKey("kitems");
  EXPECT_EQ(Err(child->ValidateConditions(false)),
            "父字段类型不匹配：子表字段 order_items.order_id 类型为 id，父字段 orders.qty 类型为 int");
  // An id column and a string column both hold text.
  d = Restore(ExampleTree(W({P("order_id", "IN", "status")}), Inj("orders", "id", "oid")));
  EXPECT_EQ(Err(d->GetDeleterByKey("kitems")->ValidateConditions(false)), "");
}

TEST_F(DeleterFixture, EditorsRegisterAndRelease) {
  auto d = Deleter::LazyNewDeleter("node1");
  EXPECT_FALSE(d->CheckReady());
  EXPECT_EQ(Err(d->Error()), "数据库连接未设置");
  d->ClearError();
  EXPECT_EQ(d->LazyAddFieldReturning(), 0);  // no returning list yet
  EXPECT_EQ(Err(d->Error()), "添加回读字段失败：未设置返回值字段名，不能添加返回值字段");
  d->ClearError();
  EXPECT_FALSE(d->LazyUseWhere());
  EXPECT_EQ(Err(d->Error()), "创建 WHERE 条件失败：主表名未设置");
  d->ClearError();
  d->LazySetDeleterPrimaryTable("orders; DROP TABLE orders");
  EXPECT_EQ(Err(d->Error()), "设置主表名失败：主表名 \"orders; DROP TABLE orders\" 含非法字符");
  d->ClearError();
  d->LazySetDeleterDB(db_).LazySetDeleterPrimaryTable("orders").LazySetDeleterInputDefinor(root_);
  d->LazySetDeleterReturningFieldName("deleted");
  ASSERT_FALSE(d->Error()) << Err(d->Error());
  EXPECT_TRUE(d->CheckReady());

  const int64_t s1 = d->LazyAddFieldReturning();
  const int64_t s2 = d->LazyAddFieldReturning();
  d->LazySetReturningDCField(s1, "cnt", FieldType_Int);
  d->LazySetReturningFieldName(s1, "status");  // DC field typed int, column string
  EXPECT_EQ(Err(d->Error()), "设置回读字段名失败：DC 字段类型 (int) 与数据库字段 'status' 的类型 (string) 不一致");
  d->ClearError();
  d->LazySetReturningFieldName(s2, "status");  // before its DC field: takes the column's type
  d->LazySetReturningDCField(s2, "state", FieldType_String);
  ASSERT_FALSE(d->Error()) << Err(d->Error());
  d->LazySetReturningFieldName(s1, "status");
  EXPECT_EQ(Err(d->Error()), "设置回读字段名失败：字段名 'status' 已存在");
  d->ClearError();
  EXPECT_FALSE(db_->CanRemoveField("orders", "status"));
  EXPECT_TRUE((*root_.GetSubDefinor("deleted")).GetParam("state").has_value());

  // Designed: table and returning list are fixed now.
  d->LazySetDeleterPrimaryTable("customers");
  EXPECT_EQ(Err(d->Error()), "删除器已进行设计，不能更改");
  d->ClearError();
  auto [subSeq, subKey] = d->LazyAddSubDeleter("status");
  EXPECT_EQ(Err(d->Error()), "添加子删除器错误：字段名 status 已存在");
  d->ClearError();
  std::tie(subSeq, subKey) = d->LazyAddSubDeleter("items");
  ASSERT_EQ(subSeq, 3);
  d->LazyAddSubDeleter("items");
  EXPECT_EQ(Err(d->Error()), "添加子删除器错误：子删除器 items 已存在");
  d->ClearError();
  d->LazySetSubDeleterTable(subSeq, "order_items");
  auto sub = d->GetDeleterByKey(subKey);
  sub->LazySetDeleterReturningFieldName("lines");
  ASSERT_FALSE(sub->Error()) << Err(sub->Error());
  EXPECT_TRUE((*(*root_.GetSubDefinor("deleted")).GetSubDefinor("lines")));

  // Injections: the parent's own table, a column it has, a DC field it returns.
  struct Inject {
    std::string table, column, dc, error;
  };
  const Inject injections[] = {
      {"orders", "id", "oid", "添加父字段注入失败：父删除器未返回字段 'oid'，请先在父删除器配置返回值字段"},
      {"customers", "id", "state", "添加父字段注入失败：父表 'customers' 不是父删除器的主表 'orders'"},
      {"orders) OR (1", "id", "state", "添加父字段注入失败：父表名 \"orders) OR (1\" 含非法字符"},
      {"orders", "nope", "state", R"(添加父字段注入失败：表 "orders" 中不存在字段 "nope")"},
      {"orders", "status", "state", ""},
      {"orders", "status", "state", "添加父字段注入失败：父字段 'state' 已在注入配置中"},
  };
  for (const auto& c : injections) {
    SCOPED_TRACE(c.table + "." + c.column);
    sub->ClearError();
    sub->AddParentField(c.table, c.column, c.dc);
    EXPECT_EQ(Err(sub->Error()), c.error);
  }
  sub->ClearError();
  EXPECT_EQ(sub->GetSubDeleterParentFieldOptions(),
            R"({"fields":[{"field_type":2,"name":"status","struct_field":"state"}],"parent_table":"orders"})");
  EXPECT_EQ(d->GetParentFieldOptions(), R"({"parent_table":"","fields":[]})");
  EXPECT_EQ(sub->GetSubDeleterParentReturningStatus(),
            R"({"parent_has_returning":true,"parent_returning_path":"data.deleted"})");
  EXPECT_EQ(d->GetDeleterFields(),
            R"({"items":[{"_type":"field","seq":1,"dc_field":"cnt","field_type":3},{"_type":"field","seq":2,"db_field":"status",)"
            R"("dc_field":"state","field_type":2},{"_type":"sub","seq":3,"field_type":0,"struct_field":"items",)"
            R"("dcfieldholderKey":")" + subKey +
                R"(","table":"order_items","parent_fields":[{"parent_table":"orders","parent_db_field":"status",)"
                R"("parent_dc_field":"state","seq":1}]}]})");

  // The main injection of the parent reference cannot go alone.
  auto sw = sub->LazyUseWhere();
  const int64_t p = sw->LazyAddF2PCondition();
  sw->LazySetF2PConditionTableField(p, "order_items", "order_id");
  sw->LazySetF2PConditionParentField(p, "status");
  sub->RemoveParentField("state");
  EXPECT_EQ(Err(sub->Error()),
            "删除父字段注入失败：父字段 'state' 是关联条件（status）的主关联注入，请先移除关联条件或保留该注入");
  sub->ClearError();
  // The parent column a condition compares with is read from the parent's
  // table: it is in use while the condition names it.
  ASSERT_TRUE(db_->CanRemoveField("orders", "qty"));
  sw->LazySetF2PConditionParentField(p, "qty");
  EXPECT_FALSE(db_->CanRemoveField("orders", "qty"));
  EXPECT_EQ(Err(db_->RemoveField("orders", "qty")), "字段 qty 已被功能使用，不允许删除");
  sw->LazySetF2PConditionParentField(p, "status");
  EXPECT_TRUE(db_->CanRemoveField("orders", "qty"));
  sw->LazySetF2PConditionParentField(p, "qty");

  // Removing the sub-deleter removes its list node; clearing releases all.
  d->RemoveSubDeleterBySeq(subSeq);
  ASSERT_FALSE(d->Error());
  EXPECT_FALSE((*(*root_.GetSubDefinor("deleted")).GetSubDefinor("lines")));
  EXPECT_FALSE(db_->CanRemoveField("orders", "status"));
  EXPECT_TRUE(db_->CanRemoveField("orders", "qty"));
  d->Clear();
  EXPECT_TRUE(db_->CanRemoveField("orders", "status"));
  EXPECT_TRUE(db_->CanRemoveField("order_items", "order_id"));
  EXPECT_FALSE(*root_.GetSubDefinor("deleted"));
}

TEST_F(DeleterFixture, StoredFormRoundTrip) {
  const std::string tree = ExampleTree(W({P("order_id", "IN", "id")}), Inj("orders", "id", "oid"));
  auto d = Restore(tree);
  ASSERT_FALSE(d->Error());
  auto text = d->ToConfig().MarshalJSON();
  ASSERT_TRUE(text);
  auto again = Restore(*text);
  EXPECT_EQ(*again->ToConfig().MarshalJSON(), *text);
  EXPECT_NE(text->find(R"("returning_field_name":"items")"), std::string::npos);
  EXPECT_EQ(again->GetDeleterByKey("kitems")->GetDeleterInfo(),
            R"({"deleterkey":"kitems","has_field":true,"has_returning":true,"has_sub":false,"has_where":true,)"
            R"("input_path":"data","is_sub_deleter":true,"primary_table":"order_items",)"
            R"("returning_field_name":"items","returning_path":"data.deleted.items"})");

  // Without WHERE and fields: "fields": null and no "where".
  auto bare = Restore(Top("", "null", "", ""));
  EXPECT_EQ(*bare->ToConfig().MarshalJSON(),
            R"({"input_path":"data","primary_table":"orders","fields":null,"dcfieldholderKey":"top",)"
            R"("is_sub_deleter":false,"next_seq":9})");

  struct Broken {
    std::string name, tree, error;
  };
  const Broken broken[] = {
      {"sub-deleter without its configuration",
       Top("", "null", R"({"struct_field":"items","dcfieldholderKey":"k","seq":1})"),
       R"(子删除器 "items" 缺少 Deleter 配置)"},
      {"one column, two DC fields", Top("", "[" + RF("id", "a", 1, 1) + "," + RF("id", "b", 1, 2) + "]"),
       "字段 'id' 的 DC 字段名已存在且不匹配 (a vs b)"},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(Err(Restore(b.tree)->Error()), b.error);
  }
  // The same column twice with the same DC field restores as one field.
  EXPECT_EQ(Restore(Top("", "[" + RF("id", "a", 1, 1) + "," + RF("id", "a", 1, 2) + "]"))->Fields().size(), 1u);
  DeleterConfig cfg;
  EXPECT_EQ(Err(cfg.UnmarshalJSON(R"({"where":{"conditions":5}})")).rfind("反序列化 WHERE 条件失败: ", 0), 0u);
}

// An injection makes each run read the parent's column: it counts one use of
// the column while it is there, and its stored form says so, so that its
// removal, its sub-deleter's removal or the node's release gives that use
// back, once. An injection stored before uses were counted gives back
// nothing: the use it would take off is another one of the same executor.
TEST_F(DeleterFixture, AnInjectionCountsOneUseOfItsParentColumn) {
  // The uses of a column of orders, as the component's state holds them.
  auto held = [&](const char* column) -> int& {
    return dynamic_cast<database::testing::TestRecorder&>(*db_->EnsureFieldRecorder("orders", column)).uses;
  };
  auto d = Restore(ExampleTree(W({P("order_id", "IN", "id")}), Inj("orders", "status", "state")));
  ASSERT_FALSE(d->Error()) << Err(d->Error());
  auto sub = d->GetDeleterByKey("kitems");
  held("status") = 1;  // the parent returns it
  sub->RemoveParentField("state");
  ASSERT_FALSE(sub->Error()) << Err(sub->Error());
  EXPECT_EQ(held("status"), 1);

  sub->AddParentField("orders", "note", "state");
  sub->AddParentField("orders", "status", "oid");
  ASSERT_FALSE(sub->Error()) << Err(sub->Error());
  EXPECT_EQ(held("note"), 1);
  EXPECT_EQ(held("status"), 2);
  EXPECT_EQ(Err(db_->RemoveField("orders", "note")), "字段 note 已被功能使用，不允许删除");
  const std::string stored = *d->ToConfig().MarshalJSON();
  EXPECT_NE(stored.find(R"("parent_dc_field":"state","seq":10,"use_counted":true)"), std::string::npos) << stored;

  // Restored from that form (as after a restart): each removal gives back its own use.
  auto again = Restore(stored);
  auto restoredSub = again->GetDeleterByKey("kitems");
  restoredSub->RemoveParentField("oid");
  restoredSub->RemoveParentField("state");
  ASSERT_FALSE(restoredSub->Error()) << Err(restoredSub->Error());
  EXPECT_EQ(held("status"), 1);
  EXPECT_EQ(held("note"), 0);
  EXPECT_EQ(again->ToConfig().MarshalJSON()->find("use_counted"), std::string::npos);

  // The sub-deleter's removal gives its injections' uses back.
  auto removed = Restore(stored);
  held("note") = 1;
  removed->RemoveSubDeleterBySeq(5);
  ASSERT_FALSE(removed->Error()) << Err(removed->Error());
  EXPECT_EQ(held("note"), 0);

  // The node's release, then its clearing (as a deleted node goes): once.
  auto released = Restore(stored);
  held("note") = 2;  // the injection's use and one more
  released->ReleaseUsage();
  released->Clear();
  EXPECT_EQ(held("note"), 1);
}

TEST_F(DeleterFixture, ConditionsView) {
  auto d = Restore(Top(W({G("or", V("status", "=", R"("a")", "and", 1) + "," + V("qty", "<", "4", "and", 2) + "," +
                                     V("qty", ">", "1", "and", 3), 3),
                          D("id", "\u2260", "orderId", 1), P("id", "IN", "x", 2)}),
                       "null", "", ""));
  auto view = platform::ParseJson(d->GetDeleterConditions());
  ASSERT_TRUE(view);
  const auto& items = *(*view->as_map())["items"].as_list();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ((*items[0].as_map())["_type"].as_string(), "f2dv");
  EXPECT_EQ((*items[0].as_map())["key"].as_string(), "orderId");
  EXPECT_EQ((*items[0].as_map())["op"].as_string(), "\u2260");
  EXPECT_EQ((*items[1].as_map())["parentField"].as_string(), "x");
  EXPECT_EQ((*items[2].as_map())["_type"].as_string(), "group");
  EXPECT_EQ((*items[2].as_map())["condition_count"].as_double(), 3);
}

}  // namespace
}  // namespace zedu::datacontractexecutors
