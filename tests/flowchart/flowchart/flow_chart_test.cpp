// Test organization:
//   ChartModelTest     a new chart, the sticky error, executors on nodes,
//                      component injection, metadata, back-ends
//   ChartEditingTest   adding, connecting, disconnecting, branch IDs, deleting
#include "flowchart/flowchart/flow_chart.h"

#include <gtest/gtest.h>

#include "flowchart/flowchart/chart_export.h"
#include "flowchart/flowchart/fake_executors.h"

namespace flowchart::flowchart {
namespace {

using testing::Fake;
using testing::FakeExecutor;
using testing::FakeRegistry;
using testing::Msg;

// The successor's ID of a linear node ("" for none).
std::string NextID(const std::shared_ptr<flowNode>& node) {
  // The cast gives null for a null node and for one that is not linear, so "" means either of
  // these as well as a linear node without a successor.
  auto linear = std::dynamic_pointer_cast<linearNode>(node);
  auto next = linear ? linear->Next() : nullptr;
  return next ? next->ID() : "";
}

// "condition->target" for each branch of a condition node ("" targets for
// branches without one).
std::vector<std::string> Branches(const std::shared_ptr<flowNode>& node) {
  // Entries come out in the order in which the condition node keeps them, so comparisons against
  // this list check order too. The argument must be a condition node, as the result of the cast is
  // used directly.
  std::vector<std::string> out;
  for (const auto& e : std::dynamic_pointer_cast<ConditionNode>(node)->NextNodes()) {
    // An entry refers to its target weakly. An entry without a live target locks to null and
    // prints as "yes->", for example, while the default entry has the empty ID and prints as
    // "->x".
    auto t = e.Node.lock();
    out.push_back(e.ConditionID + "->" + (t ? t->ID() : ""));
  }
  return out;
}

// A component with no behaviour: the injection test compares only its pointer.
struct FakeComponent : fcc::FlowchartComponent {
  platform::Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  platform::Status UnmarshalJSON(std::string_view) override { return platform::Ok(); }
};

class ChartModelTest : public ::testing::Test {
 protected:
  // Must stay declared before chart_, whose initializer calls NewChart() on it. GoogleTest builds
  // a new fixture for each test, so stored errors and the factories' `made` lists do not carry
  // over.
  FakeRegistry fakes_;
  std::shared_ptr<FlowChart> chart_ = fakes_.NewChart();
};

TEST_F(ChartModelTest, NewChart) {
  ASSERT_TRUE(chart_->Start() && chart_->End());
  EXPECT_EQ(chart_->Start()->ID(), "__start__");
  EXPECT_EQ(chart_->Start()->Label(), "开始");
  EXPECT_EQ(chart_->End()->ID(), "__end__");
  EXPECT_EQ(chart_->End()->Label(), "结束");
  // Start and end exist from the beginning but are not linked, and neither has an executor until a
  // test creates one.
  EXPECT_EQ(chart_->Start()->Next(), nullptr);
  EXPECT_EQ(chart_->Start()->GetExecutor(), nullptr);
  EXPECT_TRUE(chart_->NodeIDs().empty());
  // The two lists differ on the start node: NodeIDs() leaves it out and AllNodeIDs() has it. The
  // end node is in neither here, although GetNode() finds it.
  EXPECT_EQ(chart_->AllNodeIDs(), std::vector<std::string>{"__start__"});
  EXPECT_EQ(chart_->DataContract()->ParamDefinor().GetParamNamePath(), "data");
  EXPECT_EQ(Msg(chart_->Error()), "ok");
  EXPECT_EQ(chart_->GetNode("__end__"), chart_->End());

  // A missing registry does not make the factory function return null. The caller gets a chart
  // that carries the error and has no start or end node, so Error() has to be looked at before
  // Start() is used.
  auto bare = NewFlowChart("x", nullptr, nullptr);
  EXPECT_EQ(Msg(bare->Error()), "Registry 不能为 nil");
  EXPECT_EQ(bare->Start(), nullptr);
  EXPECT_EQ(bare->End(), nullptr);

  // A second start node is refused through the stored error, and the first one keeps its place.
  chart_->setStartNode(std::make_shared<StartNode>("s2", "s"));
  EXPECT_EQ(Msg(chart_->Error()), "Start 节点已存在");
  EXPECT_EQ(chart_->Start()->ID(), "__start__");
}

TEST_F(ChartModelTest, DuplicateIDIsStickyUntilCleared) {
  chart_->registerNode(std::make_shared<ProcessNode>("p", "a"));
  // The second "p" is rejected and stores the error. The first, labelled "a", stays registered, as
  // the label check below shows.
  chart_->registerNode(std::make_shared<ProcessNode>("p", "b"));
  EXPECT_EQ(Msg(chart_->Error()), "节点 ID \"p\" 重复");
  // "q" is a free ID, yet it is not registered, because the stored error stops the call.
  chart_->registerNode(std::make_shared<ProcessNode>("q", "q"));
  EXPECT_EQ(chart_->GetNode("q"), nullptr);
  EXPECT_EQ(chart_->GetNode("p")->Label(), "a");
  // The first error wins: storing another one does not overwrite it, so the message still names
  // the original cause.
  chart_->setError(platform::Error("later"));
  EXPECT_EQ(Msg(chart_->Error()), "节点 ID \"p\" 重复");

  chart_->ClearError();
  // The same call that had no effect above works once the error is cleared.
  chart_->registerNode(std::make_shared<ProcessNode>("q", "q"));
  EXPECT_NE(chart_->GetNode("q"), nullptr);
}

TEST_F(ChartModelTest, CreateExecutor) {
  auto p = chart_->Start()->AddNext("p", "P");
  ASSERT_TRUE(p);
  ASSERT_EQ(Msg(p->CreateExecutor("proc")), "ok");
  auto first = p->GetExecutor();
  EXPECT_EQ(p->GetPluginName(), "proc");
  // The factory passes the node's back-end on to the executor, and that back-end knows its node by
  // ID.
  EXPECT_EQ(Fake(p)->backend->NodeID(), "p");

  // Wrong kind: returned only, the old executor stays.
  EXPECT_EQ(Msg(p->CreateExecutor("cond")), "CreateExecutor 需要 Process 类型的执行器，\"cond\" 是 Condition");
  // A wrong kind is reported to the caller alone, so later edits of the chart are not blocked by
  // it.
  EXPECT_EQ(Msg(chart_->Error()), "ok");
  EXPECT_EQ(p->GetExecutor(), first);
  // The "cond" factory did make an executor before its kind was refused. That one is dropped
  // without a call to Clear().
  EXPECT_EQ(fakes_.cond->made.back()->clears, 0);

  // Unknown plug-in: stored, and returned again while stored.
  EXPECT_EQ(Msg(p->CreateExecutor("nope")), "创建执行器 \"nope\" 失败：未注册的插件执行器：\"nope\"");
  EXPECT_EQ(Msg(chart_->Error()), "创建执行器 \"nope\" 失败：未注册的插件执行器：\"nope\"");
  // The count is taken before the next call to show that a stored error stops CreateExecutor()
  // before the factory is asked for anything.
  size_t made = fakes_.proc->made.size();
  EXPECT_EQ(Msg(p->CreateExecutor("proc")), "创建执行器 \"nope\" 失败：未注册的插件执行器：\"nope\"");
  EXPECT_EQ(fakes_.proc->made.size(), made);
  chart_->ClearError();

  // Replacing clears the old executor once, before the new one is attached.
  auto* old = Fake(p);
  // Runs inside Clear() and sees the node still holding the old executor, which fixes the order:
  // clear first, then replace.
  old->onClear = [&] { EXPECT_EQ(p->GetExecutor().get(), old); };
  ASSERT_EQ(Msg(p->CreateExecutor("proc")), "ok");
  // Reading through the raw pointer is valid after the replacement because `first` and the
  // factory's `made` list still own the old executor.
  EXPECT_EQ(old->clears, 1);
  EXPECT_NE(p->GetExecutor(), first);

  ASSERT_EQ(Msg(p->ClearExecutor()), "ok");
  EXPECT_EQ(p->GetExecutor(), nullptr);
  // The plug-in name goes together with the executor.
  EXPECT_EQ(p->GetPluginName(), "");
}

TEST_F(ChartModelTest, ComponentsFollowTheRequestedIDs) {
  auto db = std::make_shared<FakeComponent>();
  ASSERT_TRUE(fakes_.components->Register(2, db, "dudoda"));
  // `setup` runs while the factory makes an executor, so it has to be set before CreateExecutor().
  // ID 2 is registered above and 9 is not.
  fakes_.proc->setup = [](FakeExecutor& e) { e.componentIDs = {2, 9}; };
  auto p = chart_->Start()->AddNext("p", "P");
  ASSERT_EQ(Msg(p->CreateExecutor("proc")), "ok");
  ASSERT_EQ(Fake(p)->injections, 1);
  // The result has one slot for each requested ID, in the requested order. The unknown 9 leaves a
  // null in slot 1 instead of shortening the list, so an executor can match components to IDs by
  // index but must check for null.
  ASSERT_EQ(Fake(p)->injected.size(), 2u);
  EXPECT_EQ(Fake(p)->injected[0], db);
  EXPECT_EQ(Fake(p)->injected[1], nullptr);
}

TEST_F(ChartModelTest, ClearingAConditionExecutor) {
  auto c = chart_->Start()->AddCondition("c", "C");
  ASSERT_EQ(Msg(c->CreateExecutor("cond")), "ok");
  // A branch ID has to be registered before anything can be connected to it.
  ASSERT_TRUE(c->RegisterConditionID("yes"));
  c->ConnectBranchTo("yes", "__end__");
  c->AddDefault("d", "D");  // a default branch to a process node does not block
  ASSERT_EQ(Msg(chart_->Error()), "ok");
  EXPECT_EQ(Msg(c->ClearExecutor()), "ok");

  ASSERT_EQ(Msg(c->CreateExecutor("cond")), "ok");
  // Disconnecting removes only the target. The ID "yes" stays registered, so AddBranch() can use
  // it again without a new registration.
  c->DisconnectBranch("yes");
  c->AddBranch("b", "B", "yes");
  ASSERT_EQ(Msg(chart_->Error()), "ok");
  // Now "yes" leads to process node "b", and that blocks clearing. Earlier the same branch led to
  // the end node and did not.
  EXPECT_EQ(Msg(c->ClearExecutor()), "条件节点 \"c\" 有条件分支关联了非 End 的下级节点，不能清除执行器");
  EXPECT_NE(c->GetExecutor(), nullptr);
}

TEST_F(ChartModelTest, MetadataIsSharedNotCopied) {
  // Null stands both for a node without metadata and for an unknown node.
  EXPECT_EQ(chart_->GetNodeMetaData("__start__"), nullptr);
  EXPECT_EQ(chart_->GetNodeMetaData("missing"), nullptr);
  chart_->SetNodeMetaData("missing", {{"x", 1}});

  // The map is held by shared pointer and only wrapped in a Value below, so the test can later
  // change it from outside the chart.
  auto record = platform::MakeMap({{"created_paths", platform::Value()}});
  chart_->SetNodeMetaData("__start__", {{"x", 1.5}, {"dc_sessions", platform::Value(record)}});
  auto all = chart_->GetNodeMetaData("__start__");
  ASSERT_TRUE(all);
  EXPECT_EQ(all, chart_->Start()->getMeta());
  // Picking by key returns a smaller map with just the keys that are present: "y" is not set yet,
  // so one entry comes back.
  auto picked = chart_->GetNodeMetaData("__start__", {"dc_sessions", "y"});
  ASSERT_EQ(picked->size(), 1u);
  // The picked map is a different one, but the nested record in it is the same object, not a copy.
  EXPECT_EQ(picked->at("dc_sessions").as_map(), record);

  // A change made through what was read is seen by later reads and exports.
  (*record)["created_paths"] = platform::Value("data.a");
  // Setting metadata again merges: "y" is added while "x" and "dc_sessions" stay. It goes into the
  // existing map, so `all`, read earlier, sees it too.
  chart_->SetNodeMetaData("__start__", {{"y", 2}});
  EXPECT_EQ(all->at("y"), platform::Value(2));
  auto doc = chart_->ToExport();
  EXPECT_EQ(platform::ToJson(platform::Value(doc.Nodes[0].Meta)),
            R"({"dc_sessions":{"created_paths":"data.a"},"x":1.5,"y":2})");
}

TEST_F(ChartModelTest, BackendsLookTheirNodeUpAgain) {
  auto c = chart_->Start()->AddCondition("c", "C");
  // Each call returns the node it added, so the chain builds start -> c -> p -> i, with p on the
  // default branch of c.
  auto call = c->AddDefault("p", "P")->AddInternalCall("i", "I");
  ASSERT_EQ(Msg(chart_->Error()), "ok");
  auto condBackend = std::dynamic_pointer_cast<fcc::ConditionNodeBackend>(c->NewBackend());
  auto callBackend = std::dynamic_pointer_cast<fcc::InternalCallNodeBackend>(call->NewBackend());
  ASSERT_TRUE(condBackend && callBackend);
  // Set after the back-ends were made, and still seen by them: the handler ID is read from the
  // chart at the time of the call.
  chart_->SetHandlerID("h1");
  EXPECT_EQ(callBackend->HandlerID(), "h1");
  EXPECT_EQ(condBackend->DataContract(), chart_->DataContract());

  ASSERT_TRUE(condBackend->RegisterConditionID("k"));
  // The default entry with its empty ID comes first, and a newly registered ID is appended without
  // a target.
  EXPECT_EQ(Branches(c), (std::vector<std::string>{"->p", "k->"}));
  EXPECT_EQ(Msg(condBackend->RegisterConditionID("k")), "条件 ID \"k\" 重复");
  ASSERT_TRUE(callBackend->SetCalledFlows({{"call-1", "h2"}}));
  EXPECT_EQ(chart_->CalledFlows(), (std::vector<fcc::CalledFlow>{{"call-1", "h2"}}));
  EXPECT_EQ(callBackend->GetCalledFlows().size(), 1u);

  call->Delete();
  condBackend->UnregisterConditionID("k");
  // Allowed because c has just one child, p, which takes its place. The local pointers c and call
  // still keep both node objects alive, so the errors below come from looking the ID up in the
  // chart and not from an expired node.
  c->Delete();
  ASSERT_EQ(Msg(chart_->Error()), "ok");
  EXPECT_EQ(Msg(condBackend->RegisterConditionID("z")), "节点 \"c\" 不是条件节点");
  EXPECT_EQ(Msg(callBackend->SetCalledFlows({})), "节点 \"i\" 不是内部调用节点");
  // This getter has no way to return an error, so a deleted node gives an empty list.
  EXPECT_TRUE(callBackend->GetCalledFlows().empty());
}

TEST_F(ChartModelTest, ClearAllKeepsExecutors) {
  ASSERT_TRUE(chart_->Start()->CreateExecutor("start"));
  ASSERT_TRUE(chart_->End()->CreateExecutor("end"));
  auto p = chart_->Start()->AddNext("p", "P");
  ASSERT_TRUE(p->CreateExecutor("proc"));
  chart_->ClearAll();
  // GetNode() gives all three the same pointer type, which the braced list needs; Start() and
  // End() return more specific types.
  for (const auto& node : {chart_->GetNode("__start__"), chart_->GetNode("__end__"), chart_->GetNode("p")}) {
    ASSERT_NE(Fake(node), nullptr);
    EXPECT_EQ(Fake(node)->clears, 1);
  }
}

class ChartEditingTest : public ChartModelTest {};

TEST_F(ChartEditingTest, AddingInsertsAfterTheSource) {
  // Gives start a successor first, so that AddNext() has a link to split: start -> end becomes
  // start -> a -> end.
  chart_->Start()->ConnectTo("__end__");
  auto a = chart_->Start()->AddNext("a", "A");
  ASSERT_TRUE(a);
  EXPECT_EQ(NextID(chart_->Start()), "a");
  EXPECT_EQ(NextID(a), "__end__");

  auto c = a->AddCondition("c", "C");
  // The inserted condition node takes over a's old successor through its default entry, so the
  // path to the end node is not lost.
  EXPECT_EQ(Branches(c), std::vector<std::string>{"->__end__"});
  EXPECT_EQ(NextID(a), "c");

  // A new condition node on a branch takes the branch's old target as its
  // default branch.
  ASSERT_TRUE(c->RegisterConditionID("yes"));
  c->ConnectBranchTo("yes", "__end__");
  auto c2 = c->AddConditionBranch("c2", "C2", "yes");
  ASSERT_TRUE(c2);
  EXPECT_EQ(Branches(c), (std::vector<std::string>{"->__end__", "yes->c2"}));
  EXPECT_EQ(Branches(c2), std::vector<std::string>{"->__end__"});

  // An unregistered branch ID is refused before the node is made, so no orphan "x" stays in the
  // chart.
  EXPECT_EQ(c->AddBranch("x", "X", "no"), nullptr);
  EXPECT_EQ(Msg(chart_->Error()), "条件节点 \"c\" 未注册 conditionID \"no\"");
  EXPECT_EQ(chart_->GetNode("x"), nullptr);
  chart_->ClearError();
  // The empty ID belongs to the default entry, which AddDefault() serves. AddBranch() rejects it
  // with a message of its own.
  EXPECT_EQ(c->AddBranch("x", "X", ""), nullptr);
  EXPECT_EQ(Msg(chart_->Error()), "条件节点 \"c\" AddBranch 的 conditionID 不能为空");
  chart_->ClearError();

  // The default entry gone, AddDefault appends a new one.
  c->DisconnectDefault();
  // Works only after the disconnect above, as an entry that still has a target cannot be
  // unregistered.
  ASSERT_TRUE(c->UnregisterConditionID(""));
  auto d = c->AddInternalCallDefault("d", "D");
  ASSERT_TRUE(d);
  // The new default entry stands after "yes", so code must find the default by its empty ID and
  // not by position.
  EXPECT_EQ(Branches(c), (std::vector<std::string>{"yes->c2", "->d"}));
  EXPECT_EQ(NextID(d), "");

  EXPECT_EQ(a->AddNext("a", "again"), nullptr);
  EXPECT_EQ(Msg(chart_->Error()), "节点 ID \"a\" 重复");
}

TEST_F(ChartEditingTest, Connecting) {
  auto a = chart_->Start()->AddNext("a", "A");
  auto b = a->AddNext("b", "B");
  b->ConnectTo("__end__");
  ASSERT_EQ(Msg(chart_->Error()), "ok");

  // A table of refused edits, each with the one message it must store.
  struct Case {
    const char* name;
    std::function<void()> edit;
    const char* want;
  };
  const Case kCases[] = {
      {"occupied successor before the target", [&] { a->ConnectTo("missing"); },
       "节点 \"a\" 已有非 End 下级，不能 ConnectTo"},
      {"missing target", [&] { b->ConnectTo("missing"); }, "目标节点 \"missing\" 不存在"},
      {"start", [&] { b->ConnectTo("__start__"); }, "不能连接到 Start 节点"},
      {"self", [&] { b->ConnectTo("b"); }, "不能连接到自身"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Without this, the error of the previous case would stay stored and hide the next one.
    chart_->ClearError();
    c.edit();
    EXPECT_EQ(Msg(chart_->Error()), c.want);
  }
  chart_->ClearError();

  // A successor that is the end node may be replaced, also by a node
  // upstream: a loop.
  b->ConnectTo("a");
  EXPECT_EQ(Msg(chart_->Error()), "ok");
  // The chart now holds the loop a -> b -> a; connecting does not reject cycles.
  EXPECT_EQ(NextID(b), "a");
  b->Disconnect();
  EXPECT_EQ(NextID(b), "");

  auto c = b->AddCondition("c", "C");
  ASSERT_TRUE(c->RegisterConditionID("k"));
  // Both the ID and the target are wrong, and the target is reported, so it is checked first. The
  // next call has a valid target and therefore reaches the check of the ID.
  c->ConnectBranchTo("nope", "missing");
  EXPECT_EQ(Msg(chart_->Error()), "目标节点 \"missing\" 不存在");
  chart_->ClearError();
  c->ConnectBranchTo("nope", "a");
  EXPECT_EQ(Msg(chart_->Error()), "未找到 conditionID \"nope\"");
  chart_->ClearError();
  c->ConnectBranchTo("k", "c");
  EXPECT_EQ(Msg(chart_->Error()), "不能连接到自身");
  chart_->ClearError();
  c->ConnectBranchTo("k", "a");
  c->ConnectDefaultTo("__end__");
  ASSERT_EQ(Msg(chart_->Error()), "ok");
  // Branch "k" already leads to "a", which is not the end node, so it must be disconnected before
  // it can point elsewhere. The link stays as it was.
  c->ConnectBranchTo("k", "b");
  EXPECT_EQ(Msg(chart_->Error()), "分支 \"k\" 已有非 End 下级，不能 ConnectBranchTo");
  EXPECT_EQ(Branches(c), (std::vector<std::string>{"->__end__", "k->a"}));
}

TEST_F(ChartEditingTest, BranchIDs) {
  auto c = chart_->Start()->AddCondition("c", "C");
  for (const char* id : {"a", "b", "d"}) ASSERT_TRUE(c->RegisterConditionID(id));
  // A condition node starts with the default entry, whose ID is the empty string, so registering
  // "" counts as a duplicate.
  EXPECT_EQ(Msg(c->RegisterConditionID("")), "条件 ID \"\" 重复");
  c->ConnectBranchTo("b", "__end__");
  EXPECT_EQ(Msg(c->UnregisterConditionID("b")), "条件 \"b\" 被分支引用，不能删除");
  c->DisconnectBranch("b");
  EXPECT_EQ(Msg(c->UnregisterConditionID("b")), "ok");
  // Removing an ID that was never registered is a success, not an error.
  EXPECT_EQ(Msg(c->UnregisterConditionID("unknown")), "ok");
  // The entries around the removed "b" keep their order.
  EXPECT_EQ(Branches(c), (std::vector<std::string>{"->", "a->", "d->"}));

  // Branch IDs are not stopped by a stored error.
  chart_->setError(platform::Error("stored"));
  EXPECT_EQ(Msg(c->RegisterConditionID("e")), "ok");
}

TEST_F(ChartEditingTest, Deleting) {
  // start -> a -> c {default -> x, k -> end} ; x -> end
  auto a = chart_->Start()->AddNext("a", "A");
  ASSERT_TRUE(a->CreateExecutor("proc"));
  auto c = a->AddCondition("c", "C");
  auto x = c->AddDefault("x", "X");
  x->ConnectTo("__end__");
  ASSERT_TRUE(c->RegisterConditionID("k"));
  c->ConnectBranchTo("k", "__end__");
  ASSERT_EQ(Msg(chart_->Error()), "ok");

  // The condition node's one child other than the end node takes its place.
  c->Delete();
  ASSERT_EQ(Msg(chart_->Error()), "ok");
  EXPECT_EQ(chart_->GetNode("c"), nullptr);
  // Branch "k" led to the end node and does not count as a child. That leaves x alone, so a is
  // linked straight to it.
  EXPECT_EQ(NextID(a), "x");

  // A deleted process node's executor is cleared and its parents linked on.
  auto* aExec = Fake(a);
  a->Delete();
  // The factory's `made` list keeps the executor alive after its node has left the chart, so its
  // counter can still be read.
  EXPECT_EQ(aExec->clears, 1);
  EXPECT_EQ(NextID(chart_->Start()), "x");
  EXPECT_EQ(chart_->GetNode("a"), nullptr);

  // Without a successor, its parents are left without one.
  x->Disconnect();
  x->Delete();
  EXPECT_EQ(NextID(chart_->Start()), "");
}

TEST_F(ChartEditingTest, DeletingAConditionWithTwoChildrenIsRefused) {
  auto c = chart_->Start()->AddCondition("c", "C");
  ASSERT_TRUE(c->RegisterConditionID("k"));
  auto x = c->AddDefault("x", "X");
  c->AddBranch("y", "Y", "k");
  c->Delete();
  EXPECT_EQ(Msg(chart_->Error()), "条件节点 \"c\" 有 2 个下级节点，无法删除");
  chart_->ClearError();

  // Only the link is cut: "y" stays in the chart, and "k" is free to be connected to "x".
  c->DisconnectBranch("k");
  c->ConnectBranchTo("k", "x");  // two branches to one node count twice
  ASSERT_EQ(Msg(chart_->Error()), "ok");
  c->Delete();
  EXPECT_EQ(Msg(chart_->Error()), "条件节点 \"c\" 有 2 个下级节点，无法删除");
  EXPECT_NE(chart_->GetNode("c"), nullptr);
}

TEST_F(ChartEditingTest, DeletingNeverLinksANodeToItself) {
  auto d = chart_->Start()->AddNext("d", "D");
  auto x = d->AddNext("x", "X");
  // Closes the loop d -> x -> d, so d has two parents: start and its own successor x.
  x->ConnectTo("d");
  ASSERT_EQ(Msg(chart_->Error()), "ok");
  d->Delete();
  EXPECT_EQ(NextID(chart_->Start()), "x");
  // Linking d's parents to d's successor would give x -> x. That one link is left out, while start
  // is still joined to x.
  EXPECT_EQ(NextID(x), "");
}

TEST_F(ChartEditingTest, NothingChangesWhileAnErrorIsStored) {
  auto a = chart_->Start()->AddNext("a", "A");
  auto c = a->AddCondition("c", "C");
  ASSERT_TRUE(c->RegisterConditionID("k"));
  auto b = c->AddBranch("b", "B", "k");
  b->ConnectTo("__end__");
  c->ConnectDefaultTo("__end__");
  ASSERT_EQ(Msg(chart_->Error()), "ok");
  // A snapshot of the whole chart. Most of the edits below return nothing, so comparing the JSON
  // afterwards is what shows that none of them took effect.
  const std::string before = *chart_->MarshalJSON();

  chart_->setError(platform::Error("stored"));
  EXPECT_EQ(a->AddNext("n1", "N"), nullptr);
  EXPECT_EQ(a->AddCondition("n2", "N"), nullptr);
  // Valid in itself, since "k" is registered; the stored error alone makes it return null.
  EXPECT_EQ(c->AddBranch("n3", "N", "k"), nullptr);
  EXPECT_EQ(c->AddDefault("n4", "N"), nullptr);
  b->Disconnect();
  b->ConnectTo("a");
  c->DisconnectBranch("k");
  c->DisconnectDefault();
  c->ConnectBranchTo("k", "a");
  b->Delete();
  c->Delete();
  // CreateExecutor() returns the stored error, not one of its own.
  EXPECT_EQ(Msg(b->CreateExecutor("proc")), "stored");
  EXPECT_EQ(*chart_->MarshalJSON(), before);
  EXPECT_EQ(Msg(chart_->Error()), "stored");
}

}  // namespace
}  // namespace flowchart::flowchart
