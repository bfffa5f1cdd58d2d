// Tables and columns named like SQL keywords, as the table editors accept
// them, through every data operation: a querier with a join, a condition and
// an order, a saver with a sub-saver (insert, then update), and a deleter
// with a sub-deleter.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "datacontract/data_contract.h"
#include "platform/json.h"
#include "zedu/database/test_support.h"
#include "zedu/datacontractexecutors/deleter.h"
#include "zedu/datacontractexecutors/helpers.h"
#include "zedu/datacontractexecutors/querier.h"
#include "zedu/datacontractexecutors/saver.h"

namespace zedu::datacontractexecutors {
namespace {

using datacontract::FieldType;
using datacontract::FieldType_Int;
using datacontract::FieldType_String;
using platform::Value;

// Turns a builder's optional error into text, empty when there is none, so a comparison with ""
// prints the message itself when a builder call went wrong.
std::string Msg(const std::optional<platform::Error>& e) { return e ? e->message() : ""; }

// "order" holds one column for each word; its lines are in "group", tied by
// "group"."order" = "order"."id".
const char* const kWords[] = {"group", "select", "from", "where", "rowid", "true", "null",
                              "IS",    "IN",     "AND",  "NOT",   "or",    "ORDER"};

class KeywordNames : public ::testing::Test {
 protected:
  // The order matters: tables and columns go into the model first, then the key types are edited
  // in its saved state, and EnsureSchema runs last so that it sees the edited keys.
  void SetUp() override {
    db_->SetHookManage(hooks_);
    ASSERT_TRUE(db_->EnsureTable("order"));
    for (const char* w : kWords) Column("order", w, FieldType_String);
    ASSERT_TRUE(db_->EnsureTable("group"));
    Column("group", "order", FieldType_Int);
    Column("group", "select", FieldType_String);
    Column("group", "IN", FieldType_Int);
    // Integer keys that SQLite numbers itself, so the saver can insert
    // without one (the table editors make text keys).
    std::string state = *db_->MarshalJSON();
    const std::string textKey = R"("name":"id","struct_field":"ID","type":1,)";
    // Each replacement swaps type 1 for type 3, so the text searched for is gone from that spot
    // and the loop ends after the last table. The match is on exact text: if the saved state wrote
    // these members in another order or spacing, nothing would be replaced and the keys would stay
    // text.
    for (auto at = state.find(textKey); at != std::string::npos; at = state.find(textKey))
      state.replace(at, textKey.size(), R"("name":"id","struct_field":"ID","type":3,)");
    ASSERT_TRUE(db_->UnmarshalJSON(state));
    ASSERT_TRUE(db_->EnsureSchema());
  }

  // A failed ASSERT here leaves only this function; SetUp carries on with the next column, though
  // the test is already marked as failed.
  void Column(const std::string& table, const std::string& name, FieldType type) {
    ASSERT_TRUE(db_->EnsureFieldEx(table, database::FieldInfo{name, name, type, 0, false, false, ""}));
  }

  // Gives each row as a JSON list in SELECT order, for example [[2,"B"]]. A failed query returns
  // its error message instead, which then shows up in the caller's comparison.
  std::string Rows(const std::string& sql) {
    auto rs = db_->Query(sql);
    if (!rs) return rs.error().message();
    platform::List out;
    for (const auto& r : rs->rows) out.push_back(Value(platform::MakeRef<platform::List>(r)));
    return platform::ToJson(Value(platform::MakeRef<platform::List>(out)));
  }

