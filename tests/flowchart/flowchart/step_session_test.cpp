// Test organization:
//   StepSessionTest   sessions of a start -> end chart, of a chart with a
//                     condition, a failing node, ExecAll, unknown sessions,
//                     sessions that cannot start, a node deleted under a
//                     session, a chart cleared under sessions (its handler
//                     removed), the log entry's JSON,
//                     idle sessions dropped, the oldest dropped at the cap
//   SampleInputTest   samples of input schemas
#include "flowchart/flowchart/step_session.h"

#include <gtest/gtest.h>

#include "flowchart/flowchart/fake_executors.h"
#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchart/sample_input.h"
#include "platform/time.h"

namespace flowchart::flowchart {
namespace {

using testing::Fake;
using testing::FakeRegistry;
using testing::Msg;

std::string Json(const ExecutionLogEntry& e) {
  platform::JsonWriter w;
  WriteJSON(w, e);
  return w.Take();
}

std::string Json(const std::vector<ExecutionLogEntry>& logs) {
  std::string out;
  for (const auto& e : logs) out += Json(e) + "\n";
  return out;
}

class StepSessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<FlowChart> Chart() {
    auto chart = fakes_.NewChart();
    EXPECT_TRUE(chart->Start()->CreateExecutor("start"));
    EXPECT_TRUE(chart->End()->CreateExecutor("end"));
    return chart;
  }

  // start -> c {default -> p, big -> end}; p -> end.
  std::shared_ptr<FlowChart> WithCondition(std::string branch) {
    auto chart = Chart();
    auto c = chart->Start()->AddCondition("c", "判断");
    EXPECT_TRUE(c->CreateExecutor("cond"));
    Fake(c)->run = [branch](fcc::ExecutionContext&) -> platform::Result<std::string> { return branch; };
    EXPECT_TRUE(c->RegisterConditionID("big"));
    c->ConnectBranchTo("big", "__end__");
    auto p = c->AddDefault("p", "处理");
    EXPECT_TRUE(p->CreateExecutor("proc"));
    p->ConnectTo("__end__");
    EXPECT_EQ(Msg(chart->Error()), "ok");
    return chart;
  }

