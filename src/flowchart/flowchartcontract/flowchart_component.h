// Components: services that component plug-ins offer to node executors, and
// the optional executor interface through which an executor asks for them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace flowchart::flowchartcontract {

// A registered component whose state is stored as JSON.
class FlowchartComponent {
 public:
  virtual ~FlowchartComponent() = default;

  virtual platform::Result<std::string> MarshalJSON() const = 0;
  virtual platform::Status UnmarshalJSON(std::string_view json) = 0;
  // What to do once the state MarshalJSON gives now is stored: asked for
  // together with that state, and run only after its store succeeded.
  // Nothing by default.
  virtual std::function<void()> AfterStored() const { return {}; }
  // For a state that counts the uses executors make of the component (the
  // database component's column usage records): the function that puts
  // those counts back as they stand now, so that a change which gave uses
  // back and could not be stored is taken back whole. Nothing by default.
  virtual std::function<void()> SnapshotUsage() const { return {}; }
};

// What an executor asks for: component IDs, and the function that takes the
// components in the same order (nullptr for an ID that is not registered).
struct ComponentRequest {
  std::vector<int> IDs;
  std::function<void(const std::vector<std::shared_ptr<FlowchartComponent>>&)> Inject;
};

// Optional executor interface (found with dynamic_cast). Whoever creates the
// executor looks each ID up in the component registry and calls Inject once.
class ComponentAwareExecutor {
 public:
  virtual ~ComponentAwareExecutor() = default;

  virtual ComponentRequest GetComponents() = 0;
};

}  // namespace flowchart::flowchartcontract
