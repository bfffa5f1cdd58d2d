// The condition builder: numbering, groups and their builders, the owner's
// callbacks, the checks that refuse names, connectors and operators into
// the sticky error, validation, and restoring and storing.
#include <gtest/gtest.h>

#include "platform/json.h"

#include "zedu/datacontractexecutors/condition/condition_builder.h"

namespace zedu::datacontractexecutors::condition {
namespace {

using platform::Value;

// A builder whose callbacks write what they are told into `events`; the
// model holds the string columns orders.code, orders.x and lines.y and the
// int column lines.qty, and no other.
struct Fixture {
  // Calls are logged in the order they arrive and the tests compare the whole list, so a test
  // clears it just before the step it wants to look at.
  std::vector<std::string> events;
  std::shared_ptr<QuerierConditionBuilder> b = std::make_shared<QuerierConditionBuilder>(nullptr, "node-1");

  // The callbacks capture `this`, so a Fixture has to stay where it was built: a copy would share
  // the builder, and its events would still land in the first object's list.
  Fixture() {
    auto cb = std::make_shared<WhereCondCallbacks>();
    cb->OnDCFieldRegisterState = [this](const std::string& key, const std::string& type, bool on) -> platform::Status {
      events.push_back((on ? "register " : "unregister ") + key + ":" + type);
      // Only the registration of `taken` is refused, and only after it is logged, so a test can
      // see an attempt that failed.
      if (on && key == "taken") return platform::Errorf("字段 data.taken 已经存在，类型为 int");
      return platform::Ok();
    };
    cb->OnDBFieldUseRecord = [this](const std::string& table, const std::string& column, bool used) {
      events.push_back((used ? "use " : "release ") + table + "." + column);
    };
    cb->OnCheckDBField = [this](const std::string& table, const std::string& column) -> platform::Result<std::string> {
      // The lookup is logged before it is answered, so a column that is not found leaves a "check"
      // event too. RefusedEdits allows for exactly that.
      events.push_back("check " + table + "." + column);
      const std::string name = table + "." + column;
      if (name == "orders.code" || name == "orders.x" || name == "lines.y") return std::string("string");
      if (name == "lines.qty") return std::string("int");
      return platform::Errorf("表 {} 中不存在字段 {}", table, column);
    };
    b->SetWhereCondCallbacks(cb);
  }
};

// All kinds of condition draw on one counter, and a removed number is not given out again: after
// 1, 2, 3 and the removal of 2, the next item is 4.
TEST(ConditionBuilder, Numbering) {
  QuerierConditionBuilder b(nullptr, "n");
  EXPECT_EQ(b.LazyAddF2VCondition(), 1);
  EXPECT_EQ(b.LazyAddF2DVCondition(), 2);
  EXPECT_EQ(b.LazyAddF2PCondition(), 3);
  b.LazyRemoveCondition(2);
  EXPECT_EQ(b.LazyAddF2FCondition(), 4);
  auto [seq, key] = b.LazyAddGroup("or");
  EXPECT_EQ(seq, 5);
  // The builder makes the key itself, so the test can pin only its length and uses the returned
  // text for the lookups that follow.
  EXPECT_EQ(key.size(), 36u);
  auto group = b.GetGroupByKey(key);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->LazyAddF2VCondition(), 1);  // a group numbers its own items
  auto [innerSeq, innerKey] = group->LazyAddGroup("and");
  EXPECT_EQ(innerSeq, 2);
  EXPECT_EQ(b.GetGroupByKey(innerKey), group->GetGroupByKey(innerKey));  // found at any depth
  EXPECT_FALSE(b.GetGroupByKey("nope"));
  // Items 1, 3, 4 and the group 5 are left. The count covers the builder's own list only, so the
  // two items inside the group add nothing to it.
  EXPECT_EQ(b.LazyConditionCount(), 4);
}

// An item takes the primary table at the moment it is added, so setting the table later leaves
// existing items with an empty one.
TEST(ConditionBuilder, PrimaryTableAppliesToLaterItems) {
  QuerierConditionBuilder b(nullptr, "n");
  const int64_t before = b.LazyAddF2VCondition();
  b.SetPrimaryTable("orders");
  const int64_t after = b.LazyAddF2VCondition();
  // Using seq - 1 as the index works because numbering starts at 1 and nothing has been removed.
  // After a removal, position and number drift apart.
  EXPECT_EQ(b.GetConditions()[before - 1].As<FieldToValueCondition>()->Table, "");
  EXPECT_EQ(b.GetConditions()[after - 1].As<FieldToValueCondition>()->Table, "orders");
  EXPECT_EQ(b.GetConditions()[after - 1].As<FieldToValueCondition>()->Logic, "and");
}

// A column set without a table is looked up in the item's own table, here taken from the primary
// table. The lookup comes before the use is recorded, so an unknown column is not counted as used.
TEST(ConditionBuilder, ColumnsAndTypes) {
  Fixture f;
  f.b->SetPrimaryTable("orders");
  const int64_t v = f.b->LazyAddF2VCondition();
  const int64_t d = f.b->LazyAddF2DVCondition();
  f.b->LazySetF2VConditionField(v, "code");
  f.b->LazySetF2DVConditionField(d, "code");
  EXPECT_EQ(f.events, (std::vector<std::string>{"check orders.code", "use orders.code", "check orders.code",
                                                "use orders.code"}));
  // The type stored on the item is the answer of OnCheckDBField. Later operator, value and key
  // handling relies on it.
  EXPECT_EQ(f.b->GetConditions()[0].As<FieldToValueCondition>()->FieldType, "string");
  EXPECT_EQ(f.b->GetConditions()[1].As<FieldToDynamicValueCondition>()->FieldType, "string");
}

TEST(ConditionBuilder, OperatorChecks) {
  Fixture f;
  const int64_t v = f.b->LazyAddF2VCondition();
  f.b->LazySetF2VConditionOperator(v, "<");  // no column yet: any operator
  EXPECT_FALSE(f.b->Error());
  f.b->LazySetF2VConditionOperator(v, "=");
  // From here on the item has the type string, and "=" suits it. The same item took "<" a moment
  // ago only because no type was known.
  f.b->LazySetF2VConditionTableField(v, "orders", "code");
  f.b->LazySetF2VConditionOperator(v, ">");
  ASSERT_TRUE(f.b->Error());
  EXPECT_EQ(f.b->Error()->message(), "操作符 > 不支持字段类型 string");
  // A refused operator does not replace the one already set.
  EXPECT_EQ(f.b->GetConditions()[0].As<FieldToValueCondition>()->Operator, "=");
  // The error stays until it is cleared. Without this call the EXPECT_FALSE after the "IN" below
  // would still see the ">" refusal.
  f.b->ClearError();
  // Parent-field and field comparisons take only what every run writes.
  const int64_t p = f.b->LazyAddF2PCondition();
  // No column is set on this item, yet "BETWEEN" is refused below: for this kind of condition the
  // list of operators applies from the start, whatever the type.
  f.b->LazySetF2PConditionOperator(p, "IN");
  EXPECT_FALSE(f.b->Error());
  f.b->LazySetF2PConditionOperator(p, "BETWEEN");
  ASSERT_TRUE(f.b->Error());
  EXPECT_EQ(f.b->Error()->message(), "操作符 \"BETWEEN\" 无效");
  EXPECT_EQ(f.b->GetConditions()[1].As<FieldToParentFieldCondition>()->Operator, "IN");
}

// Changing a key registers the new one before it unregisters the old one. That order lets a
// refused registration leave the condition with a key that is still registered.
TEST(ConditionBuilder, DynamicKeys) {
  Fixture f;
  const int64_t d = f.b->LazyAddF2DVCondition();
  f.b->LazySetF2DVConditionKey(d, "k1");  // before the column: no type yet
  f.b->LazySetF2DVConditionTableField(d, "orders", "code");
  f.b->LazySetF2DVConditionKey(d, "k2");
  f.b->LazySetF2DVConditionKey(d, "k2");  // the same key again: nothing to do
  // The column's type is the key's too: its field is asked to take it.
  EXPECT_EQ(f.events, (std::vector<std::string>{"register k1:", "check orders.code", "register k1:string",
                                                "use orders.code", "register k2:string", "unregister k1:string"}));
  // A key whose field refuses the registration is refused; the old key stays.
  f.events.clear();
  f.b->LazySetF2DVConditionKey(d, "taken");
  ASSERT_TRUE(f.b->Error());
  EXPECT_EQ(f.b->Error()->message(), "字段 data.taken 已经存在，类型为 int");
  // One event and no "unregister k2": the old key is given up only once the new one has been
  // accepted.
  EXPECT_EQ(f.events, (std::vector<std::string>{"register taken:string"}));
  EXPECT_EQ(f.b->GetConditions()[0].As<FieldToDynamicValueCondition>()->DynamicKey, "k2");
}

TEST(ConditionBuilder, RemovingAGroupReleasesEverythingInside) {
  Fixture f;
  auto [seq, key] = f.b->LazyAddGroup("or");
  // Group builders report to the callbacks set on the outer builder, which is why edits made
  // through `g` and `inner` show up in the fixture's events.
  auto g = f.b->GetGroupByKey(key);
  const int64_t v = g->LazyAddF2VCondition();
  g->LazySetF2VConditionTableField(v, "orders", "code");
  auto [innerSeq, innerKey] = g->LazyAddGroup("and");
  auto inner = g->GetGroupByKey(innerKey);
  const int64_t d = inner->LazyAddF2DVCondition();
  inner->LazySetF2DVConditionTableField(d, "lines", "qty");
  inner->LazySetF2DVConditionKey(d, "k");
  (void)f.b->ToConfig();  // brings the group items up to their builders
  f.events.clear();
  f.b->LazyRemoveCondition(seq);
  // The release walks the group in item order and goes down into the inner group. For the dynamic
  // condition the key is unregistered first, with the type int it took from lines.qty, and then
  // the column is released.
  EXPECT_EQ(f.events, (std::vector<std::string>{"release orders.code", "unregister k:int", "release lines.qty"}));
  EXPECT_EQ(f.b->LazyConditionCount(), 0);
  EXPECT_TRUE(f.b->GetGroupByKey(key));  // its builder stays registered
}

// The column-to-column condition was added second and so is released first, its left column before
// its right one. Within a condition the order is fixed; only the list is walked backwards.
TEST(ConditionBuilder, ClearReleasesLastToFirst) {
  Fixture f;
  f.b->SetPrimaryTable("orders");  // where a column named without its table is
  const int64_t a = f.b->LazyAddF2VCondition();
  const int64_t b = f.b->LazyAddF2FCondition();
  f.b->LazySetF2VConditionTableField(a, "orders", "code");
  // The left table is empty, so the column counts as one of the primary table, and its release
  // below names orders.x.
  f.b->LazySetF2FLeft(b, "", "x");
  f.b->LazySetF2FRight(b, "lines", "y");
  f.events.clear();
  f.b->LazyClearConditions();
  EXPECT_EQ(f.events, (std::vector<std::string>{"release orders.x", "release lines.y", "release orders.code"}));
  // Two items were numbered before the clear, so the next one is 3 and an old number cannot come
  // to mean a new item.
  EXPECT_EQ(f.b->LazyAddF2VCondition(), 3);  // the counter is kept
}

// Each refused edit leaves the list as it was and fires no callback.
TEST(ConditionBuilder, RefusedEdits) {
  struct Case {
    std::string name;
    // `edit` receives the number of the field-to-value item, which is 1. The column-to-column item
    // added after it is always 2, and the cases that need it write that number out.
    std::function<void(QuerierConditionBuilder&, int64_t)> edit;
    std::string error;
  };
  // Some cases also pin the order of the checks. "parent field" edits item 1, which is not a
  // parent-field condition, yet gets the error about the name, so names are checked before the
  // item is looked up. "long column" uses 65 characters, one more than the limit of 64. "group
  // xor" expects the number 0, which no real item has, as numbering starts at 1.
  const Case cases[] = {
      {"column with a space", [](auto& b, int64_t s) { b.LazySetF2VConditionTableField(s, "", "a b"); },
       "数据库字段名 \"a b\" 含非法字符"},
      {"column with a semicolon", [](auto& b, int64_t s) { b.LazySetF2VConditionField(s, "a;"); },
       "数据库字段名 \"a;\" 含非法字符"},
      {"table with a quote", [](auto& b, int64_t s) { b.LazySetF2VConditionTableField(s, "o'x", "code"); },
       "表名 \"o'x\" 含非法字符"},
      {"long column", [](auto& b, int64_t s) { b.LazySetF2VConditionField(s, std::string(65, 'a')); },
       "数据库字段名 \"" + std::string(65, 'a') + "\" 过长（最多 64 字符）"},
      {"parent field", [](auto& b, int64_t) { b.LazySetF2PConditionParentField(1, "x y"); },
       "数据库字段名 \"x y\" 含非法字符"},
      {"xor", [](auto& b, int64_t s) { b.LazySetF2VConditionLogic(s, "xor"); }, "连接符 \"xor\" 无效，只能是 and 或 or"},
      {"group xor", [](auto& b, int64_t) { EXPECT_EQ(b.LazyAddGroup("xor").first, 0); },
       "连接符 \"xor\" 无效，只能是 and 或 or"},
      {"column the table lacks", [](auto& b, int64_t s) { b.LazySetF2VConditionField(s, "gone"); },
       "表 orders 中不存在字段 gone"},
      {"right column the table lacks", [](auto& b, int64_t) { b.LazySetF2FRight(2, "orders", "gone"); },
       "表 orders 中不存在字段 gone"},
      {"unknown seq", [](auto& b, int64_t) { b.LazySetF2VConditionValue(77, Value("x")); }, "未找到序号 77 对应的条件"},
      {"removing an unknown seq", [](auto& b, int64_t) { b.LazyRemoveCondition(77); }, "未找到序号 77 对应的条件"},
      {"seq of another kind", [](auto& b, int64_t s) { b.LazySetGroupLogic(s, "or"); }, "序号 1 对应的条件不是条件组"},
      {"f2f operator", [](auto& b, int64_t) { b.LazySetF2FOperator(2, "IS NULL"); }, "操作符 \"IS NULL\" 无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fixture of its own, since a sticky error or a logged event from one case
    // would otherwise decide the next.
    Fixture f;
    const int64_t s = f.b->LazyAddF2VCondition();
    f.b->LazyAddF2FCondition();
    f.b->LazySetF2VConditionTableField(s, "orders", "code");
    // The connector is moved off its default "and", so an edit that wrongly reset the item would
    // show in the comparison below.
    f.b->LazySetF2VConditionLogic(s, "or");
    const ConditionBuilderConfig before = f.b->ToConfig();
    f.events.clear();
    c.edit(*f.b, s);
    ASSERT_TRUE(f.b->Error());
    EXPECT_EQ(f.b->Error()->message(), c.error);
    // `rfind("check ", 0) == 0` tests for a prefix. A "use" or "register" event here would mean
    // that the edit was partly carried out before it was refused.
    for (const auto& e : f.events) EXPECT_EQ(e.rfind("check ", 0), 0u) << e;  // a lookup at most
    // Comparing the stored JSON covers both items at once, not just the field the edit was aimed
    // at.
    EXPECT_EQ(*f.b->ToConfig().MarshalJSON(), *before.MarshalJSON());
  }
  Fixture f;
  const int64_t s = f.b->LazyAddF2VCondition();
  // The connector check ignores case, and the spelling is kept as it was given.
  f.b->LazySetF2VConditionLogic(s, "OR");
  EXPECT_FALSE(f.b->Error());
  EXPECT_EQ(f.b->GetConditions()[0].As<FieldToValueCondition>()->Logic, "OR");
}

// A constant must be one the column's type holds, in the shape its operator
// compares: one value, or a list for IN and NOT IN.
TEST(ConditionBuilder, ValuesByTypeAndOperator) {
  struct Case {
    const char* type;
    const char* op;
    const char* value;  // JSON
    std::string error;  // empty: taken
  };
  const Case cases[] = {
      {"float", "=", "2.5", ""},
      {"float", "=", "\"12\"", ""},
      {"float", "=", "\"abc\"", "字段 c 类型为 float，值 abc 应为数字"},
      {"float", "=", "true", "字段 c 类型为 float，值 true 应为数字"},
      {"float", "=", "{\"x\":1}", "字段 c 的条件值是对象，只能比较单个值（IN、NOT IN 比较列表）"},
      {"float", "=", "[1,2]", "字段 c 的条件值是列表，操作符 = 只能比较单个值"},
      {"float", "IN", "[1,2]", ""},
      {"float", "IN", "[1,\"x\"]", "字段 c 类型为 float，值 x 应为数字"},
      {"float", "IN", "3", "IN 操作符的值必须是切片类型"},
      {"float", "", "[1,2]", ""},  // the operator, set later, decides
      {"string", "=", "5", ""},
      {"id", "=", "false", "字段 c 类型为 id，值 false 应为字符串"},
      {"bool", "=", "1", ""},  // 1 and 0: the integers a boolean column keeps
      {"bool", "=", "2", "字段 c 类型为 bool，值 2 应为布尔"},
      {"time", "=", "\"2024-01-02\"", ""},
      {"time", "=", "\"soon\"", "字段 c 类型为 time，值 soon 应为时间"},
      {"float", "=", "null", ""},  // unset again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.op + " " + c.value);
    auto cb = std::make_shared<WhereCondCallbacks>();
    const std::string type = c.type;
    // Every column has the case's type, whatever its name, so the table of cases alone decides
    // what is checked. `type` is captured by value.
    cb->OnCheckDBField = [type](const std::string&, const std::string&) -> platform::Result<std::string> {
      return type;
    };
    QuerierConditionBuilder b(nullptr, "n");
    b.SetPrimaryTable("t");
    b.SetWhereCondCallbacks(cb);
    const int64_t s = b.LazyAddF2VCondition();
    b.LazySetF2VConditionField(s, "c");
    // An empty operator leaves the item without one. That is how a list can be taken for a float
    // column: whether it fits is settled when the operator arrives.
    if (*c.op) b.LazySetF2VConditionOperator(s, c.op);
    // The setup has to be free of errors, or the sticky error would be mistaken for the verdict on
    // the value.
    ASSERT_FALSE(b.Error());
    // The parse result is used unchecked, so each `value` in the table must be valid JSON.
    b.LazySetF2VConditionValue(s, *platform::ParseJson(c.value));
    EXPECT_EQ(b.Error() ? b.Error()->message() : "", c.error);
  }
  // An operator, and a column, must suit the value already set.
  auto cb = std::make_shared<WhereCondCallbacks>();
  cb->OnCheckDBField = [](const std::string&, const std::string& column) -> platform::Result<std::string> {
    return std::string(column == "flag" ? "bool" : "float");
  };
  QuerierConditionBuilder b(nullptr, "n");
  b.SetPrimaryTable("t");
  b.SetWhereCondCallbacks(cb);
  const int64_t s = b.LazyAddF2VCondition();
  b.LazySetF2VConditionField(s, "c");
  // The value goes in before the operator, so the check has to run from the other side: 3 is taken
  // for a float column, then "IN" is refused because 3 is no list.
  b.LazySetF2VConditionValue(s, Value(3.0));
  b.LazySetF2VConditionOperator(s, "IN");
  ASSERT_TRUE(b.Error());
  EXPECT_EQ(b.Error()->message(), "IN 操作符的值必须是切片类型");
  b.ClearError();
  // The operator is still unset after the refusal, so only the type matters now: for a bool column
  // 3 is neither true, false, 1 nor 0. The item keeps column "c".
  b.LazySetF2VConditionField(s, "flag");
  ASSERT_TRUE(b.Error());
  EXPECT_EQ(b.Error()->message(), "字段 flag 类型为 bool，值 3 应为布尔");
  EXPECT_EQ(b.GetConditions()[0].As<FieldToValueCondition>()->Field, "c");
}

TEST(ConditionBuilder, Validate) {
  QuerierConditionBuilder b(nullptr, "n");
  // An empty list is valid for this builder, while the saver and deleter builders below demand at
  // least one condition.
  EXPECT_TRUE(b.Validate());
  const int64_t a = b.LazyAddF2VCondition();
  b.LazySetF2VConditionField(a, "a");
  b.LazySetF2VConditionOperator(a, "=");
  b.LazySetF2VConditionValue(a, Value(1.0));
  const int64_t c = b.LazyAddF2VCondition();
  b.LazySetF2VConditionField(c, "c");
  auto st = b.Validate();
  ASSERT_FALSE(st);
  // The index in the message is the position counted from 0, not the number: the second item,
  // numbered 2, is reported as 1.
  EXPECT_EQ(st.error().message(), "条件[1]校验失败：操作符未设置");
  // Counting skips the incomplete item instead of failing on it, so the first condition still
  // counts.
  EXPECT_EQ(b.GetCompleteConditionCount(), 1);

  SaverConditionBuilder saver(nullptr, "n");
  DeleterConditionBuilder deleter(nullptr, "n");
  EXPECT_EQ(saver.Validate().error().message(), "未设置任何WHERE条件");
  EXPECT_EQ(deleter.Validate().error().message(), "未设置任何WHERE条件");
}

TEST(ConditionBuilder, RestoreAndStore) {
  auto list = UnmarshalConditions(
      R"([{"type":"field_to_value","data":{"seq":1,"field":"a","operator":"=","value":1}},)"
      R"({"type":"group","data":{"seq":4,"logic_op":"or","conditions":[)"
      R"({"type":"field_to_value","data":{"seq":2,"field":"b","operator":"=","value":2}},)"
      R"({"type":"group","data":{"seq":7,"dcfieldholder_key":"inner","logic_op":"and","conditions":[]}}]}}])");
  // Both tests are needed: the parse must have succeeded and the list it gives must not be null,
  // as `**list` goes through both below.
  ASSERT_TRUE(list && *list);
  Fixture f;
  f.b->FromConfig(ConditionBuilderConfig{**list, 9});
  EXPECT_TRUE(f.events.empty());  // restoring fires no callback
  // The counter holds the last number given out, so a stored 9 leads to 10, although the largest
  // number in the outer list is 4.
  EXPECT_EQ(f.b->LazyAddF2VCondition(), 10);
  const auto* g = f.b->GetConditions()[1].As<ConditionGroup>();
  ASSERT_EQ(g->DcfieldholderKey.size(), 36u);  // a group without a key gets one
  auto groupBuilder = f.b->GetGroupByKey(g->DcfieldholderKey);
  ASSERT_TRUE(groupBuilder);
  // A group stores no counter, so it is rebuilt from the items directly inside: 2 and 7 give 8.
  // The outer counter plays no part.
  EXPECT_EQ(groupBuilder->LazyAddF2VCondition(), 8);  // the largest seq of its own items
  auto inner = f.b->GetGroupByKey("inner");
  ASSERT_TRUE(inner);
  inner->LazyAddF2VCondition();

  // Storing brings every group item up to its builder, at every depth.
  const ConditionBuilderConfig cfg = f.b->ToConfig();
  const auto& stored = *cfg.Conditions[1].As<ConditionGroup>();
  EXPECT_EQ(stored.DcfieldholderKey, g->DcfieldholderKey);
  // The three are the stored item 2, the inner group and item 8, which was added through the
  // group's builder and reaches the stored form only by way of ToConfig.
  ASSERT_EQ(stored.Conditions.size(), 3u);
  EXPECT_EQ(stored.Conditions[1].As<ConditionGroup>()->Conditions.size(), 1u);
  // Despite its name, NextSeq is the last number used. Storing 10 and restoring it makes 11 the
  // next one.
  EXPECT_EQ(cfg.NextSeq, 10);

  // The wrappers reach group builders the same way.
  DeleterConditionBuilder d = DeleterConditionBuilder::Wrap(f.b, "node-1");
  // The wrapper is given the builder itself, so it finds a group two levels down without any
  // restoring of its own.
  EXPECT_TRUE(d.GetGroupByKey("inner"));
  EXPECT_FALSE(d.GetGroupByKey("nope"));
}

}  // namespace
}  // namespace zedu::datacontractexecutors::condition
