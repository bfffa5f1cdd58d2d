// FlowEngine: one run of a flowchart. It makes the run's data board, then
// walks the chart from the start node, running each node's executor and
// following the branch it returns, until the end node's executor has written
// the run's output.
//
// What a run needs of the chart that does not change from run to run (the
// chart passed validation, and which request fields it requires) is an
// EnginePlan: made once, it can serve every run of the chart until the chart,
// its executors or its contract change. A run never writes shared state:
// its input, board and output live in the engine.
//
// Executors run inline, one after another, each under a guard that turns a
// thrown exception into the run's error. A run stops after kMaxRunSteps node
// steps, so a chart that loops forever cannot hold a request forever. The
// steps of the runs its nodes start (internal calls, at any depth) count
// against the same bound.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "datacontract/data_contract.h"
#include "flowchart/flowchart/flow_node.h"
#include "flowchart/flowchartcontract/execution_context.h"
#include "platform/error.h"

namespace flowchart::flowchart {

class FlowChart;

// The most node steps one run may take, those of the flows it calls
// included.
inline constexpr int64_t kMaxRunSteps = 100'000;

// A chart checked for running: it passed validation and its required inputs
// are known. Shared, read-only, by any number of runs at once.
class EnginePlan {
 public:
  EnginePlan(std::shared_ptr<FlowChart> chart, datacontract::RequiredFields requiredFields)
      : chart_(std::move(chart)), requiredFields_(std::move(requiredFields)) {}

  const std::shared_ptr<FlowChart>& chart() const { return chart_; }
  const datacontract::RequiredFields& requiredFields() const { return requiredFields_; }

 private:
  const std::shared_ptr<FlowChart> chart_;
  const datacontract::RequiredFields requiredFields_;
};

// Validates the chart ("流程图未就绪：%w") and analyses its required inputs
// ("数据流分析失败：%w").
platform::Result<std::shared_ptr<const EnginePlan>> NewEnginePlan(std::shared_ptr<FlowChart> chart);

// What one step reports (for step runs).
struct stepResult {
  std::string nodeID;
  std::string nodeLabel;
  fcc::NodeKind nodeKind = fcc::Start;
  // The condition ID the node's executor returned (empty for the default
  // branch and for every kind but condition).
  std::string branchID;
  // The failure of the node's own execution, or of the end executor run in
  // the same step.
  std::optional<platform::Error> err;
};

class FlowEngine {
 public:
  explicit FlowEngine(std::shared_ptr<const EnginePlan> plan) : plan_(std::move(plan)) {}
  FlowEngine(const FlowEngine&) = delete;
  FlowEngine& operator=(const FlowEngine&) = delete;

  // The run's request body, loaded into the board by the start executor
  // (empty means "{}"). Call before begin / Execute.
  void SetInput(std::string input) { input_ = std::move(input); }

  // Runs the whole chart: begin, then steps until the end node has run.
  // Returns the first failure unchanged. An engine runs once: Execute after
  // begin or after another Execute fails without running anything.
  // REQUIRES: the chart, its executors and its contract are not edited
  // until it returns (the App's lock held).
  platform::Status Execute();

  // The output the end executor wrote; nullopt before a run began or when
  // the output is empty. Valid while the engine lives.
  std::optional<std::string_view> OutputJSON() const;
  // Moves the output out of the engine (OutputJSON is nullopt after).
  std::string TakeOutput() { return ctx_ ? std::move(ctx_->Output) : std::string(); }

  // --- Step by step (step runs). ---
  // Makes the run's board and context and stands on the start node.
  // "创建 DataBoard 失败：%w" when the board cannot be made; refused on an
  // engine that began a run already.
  platform::Status begin();
  // Runs one step; the end node's executor runs in the step that reaches it.
  // Fills `result` with what the step did (also when it fails) and returns
  // the step's failure.
  platform::Status step(stepResult& result);
  bool finished() const { return finished_; }
  // The run's context (nullptr before begin).
  const fcc::ExecutionContext* context() const { return ctx_ ? &*ctx_ : nullptr; }
  const std::shared_ptr<const EnginePlan>& plan() const { return plan_; }

 private:
  // Makes the run's board and context (sharing the chart's contract, or
  // with `borrow` only pointing at it).
  platform::Status open(bool borrow);
  // One step from `node`, which then points at the next node (nullptr for
  // a branch without target). With `report`, `result` gets the node's ID,
  // label, kind and branch; it gets the step's failure in any case.
  platform::Status advance(const flowNode*& node, stepResult& result, bool report);
  // Runs the node's executor under the crash guard: its condition ID, or its
  // error ("节点 %q 未设置执行器", "节点 %q 执行时崩溃：%v", or its own).
  platform::Result<std::string> executeWithProtection(const flowNode& node);
  // Runs the end node's executor (when it has one) and marks the run
  // finished; its failure goes into `result` as well.
  platform::Status finishAt(const flowNode& end, stepResult& result);
  // The node after `node` for the returned condition ID (nullptr for a
  // condition branch without target).
  platform::Result<const flowNode*> resolveNext(const flowNode& node, std::string_view conditionID) const;

  const std::shared_ptr<const EnginePlan> plan_;
  std::string input_;
  std::optional<fcc::ExecutionContext> ctx_;
  std::shared_ptr<const flowNode> current_;
  bool finished_ = false;
  bool begun_ = false;
};

// NewEnginePlan, then an engine over it.
platform::Result<std::unique_ptr<FlowEngine>> NewEngine(std::shared_ptr<FlowChart> chart);

}  // namespace flowchart::flowchart