  // Saver on "order" matching on "select", every word a DC field; its
  // sub-saver "lines" on "group" matching on "select", "order" taken from
  // the parent's id.
  std::shared_ptr<Saver> MakeSaver(const datacontract::ParamDefinor& orders) {
    // The Lazy calls are not checked one by one; errors are read through Error() once each part
    // has been set up.
    auto s = Saver::LazyNewSaver("saver");
    s->SetSaverDB(db_).SetSaverPrimaryTable("order").SetSaverParamDefinor(orders);
    // Shared by the saver and its sub-saver: return "id", insert the listed columns under DC
    // fields of the same names, and match existing rows on "select". The match decides between
    // insert and update: "B" finds no row in the first save and row 2 in the second.
    auto design = [](Saver& sv, const std::vector<std::string>& inserted, const std::string& intColumn) {
      const int64_t id = sv.LazyAddFieldReturning();
      sv.LazySetReturningFieldName(id, "id");
      sv.LazySetReturningDCField(id, "id", FieldType_Int);
      for (const auto& c : inserted) {
        const int64_t seq = sv.LazyAddFieldInserted();
        sv.LazySetInsertedFieldName(seq, c);
        sv.LazySetInsertedDCField(seq, c, c == intColumn ? FieldType_Int : FieldType_String);
      }
      auto where = sv.LazyUseWhere();
      const int64_t seq = where->LazyAddF2DVCondition();
      where->LazySetF2DVConditionField(seq, "select");
      where->LazySetF2DVConditionOperator(seq, "=");
      where->LazySetF2DVConditionKey(seq, "select");
      EXPECT_EQ(Msg(where->Error()), "");
      EXPECT_EQ(Msg(sv.Error()), "");
    };
    design(*s, {std::begin(kWords), std::end(kWords)}, "");
    auto [seq, key] = s->LazyAddSubSaver("lines");
    auto lines = s->GetSaverByKey(key);
    // ASSERT macros can't be used in a function that returns a value, so the failure is added by
    // hand and the function returns before the null pointer is used.
    if (!lines) {
      ADD_FAILURE() << Msg(s->Error());
      return s;
    }
    lines->SetSaverPrimaryTable("group");
    // Ties a line to its parent: the parent's "id" arrives as "order" and is stored in the column
    // "order". Order B has id 2, so its line is stored as [3,2,"z",3].
    lines->LazyAddParentField("id", "order");
    const int64_t pf = lines->LazyAddFieldFromParent();
    lines->LazySetParentFieldName(pf, "order");
    lines->LazySetParentStructField(pf, "order", FieldType_Int);
    design(*lines, {"select", "IN"}, "IN");
    EXPECT_EQ(Msg(s->Error()), "");
    return s;
  }

