// Test organization:
//   ChartJsonTest   export of a fresh chart, the round trip, the key filter,
//                   restoring: node kinds, executors, links, branch
//                   registration, failures and what they leave behind
#include <gtest/gtest.h>

#include "flowchart/flowchart/chart_export.h"
#include "flowchart/flowchart/condition_id_provider.h"
#include "flowchart/flowchart/engine.h"
#include "flowchart/flowchart/fake_executors.h"
#include "flowchart/flowchart/flow_chart.h"
#include "platform/log.h"

namespace flowchart::flowchart {
namespace {

using testing::Fake;
using testing::FakeExecutor;
using testing::FakeRegistry;
using testing::Msg;

// A condition executor that keeps branch labels.
struct LabelledCondition : FakeExecutor, conditionIDProvider {
  using FakeExecutor::FakeExecutor;
  // A restore asks the executor for these IDs and registers those the JSON did not list; see
  // ExecutorBranchesAreRegisteredAgain.
  std::vector<std::string> ConditionIDs() const override { return labels; }
  std::vector<std::string> labels;
};

class ChartJsonTest : public ::testing::Test {
 protected:
  // A chart with every node kind, executors with settings, branches with and
  // without target, calls, metadata and a contract.
  std::shared_ptr<FlowChart> Rich() {
    auto chart = fakes_.NewChart("订单");
    chart->Description = "<desc> & more";
    EXPECT_TRUE(chart->Start()->CreateExecutor("start"));
    EXPECT_TRUE(chart->End()->CreateExecutor("end"));
    Fake(chart->End())->config = platform::MakeMap({{"outputPath", "data"}});
    auto p = chart->Start()->AddNext("p", "处理");
    EXPECT_TRUE(p->CreateExecutor("proc"));
    // b is given before a on purpose: the export sorts keys, so the text reads
    // {"a":[true,null,"x"],"b":1}.
    Fake(p)->config = platform::MakeMap({{"b", 1}, {"a", platform::MakeList({true, nullptr, "x"})}});
    auto c = p->AddCondition("c", "判断");
    EXPECT_TRUE(c->CreateExecutor("cond"));
    EXPECT_TRUE(c->RegisterConditionID("big"));
    // Gets no target, so that the export has to carry a branch with an empty targetNodeId.
    EXPECT_TRUE(c->RegisterConditionID("spare"));
    auto i = c->AddInternalCallBranch("i", "调用", "big");
    i->SetCalledFlows({{"call-1", "h2"}, {"call-2", "h3"}});
    i->ConnectTo("__end__");
    // Connected last, yet the default branch is still the first entry of NextNodes.
    c->ConnectDefaultTo("__end__");
    chart->SetNodeMetaData("p", {{"x", 10}, {"y", 20.5}, {"dc_sessions", platform::MakeMap({{"k", "v"}})}});
    EXPECT_TRUE(chart->DataContract()->ParamDefinor().AddParam("p", "h", "name", datacontract::FieldType_String,
                                                               datacontract::ParamInputType_UserInput));
    // The building calls return nodes rather than a status; a failure among them is stored in the
    // chart, so one check at the end covers the chain.
    EXPECT_EQ(Msg(chart->Error()), "ok");
    return chart;
  }

  // Without `status` the restore is expected to succeed. With it, the caller judges the outcome
  // and also gets the chart in whatever state the restore left it.
  std::shared_ptr<FlowChart> Restore(std::string_view json, platform::Status* status = nullptr) {
    auto chart = fakes_.NewChart("fresh");
    auto st = chart->UnmarshalJSON(json);
    if (status) *status = st;
    else EXPECT_EQ(Msg(st), "ok");
    return chart;
  }

