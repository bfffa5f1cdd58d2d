// The SQL text of condition lists: each case is a stored list (the entry-list
// JSON), the default table, the dynamic and parent values, and the text and
// parameters it must give, or the error that ends the build.
//
// Groups: the worked example and connectors; column references and
// operators; IN lists; dynamic values; parent values; column-to-column;
// names, operators and connectors of a stored list that must never reach
// SQL text.
#include <gtest/gtest.h>

#include "platform/json.h"
#include "zedu/datacontractexecutors/condition/condition_builder.h"

namespace zedu::datacontractexecutors::condition {
namespace {

using platform::Value;

// Cases are filled in by position, so the order of these fields matters. An error comes last, and
// a case that expects one has to spell out an empty text and "[]" before it.
struct SqlCase {
  std::string name;
  std::string list;            // the stored entry list
  std::string defaultTable;
  std::string dynamic = "{}";  // dynamic values
  // Empty is not the same as "{}": an empty string makes the test pass a null pointer, while any
  // JSON object is passed as a map.
  std::string passed = "";     // parent values; empty = none given
  std::string text;            // the expected text, when no error
  // The parameters are listed in the order of the question marks in the text, including each
  // element of an IN list.
  std::string params = "[]";   // the expected parameters as JSON
  std::string error = "";      // the expected error, if any
};

// `value` is pasted in as raw JSON, so text must bring its own quotes, as in R"("paid")", while 1,
// null or [1,2] go in bare. The other arguments are put between quotes without escaping, so a
// quote or backslash in them would break the JSON.
std::string V(const std::string& field, const std::string& op, const std::string& value,
              const std::string& logic = "and", const std::string& table = "") {
  // With no table the key is left out altogether, and the column then takes the case's default
  // table.
  std::string t = table.empty() ? "" : R"("table":")" + table + R"(",)";
  return R"({"type":"field_to_value","data":{)" + t + R"("logic":")" + logic + R"(","field":")" + field +
         R"(","operator":")" + op + R"(","value":)" + value + "}}";
}
// The value is looked up under `key` at build time, and its shape can change the operator. For
// "=", [3,1,2] becomes IN (?, ?, ?), [5] would be compared as a single value, and [] becomes 1 =
// 0. A bare 5 under IN is wrapped into IN (?). Several values under ">" are an error, as is a
// missing key.
std::string D(const std::string& field, const std::string& op, const std::string& key,
              const std::string& logic = "and") {
  return R"({"type":"field_to_dynamic","data":{"logic":")" + logic + R"(","field":")" + field + R"(","operator":")" +
         op + R"(","dynamic_key":")" + key + R"("}})";
}
// Parent values follow the same rule for a bare value under IN: 7 gives IN (?). A missing entry
// and a null map end in the same error.
std::string P(const std::string& field, const std::string& op, const std::string& parent) {
  return R"({"type":"field_to_parent","data":{"logic":"and","field":")" + field + R"(","operator":")" + op +
         R"(","parent_field":")" + parent + R"("}})";
}
// Here empty tables are written as "" instead of being left out, and each side falls back to the
// default table on its own. Both sides are columns, so no parameter is produced.
std::string F(const std::string& lt, const std::string& lf, const std::string& op, const std::string& rt,
              const std::string& rf) {
  return R"({"type":"field_to_field","data":{"logic":"and","left_table":")" + lt + R"(","left_field":")" + lf +
         R"(","operator":")" + op + R"(","right_table":")" + rt + R"(","right_field":")" + rf + R"("}})";
}
// `items` is text already joined with commas, not a list like the argument of L. Every group gets
// the key "k", even one inside another, which is harmless only because nothing in these cases
// looks a group up by key.
std::string G(const std::string& logicOp, const std::string& items) {
  return R"({"type":"group","data":{"dcfieldholder_key":"k","logic_op":")" + logicOp + R"(","conditions":[)" + items +
         "]}}";
}
std::string L(std::initializer_list<std::string> items) {
  std::string out = "[";
  // The size is 1 while only the bracket is there, so the comma starts with the second item.
  for (const auto& i : items) out += (out.size() > 1 ? "," : "") + i;
  return out + "]";
}

