// The core's services to plug-ins. One core object implements all of them;
// a plug-in receives it as a ComponentBackend at design and runtime
// initialisation and finds the others with dynamic_cast.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flowchart/flowchartcontract/executor.h"
#include "flowchart/flowchartcontract/flow_signature.h"
#include "platform/error.h"

namespace flowchart::flowchartcontract {

// The application and application version of the handler whose chart holds
// a node.
struct ExecutorOwner {
  std::string ApplicationID;
  int64_t Version = 0;
};

class ComponentBackend {
 public:
  virtual ~ComponentBackend() = default;

  // The owner of the node with this ID; nullopt when any link is missing.
  virtual std::optional<ExecutorOwner> LookupExecutor(const std::string& executorID) const = 0;
};

// A node of the chart of a published application.
struct PublishedNode {
  // The application and its endpoint as a designer reads them: "应用 shop 的接口
  // POST /shop/order", "应用 shop 的内部流程 audit".
  std::string Endpoint;
  std::string NodeLabel;
  std::shared_ptr<const Executor> NodeExecutor;
};

// Optional service of the ComponentBackend (found with dynamic_cast): the
// nodes whose runs a component's edit must keep working, because no design
// edit can change them: those of the published applications, running or
// not. The caller holds the design lock (or the App's lock).
class PublishedNodes {
 public:
  virtual ~PublishedNodes() = default;
  virtual std::vector<PublishedNode> ListPublishedNodes() const = 0;
};

// Flow resolution for the internal-call executor.
class FlowExecutorBackend {
 public:
  virtual ~FlowExecutorBackend() = default;

  virtual platform::Result<FlowSignature> GetFlowSignature(const std::string& handlerID) const = 0;
  virtual platform::Result<ExecuteChart> ResolveFlowExecute(const std::string& handlerID) const = 0;
};

}  // namespace flowchart::flowchartcontract
