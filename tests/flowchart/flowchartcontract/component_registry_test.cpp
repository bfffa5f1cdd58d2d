/*
 * Checks how ComponentRegistry ties one plugin to one ID, and how it saves and restores component
 * states as a JSON array. The fake components return a fixed state text and record the texts
 * handed back to them, so both directions can be compared exactly. Errors are compared by message;
 * where a parser's detail may follow, just the leading part is fixed.
 */
#include "flowchart/flowchartcontract/component_registry.h"

#include <gtest/gtest.h>

namespace flowchart::flowchartcontract {
namespace {

// The state is returned as given, valid JSON or not, which lets a test feed the registry odd
// spacing, empty text or two values in a row.
class FakeComponent : public FlowchartComponent {
 public:
  explicit FakeComponent(std::string state = "{}") : state_(std::move(state)) {}
  platform::Result<std::string> MarshalJSON() const override {
    if (failMarshal) return platform::Errorf("boom");
    return state_;
  }
  platform::Status UnmarshalJSON(std::string_view json) override {
    // The compared text includes its quotes, since a state arrives as raw JSON. A refused text is
    // not recorded in `restored`.
    if (json == "\"bad\"") return platform::Errorf("refused");
    restored.emplace_back(json);
    return platform::Ok();
  }

  bool failMarshal = false;
  std::vector<std::string> restored;

 private:
  std::string state_;
};

std::string Msg(const platform::Status& s) { return s ? std::string("ok") : s.error().message(); }

TEST(ComponentRegistryTest, OneIDPerPluginAndOnePluginPerID) {
  struct Case {
    const char* name;
    int firstID;
    const char* firstPlugin;
    int secondID;
    const char* secondPlugin;
    const char* want;
  };
  // The tested IDs from 0 to 10000 get the well-known wording, 20000 the plain one. An ID without
  // a known name, such as 7, leaves the name blank in the message.
  const Case kCases[] = {
      {"well-known taken", 2, "P", 2, "Q", "知名组件 WellKnownDB（数据库）（ID=2）已被插件 P 注册，Q 不能重复注册"},
      {"large ID taken", 20000, "P", 20000, "Q", "组件 ID 20000 已被插件 P 注册，Q 不能重复注册"},
      {"reserved ID taken", 7, "P", 7, "Q", "知名组件 （ID=7）已被插件 P 注册，Q 不能重复注册"},
      {"boundary 10000", 10000, "P", 10000, "Q", "知名组件 （ID=10000）已被插件 P 注册，Q 不能重复注册"},
      {"zero", 0, "P", 0, "Q", "知名组件 （ID=0）已被插件 P 注册，Q 不能重复注册"},
      {"second ID", 3, "P", 4, "P", "插件 P 已注册组件 3，不能再注册组件 4"},
      {"same again", 3, "P", 3, "P", "ok"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ComponentRegistry r;
    auto first = std::make_shared<FakeComponent>();
    auto second = std::make_shared<FakeComponent>();
    ASSERT_EQ(Msg(r.Register(c.firstID, first, c.firstPlugin)), "ok");
    EXPECT_EQ(Msg(r.Register(c.secondID, second, c.secondPlugin)), c.want);
    bool accepted = std::string(c.want) == "ok";
    // Registering the same plugin under the same ID again swaps in the new component; a refusal
    // leaves the first in place.
    EXPECT_EQ(r.Get(c.firstID), accepted ? second : first);
    EXPECT_EQ(r.All().size(), 1u);
    EXPECT_EQ(r.ComponentName(c.firstID), c.firstPlugin);
  }
}

TEST(ComponentRegistryTest, EmptyRegistry) {
  ComponentRegistry r;
  EXPECT_EQ(r.Get(2), nullptr);
  EXPECT_TRUE(r.All().empty());
  EXPECT_EQ(r.ComponentName(2), "");
  EXPECT_EQ(*r.MarshalJSON(), "[]");
  EXPECT_TRUE(r.UnmarshalJSON("[]"));
}

TEST(ComponentRegistryTest, AllIsACopy) {
  ComponentRegistry r;
  ASSERT_TRUE(r.Register(5, std::make_shared<FakeComponent>(), "arrayprocesscomponent"));
  auto all = r.All();
  all.clear();
  EXPECT_EQ(r.All().size(), 1u);
}

TEST(ComponentRegistryTest, StateJSON) {
  ComponentRegistry r;
  auto db = std::make_shared<FakeComponent>(R"({ "tables" : [ "a<b" ] })");
  auto demo = std::make_shared<FakeComponent>("");
  ASSERT_TRUE(r.Register(2, db, "dudoda"));
  ASSERT_TRUE(r.Register(1, demo, "demo.welcome"));
  // Component 1 was registered last but comes first. Its empty state drops the state key, while
  // the state of 2 loses its blanks and has < written as an escape.
  EXPECT_EQ(*r.MarshalJSON(),
            R"([{"id":1,"componentName":"demo.welcome"},{"id":2,"componentName":"dudoda","state":{"tables":["a\u003cb"]}}])");

  // An explicit null reaches the component as the text null and a missing state as empty text, so
  // component 1 records two calls.
  ASSERT_TRUE(r.UnmarshalJSON(R"([{"id":2,"componentName":"dudoda","state":{"x":1}},{"id":1,"state":null},{"id":1}])"));
  EXPECT_EQ(db->restored, (std::vector<std::string>{R"({"x":1})"}));
  EXPECT_EQ(demo->restored, (std::vector<std::string>{"null", ""}));

  db->failMarshal = true;
  EXPECT_EQ(r.MarshalJSON().error().message(), "组件 2 序列化失败：boom");
}

TEST(ComponentRegistryTest, StatesKeepTheirKeyOrderAndDigits) {
  ComponentRegistry r;
  // The 20-digit number exceeds a signed 64-bit integer, and a double would round it, so it must
  // come back digit for digit. 1.50 keeps its zero, z stays ahead of a, and U+2028 goes in as a
  // character and comes out escaped.
  ASSERT_TRUE(r.Register(2, std::make_shared<FakeComponent>(
                                "{ \"z\": 12345678901234567891, \"a\": [1.50, \"x \\\" &\u2028\"], \"m\": {\"b\":1,\"a\":2} }"),
                         "dudoda"));
  EXPECT_EQ(*r.MarshalJSON(),
            R"([{"id":2,"componentName":"dudoda","state":{"z":12345678901234567891,"a":[1.50,"x \" \u0026\u2028"],"m":{"b":1,"a":2}}}])");

  // Text that is not one JSON value is refused.
  ASSERT_TRUE(r.Register(3, std::make_shared<FakeComponent>("{} {}"), "typeconvertcomponent"));
  EXPECT_TRUE(r.MarshalJSON().error().message().starts_with("组件 3 序列化失败：")) << r.MarshalJSON().error().message();
}