  FakeRegistry fakes_;
  StepSessionManager manager_;
};

TEST_F(StepSessionTest, StartToEnd) {
  auto chart = Chart();
  chart->Start()->ConnectTo("__end__");
  auto session = manager_.NewSession(chart, R"({"a":1})");
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ((*session)->ID().size(), 32u);
  EXPECT_TRUE((*session)->Finished());
  EXPECT_EQ(Json((*session)->Logs()),
            R"({"step":1,"nodeId":"__start__","nodeLabel":"开始","nodeKind":"Start","status":"success","branchInfo":"数据已加载"})"
            "\n");
  EXPECT_EQ((*session)->DataBoardJSON(), R"({"a":1})");
  EXPECT_EQ((*session)->EndOutputJSON(), R"({"a":1})");
  EXPECT_EQ(manager_.EndOutputJSON((*session)->ID()), R"({"a":1})");

  for (int step : {2, 3}) {
    auto next = manager_.ExecStep((*session)->ID());
    ASSERT_TRUE(next);
    EXPECT_EQ(Json(next->Log), fmt::format(R"({{"step":{},"nodeId":"__end__","nodeLabel":"结束","nodeKind":"End",)"
                                           R"("status":"success","branchInfo":"执行完成"}})",
                                           step));
    EXPECT_EQ(next->DataBoard, R"({"a":1})");
  }
}

TEST_F(StepSessionTest, BranchInfo) {
  auto viaDefault = *manager_.NewSession(WithCondition(""), "{}");
  EXPECT_FALSE(viaDefault->Finished());
  auto step = *manager_.ExecStep(viaDefault->ID());
  EXPECT_EQ(Json(step.Log), R"({"step":2,"nodeId":"c","nodeLabel":"判断","nodeKind":"Condition","status":"success"})");
  step = *manager_.ExecStep(viaDefault->ID());
  EXPECT_EQ(step.Log.NodeID, "p");
  EXPECT_TRUE(viaDefault->Finished());

  auto viaBranch = *manager_.NewSession(WithCondition("big"), "{}");
  step = *manager_.ExecStep(viaBranch->ID());
  EXPECT_EQ(step.Log.BranchInfo, "分支: big");
  EXPECT_TRUE(viaBranch->Finished());
}

TEST_F(StepSessionTest, AFailedStepEndsTheSessionAndIsReportedAgain) {
  auto chart = WithCondition("");
  Fake(chart->GetNode("p"))->run = [](fcc::ExecutionContext& ctx) -> platform::Result<std::string> {
    TRY(ctx.DataBoard->SetNodeData("data.partial", true));
    return platform::Errorf("写库失败");
  };
  auto session = *manager_.NewSession(chart, "{}");
  ASSERT_TRUE(manager_.ExecStep(session->ID()));
  auto failed = *manager_.ExecStep(session->ID());
  EXPECT_EQ(Json(failed.Log),
            R"({"step":3,"nodeId":"p","nodeLabel":"处理","nodeKind":"Process","status":"error","error":"写库失败"})");
  // What the node wrote before failing stays on the board.
  EXPECT_EQ(failed.DataBoard, R"({"partial":true})");
  EXPECT_TRUE(session->Finished());
  EXPECT_EQ(session->EndOutputJSON(), "");

  auto again = *manager_.ExecStep(session->ID());
  EXPECT_EQ(Json(again.Log),
            R"({"step":4,"nodeId":"__end__","nodeLabel":"结束","nodeKind":"End","status":"error","error":"写库失败"})");
}

TEST_F(StepSessionTest, ANodeDeletedUnderTheSessionEndsItWithAnError) {
  auto chart = WithCondition("");
  bool ran = false;
  Fake(chart->GetNode("p"))->run = [&ran](fcc::ExecutionContext&) -> platform::Result<std::string> {
    ran = true;
    return std::string();
  };
  auto session = *manager_.NewSession(chart, "{}");
  ASSERT_EQ(manager_.ExecStep(session->ID())->Log.NodeID, "c");  // the session now stands on p
  auto p = std::dynamic_pointer_cast<ProcessNode>(chart->GetNode("p"));
  ASSERT_TRUE(p);
  p->Delete();
  ASSERT_EQ(Msg(chart->Error()), "ok");

  auto step = *manager_.ExecStep(session->ID());
  EXPECT_EQ(Json(step.Log), R"({"step":3,"nodeId":"p","nodeLabel":"处理","nodeKind":"Process","status":"error",)"
                            R"("error":"节点 \"p\" 已从流程图中删除，运行终止"})");
  EXPECT_FALSE(ran);
  EXPECT_TRUE(session->Finished());
}

// Removing a handler clears its whole chart (ClearAll): every executor has
// lost its settings, so what a session would run next is no longer the flow.
TEST_F(StepSessionTest, AChartClearedUnderTheSessionEndsItWithAnError) {
  auto chart = WithCondition("");
  int ran = 0;
  Fake(chart->GetNode("p"))->run = [&ran](fcc::ExecutionContext&) -> platform::Result<std::string> {
    ++ran;
    return std::string();
  };
  auto stepped = *manager_.NewSession(chart, "{}");
  ASSERT_EQ(manager_.ExecStep(stepped->ID())->Log.NodeID, "c");  // stands on p
  auto whole = *manager_.NewSession(chart, "{}");
  chart->ClearAll();

  auto step = *manager_.ExecStep(stepped->ID());
  EXPECT_EQ(Json(step.Log), R"({"step":3,"nodeId":"p","nodeLabel":"处理","nodeKind":"Process","status":"error",)"
                            R"("error":"流程图所属的 Handler 已删除，运行终止"})");
  EXPECT_TRUE(stepped->Finished());

  auto all = *manager_.ExecAll(whole->ID());
  ASSERT_EQ(all.Logs.size(), 2u);
  EXPECT_EQ(Json(all.Logs[1]), R"({"step":2,"nodeId":"c","nodeLabel":"判断","nodeKind":"Condition","status":"error",)"
                               R"("error":"流程图所属的 Handler 已删除，运行终止"})");
  EXPECT_TRUE(whole->Finished());
  EXPECT_EQ(ran, 0);
}

TEST_F(StepSessionTest, ExecAll) {
  auto session = *manager_.NewSession(WithCondition(""), R"({"k":"v"})");
  auto all = manager_.ExecAll(session->ID());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->Logs.size(), 3u);
  EXPECT_EQ(all->Logs[2].NodeID, "p");
  EXPECT_EQ(all->DataBoard, R"({"k":"v"})");
  // A finished session runs nothing more.
  auto again = *manager_.ExecAll(session->ID());
  EXPECT_EQ(again.Logs.size(), 3u);
}