  FakeRegistry fakes_;
};

TEST_F(ChartJsonTest, FreshChart) {
  auto chart = fakes_.NewChart("新流程");
  const std::string json = *chart->MarshalJSON();
  // Comparing the exact text pins the member order and shows what is left out: unlinked nodes have
  // no nextNode, and nodes without executor have no execConfig.
  EXPECT_EQ(json,
            R"({"name":"新流程","description":"","dataContract":{"name":"data","kind":"object","registrations":)"
            R"([{"dcfieldholderKey":"system","executorId":"system","inputType":2}]},"nodes":[)"
            R"({"id":"__start__","label":"开始","execName":"","nodeKind":"Start"},)"
            R"({"id":"__end__","label":"结束","execName":"","nodeKind":"End"}]})");
  auto back = Restore(json);
  EXPECT_EQ(back->Name, "新流程");
  // NodeIDs does not count the Start and End nodes, although both are in the JSON.
  EXPECT_TRUE(back->NodeIDs().empty());
  EXPECT_EQ(back->Start()->Next(), nullptr);
  EXPECT_EQ(*back->MarshalJSON(), json);
}

TEST_F(ChartJsonTest, RoundTrip) {
  auto chart = Rich();
  const std::string json = *chart->MarshalJSON();
  auto back = Restore(json);
  // Equal text after a second export covers every exported member at once; the checks below look
  // at the restored objects themselves.
  EXPECT_EQ(*back->MarshalJSON(), json);

  // The pieces a reader relies on.
  auto c = std::dynamic_pointer_cast<ConditionNode>(back->GetNode("c"));
  ASSERT_TRUE(c);
  // The entries are the default branch, big and spare, in that order.
  ASSERT_EQ(c->NextNodes().size(), 3u);
  EXPECT_EQ(c->NextNodes()[0].ConditionID, "");
  // Node is a weak pointer: lock() gives the target, and expired() tells that a branch has none.
  EXPECT_EQ(c->NextNodes()[0].Node.lock(), back->End());
  EXPECT_EQ(c->NextNodes()[1].Node.lock(), back->GetNode("i"));
  EXPECT_TRUE(c->NextNodes()[2].Node.expired());
  EXPECT_NE(json.find(R"("nextNodes":[{"targetNodeId":"__end__"},{"targetNodeId":"i","conditionId":"big"},)"
                      R"({"targetNodeId":"","conditionId":"spare"}])"),
            std::string::npos);
  EXPECT_NE(json.find(R"("description":"\u003cdesc\u003e \u0026 more")"), std::string::npos);
  EXPECT_NE(json.find(R"("execConfig":{"a":[true,null,"x"],"b":1})"), std::string::npos);
  auto* p = Fake(back->GetNode("p"));
  ASSERT_TRUE(p);
  // The executor is created anew during the restore and must be bound to the restored node's ID.
  EXPECT_EQ(p->backend->NodeID(), "p");
  EXPECT_EQ(back->GetNode("p")->GetPluginName(), "proc");
  EXPECT_EQ(std::dynamic_pointer_cast<InternalCallNode>(back->GetNode("i"))->GetCalledFlows(),
            (std::vector<fcc::CalledFlow>{{"call-1", "h2"}, {"call-2", "h3"}}));
  EXPECT_TRUE(back->DataContract()->ParamDefinor().GetParam("name"));
  // Restored metadata is plain JSON values.
  EXPECT_EQ(back->GetNodeMetaData("p")->at("x"), platform::Value(10.0));
}

TEST_F(ChartJsonTest, ExportKeyFilter) {
  // The argument lists the metadata keys to keep; p also has dc_sessions, which must disappear.
  auto doc = Rich()->ToExport({"x", "y"});
  // Start and End come first, followed by p, c and i.
  ASSERT_EQ(doc.Nodes.size(), 5u);
  EXPECT_EQ(doc.Nodes[0].ID, "__start__");
  EXPECT_EQ(doc.Nodes[1].ID, "__end__");
  for (const auto& node : doc.Nodes) {
    if (node.ID == "p") {
      EXPECT_EQ(platform::ToJson(platform::Value(node.Meta)), R"({"x":10,"y":20.5})");
    } else {
      // Nodes without metadata export a null map, not an empty one.
      EXPECT_EQ(node.Meta, nullptr) << node.ID;
    }
  }
  // The designer sets the display mode on every node before sending.
  doc.Nodes[0].PluginDisplayMode = "sidebar";
  // The free MarshalJSON writes the edited document, whereas the chart's own method would export
  // the chart again without the display mode.
  EXPECT_NE(MarshalJSON(doc)->find(R"("pluginName":"start","pluginDisplayMode":"sidebar")"), std::string::npos);
}

TEST_F(ChartJsonTest, RestoringNodes) {
  // Has to exist before the restore, whose messages it collects.
  platform::LogCapture log;
  // Links such as w to c point at entries further down, so they can be resolved only once the
  // nodes exist. Each kind reads its own link member: c uses nextNodes and i uses nextNode. The
  // other member of each names "nowhere" and is ignored, or the restore would fail.
  auto chart = Restore(R"({"name":"n","nodes":[
    {"id":"s0","nodeKind":"Start"},
    {"id":"__end__","nodeKind":"End","label":"first end"},
    {"id":"__start__","label":"S","nodeKind":"Start","nextNode":{"targetNodeId":"w"}},
    {"id":"e2","label":"second end","nodeKind":"End"},
    {"id":"w","label":"W","nodeKind":"weird","pluginName":"missing","nextNode":{"targetNodeId":"c"}},
    {"id":"c","label":"C","nodeKind":"Condition","nextNodes":[{"targetNodeId":"e2","conditionId":"k"}],
     "nextNode":{"targetNodeId":"nowhere"}},
    {"id":"i","label":"I","nodeKind":"InternalCall","calledFlows":[{"callId":"c1","targetHandlerId":"h"}],
     "nextNode":{"targetNodeId":"e2"},"nextNodes":[{"targetNodeId":"nowhere"}]}
  ]})");
  // The last Start and End entries win.
  EXPECT_EQ(chart->Start()->Label(), "S");
  // The End node keeps the ID from the JSON, and links to "e2" resolve to it.
  EXPECT_EQ(chart->End()->ID(), "e2");
  // An unknown kind is a process node; an unregistered plug-in leaves the
  // node without executor.
  auto w = chart->GetNode("w");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->NodeKind(), fcc::Process);
  EXPECT_EQ(w->GetExecutor(), nullptr);
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "[FlowChart] 恢复节点 \"w\" 执行器失败（已跳过）：未注册的插件执行器：\"missing\""});
  // A condition node without default entry gets one without target.
  auto c = std::dynamic_pointer_cast<ConditionNode>(chart->GetNode("c"));
  // The listed entry k keeps its place and the added default follows it, so here the default is
  // not at index 0.
  ASSERT_EQ(c->NextNodes().size(), 2u);
  EXPECT_EQ(c->NextNodes()[0].Node.lock(), chart->End());
  EXPECT_EQ(c->NextNodes()[1].ConditionID, "");
  EXPECT_EQ(std::dynamic_pointer_cast<InternalCallNode>(chart->GetNode("i"))->GetCalledFlows().size(), 1u);
  // Validation then reports what is missing.
  EXPECT_EQ(Msg(chart->Validate()), "节点 \"I\" 无法从 Start 节点到达");
}

