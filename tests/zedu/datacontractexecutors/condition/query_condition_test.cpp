// Condition items: validation, the operator rules by field type, the stored
// entry-list form of lists, groups and builders, and the columns a list
// names.
#include <gtest/gtest.h>

#include "platform/json.h"
#include "zedu/datacontractexecutors/condition/query_condition.h"

namespace zedu::datacontractexecutors::condition {
namespace {

using platform::Value;

// Success turns into the empty string, so one string column in a case table covers both outcomes:
// "" means accepted, other text must match the message exactly.
std::string Err(const platform::Status& st) { return st ? "" : st.error().message(); }

TEST(QueryCondition, Validate) {
  // This item passes every check, so a case that changes one member fails for that member alone.
  FieldToValueCondition full{1, "and", "t", "a", "int", "=", Value(1.0)};
  // Each call edits its own copy, so no case sees the change of an earlier one.
  auto with = [&](auto change) {
    FieldToValueCondition c = full;
    change(c);
    return Err(c.Validate());
  };
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // The checks run while this array is built; the loop below only compares strings. Null and empty
  // text count as unset, while 0, false and an empty list count as set. Null is accepted only once
  // the operator is IS or IS NOT, and empty text is refused even then. Operators must match
  // exactly: "≠" passes, but the same sign after a space does not.
  const Case cases[] = {
      {"complete", Err(full.Validate()), ""},
      {"no field", with([](auto& c) { c.Field = ""; }), "字段名未设置"},
      {"no operator", with([](auto& c) { c.Operator = ""; }), "操作符未设置"},
      {"null value", with([](auto& c) { c.Value = Value(); }), "值未设置"},
      {"empty text value", with([](auto& c) { c.Value = Value(""); }), "值未设置"},
      {"IS null: the test for NULL", with([](auto& c) { c.Operator = "IS", c.Value = Value(); }), ""},
      {"IS NOT null", with([](auto& c) { c.Operator = "IS NOT", c.Value = Value(); }), ""},
      {"IS with empty text", with([](auto& c) { c.Operator = "IS", c.Value = Value(""); }), "值未设置"},
      {"zero", with([](auto& c) { c.Value = Value(0.0); }), ""},
      {"false", with([](auto& c) { c.Value = Value(false); }), ""},
      {"empty list", with([](auto& c) { c.Value = Value::NewList(); }), ""},
      {"alias", with([](auto& c) { c.Operator = "\u2260"; }), ""},
      {"alias after a space", with([](auto& c) { c.Operator = " \u2260"; }), "操作符 \" ≠\" 无效"},
      {"lower-case in", with([](auto& c) { c.Operator = "in"; }), "操作符 \"in\" 无效"},
      {"dynamic without key", Err(FieldToDynamicValueCondition{1, "", "", "a", "=", "", ""}.Validate()), "动态键未设置"},
      {"field to field without right", Err(FieldToFieldCondition{"", "", "a", "=", "", "", 0}.Validate()),
       "右字段名未设置"},
      {"field to field without left", Err(FieldToFieldCondition{"", "", "", "=", "", "b", 0}.Validate()),
       "左字段名未设置"},
      {"parent without parent field", Err(FieldToParentFieldCondition{"", "", "a", "=", "", 0}.Validate()),
       "父字段名未设置"},
      {"empty group", Err(ConditionGroup{}.Validate()), "条件组不能为空"},
      {"group holding an empty group", Err(ConditionGroup{0, "", {ConditionGroup{}}, "or"}.Validate()),
       "条件组不能为空"},
      {"group holding an incomplete item",
       Err(ConditionGroup{0, "", {full, FieldToValueCondition{2, "", "", "b", "", "", Value(1.0)}}, "or"}.Validate()),
       "操作符未设置"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Here the operator is normalised before the type rule applies, which is why "≤" is reported as <=
// and "like" as LIKE. An empty field type accepts even "~", which "int" refuses, so the operator
// is judged only when a type is given. With the type "unknown", "<" passes although "string"
// refuses it.
TEST(QueryCondition, OperatorsByFieldType) {
  struct Case {
    std::string op, type, want;
  };
  const Case cases[] = {
      {"<", "string", "操作符 < 不支持字段类型 string"},
      {"\u2264", "bool", "操作符 <= 不支持字段类型 bool"},
      {"LIKE", "int", "操作符 LIKE 不支持字段类型 int"},
      {"like", "long", "操作符 LIKE 不支持字段类型 long"},
      {"like", "string", ""},
      {"LIKE", "id", ""},
      {"in", "int", ""},  // passes here, although Validate refuses it
      {">=", "time", ""},
      {">", "float", ""},
      {"IS NOT", "bool", ""},
      {"~", "int", "操作符 \"~\" 无效"},
      {"~", "", ""},
      {"<", "unknown", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.type);
    EXPECT_EQ(Err(validateOperatorForFieldType(c.op, c.type)), c.want);
  }
  // The wide check: operator only, field type included for the two value kinds.
  EXPECT_EQ(Err(FieldToValueCondition{0, "", "", "", "string", "", Value()}.ValidateWide()), "");
  // Field and value are still empty here, yet the type rule already applies because both the
  // operator and the type are set. Without an operator, as in the check above, the same item
  // passes.
  EXPECT_EQ(Err(FieldToValueCondition{0, "", "", "", "string", "<", Value()}.ValidateWide()),
            "操作符 < 不支持字段类型 string");
  // Unlike validateOperatorForFieldType, the wide check refuses lower-case "in", just as Validate
  // does.
  EXPECT_EQ(Err(FieldToParentFieldCondition{"", "", "", "in", "", 0}.ValidateWide()), "操作符 \"in\" 无效");
}

TEST(ConditionJSON, ListRoundTrip) {
  // This group sits inside the group with seq 4, so writing and reading must both recurse a second
  // level.
  ConditionGroup inner{2, "key-2", {FieldToFieldCondition{"or", "a", "x", "=", "b", "y", 1}}, "or"};
  ConditionList list{
      FieldToValueCondition{1, "and", "orders", "status", "string", "\u2260", Value("paid")},
      FieldToDynamicValueCondition{2, "", "", "price", ">", "minPrice", ""},
      FieldToParentFieldCondition{"and", "lines", "order_id", "=", "id", 3},
      ConditionGroup{4, "key-1", {FieldToValueCondition{1, "", "", "kind", "", "IN", Value::NewList()}, inner}, "or"},
      ConditionGroup{5, "", {}, ""},
  };
  auto json = MarshalConditions(&list);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"([{"type":"field_to_value","data":{"seq":1,"logic":"and","table":"orders","field":"status",)"
            R"("field_type":"string","operator":"≠","value":"paid"}},)"
            R"({"type":"field_to_dynamic","data":{"seq":2,"field":"price","operator":"\u003e","dynamic_key":"minPrice"}},)"
            R"({"type":"field_to_parent","data":{"logic":"and","table":"lines","field":"order_id","operator":"=",)"
            R"("parent_field":"id","seq":3}},)"
            R"({"type":"group","data":{"seq":4,"dcfieldholder_key":"key-1","conditions":[)"
            R"({"type":"field_to_value","data":{"seq":1,"field":"kind","operator":"IN","value":[]}},)"
            R"({"type":"group","data":{"seq":2,"dcfieldholder_key":"key-2","conditions":[)"
            R"({"type":"field_to_field","data":{"logic":"or","left_table":"a","left_field":"x","operator":"=",)"
            R"("right_table":"b","right_field":"y","seq":1}}],"logic_op":"or"}}],"logic_op":"or"}},)"
            R"({"type":"group","data":{"seq":5,"conditions":[],"logic_op":""}}])");
  auto back = UnmarshalConditions(*json);
  // Two checks are needed before the list is used: the read succeeded, and it produced a list
  // rather than null.
  ASSERT_TRUE(back && *back);
  auto again = MarshalConditions(&**back);
  ASSERT_TRUE(again);
  // Comparing the two texts covers each stored member at once, without an equality operator on the
  // condition types.
  EXPECT_EQ(*again, *json);
}

TEST(ConditionJSON, ReadingEdges) {
  // "null" is a successful read that yields no list, whereas "[]" yields a list with no items.
  // Writing keeps the two apart: a null pointer gives "null", an empty list "[]".
  auto none = UnmarshalConditions("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto empty = UnmarshalConditions("[]");
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());
  EXPECT_EQ(*MarshalConditions(nullptr), "null");
  ConditionList nothing;
  EXPECT_EQ(*MarshalConditions(&nothing), "[]");

  // Tags are case-sensitive: "Group" is not "group".
  auto badTag = UnmarshalConditions(R"([{"type":"Group","data":{}}])");
  ASSERT_FALSE(badTag);
  EXPECT_EQ(badTag.error().message(), "未知的条件类型: \"Group\"");
  auto badData = UnmarshalConditions(R"([{"type":"field_to_value","data":{"field":3}}])");
  ASSERT_FALSE(badData);
  // rfind with position 0 tests for a prefix, so the parser's own wording after it may change
  // freely.
  EXPECT_EQ(badData.error().message().rfind("反序列化 field_to_value 条件失败: ", 0), 0u) << badData.error().message();
  auto badGroup = UnmarshalConditions(R"([{"type":"group","data":{"conditions":[{"type":"x"}]}}])");
  ASSERT_FALSE(badGroup);
  // The inner message is kept behind the group's prefix, so the unknown tag stays visible from the
  // outside.
  EXPECT_EQ(badGroup.error().message(), "反序列化条件组失败: 未知的条件类型: \"x\"");
  EXPECT_FALSE(UnmarshalConditions("{}"));

  // Numbers come back as floating point; a group without "conditions" is empty.
  auto nums = UnmarshalConditions(
      R"([{"type":"field_to_value","data":{"field":"a","operator":"IN","value":[3]}},{"type":"group","data":{"logic_op":"or"}}])");
  ASSERT_TRUE(nums && *nums);
  const auto* v = (**nums)[0].As<FieldToValueCondition>();
  ASSERT_TRUE(v && v->Value.is_list());
  // The 3 has no decimal point in the text and is still held as a double, so code that reads
  // stored values cannot count on an integer type.
  EXPECT_TRUE(v->Value.as_list()->at(0).is_double());
  const auto* g = (**nums)[1].As<ConditionGroup>();
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->Conditions.empty());
}

TEST(ConditionJSON, BuilderConfig) {
  ConditionBuilderConfig empty{{}, 7};
  // Unlike a group, a builder without items omits "conditions" altogether.
  EXPECT_EQ(*empty.MarshalJSON(), R"({"next_seq":7})");
  ConditionBuilderConfig cfg{{FieldToValueCondition{1, "", "", "a", "", "=", Value(1.0)}}, 1};
  EXPECT_EQ(*cfg.MarshalJSON(),
            R"({"conditions":[{"type":"field_to_value","data":{"seq":1,"field":"a","operator":"=","value":1}}],"next_seq":1})");

  ConditionBuilderConfig back;
  ASSERT_TRUE(back.UnmarshalJSON(*cfg.MarshalJSON()));
  EXPECT_EQ(back.NextSeq, 1);
  EXPECT_EQ(back.Conditions.size(), 1u);
  // An absent or empty "conditions" leaves the list as it was.
  ASSERT_TRUE(back.UnmarshalJSON(R"({"next_seq":3,"conditions":[]})"));
  EXPECT_EQ(back.NextSeq, 3);
  // Only next_seq moved, from 1 to 3; the item read earlier is still there. Reading into a config
  // that was already used therefore does not reset its list.
  EXPECT_EQ(back.Conditions.size(), 1u);
}

TEST(ConditionJSON, CollectConditionFields) {
  ConditionList list{
      FieldToValueCondition{1, "", "orders", "status", "", "=", Value(1.0)},
      FieldToValueCondition{2, "", "", "untabled", "", "=", Value(1.0)},
      FieldToFieldCondition{"", "orders", "id", "=", "", "x", 3},
      ConditionGroup{4, "k", {FieldToParentFieldCondition{"", "lines", "order_id", "=", "id", 1},
                              FieldToDynamicValueCondition{2, "", "orders", "status", "=", "k", ""}},
                     "or"},
  };
  // The result follows list order and descends into groups in place. Duplicates stay, so (orders,
  // status) appears twice. A column without a table is skipped: "untabled" and the right side "x"
  // are missing, as is the parent field "id", which has no table of its own.
  EXPECT_EQ(collectConditionFields(list),
            (std::vector<TableField>{{"orders", "status"}, {"orders", "id"}, {"lines", "order_id"}, {"orders", "status"}}));
}

}  // namespace
}  // namespace zedu::datacontractexecutors::condition
