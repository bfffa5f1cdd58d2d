// Test organization:
//   ExecutorTest   the executor on a real chart: made through the registry,
//                  lazily made conditioner, stored configuration and its
//                  round trip through chart JSON, branch selection,
//                  validation, Clear, a real engine run choosing each branch
//   BranchTest     NewBranch / RemoveBranch / UpdateBranch / AddField and
//                  the builder, with their data-contract registrations
//   SegmentTest    segment editing on one group at a time
#include "flowchart/flowchartexecutors/conditionexecutor/condition_executor.h"
#include "flowchart/flowchartexecutors/conditionexecutor/condition_value.h"

#include <gtest/gtest.h>

#include <thread>

#include "flowchart/flowchart/chart_export.h"
#include "flowchart/flowchart/engine.h"
#include "flowchart/flowchart/fake_executors.h"
#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchartcontract/stored_depth.h"
#include "platform/json.h"

namespace flowchart::flowchartexecutors::conditionexecutor {
namespace {

using ::flowchart::flowchart::ConditionNode;
using ::flowchart::flowchart::FlowChart;
using ::flowchart::flowchart::testing::Fake;
using ::flowchart::flowchart::testing::FakeRegistry;
using ::flowchart::flowchart::testing::Msg;
using datacontract::FieldType_Float;
using datacontract::FieldType_Int;
using datacontract::FieldType_String;
using datacontract::FieldType_Time;
using datacontract::ParamInputType_UserInput;
using datacontract::ParamRegistration;

// A result's text: the error's message, else the value for text, "ok" for
// anything else.
template <class T>
std::string Msg(const platform::Result<T>& r) {
  // Unlike a plain status, a Result may carry text, and that text is what the tests compare:
  // Execute returning "" means the default branch, not "ok". The if constexpr is needed because
  // returning *r would not compile for other value types.
  if (!r) return r.error().message();
  if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else {
    return "ok";
  }
}

class ConditionFixture : public ::testing::Test {
 protected:
  // The condition factory is registered first, since the node creates its executor by that name.
  // The fields are declared by another executor, "other", so they survive when the condition node
  // gives up its registrations; tests can then tell a released field from a removed one.
  void SetUp() override {
    ASSERT_TRUE(fakes_.registry->Register(std::make_shared<ConditionExecutorFactory>(), "conditionexecutor"));
    chart_ = fakes_.NewChart();
    ASSERT_TRUE(chart_->Start()->CreateExecutor("start"));
    ASSERT_TRUE(chart_->End()->CreateExecutor("end"));
    node_ = chart_->Start()->AddCondition("c", "判断");
    // The default entry has the empty condition ID, which is why Labels starts with "" and why a
    // branch named "" is refused as a duplicate.
    node_->ConnectDefaultTo("__end__");
    ASSERT_TRUE(node_->CreateExecutor("conditionexecutor"));
    // data.age int, data.name string, data.when time, data.user.city string,
    // data.items[].price float, all declared by "other".
    auto root = chart_->DataContract()->ParamDefinor();
    ASSERT_TRUE(root.AddParam("other", "o", "age", FieldType_Int, ParamInputType_UserInput));
    ASSERT_TRUE(root.AddParam("other", "o", "name", FieldType_String, ParamInputType_UserInput));
    ASSERT_TRUE(root.AddParam("other", "o", "when", FieldType_Time, ParamInputType_UserInput));
    auto user = *root.AddSubDefinor("other", "o", "user", datacontract::ParamDefinorType_Object, ParamInputType_UserInput);
    ASSERT_TRUE(user.AddParam("other", "o", "city", FieldType_String, ParamInputType_UserInput));
    auto items = *root.AddSubDefinor("other", "o", "items", datacontract::ParamDefinorType_Array, ParamInputType_UserInput);
    ASSERT_TRUE(items.AddParam("other", "o", "price", FieldType_Float, ParamInputType_UserInput));
  }

  // Looks the executor up afresh on each call, because a test may create a new one on the node. A
  // reference kept across CreateExecutor or ClearExecutor would not follow the change.
  ConditionExecutor& Exec() { return *std::dynamic_pointer_cast<ConditionExecutor>(node_->GetExecutor()); }
  // Asking for the conditioner makes it if there is none yet. The test of a fresh executor
  // therefore avoids this helper, as the configuration would no longer be null.
  Conditioner& Cond() { return **Exec().GetConditioner(); }

  // The registrations of the field or node at `path` ("" when it is gone).
  std::string Regs(std::string_view path) {
    // Splits off the last segment: data.user.city is looked up as city within data.user. "<no
    // container>" means that the parent is missing, "<gone>" that the parent exists without such a
    // node.
    auto [container, name] = splitPath(path);
    auto pd = chart_->DataContract()->ParamDefinorFromPath(container);
    if (!pd) return "<no container>";
    auto node = pd->node()->GetSubNode(name);
    if (!node) return "<gone>";
    std::string out;
    for (const auto& r : node->Registrations()) {
      // Entries read executor/key/input type and are joined by blanks: "other/o/1 c/k1/1" is a
      // field declared by "other" and also held by node c under the first key seen.
      out += (out.empty() ? "" : " ") + r.ExecutorID + "/" + (r.DcfieldholderKey == "o" ? "o" : keyName(r.DcfieldholderKey)) +
             "/" + std::to_string(r.InputType);
    }
    return out;
  }
  // Names keys in the order they are first seen: k1, k2, ...
  std::string keyName(const std::string& key) {
    // Keys may be generated and so differ from run to run; numbering them by first appearance
    // makes the expectations stable. The numbers last for the whole test, so the order of Regs
    // calls decides which key is k1. Tests that know their key put it into keys_ beforehand.
    auto it = std::find(keys_.begin(), keys_.end(), key);
    if (it == keys_.end()) {
      keys_.push_back(key);
      // The iterator is taken anew because push_back may have moved the elements. For the first
      // key it points at index 0, and the name becomes k1.
      it = keys_.end() - 1;
    }
    return "k" + std::to_string(it - keys_.begin() + 1);
  }

  // Reads the condition IDs on the chart's side. The executor keeps its branches separately, and
  // comparing the two shows whether they stay in step.
  std::vector<std::string> Labels() const {
    std::vector<std::string> out;
    for (const auto& e : node_->NextNodes()) out.push_back(e.ConditionID);
    return out;
  }