TEST_F(StepSessionTest, UnknownAndRemovedSessions) {
  auto chart = Chart();
  chart->Start()->ConnectTo("__end__");
  auto session = *manager_.NewSession(chart, "{}");
  manager_.RemoveSession(session->ID());
  manager_.RemoveSession("never");
  EXPECT_EQ(Msg(manager_.ExecStep(session->ID()).error()), "会话不存在或已过期");
  EXPECT_EQ(Msg(manager_.ExecAll("never").error()), "会话不存在或已过期");
  EXPECT_EQ(manager_.EndOutputJSON(session->ID()), "");
}

TEST_F(StepSessionTest, SessionsThatCannotStart) {
  EXPECT_EQ(Msg(manager_.NewSession(Chart(), "{}").error()), "流程图未就绪：Start 节点无法到达 End 节点");
  auto chart = Chart();
  chart->Start()->ConnectTo("__end__");
  auto bad = manager_.NewSession(chart, "[1]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("会话初始化失败：解析 JSON 数据失败：", 0), 0u) << bad.error().message();
}

// The message of a failed step or run, "ok" for a success.
template <class T>
std::string Failure(const platform::Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

TEST_F(StepSessionTest, IdleSessionsAreDropped) {
  auto t = std::chrono::steady_clock::time_point{};
  manager_.TEST_SetClock([&] { return t; });
  auto chart = WithCondition("");
  const std::string used = (*manager_.NewSession(chart, "{}"))->ID();
  const std::string idle = (*manager_.NewSession(chart, "{}"))->ID();
  t += kStepSessionIdleTimeout;  // exactly the limit: still there
  EXPECT_TRUE(manager_.ExecStep(used));
  t += std::chrono::seconds(1);
  EXPECT_EQ(Failure(manager_.ExecStep(idle)), "会话不存在或已过期");
  EXPECT_TRUE(manager_.ExecStep(used));  // its last step was a second ago
  EXPECT_EQ(manager_.size(), 1u);
  t += kStepSessionIdleTimeout + std::chrono::seconds(1);
  EXPECT_EQ(Failure(manager_.ExecAll(used)), "会话不存在或已过期");
  EXPECT_EQ(manager_.EndOutputJSON(used), "");
}

// Sessions with large inputs: the kept inputs stay under their bound, the
// least recently used going first, as at the count's cap.
TEST_F(StepSessionTest, LargeInputsPushTheLeastRecentlyUsedOut) {
  auto t = std::chrono::steady_clock::time_point{};
  manager_.TEST_SetClock([&] { return t; });
  auto chart = WithCondition("");
  const std::string input = R"({"k":")" + std::string(10u << 20, 'x') + R"("})";
  static_assert(3 * (10u << 20) + 100 < kMaxStepSessionBytes && 4 * (10u << 20) > kMaxStepSessionBytes);
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    t += std::chrono::milliseconds(1);
    auto session = manager_.NewSession(chart, input);
    ASSERT_TRUE(session) << session.error().message();
    ids.push_back((*session)->ID());
  }
  EXPECT_EQ(manager_.size(), 3u);
  EXPECT_EQ(Failure(manager_.ExecStep(ids[0])), "会话不存在或已过期");
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(manager_.ExecStep(ids[i])) << i;
  // Small sessions still fit beside them.
  EXPECT_TRUE(manager_.NewSession(chart, "{}"));
  EXPECT_EQ(manager_.size(), 4u);
}

// Sessions sent little whose steps read much (a query, say): what their
// boards hold counts as their inputs do, so they push the least recently
// used out as well; a session past the bound on its own stays.
TEST_F(StepSessionTest, LargeBoardsFromSmallInputsPushTheLeastRecentlyUsedOut) {
  auto t = std::chrono::steady_clock::time_point{};
  manager_.TEST_SetClock([&] { return t; });
  auto chart = WithCondition("");
  // The end node outputs the board: a session holds its text twice.
  size_t size = 5u << 20;
  Fake(chart->GetNode("p"))->run = [&size](fcc::ExecutionContext& ctx) -> platform::Result<std::string> {
    TRY(ctx.DataBoard->SetNodeData("data.rows", std::string(size, 'x')));
    return std::string();
  };
  static_assert(3 * 2 * (5u << 20) + 200 < kMaxStepSessionBytes && 4 * 2 * (5u << 20) > kMaxStepSessionBytes);
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    t += std::chrono::milliseconds(1);
    auto session = manager_.NewSession(chart, "{}");
    ASSERT_TRUE(session) << session.error().message();
    ids.push_back((*session)->ID());
    ASSERT_TRUE(manager_.ExecStep(ids.back()));  // the condition
    auto step = manager_.ExecStep(ids.back());   // the node, which fills the board
    ASSERT_TRUE(step);
    EXPECT_GT(step->DataBoard.size(), size);
  }
  EXPECT_EQ(manager_.size(), 3u);
  EXPECT_EQ(Failure(manager_.ExecStep(ids[0])), "会话不存在或已过期");
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(manager_.ExecStep(ids[i])) << i;

  // A run to the end counts too; one that holds more than the bound by
  // itself is kept alone.
  size = kMaxStepSessionBytes;
  t += std::chrono::milliseconds(1);
  const std::string huge = (*manager_.NewSession(chart, "{}"))->ID();
  EXPECT_EQ(manager_.size(), 4u);
  ASSERT_TRUE(manager_.ExecAll(huge));
  EXPECT_EQ(manager_.size(), 1u);
  EXPECT_TRUE(manager_.ExecStep(huge));
}

