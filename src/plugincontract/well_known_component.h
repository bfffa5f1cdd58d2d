// The well-known component IDs, the same constants as the component
// registry's, for plug-ins that speak only the plug-in contract.
#pragma once

#include "flowchart/flowchartcontract/component_registry.h"

namespace plugincontract {

using flowchart::flowchartcontract::MaxWellKnownComponent;
using flowchart::flowchartcontract::WellKnownArrayProcess;
using flowchart::flowchartcontract::WellKnownComponent;
using flowchart::flowchartcontract::WellKnownDB;
using flowchart::flowchartcontract::WellKnownDemoWelcomeComp;
using flowchart::flowchartcontract::WellKnownStringProcess;
using flowchart::flowchartcontract::WellKnownTypeConvert;

}  // namespace plugincontract