  std::string RootJSON(std::string_view label) {
    for (const auto& b : Cond().branches()) {
      if (b.Label == label) return *b.Root->exprMarshalJSON();
    }
    return "<none>";
  }

  FakeRegistry fakes_;
  std::shared_ptr<FlowChart> chart_;
  std::shared_ptr<ConditionNode> node_;
  std::vector<std::string> keys_;
};

using ExecutorTest = ConditionFixture;
using BranchTest = ConditionFixture;
using SegmentTest = ConditionFixture;

TEST_F(ExecutorTest, MadeThroughTheRegistryWithoutConditioner) {
  EXPECT_EQ(Exec().Name(), "conditionexecutor");
  EXPECT_EQ(Exec().NodeKind(), fcc::Condition);
  // No conditioner exists yet, so the configuration is null and validation has nothing to report.
  // Running the executor creates one, and from then on the configuration is an object with an
  // empty list of branches.
  EXPECT_EQ(Exec().Config(), nullptr);
  EXPECT_TRUE(Exec().Validate());
  EXPECT_TRUE(Exec().ConditionIDs().empty());

  // A run with no branches takes the default branch and makes the conditioner.
  auto board = chart_->DataContract()->NewDataBoard();
  fcc::ExecutionContext ctx{chart_->DataContract(), board, "", ""};
  EXPECT_EQ(Msg(Exec().Execute(ctx)), "");
  EXPECT_EQ(platform::ToJson(platform::Value(Exec().Config())), R"({"conditioner":{"branches":[]}})");

  ConditionExecutorFactory factory;
  // The start node's back-end is of another kind, so the factory refuses it and names the type it
  // got. A null back-end gets the same message with <nil> instead of crashing.
  auto plain = factory.NewDefault(chart_->Start()->NewBackend());
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message().starts_with("条件执行器需要 ConditionNodeBackend，但收到 *flowchart::"))
      << plain.error().message();
  EXPECT_EQ(factory.Create(nullptr, nullptr).error().message(), "条件执行器需要 ConditionNodeBackend，但收到 <nil>");
  // Another kind refuses it.
  EXPECT_NE(Msg(chart_->Start()->CreateExecutor("conditionexecutor")).find("条件执行器需要 ConditionNodeBackend"),
            std::string::npos);
}

TEST_F(ExecutorTest, LoadConfigCases) {
  ASSERT_TRUE(Cond().NewBranch("keep"));
  const std::string group = R"({"type":"group","logic":"and","children":[],"dcfieldholderKey":"k"})";
  struct Case {
    const char* name;
    std::string config;
    const char* error;                 // "" for success
    std::vector<std::string> labels;  // the executor's branches afterwards
  };
  // The cases build on each other through the one executor. The first keeps the branch made above,
  // the next two leave none, the fourth installs a and b, and the three failing ones must still
  // show a and b, because a configuration that cannot be read leaves the former state alone.
  const Case cases[] = {
      {"no conditioner key keeps the state", R"({"other":1})", "", {"keep"}},
      {"null conditioner installs an empty one", R"({"conditioner":null})", "", {}},
      {"null branches", R"({"conditioner":{"branches":null}})", "", {}},
      {"two branches", R"({"conditioner":{"branches":[{"label":"a","root":)" + group + R"(},{"label":"b","root":)" +
                           group + "}]}}",
       "", {"a", "b"}},
      {"f2v root", R"({"conditioner":{"branches":[{"label":"x","root":{"type":"f2v"}}]}})",
       "恢复条件配置失败：根表达式应为 group 类型", {"a", "b"}},
      {"bad expression", R"({"conditioner":{"branches":[{"label":"x","root":{"type":"?"}}]}})",
       "恢复条件配置失败：解析表达式失败：未知的表达式类型：\"?\"", {"a", "b"}},
      {"branches a number", R"({"conditioner":{"branches":5}})",
       "反序列化条件配置失败：json: cannot unmarshal number into field branches of type []record", {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Exec().LoadConfig(platform::ParseJson(c.config)->as_map());
    EXPECT_EQ(st ? std::string() : st.error().message(), c.error);
    EXPECT_EQ(Exec().ConditionIDs(), c.labels);
  }
  EXPECT_TRUE(Exec().LoadConfig(nullptr));
}

TEST_F(ExecutorTest, ChoosesTheFirstBranchThatHolds) {
  // Doubled braces are literal ones for fmt, so the single {} takes the list of branches. The list
  // may hold several, joined by commas.
  const auto cfg = [](std::string_view branches) {
    return platform::ParseJson(fmt::format(R"({{"conditioner":{{"branches":[{}]}}}})", branches))->as_map();
  };
  // The value is inserted as raw JSON, so "18" becomes the number 18. The call for c1, < and 18
  // gives one group holding a single comparison of data.age with 18.
  const auto branch = [](std::string_view label, std::string_view op, std::string_view value) {
    return fmt::format(R"({{"label":"{}","root":{{"type":"group","children":[)"
                       R"({{"type":"f2v","field":"data.age","fieldType":"int","op":"{}","value":{}}}]}}}})",
                       label, op, value);
  };
  auto board = chart_->DataContract()->NewDataBoard();
  ASSERT_TRUE(board->LoadData(R"({"age":30,"name":"x","when":null,"user":{"city":"c"},"items":[]})"));
  fcc::ExecutionContext ctx{chart_->DataContract(), board, "", ""};

  // c3 would fail, but c2 holds first.
  ASSERT_TRUE(Exec().LoadConfig(cfg(branch("c1", "<", "18") + "," + branch("c2", "≥", "18") + "," +
                                    branch("c3", ">=", "1"))));
  EXPECT_EQ(Msg(Exec().Execute(ctx)), "c2");
  ASSERT_TRUE(Exec().LoadConfig(cfg(branch("c1", ">=", "1") + "," + branch("c2", "≥", "18"))));
  // A branch that cannot be evaluated stops the run with an error, although c2 would hold. Falling
  // through to the next branch would hide a broken condition.
  EXPECT_EQ(Msg(Exec().Execute(ctx)), "分支 \"c1\" 求值失败：未知的比较运算符：\">=\"");
  ASSERT_TRUE(Exec().LoadConfig(cfg(branch("c1", "<", "18"))));
  // 30 < 18 does not hold and there is no further branch, so the result is the empty ID of the
  // default entry.
  EXPECT_EQ(Msg(Exec().Execute(ctx)), "");

  // An empty group holds, and validation reports it; messages one per line.
  ASSERT_TRUE(Exec().LoadConfig(cfg(branch("c1", ">=", "1") + R"(,{"label":"all","root":{"type":"group"}})")));
  EXPECT_EQ(Exec().Validate().error().message(),
            "操作符 \">=\" 不适用于字段 \"data.age\"（类型=int）\n条件组不能为空");
  const auto details = Cond().BranchDetails();
  // Two configured branches and a leading entry for the default branch make three. That entry
  // shows an empty "and" group, while the loaded group without logic or key is written out with
  // empty strings for both.
  ASSERT_EQ(details.size(), 3u);
  EXPECT_EQ(details[0].Label, "");
  EXPECT_EQ(details[0].Root, R"({"type":"group","logic":"and","children":[]})");
  EXPECT_EQ(details[2].Root, R"({"children":[],"dcfieldholderKey":"","logic":"","type":"group"})");

  // Runs overlapping on a fresh executor make the conditioner once.
  ASSERT_TRUE(node_->CreateExecutor("conditionexecutor"));
  std::vector<std::thread> runs;
  std::atomic<int> wrong = 0;
  // Four threads with fifty runs each start on an executor without a conditioner, so its creation
  // can be contended. Each thread has its own board and context; the executor is the shared part.
  for (int i = 0; i < 4; ++i) {
    runs.emplace_back([&] {
      auto b = chart_->DataContract()->NewDataBoard();
      (void)b->LoadData(R"({"age":30,"name":"x","when":null,"user":{"city":"c"},"items":[]})");
      fcc::ExecutionContext own{chart_->DataContract(), b, "", ""};
      for (int k = 0; k < 50; ++k) wrong += Exec().Execute(own) ? 0 : 1;
    });
  }
  // The count is read after the joins, when no thread can still add to it.
  for (auto& t : runs) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(ExecutorTest, ChartJSONRoundTripAndClear) {
  auto b = Cond().NewBranch("adult");
  ASSERT_TRUE(b);
  // The last argument says how a segment is joined to the one before it, so the branch reads age ≥
  // 18 or city = 上海.
  b->FieldVsValue("data.age", "≥", 18.0, "and").FieldVsValue("data.user.city", "=", "上海", "or");
  ASSERT_FALSE(b->Error());
  ASSERT_TRUE(Cond().NewBranch("named"));
  ASSERT_TRUE(Cond().UpdateBranch("named", R"({"type":"group","logic":"and","dcfieldholderKey":"nk","children":[)"
                                           R"({"type":"f2f","left":"data.name","op":"=","right":"data.user.city","conn":"and"}]})"));
  EXPECT_EQ(Labels(), (std::vector<std::string>{"", "adult", "named"}));
  const auto json = chart_->MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("execConfig":{"conditioner":{"branches":[{"label":"adult","root":{"children":[)"),
            std::string::npos)
      << *json;

  // Restored through the registry: the same branches and condition IDs, and
  // exporting again gives the same JSON.
  auto back = fakes_.NewChart("back");
  // The chart is rebuilt through the same registry, which makes the executor from the stored name
  // and configuration. Loading must not register the condition IDs a second time: the list
  // expected below has each label once.
  ASSERT_TRUE(back->UnmarshalJSON(*json));
  auto restored = std::dynamic_pointer_cast<ConditionNode>(back->GetNode("c"));
  auto exec = std::dynamic_pointer_cast<ConditionExecutor>(restored->GetExecutor());
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->ConditionIDs(), (std::vector<std::string>{"adult", "named"}));
  std::vector<std::string> ids;
  for (const auto& e : restored->NextNodes()) ids.push_back(e.ConditionID);
  EXPECT_EQ(ids, (std::vector<std::string>{"", "adult", "named"}));
  // Exporting the restored chart has to reproduce the text exactly, so keys of the groups and the
  // order of branches are carried through the round trip as well.
  EXPECT_EQ(*back->MarshalJSON(), *json);
  EXPECT_EQ(platform::ToJson(platform::Value(exec->Config())), platform::ToJson(platform::Value(Exec().Config())));

  // Clear gives back the labels and every registration of the node.
  EXPECT_EQ(Regs("data.age"), "other/o/1 c/k1/1");
  // The two branches hold their fields under different keys. The one of "adult" was met first and
  // is k1, so the key nk of "named" shows up as k2.
  EXPECT_EQ(Regs("data.name"), "other/o/1 c/k2/1");
  ASSERT_TRUE(node_->ClearExecutor());
  // Just the default entry is left: clearing the executor takes its condition IDs off the chart
  // too, not merely its field registrations.
  EXPECT_EQ(Labels(), (std::vector<std::string>{""}));
  EXPECT_EQ(Regs("data.age"), "other/o/1");
  EXPECT_EQ(Regs("data.user.city"), "other/o/1");
  EXPECT_EQ(Regs("data.name"), "other/o/1");
}

// Start -> Condition -> (big: Process -> End / default -> End), with the real
// condition executor choosing the branch in real engine runs.
TEST_F(ExecutorTest, EngineRunTakesEachBranch) {
  auto b = Cond().NewBranch("big");
  ASSERT_TRUE(b);
  // The condition is age > 60 or name = "vip". The inputs below take it apart: age 70 satisfies
  // the first part, "vip" at age 20 the second, and age 20 with name "x" neither.
  b->FieldVsValue("data.age", ">", 60.0, "and").FieldVsValue("data.name", "=", "vip", "or");
  ASSERT_FALSE(b->Error());
  // The branch has to exist before a node can be attached to it by its label, so this comes after
  // NewBranch.
  auto process = node_->AddBranch("p", "Mark", "big");
  ASSERT_TRUE(process && process->CreateExecutor("proc"));
  // Overwriting the name leaves a visible mark: "senior" in the output proves that the run went
  // through this node, an unchanged name that it took the default way to the end.
  Fake(process)->run = [](fcc::ExecutionContext& ctx) -> platform::Result<std::string> {
    TRY(ctx.DataBoard->SetNodeData("data.name", "senior"));
    return std::string();
  };
  process->ConnectTo("__end__");
  ASSERT_EQ(Msg(chart_->Error()), "ok");

  // Makes a new engine for each input, so nothing carries over between runs of the same chart.
  // Failures come back as text and would show up in the comparison.
  const auto run = [&](std::string input) {
    auto engine = ::flowchart::flowchart::NewEngine(chart_);
    if (!engine) return engine.error().message();
    (*engine)->SetInput(std::move(input));
    if (auto st = (*engine)->Execute(); !st) return st.error().message();
    return std::string((*engine)->OutputJSON().value_or("<none>"));
  };
  const std::string rest = R"("when":null,"user":{"city":"c"},"items":[])";
  EXPECT_EQ(run(R"({"age":70,"name":"x",)" + rest + "}"),
            R"({"age":70,"items":[],"name":"senior","user":{"city":"c"},"when":null})");
  EXPECT_EQ(run(R"({"age":20,"name":"vip",)" + rest + "}"),
            R"({"age":20,"items":[],"name":"senior","user":{"city":"c"},"when":null})");
  EXPECT_EQ(run(R"({"age":20,"name":"x",)" + rest + "}"),
            R"({"age":20,"items":[],"name":"x","user":{"city":"c"},"when":null})");
  // The branch with a node on it cannot be removed.
  EXPECT_EQ(Msg(Cond().RemoveBranch("big")), "条件 \"big\" 被分支引用，不能删除");
  // The refusal must leave the branch in the executor as well; removing it on one side alone would
  // separate the chart from its conditions.
  EXPECT_EQ(Exec().ConditionIDs(), std::vector<std::string>{"big"});
}

TEST_F(BranchTest, BuilderRegistersFieldsOnce) {
  EXPECT_EQ(Msg(Cond().NewBranch("")), "条件 ID \"\" 重复");  // the default entry's ID
  auto b = Cond().NewBranch("a");
  ASSERT_TRUE(b);
  EXPECT_EQ(Msg(Cond().NewBranch("a")), "条件 ID \"a\" 重复");
  EXPECT_EQ(Cond().BranchLabels(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(Labels(), (std::vector<std::string>{"", "a"}));

  // Both segments read the same field within one group. It is registered once under the group's
  // key, while fieldRefCount goes to 2, so the registration can stay until the second reader is
  // gone.
  b->FieldVsValue("data.user.city", "=", "x", "and").FieldVsValue("data.user.city", "≠", "y", "or");
  b->Group("or", [](ConditionBuilder& g) { g.FieldVsField("data.age", "<", "data.items.0.price", "and"); });
  ASSERT_FALSE(b->Error());
  EXPECT_EQ(Regs("data.user.city"), "other/o/1 c/k1/1");
  EXPECT_EQ(Regs("data.age"), "other/o/1 c/k2/1");  // the nested group's own key
  // The index in data.items.0.price is not part of the contract path: the field is registered at
  // data.items.price.
  EXPECT_EQ(Regs("data.items.price"), "other/o/1 c/k2/1");
  const std::string root = RootJSON("a");
  EXPECT_NE(root.find(R"("fieldRefCount":{"data.user.city":2})"), std::string::npos) << root;
  EXPECT_NE(root.find(R"("fieldType":"string")"), std::string::npos) << root;
  // Children 0 and 1 are the comparisons and 2 is the nested group. The argument of Group sets how
  // the group is joined to what precedes it, here "or"; the logic inside the group is a separate
  // value and is "and".
  EXPECT_EQ(b->root()->Children[2].Conn, "or");
  EXPECT_EQ(std::dynamic_pointer_cast<groupNode>(b->root()->Children[2].Expr)->Logic, "and");
}

TEST_F(BranchTest, BuilderRefusals) {
  struct Case {
    const char* name;
    bool skip;
    std::function<void(ConditionBuilder&)> build;
    const char* error;
    size_t children;
  };
  // The first error sticks and later calls do nothing: in the nested case the third segment is not
  // added, and neither is the failed group, leaving one child. With SkipValidate the segment goes
  // in first and the missing field is noticed while registering, so data.zz counts as a child
  // there. The setting is not passed on to a nested group, which checks its operator even though
  // the outer builder skips that.
  const Case cases[] = {
      {"no container", false, [](ConditionBuilder& b) { b.FieldVsValue("age", "=", 1.0, "and"); },
       "字段路径 \"age\" 必须包含 definor 路径（如 \"data.count\"）", 0},
      {"missing container", false, [](ConditionBuilder& b) { b.FieldVsValue("data.shop.x", "=", 1.0, "and"); },
       "路径 \"data.shop\" 不存在于数据契约中：节点不存在：data.shop", 0},
      {"missing field", false, [](ConditionBuilder& b) { b.FieldVsValue("data.zz", "=", 1.0, "and"); },
       "字段 \"data.zz\" 未在数据契约中定义：字段 zz 不存在", 0},
      {"misfit operator", false, [](ConditionBuilder& b) { b.FieldVsValue("data.name", ">", 1.0, "and"); },
       "操作符 \">\" 不适用于字段类型 string", 0},
      {"skipped check, missing field", true,
       [](ConditionBuilder& b) { b.FieldVsValue("data.zz", "=", 1.0, "and").FieldVsValue("data.age", "=", 1.0, "and"); },
       "获取字段 \"zz\" 失败：字段 zz 不存在", 1},
      {"skipped check, misfit operator accepted", true,
       [](ConditionBuilder& b) { b.FieldVsValue("data.name", ">", 1.0, "and"); }, "", 1},
      {"nested group validates", true,
       [](ConditionBuilder& b) {
         b.FieldVsValue("data.age", "=", 1.0, "and")
             .Group("and", [](ConditionBuilder& g) { g.FieldVsValue("data.name", ">", 1.0, "and"); })
             .FieldVsValue("data.age", "=", 2.0, "and");
       },
       "操作符 \">\" 不适用于字段类型 string", 1},
      {"f2f right side checked", false,
       [](ConditionBuilder& b) { b.FieldVsField("data.age", "<", "data.zz", "and"); },
       "字段 \"data.zz\" 未在数据契约中定义：字段 zz 不存在", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a branch of its own, b0, b1 and so on, since an error stays with its builder.
    auto b = Cond().NewBranch("b" + std::to_string(n++));
    ASSERT_TRUE(b);
    b->SkipValidate = c.skip;
    c.build(*b);
    EXPECT_EQ(b->Error() ? b->Error()->message() : std::string(), c.error);
    EXPECT_EQ(b->root()->Children.size(), c.children);
  }
}

TEST_F(BranchTest, AbandonedBranchLeavesNothing) {
  auto b = Cond().NewBranch("x");
  ASSERT_TRUE(b);
  b->SkipValidate = true;
  // Skipping the checks lets age and city be registered before the missing field stops the build,
  // which leaves registrations under two keys, the root's and the nested group's.
  b->FieldVsValue("data.age", "=", 1.0, "and").Group("and", [](ConditionBuilder& g) {
    g.FieldVsValue("data.user.city", "=", "c", "and").FieldVsValue("data.zz", "=", 1.0, "and");
  });
  ASSERT_TRUE(b->Error());
  EXPECT_EQ(Regs("data.user.city"), "other/o/1 c/k1/1");  // registered by the group that failed
  // A nested group that failed is not added to the root's children, so its registrations cannot be
  // found by walking the finished tree. Abandoning the branch has to release them nevertheless,
  // along with the label on the chart.
  Cond().AbandonBranch(*b);
  EXPECT_TRUE(Cond().branches().empty());
  EXPECT_EQ(Labels(), (std::vector<std::string>{""}));
  EXPECT_EQ(Regs("data.age"), "other/o/1");
  EXPECT_EQ(Regs("data.user.city"), "other/o/1");
}

TEST_F(BranchTest, UpdateBranchKeepsRegistrationsInStep) {
  ASSERT_TRUE(Cond().NewBranch("a"));
  EXPECT_EQ(Msg(Cond().UpdateBranch("zz", "{}")), "分支 \"zz\" 不存在");
  EXPECT_EQ(Msg(Cond().UpdateBranch("a", R"({"type":"f2v"})")), "根表达式应为 group 类型");
  // Text that cannot be parsed is refused like a root that is no group; neither touches the branch
  // made above.
  EXPECT_EQ(Msg(Cond().UpdateBranch("a", "[")), "解析表达式失败：unexpected EOF");

  // A new field under a missing object: both made, registered under the key.
  const std::string withTotal =
      R"({"type":"group","dcfieldholderKey":"g1","children":[{"type":"f2v","field":"data.order.total","op":"=","value":1},)"
      R"({"type":"f2v","field":"data.order.paid","fieldType":"bool","op":"=","value":true},)"
      R"({"type":"f2v","field":"data.age","fieldType":"string","op":"=","value":1}]})";
  ASSERT_EQ(Msg(Cond().UpdateBranch("a", withTotal)), "ok");
  // The key comes from the JSON here, so it is entered in advance and reads as k1 in the checks
  // that follow.
  keys_ = {"g1"};
  EXPECT_EQ(Regs("data.order"), "c/k1/1");
  EXPECT_EQ(Regs("data.order.total"), "c/k1/1");
  // The comparison on total gives no fieldType, and the new field becomes a string although it is
  // compared with a number. For paid the stated type bool is used.
  EXPECT_EQ(chart_->DataContract()->ParamDefinorFromPath("data.order")->GetParam("total").value()->GetFieldType(),
            FieldType_String);
  EXPECT_EQ(chart_->DataContract()->ParamDefinorFromPath("data.order")->GetParam("paid").value()->GetFieldType(),
            datacontract::FieldType_Bool);
  EXPECT_EQ(Regs("data.age"), "other/o/1 c/k1/1");  // the field's own type is kept
  EXPECT_NE(RootJSON("a").find(R"("dcfieldholderKey":"g1")"), std::string::npos);

  // Dropping the object's fields releases them and prunes the object.
  ASSERT_EQ(Msg(Cond().UpdateBranch("a", R"({"type":"group","dcfieldholderKey":"g1","children":[)"
                                         R"({"type":"f2v","field":"data.age","op":"=","value":1}]})")),
            "ok");
  EXPECT_EQ(Regs("data.order"), "<gone>");
  // The update keeps the key g1 and still reads age, so its registration is neither lost nor
  // doubled.
  EXPECT_EQ(Regs("data.age"), "other/o/1 c/k1/1");

  // A field that cannot be placed refuses the whole update, changing nothing.
  const std::string before = RootJSON("a");
  // The first field, data.x.y, could be created; the second fails because data.age is a value and
  // cannot hold sub. The update is refused as a whole, so data.x must not remain in the contract.
  EXPECT_EQ(Msg(Cond().UpdateBranch("a", R"({"type":"group","dcfieldholderKey":"g2","children":[)"
                                         R"({"type":"f2v","field":"data.x.y","op":"=","value":1},)"
                                         R"({"type":"f2v","field":"data.age.sub","op":"=","value":1}]})")),
            "创建中间路径 \"data.age\" 失败：字段 age 已经存在，并且是一个值类型，添加出错");
  EXPECT_EQ(Msg(Cond().UpdateBranch("a", R"({"type":"group","dcfieldholderKey":"g2","children":[)"
                                         R"({"type":"f2v","field":"data.user","op":"=","value":1}]})")),
            "注册字段 \"data.user\" 失败：字段 user 已经存在，并且是一个对象类型，添加出错");
  // After both refusals the expression, the absence of data.x and the registration of age under
  // the old key are compared with the state before. A partly applied update would show in one of
  // the three.
  EXPECT_EQ(RootJSON("a"), before);
  EXPECT_EQ(Regs("data.x"), "<gone>");
  EXPECT_EQ(Regs("data.age"), "other/o/1 c/k1/1");
}

TEST_F(BranchTest, RemoveBranchReleasesItsFields) {
  ASSERT_TRUE(Cond().UpdateBranch("nope", "{}").error().message() == "分支 \"nope\" 不存在");
  ASSERT_TRUE(Cond().NewBranch("a"));
  ASSERT_TRUE(Cond().UpdateBranch("a", R"({"type":"group","dcfieldholderKey":"g","children":[)"
                                       R"({"type":"f2v","field":"data.shop.name","op":"=","value":1}]})"));
  // The key from the JSON is entered beforehand, so the registration shows as k1.
  keys_ = {"g"};
  EXPECT_EQ(Regs("data.shop.name"), "c/k1/1");
  EXPECT_EQ(Msg(Cond().RemoveBranch("zz")), "分支 \"zz\" 不存在");
  ASSERT_EQ(Msg(Cond().RemoveBranch("a")), "ok");
  // The update created data.shop for this one field. With its last registration released, the
  // field goes, and the emptied object goes with it.
  EXPECT_EQ(Regs("data.shop"), "<gone>");
  EXPECT_EQ(Labels(), (std::vector<std::string>{""}));
}

// A branch registered on the chart alone (the node's own tab) is listed as
// pending, becomes a branch here with its target when it is added, and goes
// from the chart when it is removed; the designer's chart check names every
// branch that compares nothing.
TEST_F(BranchTest, ABranchOfTheChartAloneWaitsForItsCondition) {
  // Registers the label on the chart node directly, without the conditioner. This gives a branch
  // that has a target but no expression.
  ASSERT_TRUE(node_->RegisterConditionID("vip"));
  node_->ConnectBranchTo("vip", "__end__");
  EXPECT_EQ(Cond().PendingLabels(), (std::vector<std::string>{"vip"}));
  EXPECT_EQ(Msg(chart_->ValidateFlow()), "条件节点 \"判断\" 的分支 \"vip\" 尚未设置条件");
  // A pending label is taken over instead of being refused as a duplicate. The chart's entry is
  // not made anew: it keeps its place after the default and its connection to the end node. Once
  // taken over, the same name is refused.
  ASSERT_EQ(Msg(Cond().NewBranch("vip")), "ok");
  EXPECT_EQ(Cond().PendingLabels(), std::vector<std::string>{});
  EXPECT_EQ(Labels(), (std::vector<std::string>{"", "vip"}));
  // Entry 0 is the default, entry 1 the branch. The entry refers to its target weakly, so it has
  // to be locked for access.
  EXPECT_EQ(node_->NextNodes()[1].Node.lock()->ID(), "__end__");
  EXPECT_EQ(Msg(Cond().NewBranch("vip")), "条件 ID \"vip\" 重复");
  // An empty group holds for every record: still no condition.
  EXPECT_EQ(Msg(chart_->ValidateFlow()), "条件节点 \"判断\" 的分支 \"vip\" 尚未设置条件");
  ASSERT_EQ(Msg(Cond().UpdateBranch("vip", R"({"type":"group","dcfieldholderKey":"g","children":[)"
                                           R"({"type":"f2v","field":"data.age","op":">","value":1}]})")),
            "ok");
  EXPECT_EQ(Msg(chart_->ValidateFlow()), "ok");

  ASSERT_TRUE(node_->RegisterConditionID("spare"));
  EXPECT_EQ(Cond().PendingLabels(), (std::vector<std::string>{"spare"}));
  // RemoveBranch also accepts a label that is merely pending and takes it off the chart. Calling
  // it again finds the label on neither side and reports it as unknown.
  ASSERT_EQ(Msg(Cond().RemoveBranch("spare")), "ok");
  EXPECT_EQ(Labels(), (std::vector<std::string>{"", "vip"}));
  EXPECT_EQ(Msg(Cond().RemoveBranch("spare")), "分支 \"spare\" 不存在");
}

TEST_F(BranchTest, AddFieldAndDelField) {
  // On success the full path of the field is returned, ready to be used in a comparison. The field
  // is registered for the node under the key passed in.
  EXPECT_EQ(Msg(Cond().AddField("k", "data.user", "zip", FieldType_String)), "data.user.zip");
  EXPECT_EQ(Regs("data.user.zip"), "c/k1/1");
  EXPECT_EQ(Msg(Cond().AddField("k2", "data.user", "zip", FieldType_String)), "data.user.zip");  // joins
  EXPECT_EQ(Msg(Cond().AddField("k", "data.user", "zip", FieldType_Int)),
            "新建字段 \"zip\" 失败：字段 data.user.zip 已经存在，类型为 string，与要创建的类型 int 不一致，添加出错");
  // The key is checked before the type: zip exists as a string and is asked for as an int here,
  // yet the complaint is about the empty key.
  EXPECT_EQ(Msg(Cond().AddField("", "data.user", "zip", FieldType_Int)), "dcfieldholderKey 不能为空");
  EXPECT_EQ(Msg(Cond().AddField("k", "", "zip", FieldType_Int)), "parentPath 不能为空");
  EXPECT_EQ(Msg(Cond().AddField("k", "data.items", "x", FieldType_Int)),
            "路径 \"data.items\" 跨越 array 节点 \"data.items\"，条件字段路径不能跨 array");
  // The path does not exist below items, but the array is reported rather than the missing node,
  // so the walk down the path stops at the first array.
  EXPECT_EQ(Msg(Cond().AddField("k", "data.items.detail", "x", FieldType_Int)),
            "路径 \"data.items.detail\" 跨越 array 节点 \"data.items\"，条件字段路径不能跨 array");
  EXPECT_EQ(Msg(Cond().AddField("k", "data.nope", "x", FieldType_Int)), "父路径 \"data.nope\" 无效：节点不存在：data.nope");
  // An empty key is accepted and releases nothing; both registrations are still there afterwards.
  EXPECT_TRUE(Cond().DelField("", "data.user.zip"));
  EXPECT_EQ(Regs("data.user.zip"), "c/k1/1 c/k2/1");
  EXPECT_TRUE(Cond().DelField("k", "data.user.zip"));
  EXPECT_TRUE(Cond().DelField("k2", "data.user.zip"));
  // Each DelField releases the registration of its own key. The field disappears with the last
  // one, as no other executor declared it.
  EXPECT_EQ(Regs("data.user.zip"), "<gone>");
  // 8 + 4 + 4 + 4 + 12 characters and four dashes make 36, the text layout of a UUID, with the
  // dashes at positions 8, 13, 18 and 23.
  EXPECT_EQ(_generateDcfieldholderKey().size(), 36u);
  const std::string key = _generateDcfieldholderKey();
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(key[i], '-');
}

TEST_F(SegmentTest, AddToggleAndGet) {
  ASSERT_TRUE(Cond().NewBranch("a"));
  const std::string rootKey = Cond().branches()[0].Root->DcfieldholderKey;
  // An empty group key stands for the root. Comparisons return an empty string because they have
  // no key; adding a group returns the new group's key, which later calls use to address it. An
  // index of -1 appends.
  EXPECT_EQ(Msg(Cond().AddSegment("a", "", "f2v", -1)), "");
  EXPECT_EQ(Msg(Cond().AddSegment("a", rootKey, "f2f", 0)), "");  // inserted in front
  auto groupKey = Cond().AddSegment("a", "", "group", 7);           // appended
  ASSERT_TRUE(groupKey);
  EXPECT_EQ(groupKey->size(), 36u);
  EXPECT_EQ(Msg(Cond().AddSegment("a", "", "F2V", -1)), "未知的条件段类型：\"F2V\"");
  EXPECT_EQ(Msg(Cond().AddSegment("b", "", "f2v", -1)), "分支 \"b\" 不存在");
  EXPECT_EQ(Msg(Cond().AddSegment("a", "nokey", "f2v", -1)), "group \"nokey\" 不存在");
  // Puts an unset comparison into the nested group. The validation below therefore lists six
  // messages: two sides of the f2f, field and value of the outer f2v, field and value of this one.
  ASSERT_TRUE(Cond().AddSegment("a", *groupKey, "f2v", -1));

  auto view = Cond().GetGroup("a", "");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->GroupID, rootKey);
  // The root has no parent, shown as an empty string, whereas the nested group reports the root's
  // real key even though it was added under "".
  EXPECT_EQ(view->ParentGroupID, "");
  ASSERT_EQ(view->Children.size(), 3u);
  EXPECT_EQ(view->Children[0], R"({"conn":"and","left":"","leftType":"","op":"=","right":"","rightType":"","type":"f2f"})");
  EXPECT_EQ(view->Children[1], R"({"conn":"and","field":"","fieldType":"","op":"=","type":"f2v","value":""})");
  auto inner = Cond().GetGroup("a", *groupKey);
  EXPECT_EQ(inner->GroupID, *groupKey);
  EXPECT_EQ(inner->ParentGroupID, rootKey);
  EXPECT_EQ(inner->Children.size(), 1u);
  EXPECT_EQ(Msg(Cond().GetGroup("a", "x")), "group \"x\" 不存在");

  // New segments: the f2v's value is unset, the group empty.
  EXPECT_EQ(Cond().Validate(), (std::vector<std::string>{"字段路径未设置", "字段路径未设置", "字段路径未设置", "比较值未设置",
                                                         "字段路径未设置", "比较值未设置"}));

  // The first segment has nothing before it to be joined to, so index 0 is refused along with
  // indexes past the end. With three segments, 1 and 2 are left.
  EXPECT_EQ(Msg(Cond().ToggleSegmentConn("a", "", 0)), "条件段索引 0 越界或为首位");
  EXPECT_EQ(Msg(Cond().ToggleSegmentConn("a", "", 3)), "条件段索引 3 越界或为首位");
  ASSERT_TRUE(Cond().ToggleSegmentConn("a", "", 1));
  EXPECT_EQ(Cond().branches()[0].Root->Children[1].Conn, "or");
  ASSERT_TRUE(Cond().ToggleSegmentConn("a", "", 1));
  EXPECT_EQ(Cond().branches()[0].Root->Children[1].Conn, "and");
  // An unset connector counts as "and", so toggling it gives "or".
  Cond().branches()[0].Root->Children[2].Conn = "";
  ASSERT_TRUE(Cond().ToggleSegmentConn("a", "", 2));
  EXPECT_EQ(Cond().branches()[0].Root->Children[2].Conn, "or");
}

// Groups nest only as deep as the stored chart can be read back: the group
// that would go past it is refused and not added, and the deepest chart
// allowed is stored whole and reads back.
TEST_F(SegmentTest, GroupsNestNoDeeperThanTheStoredChartReads) {
  ASSERT_TRUE(Cond().NewBranch("a"));
  // A branch already 480 groups deep (built in place: loading one that deep
  // takes long), then groups one in another through the editing call.
  groupNode* inner = Cond().branches()[0].Root.get();
  // Holds the key of the innermost group throughout: the loop leaves k479 in it, and each accepted
  // AddSegment replaces it.
  std::string key;
  for (int i = 0; i < 480; ++i) {
    auto g = std::make_shared<groupNode>();
    g->Logic = "and";
    // The keys have to differ, since AddSegment finds the group to extend by its key.
    g->DcfieldholderKey = key = fmt::format("k{}", i);
    inner->Children.push_back(childNode{g, "and"});
    // The raw pointer stays valid because the group was just stored in its parent, which shares
    // ownership of it.
    inner = g.get();
  }
  int levels = 0;
  platform::Result<std::string> added;
  // Runs until a group is refused; the key moves on only after a success, so it names the deepest
  // group that was accepted. The bound of 100 ends the test if the limit does not take effect.
  while ((added = Cond().AddSegment("a", key, "group", -1))) {
    key = *added;
    ASSERT_LT(++levels, 100);
  }
  // At least one group must have been accepted. Otherwise the prepared depth would already be over
  // the limit and the step up to it would go untested.
  EXPECT_GT(levels, 0);
  EXPECT_TRUE(added.error().message().starts_with("嵌套层数过深：保存后将达到 100")) << added.error().message();
  EXPECT_NE(added.error().message().find("（最多 1000 层）"), std::string::npos);
  auto last = Cond().GetGroup("a", key);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->Children.empty());  // the refused group is not there

  const auto json = chart_->MarshalJSON();
  ASSERT_TRUE(json);
  const size_t depth = ::flowchart::flowchartcontract::JsonNestingDepth(*json);
  EXPECT_LE(depth, 1000u);  // as deep as the readers go, within a group's few levels
  // The lower bound shows that groups are not refused too early: the last accepted one brings the
  // stored text to within a few levels of 1000.
  EXPECT_GT(depth, 996u);
  auto read = ::flowchart::flowchart::ParseChartExport(*json);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(Exec().Config());  // the node's settings as the chart stores them
}

TEST_F(SegmentTest, SetFieldOpAndValue) {
  ASSERT_TRUE(Cond().NewBranch("a"));
  // Gives segment 0 as f2v, 1 as f2f and 2 as a group; the cases address them by these indexes.
  for (const char* type : {"f2v", "f2f", "group"}) ASSERT_TRUE(Cond().AddSegment("a", "", type, -1));
  struct Case {
    const char* name;
    int64_t index;
    const char* side;
    const char* path;
    const char* type;
    const char* error;
  };
  // The order of the rows matters. The two failures on data.new come before the decimal row, which
  // creates that field; afterwards it would exist and need no type. The left side must be set
  // before the right one, because the right side is compared with it: int against time is refused,
  // int against float is accepted as both are numbers.
  const Case cases[] = {
      {"out of range", 3, "", "data.age", "", "条件段索引 3 越界"},
      {"group segment", 2, "", "data.age", "", "条件段 2 不是 f2v/f2f 类型，不能设字段"},
      {"f2f side both", 1, "both", "data.age", "", "f2f 节点的 side 应为 left 或 right，收到 \"both\""},
      {"unknown type word", 0, "", "data.new", "money", "不支持的字段类型: money"},
      {"missing field without type", 0, "", "data.new", "", "字段 \"data.new\" 未在数据契约中定义"},
      {"decimal type", 0, "", "data.new", "decimal", ""},
      {"f2f left", 1, "left", "data.age", "", ""},
      {"f2f right time against int", 1, "right", "data.when", "",
       "左字段类型 int 与右字段类型 time 不一致，可能导致比较结果不符合预期"},
      {"f2f right float against int", 1, "right", "data.items.0.price", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Msg(Cond().SetSegmentField("a", "", c.index, c.side, c.path, c.type)), c.error[0] ? c.error : "ok");
  }
  // The f2v coerces as float from its recorded type.
  auto* v = dynamic_cast<f2vNode*>(Cond().branches()[0].Root->Children[0].Expr.get());
  // The type is recorded as the word that was passed in. The raw pointer is good as long as
  // segment 0 stays in the root, and it serves the checks at the end of the test.
  EXPECT_EQ(v->FieldType, "decimal");

  // Ordering: the operator must fit the field's type.
  ASSERT_TRUE(Cond().SetSegmentOp("a", "", 0, ">"));
  EXPECT_EQ(Msg(Cond().SetSegmentField("a", "", 0, "", "data.name", "")),
            "操作符 \">\" 不适用于字段 \"data.name\"（类型=string）");
  ASSERT_TRUE(Cond().SetSegmentOp("a", "", 1, "<"));
  // The same pair of types gets a different text now that the operator is <, since an ordering may
  // fail where an equality would just give an unexpected result.
  EXPECT_EQ(Msg(Cond().SetSegmentField("a", "", 1, "right", "data.when", "")),
            "左字段类型 int 与右字段类型 time 不一致，< 比较可能失败");
  EXPECT_EQ(Msg(Cond().SetSegmentOp("a", "", 2, "=")), "条件段 2 不是 f2v/f2f 类型，不能设操作符");
  // Setting an operator does not check it, so a word that is no operator is stored as it is. The
  // fit between operator and field type was checked above when the field was set.
  ASSERT_TRUE(Cond().SetSegmentOp("a", "", 0, "anything"));
  EXPECT_EQ(Msg(Cond().SetSegmentValue("a", "", 1, 1.0)), "条件段 1 不是 f2v 类型，不能设值");
  ASSERT_TRUE(Cond().SetSegmentValue("a", "", 0, platform::Value()));
  // A null value is accepted and stored, and setting it leaves the operator alone.
  EXPECT_TRUE(v->Value.is_null());
  EXPECT_EQ(v->Op, "anything");
}

TEST_F(SegmentTest, ReleasingFields) {
  // Root: [city = 1, city = 2, group [age = 1]], fields registered through
  // the builder under the root's and the nested group's keys.
  auto b = Cond().NewBranch("a");
  ASSERT_TRUE(b);
  b->FieldVsValue("data.user.city", "=", "1", "and")
      .FieldVsValue("data.user.city", "=", "2", "and")
      .Group("and", [](ConditionBuilder& g) { g.FieldVsValue("data.age", "=", 1.0, "and"); });
  ASSERT_FALSE(b->Error());
  // Registers zip under the root's key before a segment reads it, the way a new field is prepared
  // for a comparison still to come.
  ASSERT_TRUE(Cond().AddField(b->root()->DcfieldholderKey, "data.user", "zip", FieldType_String));
  EXPECT_EQ(Regs("data.user.city"), "other/o/1 c/k1/1");
  EXPECT_EQ(Regs("data.age"), "other/o/1 c/k2/1");

  EXPECT_EQ(Msg(Cond().RemoveSegment("a", "", 3)), "条件段索引 3 越界");
  // Another segment still reads the field: its registration stays.
  ASSERT_TRUE(Cond().RemoveSegment("a", "", 0));
  // One of the two comparisons on city is gone, the other still needs the field, so the
  // registration stays.
  EXPECT_EQ(Regs("data.user.city"), "other/o/1 c/k1/1");
  // The last reader goes: released, although the root was named by "".
  ASSERT_TRUE(Cond().RemoveSegment("a", "", 0));
  // The caller passed "" for the root, while the registration is stored under the generated key.
  // Releasing under the name as passed would have left it behind.
  EXPECT_EQ(Regs("data.user.city"), "other/o/1");
  // A nested group releases under its own key.
  ASSERT_TRUE(Cond().RemoveSegment("a", "", 0));
  // Index 0 is used three times because the remaining segments move up after each removal; this
  // time it was the nested group, whose field is held under that group's own key.
  EXPECT_EQ(Regs("data.age"), "other/o/1");

  // Setting a new field on a segment releases the old one under the root's
  // real key, and an emptied object is pruned.
  ASSERT_TRUE(Cond().AddSegment("a", "", "f2v", -1));
  // No type is passed, which works because zip already exists in the contract through AddField.
  ASSERT_TRUE(Cond().SetSegmentField("a", "", 0, "", "data.user.zip", ""));
  EXPECT_EQ(Regs("data.user.zip"), "c/k1/1");
  ASSERT_TRUE(Cond().SetSegmentField("a", "", 0, "", "", ""));  // clears the side
  EXPECT_EQ(Regs("data.user.zip"), "<gone>");
  // The object itself stays: "other" still declares it, and it still holds city.
  EXPECT_EQ(Regs("data.user"), "other/o/1");
}

}  // namespace
}  // namespace flowchart::flowchartexecutors::conditionexecutor