TEST_F(ChartJsonTest, ExecutorBranchesAreRegisteredAgain) {
  auto labelled = std::make_shared<LabelledCondition>("labelled", fcc::Condition, nullptr);
  labelled->labels = {"k", "new"};
  struct Wrapper : testing::FakeFactory {
    using FakeFactory::FakeFactory;
    std::shared_ptr<LabelledCondition> exec;
    platform::Result<std::shared_ptr<fcc::Executor>> Create(const platform::MapPtr&,
                                                            std::shared_ptr<fcc::NodeBackend>) override {
      // Ignores the settings and the backend and hands out the prepared object, so the test can
      // choose its labels and compare identity at the end.
      return exec;
    }
  };
  auto wrapper = std::make_shared<Wrapper>("labelled", fcc::Condition);
  wrapper->exec = labelled;
  // Must come before the restore, which looks the factory up by the pluginName in the JSON.
  ASSERT_TRUE(fakes_.registry->Register(wrapper, "labelled"));

  auto chart = Restore(R"({"nodes":[
    {"id":"__start__","nodeKind":"Start","nextNode":{"targetNodeId":"c"}},
    {"id":"__end__","nodeKind":"End"},
    {"id":"c","nodeKind":"Condition","pluginName":"labelled",
     "nextNodes":[{"targetNodeId":"__end__"},{"targetNodeId":"__end__","conditionId":"k"}]}]})");
  auto c = std::dynamic_pointer_cast<ConditionNode>(chart->GetNode("c"));
  // The executor reports k and new. k is already in the JSON, so it is not added twice and keeps
  // its target; new is appended without one. With the default that makes three.
  ASSERT_EQ(c->NextNodes().size(), 3u);
  EXPECT_EQ(c->NextNodes()[1].ConditionID, "k");
  EXPECT_EQ(c->NextNodes()[1].Node.lock(), chart->End());
  EXPECT_EQ(c->NextNodes()[2].ConditionID, "new");
  EXPECT_TRUE(c->NextNodes()[2].Node.expired());
  EXPECT_EQ(c->GetExecutor(), labelled);
}

