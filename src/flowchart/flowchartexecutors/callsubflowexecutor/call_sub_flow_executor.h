// CallSubFlowExecutor: the executor of an internal-call node. The node holds
// an ordered list of calls (each a call ID and a target internal flow of the
// same application); the executor holds one mapping per call ID. Running the
// node runs the calls one after another: build the input from the caller's
// board, run the internal flow to completion through the core, write its
// result into the call's output container.
//
// Internal flows may call internal flows. Calls nest on the running thread,
// and a call beyond kMaxCallDepth nested calls fails the run instead of
// exhausting the stack; the data the calls pass in and take back is bounded by
// kMaxCallBytes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "flowchart/flowchartcontract/component_backend.h"
#include "flowchart/flowchartcontract/executor.h"
#include "flowchart/flowchartcontract/node_backend.h"
#include "flowchart/flowchartexecutors/callsubflowexecutor/call_config.h"

namespace flowchart::flowchartexecutors::callsubflowexecutor {

namespace fcc = ::flowchart::flowchartcontract;

inline constexpr std::string_view kCallSubFlowName = "callsubflowexecutorplugin";

// The most internal calls that may be nested inside one another.
inline constexpr int kMaxCallDepth = 32;

// The most JSON the internal calls of one run, and of the runs they start,
// may pass in and take back together: twice the largest request body. A
// call's result is a copy of (part of) the called run's board, and the next
// call can take it in whole: calls that each passed their caller's whole
// board on, and took back the callee's, grew a small body by a factor of
// thousands in a handful of flows.
inline constexpr size_t kMaxCallBytes = size_t{64} << 20;

class CallSubFlowExecutor final : public fcc::Executor {
 public:
  CallSubFlowExecutor(std::shared_ptr<fcc::InternalCallNodeBackend> backend,
                      std::shared_ptr<fcc::FlowExecutorBackend> flowBackend,
                      std::shared_ptr<fcc::ComponentBackend> compBackend)
      : backend_(std::move(backend)), flowBackend_(std::move(flowBackend)), compBackend_(std::move(compBackend)) {}

  // Removes every contract registration of the node (its output containers
  // go with them) and the mappings; the node's calls stay.
  void Clear() override;
  // {"mappings": [...]}, or nullptr when there are none.
  platform::MapPtr Config() const override;
  // Runs the node's calls in order; the first failure ends the node (results
  // of earlier calls stay on the board). The branch is always the default.
  platform::Result<std::string> Execute(fcc::ExecutionContext& ctx) const override;
  // Replaces the mappings ("反序列化内部调用配置失败：%w" for a wrong shape);
  // nullptr clears them.
  platform::Status LoadConfig(const platform::MapPtr& config) override;
  std::string Name() const override { return std::string(kCallSubFlowName); }
  fcc::NodeKind NodeKind() const override { return fcc::InternalCall; }
  // Checks the mappings against the node's calls and the called flows'
  // signatures.
  platform::Status Validate() const override;

  // The node's calls joined with their mappings, in call order.
  std::vector<NodeCall> GetCalls() const;
  // Replaces the node's calls and the mappings in one step; calls without ID
  // get a new one. Nothing changes on failure. Returns the calls as stored.
  platform::Result<std::vector<NodeCall>> SetCalls(std::vector<NodeCall> calls);

  const std::vector<CallMapping>& mappings() const { return mappings_; }

 private:
  const CallMapping* mappingOf(const std::string& callID) const;

  std::shared_ptr<fcc::InternalCallNodeBackend> backend_;
  std::shared_ptr<fcc::FlowExecutorBackend> flowBackend_;
  std::shared_ptr<fcc::ComponentBackend> compBackend_;
  std::vector<CallMapping> mappings_;
};

// Makes internal-call executors; the back-ends are filled by the plug-in's
// design initialisation and copied into every executor made afterwards.
class CallSubFlowFactory : public fcc::ExecutorFactory {
 public:
  std::string Category() const override { return "流程调用"; }
  // "调用执行器需要 InternalCallNodeBackend，实际类型 %T" for another back-end;
  // the error of LoadConfig for unusable settings.
  platform::Result<std::shared_ptr<fcc::Executor>> Create(const platform::MapPtr& config,
                                                          std::shared_ptr<fcc::NodeBackend> backend) override;
  std::string DisplayName() const override { return "调用内部流程"; }
  platform::Result<std::shared_ptr<fcc::Executor>> NewDefault(std::shared_ptr<fcc::NodeBackend> backend) override;
  fcc::NodeKind NodeKind() const override { return fcc::InternalCall; }

  std::shared_ptr<fcc::FlowExecutorBackend> FlowBackend;
  std::shared_ptr<fcc::ComponentBackend> CompBackend;
};

// A new call ID: "call-" and the current Unix time in nanoseconds, made
// strictly larger than every ID made before in this process.
std::string _newCallID();

}  // namespace flowchart::flowchartexecutors::callsubflowexecutor
