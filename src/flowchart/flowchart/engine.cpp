#include "flowchart/flowchart/engine.h"

#include <exception>
#include <utility>

#include "flowchart/flowchart/analyzer.h"
#include "flowchart/flowchart/flow_chart.h"
#include "platform/gofmt.h"

namespace flowchart::flowchart {

namespace {

// The run whose node is executing on this thread: a run that the node starts
// (an internal call) is its callee and counts its steps there.
thread_local fcc::ExecutionContext* t_running = nullptr;

}  // namespace

using platform::Errorf;
using platform::Quote;
using platform::Result;
using platform::Status;
using platform::Wrapf;

Result<std::shared_ptr<const EnginePlan>> NewEnginePlan(std::shared_ptr<FlowChart> chart) {
  if (!chart) return Errorf("流程图未就绪：流程图为空");
  if (auto st = chart->Validate(); !st) return Wrapf(st.error(), "流程图未就绪：{}", st.error());
  auto required = AnalyzeFlowchartInputs(*chart);
  if (!required) return Wrapf(required.error(), "数据流分析失败：{}", required.error());
  return std::make_shared<const EnginePlan>(std::move(chart), std::move(*required));
}

Result<std::unique_ptr<FlowEngine>> NewEngine(std::shared_ptr<FlowChart> chart) {
  TRY_ASSIGN(auto plan, NewEnginePlan(std::move(chart)));
  return std::make_unique<FlowEngine>(std::move(plan));
}

Status FlowEngine::begin() {
  TRY(open(false));
  current_ = plan_->chart()->Start();
  return platform::Ok();
}

Status FlowEngine::open(bool borrow) {
  // The input moves into the run's context: a second run would start
  // without it.
  if (begun_) return Errorf("流程引擎只能运行一次，请为新的运行创建新的引擎");
  const auto& chart = plan_->chart();
  const auto& dc = chart->DataContract();
  if (!dc) return Errorf("创建 DataBoard 失败：数据合约为空");
  ctx_.emplace();
  // A share of the contract is an atomic count that every run of the chart
  // updates; a run that ends before the chart can change needs none.
  ctx_->DataContract = borrow ? std::shared_ptr<datacontract::DataContract>(std::shared_ptr<void>(), dc.get()) : dc;
  // The board likewise borrows the contract's nodes and the plan's
  // required fields.
  ctx_->DataBoard = borrow ? dc->BorrowDataBoard(plan_->requiredFields()) : dc->NewDataBoard(plan_->requiredFields());
  ctx_->Input = std::move(input_);
  ctx_->Caller = t_running;
  begun_ = true;
  finished_ = false;
  return platform::Ok();
}

Status FlowEngine::Execute() {
  // The chart stays as it is until the run ends (the caller holds the
  // App's lock): the run walks it without taking shares of its nodes.
  TRY(open(true));
  const flowNode* node = plan_->chart()->Start().get();
  stepResult result;
  while (!finished_) {
    if (!node) return Errorf("执行状态异常：当前节点为空");
    TRY(advance(node, result, false));
  }
  return platform::Ok();
}

std::optional<std::string_view> FlowEngine::OutputJSON() const {
  if (!ctx_ || ctx_->Output.empty()) return std::nullopt;
  return std::string_view(ctx_->Output);
}

Result<std::string> FlowEngine::executeWithProtection(const flowNode& node) {
  fcc::Executor* executor = node.RunExecutor();
  if (!executor) return Errorf("节点 {} 未设置执行器", Quote(node.ID()));
  struct running {
    fcc::ExecutionContext* saved;
    explicit running(fcc::ExecutionContext* ctx) : saved(std::exchange(t_running, ctx)) {}
    ~running() { t_running = saved; }
    running(const running&) = delete;
    running& operator=(const running&) = delete;
  } const scope(&*ctx_);
  try {
    return executor->Execute(*ctx_);
  } catch (const std::exception& e) {
    return Errorf("节点 {} 执行时崩溃：{}", Quote(node.ID()), e.what());
  } catch (...) {
    return Errorf("节点 {} 执行时崩溃：{}", Quote(node.ID()), "未知异常");
  }
}

Result<const flowNode*> FlowEngine::resolveNext(const flowNode& node, std::string_view conditionID) const {
  switch (node.NodeKind()) {
    case fcc::Start:
    case fcc::Process:
    case fcc::InternalCall: {
      const auto* linear = dynamic_cast<const linearNode*>(&node);
      if (const flowNode* next = linear ? linear->RunNext() : nullptr) return next;
      if (node.NodeKind() == fcc::Start) return Errorf("Start 节点 {} 没有后续节点", Quote(node.ID()));
      if (node.NodeKind() == fcc::Process) return Errorf("Process 节点 {} 没有后续节点", Quote(node.ID()));
      return Errorf("内部调用节点 {} 没有后续节点", Quote(node.ID()));
    }
    case fcc::Condition: {
      const auto* cond = dynamic_cast<const ConditionNode*>(&node);
      if (!cond) break;
      if (!conditionID.empty()) {
        for (const auto& entry : cond->NextNodes()) {
          // A matching branch is taken even without target; the next step
          // then reports the missing node.
          if (entry.ConditionID == conditionID) return entry.Node.lock().get();
        }
        return Errorf("条件节点 {} 返回的 conditionID {} 未找到", Quote(node.ID()), Quote(conditionID));
      }
      for (const auto& entry : cond->NextNodes()) {
        if (!entry.ConditionID.empty()) continue;
        if (auto target = entry.Node.lock()) return target.get();
      }
      return Errorf("条件节点 {} 的默认分支未设置", Quote(node.ID()));
    }
    default:
      break;
  }
  return Errorf("未知节点类型 {}", node.NodeKind() == fcc::End ? "*flowchart.EndNode" : "*flowchart.flowNode");
}

Status FlowEngine::step(stepResult& result) {
  if (!current_) return Errorf("执行状态异常：当前节点为空");
  const flowNode* node = current_.get();
  TRY(advance(node, result, true));
  // Kept between steps, also when the chart drops it meanwhile.
  if (node != current_.get()) current_ = node ? node->shared_from_this() : nullptr;
  return platform::Ok();
}

Status FlowEngine::advance(const flowNode*& node, stepResult& result, bool report) {
  if (++ctx_->Outermost().Steps > kMaxRunSteps) return Errorf("执行步数超过上限 {}，流程可能陷入死循环", kMaxRunSteps);

  // Asked of a run that has already reached the end node: the end
  // executor runs once more.
  if (node->NodeKind() == fcc::End) return finishAt(*node, result);

  if (report) {
    result.nodeID = node->ID();
    result.nodeLabel = node->Label();
    result.nodeKind = node->NodeKind();
  }
  // A step run stands on the live chart between steps: a node deleted
  // meanwhile has lost its executor's settings and its place in the flow.
  // Nor can it go on once the whole chart was cleared with its handler:
  // every executor has lost its settings.
  if (plan_->chart()->Cleared()) {
    auto gone = Errorf("流程图所属的 Handler 已删除，运行终止");
    result.err = gone.error();
    return gone;
  }
  if (!plan_->chart()->HoldsNode(*node)) {
    auto gone = Errorf("节点 {} 已从流程图中删除，运行终止", Quote(node->ID()));
    result.err = gone.error();
    return gone;
  }
  auto conditionID = executeWithProtection(*node);
  if (!conditionID) {
    result.err = conditionID.error();
    return std::unexpected(conditionID.error());
  }
  if (report && node->NodeKind() == fcc::Condition) result.branchID = *conditionID;

  TRY_ASSIGN(auto next, resolveNext(*node, *conditionID));
  // The end node's executor runs in the step that reaches it; when it
  // fails, the run stays on the node just run.
  if (next && next->NodeKind() == fcc::End) TRY(finishAt(*next, result));
  node = next;
  return platform::Ok();
}

Status FlowEngine::finishAt(const flowNode& end, stepResult& result) {
  if (end.RunExecutor()) {
    auto ran = executeWithProtection(end);
    if (!ran) {
      result.err = ran.error();
      return std::unexpected(ran.error());
    }
  }
  finished_ = true;
  return platform::Ok();
}

}  // namespace flowchart::flowchart
