// The chart, component and executor routes of the flowchart editor: the
// chart's export form with display hints, the connectivity check, the
// component list, one node's description, the executors a node may take,
// and creating, clearing and checking a node's executor. Also the request
// steps every ChartAPI route shares (findChart, findNode).
#include <algorithm>

#include <fmt/format.h>

#include "core/builtin_executors.h"
#include "core/designer_api.h"
#include "core/save_wrappers.h"
#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchartcontract/flowchart_component.h"
#include "plugincontract/plugin.h"

namespace core {

namespace {

using platform::Request;
using platform::Response;
namespace ff = flowchart::flowchart;

// The keys are the wire names and differ in spelling, handlerID but nodeId; changing one changes
// the request format.
struct handlerRequest {
  std::string handlerID;
  platform::Fields JsonFields() { return {{"handlerID", &handlerID}}; }
};
struct nodeRequest {
  std::string handlerID, nodeId;
  platform::Fields JsonFields() { return {{"handlerID", &handlerID}, {"nodeId", &nodeId}}; }
};
struct executorsRequest {
  std::string handlerID, nodeKind;
  platform::Fields JsonFields() { return {{"handlerID", &handlerID}, {"nodeKind", &nodeKind}}; }
};
struct createExecutorRequest {
  std::string handlerID, nodeId, pluginName;
  platform::Fields JsonFields() { return {{"handlerID", &handlerID}, {"nodeId", &nodeId}, {"pluginName", &pluginName}}; }
};

// Returns false after a 400 has been written in the route's error style, so the caller must return
// at once without writing again.
template <class R>
bool decode(const Request& req, Response& resp, ErrorStyle style, R& record) {
  if (decodeRequest(req, record)) return true;
  writeError(resp, style, kBadRequest, 400);
  return false;
}

constexpr ErrorStyle kPlain = ErrorStyle::kPlain;

std::string displayModeToString(plugincontract::DisplayMode m) { return m == plugincontract::Modal ? "modal" : "sidebar"; }

// Names and labels of the well-known components; every other ID reads
// "Component_%d" / "组件 %d".
struct componentMeta {
  std::string Name, Label;
};
componentMeta wellKnownComponentMeta(int id) {
  if (id == 2) return {"WellKnownDB", "数据库"};
  return {fmt::format("Component_{}", id), fmt::format("组件 {}", id)};
}

// A cast of a null pointer yields null, so a node without an executor gives false;
// handleClearExecutor counts on this when it passes an executor the node may not have.
bool takesComponents(const std::shared_ptr<fcc::Executor>& e) {
  return dynamic_cast<fcc::ComponentAwareExecutor*>(e.get()) != nullptr;
}

}  // namespace

std::shared_ptr<ChartAPI> NewChartAPI(App& app) { return std::make_shared<ChartAPI>(app); }

// First step of a route on a chart: nullopt means the 404 is already written and the route must
// return.
std::optional<ChartAPI::target> ChartAPI::findChart(Response& resp, ErrorStyle style,
                                                    const std::string& handlerID) const {
  HandlerPtr h = app_.GetHandler(handlerID);
  if (!h) {
    writeError(resp, style, "Handler 不存在", 404);
    return std::nullopt;
  }
  if (!h->Chart) {
    writeError(resp, style, "流程图未就绪", 404);
    return std::nullopt;
  }
  // The chart handle is copied out before h is moved into the target; reading h->Chart after the
  // move would go through an emptied handle.
  FlowChartPtr chart = h->Chart;
  return target{std::move(h), std::move(chart)};
}

// Works on the target findChart returned. Null means the 404 is already written with the text in
// missing; the calls in this file leave that argument out and get the declared default.
std::shared_ptr<ff::flowNode> ChartAPI::findNode(Response& resp, ErrorStyle style, const target& t,
                                                 const std::string& nodeID, std::string_view missing) const {
  auto node = t.chart->GetNode(nodeID);
  if (!node) writeError(resp, style, missing, 404);
  return node;
}

void ChartAPI::handleChart(Request& req, Response& resp) {
  handlerRequest r;
  if (!decode(req, resp, kPlain, r)) return;
  auto t = findChart(resp, kPlain, r.handlerID);
  if (!t) return;
  ff::ChartExport doc = t->chart->ToExport({"x", "y"});
  for (ff::NodeExport& n : doc.Nodes) n.PluginDisplayMode = displayModeToString(app_.PluginDisplayModeFor(n.PluginName));
  platform::JsonWriter w;
  ff::WriteJSON(w, doc);
  writeJSON(resp, w.Take());
}

void ChartAPI::handleValidateFlow(Request& req, Response& resp) {
  handlerRequest r;
  if (!decode(req, resp, kPlain, r)) return;
  auto t = findChart(resp, kPlain, r.handlerID);
  if (!t) return;
  if (auto st = t->chart->ValidateFlow(); !st) return writeError(resp, kPlain, st.error().message(), 400);
  writeStatusOK(resp);
}

void ChartAPI::handleComponents(Request&, Response& resp) {
  platform::JsonWriter w;
  // The array is opened at the first component that is also a plug-in, not up front: if the
  // registry is empty or none of its entries passes the cast, nothing has been written and null
  // can still be chosen below.
  bool any = false;
  for (const auto& [id, component] : app_.componentRegistry().All()) {  // sorted by ID
    const auto* plugin = dynamic_cast<const plugincontract::ComponentPlugin*>(component.get());
    if (!plugin) continue;
    if (!any) w.BeginArray();
    any = true;
    const componentMeta meta = wellKnownComponentMeta(id);
    auto tree = plugin->SPAFS();
    w.BeginObject();
    w.Key("id").Int(id);
    w.Key("name").String(meta.Name);
    w.Key("label").String(meta.Label);
    w.Key("pluginName").String(plugin->Name());
    w.Key("kind").String("Component");
    w.Key("displayMode").String(displayModeToString(plugin->DisplayMode()));
    // The tree is a result around an optional: a failed load and a plug-in without pages both give
    // false here, so one failing component does not fail the whole list.
    w.Key("hasSpa").Bool(tree && tree->has_value());
    // A page tree may be static pages only: the console then shows its
    // index page instead of asking for a module that is not there.
    w.Key("hasModule").Bool(tree && tree->has_value() && (*tree)->Find("app.js") != nullptr);
    w.Key("iconPath").String(plugin->IconPath());
    w.EndObject();
  }
  if (any) {
    w.EndArray();
  } else {
    w.Null();  // no component: null, not []
  }
  writeJSON(resp, w.Take());
}

// The reply has two shapes. With an executor, the kind is the executor's and the plug-in keys are
// present; without one, the kind is the node's own, hasExecutor is false and the plug-in keys are
// absent, so a client has to test hasExecutor first.
void ChartAPI::handleNodeInfo(Request& req, Response& resp) {
  nodeRequest r;
  if (!decode(req, resp, kPlain, r)) return;
  auto t = findChart(resp, kPlain, r.handlerID);
  if (!t) return;
  auto node = findNode(resp, kPlain, *t, r.nodeId);
  if (!node) return;
  jsonObject info;
  info.SetString("nodeId", r.nodeId);
  if (const auto executor = node->GetExecutor()) {
    const std::string& plugin = node->GetPluginName();
    info.SetString("nodeKind", fcc::String(executor->NodeKind()))
        .SetBool("hasExecutor", true)
        .SetString("pluginName", plugin)
        .SetString("displayMode", displayModeToString(app_.PluginDisplayModeFor(plugin)))
        .SetBool("hasSpa", app_.PluginHasSpa(plugin));
  } else {
    info.SetString("nodeKind", fcc::String(node->NodeKind())).SetBool("hasExecutor", false);
  }
  writeJSON(resp, info.Json());
}

void ChartAPI::handleExecutors(Request& req, Response& resp) {
  executorsRequest r;
  if (!decode(req, resp, kPlain, r)) return;
  auto t = findChart(resp, kPlain, r.handlerID);
  if (!t) return;
  const fcc::NodeKind kind = fcc::NodeKindFromString(r.nodeKind);
  const ApplicationPtr a = app_.GetApplication(t->handler->ApplicationID);
  // A handler whose application is not found gets kind 0, and the filter below decides with it;
  // the route does not fail.
  const auto appKind = a ? a->Kind : static_cast<plugincontract::AppKind>(0);
  platform::JsonWriter w;
  w.BeginArray();
  // A chart without a registry yields [], unlike the component list, which writes null when empty.
  if (t->chart->Registry()) {
    for (const fcc::registryEntry& e : t->chart->Registry()->EntriesByNodeKind(kind)) {
      if (!_executorAppKindsSupported(*e.Factory, appKind, t->handler->IsInternal)) continue;
      w.BeginObject();
      w.Key("pluginName").String(e.PluginName);
      w.Key("displayName").String(e.Factory->DisplayName());
      w.Key("nodeKind").String(fcc::String(e.Factory->NodeKind()));
      w.Key("displayMode").String(displayModeToString(app_.PluginDisplayModeFor(e.PluginName)));
      w.Key("hasSpa").Bool(app_.PluginHasSpa(e.PluginName));
      w.Key("iconPath").String(app_.PluginIconPath(e.PluginName));
      w.EndObject();
    }
  }
  w.EndArray();
  writeJSON(resp, w.Take());
}

void ChartAPI::handleCreateExecutor(Request& req, Response& resp) {
  createExecutorRequest r;
  if (!decode(req, resp, kPlain, r)) return;
  auto t = findChart(resp, kPlain, r.handlerID);
  if (!t) return;
  auto node = findNode(resp, kPlain, *t, r.nodeId);
  if (!node) return;
  const auto replaced = node->GetExecutor();
  // The chart's error is cleared before the attempt, so that the one marked as a refusal below
  // comes from this call and not from an earlier one.
  t->chart->ClearError();
  if (auto st = node->CreateExecutor(r.pluginName); !st) {
    t->chart->MarkErrorAsRefusal();  // the node keeps its executor
    return writeError(resp, kPlain, fmt::format("创建执行器失败：{}", st.error()), 500);
  }
  // The executor is registered under the node's own ID, and only once creation has succeeded, so a
  // refused request leaves the registration as it was.
  app_.RegisterExecutorID(r.handlerID, r.nodeId);
  if (takesComponents(node->GetExecutor())) app_.buildApplicationComponents();
  // For a node's first executor, replaced is null and differs from the new one, so
  // requestUsageStores has to accept null. If the node still holds the same object, the call is
  // skipped.
  if (replaced != node->GetExecutor()) requestUsageStores(app_, replaced);  // its Clear released its usage
  writeStatusOK(resp);
}

void ChartAPI::handleClearExecutor(Request& req, Response& resp) {
  nodeRequest r;
  if (!decode(req, resp, kPlain, r)) return;
  auto t = findChart(resp, kPlain, r.handlerID);
  if (!t) return;
  auto node = findNode(resp, kPlain, *t, r.nodeId);
  if (!node) return;
  // Both values are taken before ClearExecutor, after which the node can no longer tell what it
  // held. For a node with no executor hadComponents is false, so the rebuild is skipped.
  const auto cleared = node->GetExecutor();
  const bool hadComponents = takesComponents(cleared);
  if (auto st = node->ClearExecutor(); !st) {
    return writeError(resp, kPlain, fmt::format("清除执行器失败：{}", st.error()), 500);
  }
  if (hadComponents) {
    app_.buildApplicationComponents();
    requestUsageStores(app_, cleared);  // its Clear released its usage
  }
  writeStatusOK(resp);
}

// Errors go out as JSON here, while the routes above use plain text. A missing node is a 404; a
// node without an executor, or one whose own check fails, is a 400.
void ChartAPI::handleValidateExecutor(Request& req, Response& resp) {
  constexpr ErrorStyle kJSON = ErrorStyle::kJSON;
  nodeRequest r;
  if (!decode(req, resp, kJSON, r)) return;
  auto t = findChart(resp, kJSON, r.handlerID);
  if (!t) return;
  auto node = findNode(resp, kJSON, *t, r.nodeId);
  if (!node) return;
  const auto executor = node->GetExecutor();
  if (!executor) return writeError(resp, kJSON, "节点未设置执行器", 400);
  if (auto st = executor->Validate(); !st) return writeError(resp, kJSON, st.error().message(), 400);
  writeStatusOK(resp);
}

}  // namespace core