  // Must stay declared before db_: members are initialised in declaration order and db_'s
  // initialiser needs the directory. Destruction runs in reverse, so the fixture lets go of the
  // database before the directory.
  database::testing::TempDir dir_;
  // A file, so that reads run on the read connections as in the server.
  std::shared_ptr<database::DB> db_ = database::testing::OpenDB(dir_.File("data.db"));
  std::shared_ptr<database::testing::TestHooks> hooks_ = std::make_shared<database::testing::TestHooks>();
};

// The three parts share one database and build on each other's rows: the querier expects the
// values left by the second save, and the deleter removes order "A" from the same data. Changing a
// saved value means changing the expectations further down.
TEST_F(KeywordNames, EveryDataOperation) {
  // --- Saver: insert, then update through the match on "select". ---
  auto saverDC = datacontract::NewDataContract();
  auto orders = *saverDC->ParamDefinor().AddSubDefinor("sys", "h", "orders", datacontract::ParamDefinorType_Array,
                                                       datacontract::ParamInputType_UserInput);
  auto saver = MakeSaver(orders);
  // Uses a new board for each call but the same saver. Returns the board's data, or the error
  // text, with "load: " in front when the input was refused before the saver ran.
  auto save = [&](const std::string& input) {
    auto board = saverDC->NewDataBoard();
    if (auto st = board->LoadData(input); !st) return "load: " + st.error().message();
    if (auto st = saver->Execute(board); !st) return st.error().message();
    return *board->GetData();
  };
  // Builds one order with a value for each word: "select" gets the match value, the others share
  // the second argument. record("A", "a", ...) gives "group":"a", "select":"A", "from":"a" and so
  // on, then "lines".
  auto record = [](const std::string& select, const std::string& value, const std::string& lines) {
    std::string out = "{";
    for (const char* w : kWords) out += fmt::format(R"("{}":"{}",)", w, std::string(w) == "select" ? select : value);
    return out + R"("lines":)" + lines + "}";
  };
  const std::string first = save(R"({"orders":[)" + record("A", "a", R"([{"select":"x","IN":1},{"select":"y","IN":2}])") +
                                 "," + record("B", "b", R"([{"select":"z","IN":3}])") + "]}");
  ASSERT_NE(first.find(R"("id":2)"), std::string::npos) << first;
  // "rowid" is the telling column: SQLite takes that name as an alias of the integer key unless
  // the table has a real column so named. Reading "a" rather than 1 shows that the declared column
  // was written and read.
  EXPECT_EQ(Rows(R"(SELECT "id", "select", "group", "rowid", "IS", "or", "ORDER" FROM "order" ORDER BY "id")"),
            R"([[1,"A","a","a","a","a","a"],[2,"B","b","b","b","b","b"]])");
  EXPECT_EQ(Rows(R"(SELECT "id", "order", "select", "IN" FROM "group" ORDER BY "id")"),
            R"([[1,1,"x",1],[2,1,"y",2],[3,2,"z",3]])");
  // Sends only "B", with new values. Its row must keep id 2 and take "b2", while order "A", absent
  // from the input, stays as it was.
  const std::string second = save(R"({"orders":[)" + record("B", "b2", R"([{"select":"z","IN":9}])") + "]}");
  ASSERT_NE(second.find(R"("id":2)"), std::string::npos) << second;
  EXPECT_EQ(Rows(R"(SELECT "id", "select", "where", "NOT" FROM "order" ORDER BY "id")"),
            R"([[1,"A","a","a"],[2,"B","b2","b2"]])");
  EXPECT_EQ(Rows(R"(SELECT "id", "order", "select", "IN" FROM "group" ORDER BY "id")"),
            R"([[1,1,"x",1],[2,1,"y",2],[3,2,"z",9]])");

  // --- Querier: "order" LEFT JOIN "group", a condition on "order"."AND",
  // ordered by "group"."IN" descending. ---
  auto querierDC = datacontract::NewDataContract();
  auto root = querierDC->ParamDefinor();
  auto q = Querier::LazyNewQuerier("querier");
  q->LazySetQuerierDB(db_);
  q->LazySetQuerierInputDefinor(root, "found");
  q->LazySetQuerierPrimaryTable("order");
  q->LazySetQuerierTables({"group"});
  auto field = [&](const std::string& table, const std::string& column, const std::string& dc, FieldType type) {
    const int64_t seq = q->LazyAddField();
    q->LazySetFieldDBField(seq, table, column);
    q->LazySetFieldDCField(seq, dc, type);
  };
  field("order", "select", "select", FieldType_String);
  field("order", "or", "or", FieldType_String);
  // Named "line" because the result row already has a "select" from "order".
  field("group", "select", "line", FieldType_String);
  field("group", "IN", "IN", FieldType_Int);
  const int64_t j = q->LazyAddJoin();
  q->LazySetJoinType(j, "LEFT");
  q->LazySetJoinTable(j, "group");
  auto on = q->LazyJoinConditionBuilder(j);
  const int64_t onSeq = on->LazyAddF2FCondition();
  on->LazySetF2FLeft(onSeq, "group", "order");
  on->LazySetF2FOperator(onSeq, "=");
  on->LazySetF2FRight(onSeq, "order", "id");
  auto where = q->LazyUseWhere();
  // Here IN is the operator, beside a column named "AND". The list needs "b2", the value after the
  // update: with "b", order "B" would drop out of the result.
  const int64_t w = where->LazyAddF2VCondition();
  where->LazySetF2VConditionTableField(w, "order", "AND");
  where->LazySetF2VConditionOperator(w, "IN");
  where->LazySetF2VConditionValue(w, Value(platform::MakeRef<platform::List>(platform::List{Value("a"), Value("b2")})));
  // Descending on the line's number gives 9, 2, 1, so "B" comes before both rows of "A".
  const int64_t o = q->LazyAddOrderBy();
  q->LazySetOrderByField(o, "group", "IN");
  q->LazySetOrderByOrder(o, "desc");
  ASSERT_EQ(Msg(q->Error()), "");
  ASSERT_EQ(Msg(where->Error()), "");
  // The board is used without LoadData, since the condition carries its own values.
  auto found = q->Execute(querierDC->NewDataBoard());
  ASSERT_TRUE(found) << found.error().message();
  auto list = platform::MakeRef<platform::List>();
  for (const auto& r : *found) list->emplace_back(r);
  // The keys come out sorted, not in the order the fields were added.
  EXPECT_EQ(platform::ToJson(Value(list)),
            R"([{"IN":9,"line":"z","or":"b2","select":"B"},{"IN":2,"line":"y","or":"a","select":"A"},)"
            R"({"IN":1,"line":"x","or":"a","select":"A"}])");

  // --- Deleter: "order" by "select", its lines in "group" first, each
  // returning its "select". ---
  auto deleterDC = datacontract::NewDataContract();
  auto input = deleterDC->ParamDefinor();
  // The contract has to know "key" before a board is loaded with it; the deleter's condition reads
  // it through "dynamic_key".
  ASSERT_TRUE(registerDynamicValueToDC(input, "other", "key", "string", "hx"));
  const std::string child =
      R"({"returning_field_name":"lines","primary_table":"group","fields":[{"db_field":"select","dc_field":"select",)"
      R"("usage":{"source":0,"isReturning":true},"field_type":2,"seq":1}],"where":{"conditions":[{"type":)"
      R"("field_to_parent","data":{"seq":1,"logic":"and","field":"order","operator":"IN","parent_field":"id"}}],)"
      R"("next_seq":2},"is_sub_deleter":true,"next_seq":9})";
  const std::string top =
      R"({"input_path":"data","returning_field_name":"deleted","primary_table":"order","fields":[{"db_field":)"
      R"("select","dc_field":"select","usage":{"source":0,"isReturning":true},"field_type":2,"seq":1}],"where":)"
      R"({"conditions":[{"type":"field_to_dynamic","data":{"seq":1,"logic":"and","field":"select","operator":"=",)"
      R"("dynamic_key":"key"}}],"next_seq":2},"sub_deleters":[{"struct_field":"lines","deleter":)" +
      child + R"(,"dcfieldholderKey":"klines","seq":5}],"dcfieldholderKey":"top","is_sub_deleter":false,"next_seq":9})";
  DeleterConfig cfg;
  ASSERT_TRUE(cfg.UnmarshalJSON(top));
  auto d = Deleter::LazyNewDeleter("deleter");
  d->LazySetDeleterPrimaryTable(cfg.PrimaryTable);
  d->LazySetDeleterInputDefinor(input);
  d->LazySetDeleterReturningFieldName(cfg.ReturningFieldName);
  d->SetDcfieldholderKey(cfg.DcfieldholderKey);
  d->RestoreFromConfig(&cfg);
  // The configuration carries no database, so it is handed over separately before Execute.
  d->InjectDB(db_);
  ASSERT_EQ(Msg(d->Error()), "");
  auto board = deleterDC->NewDataBoard();
  ASSERT_TRUE(board->LoadData(R"({"key":"A"})"));
  auto st = d->Execute(board);
  ASSERT_TRUE(st) << st.error().message();
  // Deleted rows are returned under "deleted", with each order's lines nested inside it. Only
  // "select" is marked as returning, so no ids appear, and the input "key" stays on the board.
  EXPECT_EQ(*board->GetData(), R"({"deleted":[{"lines":[{"select":"x"},{"select":"y"}],"select":"A"}],"key":"A"})");
  EXPECT_EQ(Rows(R"(SELECT "id", "select" FROM "order")"), R"([[2,"B"]])");
  EXPECT_EQ(Rows(R"(SELECT "id", "select" FROM "group")"), R"([[3,"z"]])");
}

}  // namespace
}  // namespace zedu::datacontractexecutors
