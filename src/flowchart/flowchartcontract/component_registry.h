// ComponentRegistry: components by integer component ID, each with the name
// of the plug-in that registered it. IDs and plug-ins are one-to-one; a
// plug-in may register its own ID again, replacing its component.
//
// Filled during start-up on one thread, before any request is served, and
// only read afterwards; concurrent reads need no lock. There is no removal.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "flowchart/flowchartcontract/flowchart_component.h"
#include "platform/error.h"

namespace flowchart::flowchartcontract {

// The component IDs that the system's own plug-ins use; IDs up to
// MaxWellKnownComponent are reserved for well-known components.
enum WellKnownComponent : int {
  WellKnownDemoWelcomeComp = 1,
  WellKnownDB = 2,
  WellKnownTypeConvert = 3,
  WellKnownStringProcess = 4,
  WellKnownArrayProcess = 5,
};
inline constexpr int MaxWellKnownComponent = 10000;

// "WellKnownDB（数据库）" and so on for IDs 1 to 5; empty text otherwise.
std::string WellKnownName(int id);

class ComponentRegistry {
 public:
  ComponentRegistry() = default;
  ComponentRegistry(const ComponentRegistry&) = delete;
  ComponentRegistry& operator=(const ComponentRegistry&) = delete;

  // Adds the component under the ID. Refuses an ID held by another plug-in
  // and a second ID for the same plug-in; a refusal changes nothing.
  platform::Status Register(int id, std::shared_ptr<FlowchartComponent> component, const std::string& pluginName);

  // The component under the ID, or nullptr.
  std::shared_ptr<FlowchartComponent> Get(int id) const;
  // A new map of every registered component.
  std::map<int, std::shared_ptr<FlowchartComponent>> All() const;
  // The plug-in name registered for the ID, or empty text.
  std::string ComponentName(int id) const;

  // The registry's own JSON form: a list of {"id", "componentName", "state"}
  // ("state" left out when the component's state is empty), by ID.
  platform::Result<std::string> MarshalJSON() const;
  // Hands each item's state, in list order, to the component registered
  // under its ID. Registers nothing; items before a failing one stay restored.
  platform::Status UnmarshalJSON(std::string_view json);

 private:
  std::map<int, std::shared_ptr<FlowchartComponent>> components_;
  std::map<int, std::string> componentNames_;
};

std::shared_ptr<ComponentRegistry> NewComponentRegistry();

}  // namespace flowchart::flowchartcontract