TEST_F(ChartJsonTest, DuplicateIDs) {
  platform::LogCapture log;
  // The second "a" is refused and its error is stored in the chart. The stored error then makes
  // the registration of b fail too, although its ID is unique. The dropped entry's link to
  // "nowhere" is not followed, so the restore still returns ok.
  auto chart = Restore(R"({"nodes":[
    {"id":"__start__","nodeKind":"Start","nextNode":{"targetNodeId":"a"}},{"id":"__end__","nodeKind":"End"},
    {"id":"a","label":"A","nodeKind":"Process","nextNode":{"targetNodeId":"__end__"}},
    {"id":"a","label":"A2","nodeKind":"Process","nextNode":{"targetNodeId":"nowhere"}},
    {"id":"b","nodeKind":"Process"}]})");
  // For ordinary nodes the first entry wins, unlike Start and End, where the last one does.
  EXPECT_EQ(chart->GetNode("a")->Label(), "A");
  EXPECT_EQ(chart->GetNode("b"), nullptr);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"[FlowChart] 节点 \"a\" 注册失败（已跳过）：节点 ID \"a\" 重复",
                                                      "[FlowChart] 节点 \"b\" 注册失败（已跳过）：节点 ID \"a\" 重复"}));
  // The restore reported success, so the stored error is where a caller learns of the duplicate.
  EXPECT_EQ(Msg(chart->Error()), "节点 ID \"a\" 重复");
}

TEST_F(ChartJsonTest, Failures) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;
  };
  // Each text is compared in full. The bad contract case also lacks a Start node but reports the
  // contract, which shows that the contract is restored first. The two links to "s" fail although
  // the node exists, because the Start node is not accepted as a target.
  const Case kCases[] = {
      {"not JSON", "{", "解析流程图 JSON 失败：unexpected end of JSON input"},
      {"trailing text", R"({"nodes":[]} x)", "解析流程图 JSON 失败：invalid character 'x' after top-level value"},
      {"wrong member type", R"({"nodes":{}})",
       "解析流程图 JSON 失败：json: cannot unmarshal object into field nodes of type []record"},
      {"no start", R"({"nodes":[{"id":"e","nodeKind":"End"}]})", "流程图中缺少 Start 节点"},
      {"no end", R"({"nodes":[{"id":"s","nodeKind":"Start"}]})", "流程图中缺少 End 节点"},
      {"bad contract", R"({"dataContract":{"name":"x","kind":"object"},"nodes":[]})",
       "恢复 DataContract 失败：DataContract 根节点格式错误：期望 name=data, kind=object"},
      {"start to start", R"({"nodes":[{"id":"s","nodeKind":"Start","nextNode":{"targetNodeId":"s"}},)"
                         R"({"id":"e","nodeKind":"End"}]})",
       "Start 节点的后继 \"s\" 不存在"},
      {"link to the start node", R"({"nodes":[{"id":"s","nodeKind":"Start"},{"id":"e","nodeKind":"End"},)"
                                 R"({"id":"p","nodeKind":"Process","nextNode":{"targetNodeId":"s"}}]})",
       "节点 \"p\" 的后继 \"s\" 不存在"},
      {"branch to nowhere", R"({"nodes":[{"id":"s","nodeKind":"Start"},{"id":"e","nodeKind":"End"},)"
                            R"({"id":"c","nodeKind":"Condition","nextNodes":[{"targetNodeId":"x"}]}]})",
       "节点 \"c\" 的后继 \"x\" 不存在"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    platform::Status st;
    // Passing &st keeps Restore from expecting success.
    auto chart = Restore(c.json, &st);
    EXPECT_EQ(Msg(st), c.want);
    // Whatever is left behind is safe to use.
    EXPECT_FALSE(chart->Validate());
    // A chart left by a failed restore must be refused by Validate and get no engine, while its
    // export still works.
    EXPECT_FALSE(NewEngine(chart));
    EXPECT_TRUE(chart->MarshalJSON());
  }

  // A parse failure leaves the chart untouched.
  auto chart = Rich();
  const std::string before = *chart->MarshalJSON();
  // An array is valid JSON but not the expected object, so this fails before anything is taken
  // over.
  EXPECT_FALSE(chart->UnmarshalJSON("[]"));
  EXPECT_EQ(*chart->MarshalJSON(), before);
}

TEST_F(ChartJsonTest, StoredErrorIsKeptByARestore) {
  auto chart = fakes_.NewChart();
  // Plants an error before the restore, to show that a successful restore does not clear it.
  chart->setError(platform::Error("stored"));
  EXPECT_EQ(Msg(chart->UnmarshalJSON(*fakes_.NewChart()->MarshalJSON())), "ok");
  EXPECT_EQ(Msg(chart->Error()), "stored");
  // The restored chart has no link from Start either, yet the stored error is what gets reported.
  EXPECT_EQ(Msg(chart->ValidateFlow()), "stored");
}

}  // namespace
}  // namespace flowchart::flowchart