// A parse failure is recorded and an empty map returned, so the case goes on without touching a
// bad value. EXPECT is used because ASSERT cannot stand in a function that returns a value.
platform::Map ParseMap(const std::string& json) {
  auto v = platform::ParseJson(json);
  EXPECT_TRUE(v && v->is_map()) << json;
  return v && v->is_map() ? *v->as_map() : platform::Map{};
}

// At the top level an item's own connector goes before it, and an empty one counts as AND. The
// first item written loses its connector, so when `a` is skipped for its null value, `b` with "or"
// still starts the text. Inside a group the group's operator joins the items and overrides theirs:
// price and kind both carry "and", yet come out as price > ? OR kind IN (?, ?). A group with no
// complete item vanishes together with its connector and brackets.
const SqlCase kCases[] = {
    // The worked example: a comparison, then a group whose own operator is
    // the connector before it.
    {"example",
     L({V("status", "=", R"("paid")"),
        G("or", D("price", ">", "minPrice") + "," + V("kind", "IN", R"(["a","b"])"))}),
     "t", R"({"minPrice":10})", "", R"("t"."status" = ? OR ("t"."price" > ? OR "t"."kind" IN (?, ?)))", R"(["paid",10,"a","b"])"},
    {"empty list", "[]", "t", "{}", "", "", "[]"},
    {"only incomplete items", L({V("", "=", "1"), V("a", "", "1"), V("a", "=", R"("")")}), "t", "{}", "", "", "[]"},
    {"first item incomplete", L({V("a", "=", "null"), V("b", "=", "2", "or")}), "t", "{}", "", R"("t"."b" = ?)", "[2]"},
    {"connectors", L({V("a", "=", "1"), V("b", "=", "2", "or"), V("c", "=", "3", ""), V("d", "=", "4", "AND")}), "t",
     "{}", "", R"("t"."a" = ? OR "t"."b" = ? AND "t"."c" = ? AND "t"."d" = ?)", "[1,2,3,4]"},
    {"group without operator inside a group uses the builder's",
     L({G("or", V("a", "=", "1") + "," + G("", V("b", "=", "2") + "," + V("c", "=", "3")))}), "t", "{}", "",
     R"(("t"."a" = ? OR ("t"."b" = ? AND "t"."c" = ?)))", "[1,2,3]"},
    {"incomplete group is left out", L({V("a", "=", "1"), G("or", V("b", "", "2")), V("c", "=", "3")}), "t", "{}", "",
     R"("t"."a" = ? AND "t"."c" = ?)", "[1,3]"},

    // Column references and every operator.
    {"own table, default table, no table",
     L({V("a", "=", "1", "and", "orders"), V("b", "=", "2")}), "t", "{}", "", R"("orders"."a" = ? AND "t"."b" = ?)", "[1,2]"},
    {"no default table", L({V("status", "=", "1")}), "", "{}", "", R"("status" = ?)", "[1]"},
    {"operators and aliases",
     L({V("a", "=", "1"), V("b", "!=", "2"), V("c", "<", "3"), V("d", ">", "4"), V("e", "<=", "5"), V("f", ">=", "6"),
        V("g", "\u2260", "7"), V("h", "\u2264", "8"), V("i", "\u2265", "9"), V("j", "IS", R"("x")"),
        V("k", "IS NOT", R"("y")"), V("l", "LIKE", R"("%ab%")")}),
     "t", "{}", "",
     R"("t"."a" = ? AND "t"."b" != ? AND "t"."c" < ? AND "t"."d" > ? AND "t"."e" <= ? AND "t"."f" >= ? AND "t"."g" != ? AND "t"."h" <= ? AND )"
     R"("t"."i" >= ? AND "t"."j" IS ? AND "t"."k" IS NOT ? AND "t"."l" LIKE ?)",
     R"([1,2,3,4,5,6,7,8,9,"x","y","%ab%"])"},
    {"zero and false are values", L({V("a", "=", "0"), V("b", "=", "false")}), "t", "{}", "", R"("t"."a" = ? AND "t"."b" = ?)",
     "[0,false]"},

    // IN lists.
    {"IN list", L({V("a", "IN", "[1,2,3]")}), "t", "{}", "", R"("t"."a" IN (?, ?, ?))", "[1,2,3]"},
    {"NOT IN list", L({V("a", "NOT IN", R"(["x"])")}), "t", "{}", "", R"("t"."a" NOT IN (?))", R"(["x"])"},
    {"IN with an empty list matches nothing", L({V("a", "IN", "[]"), V("b", "=", "1")}), "t", "{}", "",
     R"(1 = 0 AND "t"."b" = ?)", "[1]"},
    {"NOT IN with an empty list matches everything", L({V("a", "NOT IN", "[]")}), "t", "{}", "", "1 = 1", "[]"},
    {"IN with text", L({V("a", "IN", R"("x")")}), "t", "{}", "", "", "[]", "IN 操作符的值必须是切片类型"},
    {"list as one parameter", L({V("a", "=", "[1,2]")}), "t", "{}", "", "", "[]",
     "字段 a 的条件值是列表或对象，操作符 = 只能比较单个值"},
    {"object as one parameter", L({V("a", "=", R"({"x":1})")}), "t", "{}", "", "", "[]",
     "字段 a 的条件值是列表或对象，操作符 = 只能比较单个值"},
    {"list inside an IN list", L({V("a", "IN", "[[1]]")}), "t", "{}", "", "", "[]",
     "字段 a 的条件值是列表或对象，操作符 IN 只能比较单个值"},

    // Dynamic values.
    {"dynamic single value", L({D("a", "=", "k")}), "t", R"({"k":"v"})", "", R"("t"."a" = ?)", R"(["v"])"},
    {"dynamic three values under =", L({D("a", "=", "k")}), "t", R"({"k":[3,1,2]})", "", R"("t"."a" IN (?, ?, ?))",
     "[3,1,2]"},
    {"dynamic values under IN and NOT IN", L({D("a", "IN", "k"), D("b", "\u2260", "k")}), "t", R"({"k":[1,2]})", "",
     R"("t"."a" IN (?, ?) AND "t"."b" NOT IN (?, ?))", "[1,2,1,2]"},
    {"dynamic one-element list", L({D("a", ">", "k")}), "t", R"({"k":[5]})", "", R"("t"."a" > ?)", "[5]"},
    {"dynamic scalar under IN", L({D("a", "IN", "k")}), "t", R"({"k":5})", "", R"("t"."a" IN (?))", "[5]"},
    {"dynamic empty list matches nothing", L({D("a", "=", "k")}), "t", R"({"k":[]})", "", "1 = 0", "[]"},
    {"dynamic several values under >", L({D("a", ">", "k")}), "t", R"({"k":[1,2]})", "", "", "[]",
     "动态值键 'k' 有 2 个值，操作符 > 只能比较单个值"},
    {"dynamic object", L({D("a", "=", "k")}), "t", R"({"k":{"x":1}})", "", "", "[]",
     "字段 a 的条件值是列表或对象，操作符 = 只能比较单个值"},
    {"dynamic key missing", L({V("a", "=", "1"), D("b", "=", "gone")}), "t", R"({"k":1})", "", "", "[]",
     "动态值键 'gone' 未找到"},

    // Parent values.
    {"parent value", L({P("order_id", "=", "id")}), "lines", "{}", R"({"id":7})", R"("lines"."order_id" = ?)", "[7]"},
    {"parent values under IN", L({P("order_id", "IN", "ids")}), "lines", "{}", R"({"ids":[7,8]})",
     R"("lines"."order_id" IN (?, ?))", "[7,8]"},
    {"parent scalar under IN", L({P("order_id", "IN", "id")}), "lines", "{}", R"({"id":7})",
     R"("lines"."order_id" IN (?))", "[7]"},
    {"parent value missing", L({P("order_id", "=", "id")}), "lines", "{}", R"({"other":1})", "", "[]",
     "父字段值 'id' 未找到"},
    {"no parent values given", L({P("order_id", "=", "id")}), "lines", "{}", "", "", "[]", "父字段值 'id' 未找到"},

    // Column to column.
    {"field to field", L({F("orders", "id", "=", "lines", "order_id"), F("", "a", "\u2265", "", "b")}), "t", "{}", "",
     R"("orders"."id" = "lines"."order_id" AND "t"."a" >= "t"."b")", "[]"},
    {"field to field under IN", L({F("", "a", "IN", "x", "b")}), "t", "{}", "", R"("t"."a" IN ("x"."b"))", "[]"},

    // A stored list edited by hand: names, operators and connectors are
    // checked where the text is made.
    {"table with a semicolon", L({V("a", "=", "1", "and", "t;DROP")}), "t", "{}", "", "", "[]",
     "表名 \"t;DROP\" 含非法字符"},
    {"column with a space", L({V("a b", "=", "1")}), "t", "{}", "", "", "[]",
     "数据库字段名 \"a b\" 含非法字符"},
    {"bad default table", L({V("a", "=", "1")}), "t x", "{}", "", "", "[]",
     "表名 \"t x\" 含非法字符"},
    {"right column of field to field", L({F("", "a", "=", "", "b) OR (1")}), "t", "{}", "", "", "[]",
     "数据库字段名 \"b) OR (1\" 含非法字符"},
    {"connector outside the vocabulary", L({V("a", "=", "1"), V("b", "=", "2", "xor")}), "t", "{}", "", "", "[]",
     "连接符 \"xor\" 无效，只能是 and 或 or"},
    {"group operator outside the vocabulary", L({G("OR 1=1 OR", V("a", "=", "1") + "," + V("b", "=", "2"))}), "t",
     "{}", "", "", "[]", "连接符 \"OR 1=1 OR\" 无效，只能是 and 或 or"},
    {"operator outside the vocabulary is never written",
     L({V("a", "= 1 OR 1 =", "1"), V("b", "in", "[1]"), V("c", " \u2260", "1"), V("d", "=", "1")}), "t", "{}", "",
     R"("t"."d" = ?)", "[1]"},
};