TEST_F(StepSessionTest, TheLeastRecentlyUsedGoesAtTheCap) {
  auto t = std::chrono::steady_clock::time_point{};
  manager_.TEST_SetClock([&] { return t; });
  auto chart = WithCondition("");
  std::vector<std::string> ids;
  for (size_t i = 0; i < kMaxStepSessions; ++i) {
    t += std::chrono::milliseconds(1);
    ids.push_back((*manager_.NewSession(chart, "{}"))->ID());
  }
  t += std::chrono::milliseconds(1);
  EXPECT_TRUE(manager_.ExecStep(ids[0]));  // now the first is the newest in use
  t += std::chrono::milliseconds(1);
  const std::string extra = (*manager_.NewSession(chart, "{}"))->ID();
  EXPECT_EQ(manager_.size(), kMaxStepSessions);
  EXPECT_TRUE(manager_.ExecStep(ids[0]));
  EXPECT_EQ(Failure(manager_.ExecStep(ids[1])), "会话不存在或已过期");
  EXPECT_TRUE(manager_.ExecStep(extra));
}

TEST(SampleInputTest, Shapes) {
  auto schema = platform::ParseJson(
      R"({"n":"int","o":{"b":"bool"},"arr":[{"t":"time"}],"s":"string","l":"long","B":"Bool","I":"Int32","f":"float",)"
      R"("d":"datetime","x":7})");
  auto sample = GenerateTemplateJSON(*schema->as_map());
  ASSERT_EQ(sample->size(), 10u);
  auto isText = [](const platform::Value& v) {
    return v.is_string() && v.as_string().size() == 11 && v.as_string().starts_with("value_");
  };
  auto isInt = [](const platform::Value& v) { return v.is_int() && v.as_int() >= 1 && v.as_int() <= 100; };
  auto isTime = [](const platform::Value& v) {
    auto t = platform::ParseTimeText(v.as_string());
    return v.as_string().size() == 20 && t && t->zone == "UTC";
  };
  const auto& m = *sample;
  EXPECT_TRUE(isInt(m.at("n")));
  EXPECT_TRUE(m.at("o").as_map()->at("b").is_bool());
  EXPECT_TRUE(isTime(m.at("arr").as_list()->at(0).as_map()->at("t")));
  EXPECT_TRUE(isText(m.at("s")));
  EXPECT_TRUE(isInt(m.at("l")));   // a long field's run refuses text
  EXPECT_TRUE(isText(m.at("B")));  // "bool" is compared exactly
  EXPECT_TRUE(isInt(m.at("I")));   // the numeric test ignores case
  EXPECT_TRUE(isInt(m.at("f")));
  EXPECT_TRUE(isTime(m.at("d")));
  EXPECT_TRUE(isText(m.at("x")));
}

}  // namespace
}  // namespace flowchart::flowchart
