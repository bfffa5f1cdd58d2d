/*
 * Fills executor gaps in a chart from its own registry. Each ensure function first checks that its
 * node exists and is still unbound, then hands it to bindFirstBuiltin, which walks the registry
 * entries of that node kind and creates an executor from the first built-in that fits. Start and
 * end nodes filter by application kind, internal calls do not. Repeating a call after a successful
 * binding changes nothing.
 */
#include "core/builtin_executors.h"

#include <algorithm>

#include "flowchart/flowchart/flow_chart.h"
#include "platform/log.h"
#include "plugincontract/plugin.h"

namespace core {

namespace fcc = flowchart::flowchartcontract;

namespace {

// An empty list contains nothing, so a factory that lists no kinds fits no handler.
bool contains(const std::vector<plugincontract::AppKind>& kinds, plugincontract::AppKind kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// Needs both the interface and a true IsBuiltin(); otherwise null. The pointer is borrowed from
// the factory.
const plugincontract::BuiltinExecutor* asBuiltin(fcc::ExecutorFactory* factory) {
  const auto* b = dynamic_cast<const plugincontract::BuiltinExecutor*>(factory);
  return b && b->IsBuiltin() ? b : nullptr;
}

// Creates the executor of the first fitting built-in factory of `kind` on
// `node`; `fits` decides which factories fit.
template <class Node, class Fits>
void bindFirstBuiltin(flowchart::flowchart::FlowChart& chart, Node& node, fcc::NodeKind kind, Fits fits,
                      const char* what) {
  const auto registry = chart.Registry();
  if (!registry) return;
  for (const fcc::registryEntry& e : registry->EntriesByNodeKind(kind)) {
    if (!e.Factory || !asBuiltin(e.Factory.get()) || !fits(*e.Factory)) continue;
    // Only the first fitting factory is tried: if creation fails, the return below still ends the
    // search.
    if (auto st = node.CreateExecutor(e.PluginName); !st) {
      platform::Logf("[核心] 内置{}执行器绑定失败（忽略）：{}", what, st.error());
    }
    return;
  }
}

}  // namespace

bool _executorAppKindsSupported(fcc::ExecutorFactory& factory, plugincontract::AppKind kind, bool isInternal) {
  if (isInternal) {
    // Example: a built-in with internal kinds {A} and supported kinds {B} fits an internal handler
    // of kind A but not of kind B; for a handler that isn't internal it is the reverse.
    if (const plugincontract::BuiltinExecutor* b = asBuiltin(&factory)) return contains(b->SupportedInternalAppKinds(), kind);
  }
  if (const auto* plugin = dynamic_cast<const plugincontract::Plugin*>(&factory)) {
    return contains(plugin->SupportedAppKinds(), kind);
  }
  return true;
}

void ensureBuiltinStartExecutor(flowchart::flowchart::FlowChart* chart, plugincontract::AppKind kind, bool isInternal) {
  if (!chart || chart->Error()) return;
  const auto start = chart->Start();
  if (!start || start->GetExecutor()) return;
  bindFirstBuiltin(*chart, *start, fcc::Start,
                   [&](fcc::ExecutorFactory& f) { return _executorAppKindsSupported(f, kind, isInternal); }, "开始");
}

void ensureBuiltinEndExecutor(flowchart::flowchart::FlowChart* chart, plugincontract::AppKind kind, bool isInternal) {
  if (!chart || chart->Error()) return;
  const auto end = chart->End();
  // Tests the plug-in name where the start node tests the executor, so an end node whose named
  // plug-in has no executor is not silently rebound.
  if (!end || !end->GetPluginName().empty()) return;
  bindFirstBuiltin(*chart, *end, fcc::End,
                   [&](fcc::ExecutorFactory& f) { return _executorAppKindsSupported(f, kind, isInternal); }, "结束");
}

void ensureBuiltinInternalCallExecutor(flowchart::flowchart::FlowChart* chart, const std::string& nodeID) {
  if (!chart || chart->Error()) return;
  const auto node = chart->GetNode(nodeID);
  // The ID comes from the caller, so the node kind is checked too; any other kind of node is left
  // alone.
  if (!node || node->NodeKind() != fcc::InternalCall || node->GetExecutor()) return;
  bindFirstBuiltin(*chart, *node, fcc::InternalCall, [](fcc::ExecutorFactory&) { return true; }, "内部调用");
}

}  // namespace core
