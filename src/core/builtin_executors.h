// Binding the executors of the three built-in plug-ins (start, end, internal
// call) to charts that lack them: when a handler is created, when stored
// charts are loaded, and when the designer adds an internal-call node.
#pragma once

#include <string>
#include <vector>

#include "flowchart/flowchartcontract/executor.h"
#include "plugincontract/app_kind.h"
#include "plugincontract/builtin_executor.h"

namespace flowchart::flowchart {
class FlowChart;
}

namespace core {

// Gives the start node the first fitting built-in start executor, unless the
// chart is absent, carries an error, has no start node or the node has an
// executor. A failure is logged and ignored.
void ensureBuiltinStartExecutor(flowchart::flowchart::FlowChart* chart, plugincontract::AppKind kind, bool isInternal);
// The same for the end node; an end node that names a plug-in counts as
// bound even without an executor.
void ensureBuiltinEndExecutor(flowchart::flowchart::FlowChart* chart, plugincontract::AppKind kind, bool isInternal);
// Gives an internal-call node without executor the first built-in
// internal-call executor, whatever the application kind.
void ensureBuiltinInternalCallExecutor(flowchart::flowchart::FlowChart* chart, const std::string& nodeID);

// Whether a factory may serve a handler of that application kind: for an
// internal handler and a built-in factory, its internal kinds decide;
// otherwise a plug-in's supported kinds; any other factory fits.
bool _executorAppKindsSupported(flowchart::flowchartcontract::ExecutorFactory& factory, plugincontract::AppKind kind,
                                bool isInternal);

}  // namespace core
