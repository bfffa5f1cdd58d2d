// Registering the component plug-ins at start.
#pragma once

#include <memory>
#include <vector>

#include "flowchart/flowchartcontract/component_registry.h"
#include "platform/error.h"
#include "plugincontract/plugin.h"

namespace core {

// Registers every component plug-in with a non-zero component ID under that
// ID, in list order; the first refusal ends the registration.
platform::Status registerComponents(flowchart::flowchartcontract::ComponentRegistry& registry,
                                    const std::vector<std::shared_ptr<plugincontract::Plugin>>& plugins);

}  // namespace core
