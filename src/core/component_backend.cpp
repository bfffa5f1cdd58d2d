/*
 * Answers questions about executors, flows and data contracts by walking through the App from an
 * ID: from an executor ID to its handler and application, or from a handler ID to its chart, a
 * node and that node's executor. A missing link ends the walk with an empty result or an error
 * that names the failed step. The signature, contract and schema methods hand their arguments
 * straight to the App. ResolveFlowExecute differs in that it may lock the App itself.
 */
#include "core/component_backend.h"

#include "core/app.h"
#include "core/run_plan.h"
#include "flowchart/flowchart/flow_chart.h"
#include "platform/gofmt.h"

namespace core {

namespace fcc = flowchart::flowchartcontract;
using platform::Errorf;
using platform::Quote;
using platform::Result;

// Goes from executor to handler to application. A break at either step gives nullopt, so an owner
// that is returned carries the ID and version of an application the App still knows.
std::optional<fcc::ExecutorOwner> componentBackend::LookupExecutor(const std::string& executorID) const {
  const auto handlerID = app_->GetHandlerIDByExecutorID(executorID);
  if (!handlerID) return std::nullopt;
  const HandlerPtr h = app_->GetHandler(*handlerID);
  if (!h) return std::nullopt;
  const ApplicationPtr a = app_->GetApplication(h->ApplicationID);
  if (!a) return std::nullopt;
  return fcc::ExecutorOwner{a->ID, a->Version};
}

std::vector<fcc::PublishedNode> componentBackend::ListPublishedNodes() const {
  std::vector<fcc::PublishedNode> out;
  for (const ApplicationPtr& a : app_->ListApplications()) {
    if (!a->Published) continue;
    for (const auto& [id, h] : a->Handlers) {
      if (!h->Chart) continue;
      // For application shop and flow pay this reads "应用 shop 的接口 POST /shop/pay", or "应用 shop
      // 的内部流程 pay" if the flow is internal.
      const std::string endpoint =
          h->IsInternal ? fmt::format("应用 {} 的内部流程 {}", a->NameEN, h->NameEN)
                        : fmt::format("应用 {} 的接口 POST /{}/{}", a->NameEN, a->NameEN, h->NameEN);
      for (const std::string& nodeID : h->Chart->NodeIDs()) {
        const auto node = h->Chart->GetNode(nodeID);
        auto executor = node ? node->GetExecutor() : nullptr;
        // Nodes without an executor are left out, so the executor in a listed entry is never null.
        if (executor) out.push_back({endpoint, node->Label(), std::move(executor)});
      }
    }
  }
  return out;
}

Result<fcc::FlowSignature> componentBackend::GetFlowSignature(const std::string& handlerID) const {
  return app_->GetFlowSignature(handlerID);
}

Result<fcc::ExecuteChart> componentBackend::ResolveFlowExecute(const std::string& handlerID) const {
  // A run without the App's lock (one that may wait for data.db) looks its
  // called flow up under the lock, for a moment.
  std::optional<App::ReadLock> lock;
  // The lock lives in function scope, so it also covers _newExecuteChart and is released on
  // return, before the caller runs the result. A run that is not detached already holds the App's
  // lock, so none is taken here.
  if (RunsDetached()) lock.emplace(app_->LockShared());
  const HandlerPtr h = app_->GetHandler(handlerID);
  if (!h) return Errorf("Handler {} 不存在", Quote(handlerID));
  if (!h->IsInternal) return Errorf("Handler {} 不是内部流程", Quote(handlerID));
  if (!h->Chart) return Errorf("内部流程 {} 的流程图未就绪", Quote(handlerID));
  return app_->_newExecuteChart(h);
}

Result<std::shared_ptr<fcc::ConditionNodeBackend>> componentBackend::GetConditionNodeBackend(
    const std::string& handlerID, const std::string& nodeID) {
  // Nothing calls this; it answers with the node's own condition back-end.
  const HandlerPtr h = app_->GetHandler(handlerID);
  if (!h) return Errorf("Handler {} 不存在", Quote(handlerID));
  if (!h->Chart) return Errorf("流程图未就绪");
  const auto node = h->Chart->GetNode(nodeID);
  if (!node) return Errorf("节点 {} 不存在", Quote(nodeID));
  // The node's kind is judged by the back-end it makes: a null one, or one of another type, fails
  // the cast and becomes the error below.
  auto backend = std::dynamic_pointer_cast<fcc::ConditionNodeBackend>(node->NewBackend());
  if (!backend) return Errorf("节点 {} 不是条件节点", Quote(nodeID));
  return backend;
}

// Empty IDs are refused first, so they get their own message instead of "not found". A node
// without an executor is an error too, so a successful result is never null.
Result<std::shared_ptr<fcc::Executor>> componentBackend::GetExecutor(const std::string& handlerID,
                                                                     const std::string& nodeID) {
  if (handlerID.empty()) return Errorf("handlerID 不能为空");
  if (nodeID.empty()) return Errorf("nodeID 不能为空");
  const HandlerPtr h = app_->GetHandler(handlerID);
  if (!h) return Errorf("Handler {} 不存在", Quote(handlerID));
  if (!h->Chart) return Errorf("流程图未就绪");
  const auto node = h->Chart->GetNode(nodeID);
  if (!node) return Errorf("节点 {} 不存在", Quote(nodeID));
  auto executor = node->GetExecutor();
  if (!executor) return Errorf("节点 {} 未设置执行器", Quote(nodeID));
  return executor;
}

platform::Status componentBackend::DeleteDCByHolder(const std::string& handlerID, const std::string& executorID,
                                                    const std::string& dcfieldholderKey) {
  return app_->DeleteDCByHolder(handlerID, executorID, dcfieldholderKey);
}

Result<std::string> componentBackend::GenerateDCFromSpec(const std::string& handlerID, const std::string& parentPath,
                                                         const std::string& name, const std::string& specJSON,
                                                         const std::string& executorID,
                                                         const std::string& dcfieldholderKey) {
  return app_->GenerateDCFromSpec(handlerID, parentPath, name, specJSON, executorID, dcfieldholderKey);
}

Result<platform::MapPtr> componentBackend::GetDataContractSchema(const std::string& handlerID) {
  return app_->GetDataContractSchema(handlerID);
}

Result<platform::MapPtr> componentBackend::GetFlowInputSchema(const std::string& handlerID) {
  return app_->GetFlowInputSchema(handlerID);
}

Result<platform::MapPtr> componentBackend::GetNodeAvailableSchema(const std::string& handlerID,
                                                                  const std::string& nodeID) {
  return app_->GetNodeAvailableSchema(handlerID, nodeID);
}

Result<std::vector<plugincontract::InternalFlowInfo>> componentBackend::ListInternalFlows(
    const std::string& handlerID) {
  // The handler serves just to find the application whose internal flows are listed; an unknown
  // one is an error, not an empty list.
  const HandlerPtr h = app_->GetHandler(handlerID);
  if (!h) return Errorf("Handler {} 不存在", Quote(handlerID));
  return app_->ListInternalHandlers(h->ApplicationID);
}

}  // namespace core