TEST(ComponentRegistryTest, RestoreFailures) {
  ComponentRegistry r;
  auto c = std::make_shared<FakeComponent>();
  ASSERT_TRUE(r.Register(3, c, "typeconvertcomponent"));
  EXPECT_TRUE(r.UnmarshalJSON("{").error().message().starts_with("解析组件状态失败："));
  EXPECT_TRUE(r.UnmarshalJSON(R"({"id":3})").error().message().starts_with("解析组件状态失败："));
  EXPECT_TRUE(r.UnmarshalJSON(R"([{"id":"3"}])").error().message().starts_with("解析组件状态失败："));
  // ID 9 ends the run, so the last item with state 2 is never delivered. The x in the message
  // comes from the JSON, as no plugin holds that ID.
  EXPECT_EQ(Msg(r.UnmarshalJSON(R"([{"id":3,"state":1},{"id":9,"componentName":"x"},{"id":3,"state":2}])")),
            "组件 9（x）未注册，无法恢复状态");
  EXPECT_EQ(c->restored, (std::vector<std::string>{"1"}));  // items before the failure stay restored
  EXPECT_EQ(Msg(r.UnmarshalJSON(R"([{"id":3,"componentName":"t","state":"bad"}])")), "组件 3（t）恢复失败：refused");
}

TEST(ComponentRegistryTest, WellKnownNames) {
  EXPECT_EQ(WellKnownName(WellKnownDemoWelcomeComp), "WellKnownDemoWelcomeComp（演示欢迎）");
  EXPECT_EQ(WellKnownName(WellKnownArrayProcess), "WellKnownArrayProcess（数组计算）");
  EXPECT_EQ(WellKnownName(0), "");
  EXPECT_EQ(WellKnownName(6), "");
}

}  // namespace
}  // namespace flowchart::flowchartcontract