TEST(BuildConditionSQL, Cases) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto list = UnmarshalConditions(c.list);
    // The lists with bad names or connectors must parse as well: they are refused when the text is
    // built, not when the JSON is read.
    ASSERT_TRUE(list && *list) << (list ? "" : list.error().message());
    QuerierConditionBuilder b(nullptr, "node-1");
    // The counter can start at 0 because no condition is added after restoring.
    b.FromConfig(ConditionBuilderConfig{**list, 0});
    const platform::Map dynamic = ParseMap(c.dynamic);
    const platform::Map passed = c.passed.empty() ? platform::Map{} : ParseMap(c.passed);
    auto sql = b.BuildConditionSQL(c.defaultTable, dynamic, c.passed.empty() ? nullptr : &passed);
    // A bad name or connector ends the build with an error. An operator outside the vocabulary
    // only drops its item, just as a missing one does, so that case expects text: "in" in lower
    // case and an operator with a leading space both disappear, and `d` alone remains.
    if (!c.error.empty()) {
      ASSERT_FALSE(sql);
      EXPECT_EQ(sql.error().message(), c.error);
      // A failed result holds no text or parameters, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(sql) << sql.error().message();
    EXPECT_EQ(sql->Text, c.text);
    auto params = platform::MakeRef<platform::List>(sql->Params);
    // Comparing as JSON checks order and type together, so 0 and false, or 1 and "1", cannot pass
    // for each other.
    EXPECT_EQ(platform::ToJson(Value(params)), c.params);
  }
}

TEST(BuildConditionSQL, TheSaverBuilderPassesItOn) {
  SaverConditionBuilder s(nullptr, "node-1");
  s.SetPrimaryTable("orders");
  // The item is added after the primary table is set, so it already belongs to orders.
  const int64_t seq = s.LazyAddF2VCondition();
  s.LazySetF2VConditionField(seq, "code");
  s.LazySetF2VConditionOperator(seq, "=");
  s.LazySetF2VConditionValue(seq, Value("A1"));
  // A constant needs neither dynamic nor parent values, so an empty map and a null pointer are
  // enough.
  auto sql = s.BuildConditionSQL("orders", {}, nullptr);
  ASSERT_TRUE(sql);
  EXPECT_EQ(sql->Text, R"("orders"."code" = ?)");
  ASSERT_EQ(sql->Params.size(), 1u);
  // The value travels as a parameter and only its question mark is in the text.
  EXPECT_EQ(sql->Params[0], Value("A1"));
}

}  // namespace
}  // namespace zedu::datacontractexecutors::condition
