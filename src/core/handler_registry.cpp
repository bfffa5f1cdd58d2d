// The handler registry of the App: creating, renaming and removing handlers,
// and the two indexes over their charts (node to handler, and the
// internal-call references between handlers).
#include <algorithm>

#include <fmt/format.h>

#include "core/app.h"
#include "core/builtin_executors.h"
#include "core/webapi_runtime.h"
#include "flowchart/flowchart/flow_chart.h"
#include "logx/logx.h"
#include "platform/ids.h"
#include "platform/log.h"

namespace core {

using platform::Errorf;
using platform::Result;
using platform::Status;

// Both names must be new within the application; other applications may use the same ones.
Result<std::string> App::CreateHandler(const std::string& applicationID, const std::string& nameCN,
                                       const std::string& handlerEN, const std::string& description,
                                       const std::vector<CreateHandlerOption>& options) {
  const ApplicationPtr app = GetApplication(applicationID);
  if (!app) return Errorf("应用 {} 不存在", applicationID);
  if (handlerEN.empty()) return Errorf("Handler 英文名不能为空");
  for (const auto& [id, h] : app->Handlers) {
    if (h->NameEN == handlerEN) return Errorf("Handler {} 已存在", handlerEN);
    if (h->NameCN == nameCN) return Errorf("Handler 中文名 {} 已存在", nameCN);
  }
  const std::string handlerID = platform::NewUUID();
  // One option that asks for an internal handler is enough, whatever the others say.
  const bool isInternal = std::any_of(options.begin(), options.end(), [](const auto& o) { return o.IsInternal; });
  // The maps are changed only once the handler is complete, so a failure to build its chart leaves
  // the registry as it was.
  TRY_ASSIGN(HandlerPtr handler, _newHandler(*app, handlerID, nameCN, handlerEN, description, isInternal));
  // Both maps share one Handler object. RemoveHandler and RestoreRemovedHandler likewise change
  // the two together; an entry in only one would make lookups by application and by ID disagree.
  app->Handlers[handlerID] = handler;
  handlers_[handlerID] = handler;
  return handlerID;
}

// Builds the handler without registering it; that is left to the caller. The chart gets its
// built-in start and end executors here, chosen by the application's kind and by whether the flow
// is internal.
Result<HandlerPtr> App::_newHandler(const Application& application, const std::string& handlerID,
                                    const std::string& nameCN, const std::string& handlerEN,
                                    const std::string& description, bool isInternal) {
  FlowChartPtr chart = flowchart::flowchart::NewFlowChart(nameCN, executorRegistry_, componentRegistry_);
  if (auto err = chart->Error()) return Errorf("创建流程图失败：{}", *err);
  chart->SetHandlerID(handlerID);
  ensureBuiltinStartExecutor(chart.get(), application.Kind, isInternal);
  ensureBuiltinEndExecutor(chart.get(), application.Kind, isInternal);

  auto h = std::make_shared<Handler>();
  h->ID = handlerID;
  h->ApplicationID = application.ID;
  h->NameCN = nameCN;
  h->NameEN = handlerEN;
  h->Description = description;
  h->IsInternal = isInternal;
  h->Chart = std::move(chart);
  return h;
}

// `h` keeps the handler alive until the end, also after both maps have dropped it.
Status App::RemoveHandler(const std::string& handlerID) {
  const HandlerPtr h = GetHandler(handlerID);
  if (!h) return Errorf("Handler {} 不存在", handlerID);
  const ApplicationPtr app = GetApplication(h->ApplicationID);
  if (!app) return Errorf("Handler {} 所属应用不存在", handlerID);
  // Comes before any change, so that a refused removal leaves the handler in place and still
  // served.
  TRY(_checkFlowRefsBeforeRemove(handlerID));
  // A removed handler serves no more requests, also while its application
  // runs.
  if (const std::string key = RuntimeRouteKey(*app, *h); runtimeTable_.Remove(app->ID, key))
    logx::Debugf("[runtime] 已注销已删除 Handler 的端点：{}", key);
  // This empties the chart itself, not just the registry, which is why RestoreRemovedHandler has
  // to rebuild it from JSON.
  if (h->Chart) h->Chart->ClearAll();
  app->Handlers.erase(handlerID);
  handlers_.erase(handlerID);
  // The calls made by the removed flow must go from the index, or they would still block the
  // removal of the flows it called.
  buildFlowRefs();
  return platform::Ok();
}

// Undoes RemoveHandler: rebuilds the chart, puts the handler back into both maps, then rebuilds
// the indexes, which read the charts through handlers_. Does nothing when the application is gone.
void App::RestoreRemovedHandler(const HandlerPtr& handler, std::string_view chartData, int64_t chartVersion) {
  const ApplicationPtr app = GetApplication(handler->ApplicationID);
  if (!app) return;
  std::optional<platform::Error> loadError;
  handler->Chart =
      _buildChart(*app, handler->ID, handler->NameCN, handler->IsInternal, chartVersion, chartData, loadError);
  // The JSON came from the chart in memory and reads back as at a start;
  // should it not, the chart is kept from being stored over, as then.
  if (loadError && !handler->ChartLoadError) {
    platform::Logf("[Handler] 恢复 Handler {} 的流程图失败：{}", handler->NameEN, *loadError);
    handler->ChartLoadError = std::move(loadError);
  }
  app->Handlers[handler->ID] = handler;
  handlers_[handler->ID] = handler;
  buildExecutorIndex();
  buildFlowRefs();
  // RemoveHandler took its endpoint off; a start of the runtime registers
  // every endpoint of the application again.
  if (runningRuntime_.contains(app->ID)) {
    if (auto st = _startRuntime(*app); !st) {
      platform::Logf("[runtime] 恢复应用 {} 的运行时失败：{}", app->NameEN, st.error());
      // The handler stays restored even when the runtime does not start; only the application is
      // marked as not running.
      app->IsRunning = false;
    }
  }
}

Status App::_checkFlowRefsBeforeRemove(const std::string& handlerID) const {
  auto it = flowRefsReverse_.find(handlerID);
  if (it == flowRefsReverse_.end() || it->second.empty()) return platform::Ok();
  std::vector<std::string> labels;
  for (const std::string& callerID : it->second) {
    if (const HandlerPtr caller = GetHandler(callerID)) {
      labels.push_back(fmt::format("{}（{}）", caller->NameCN, caller->NameEN));
    } else {
      // A caller that is no longer registered has no names, so its ID is shown instead.
      labels.push_back(callerID);
    }
  }
  // Keeps the message the same whatever order the index gives the callers in.
  std::sort(labels.begin(), labels.end());
  return Errorf("该内部流程正被以下流程引用，请先解除引用：{}", fmt::join(labels, "、"));
}

Status App::SaveHandlerInfo(const std::string& handlerID, const std::string& nameCN, const std::string& nameEN,
                            const std::string& description) {
  const HandlerPtr h = GetHandler(handlerID);
  if (!h) return Errorf("Handler {} 不存在", handlerID);
  const ApplicationPtr app = GetApplication(h->ApplicationID);
  if (!app) return Errorf("Handler 所属应用不存在");
  if (app->Published) return Errorf("应用已发布，不能修改 Handler");
  // Within an application the English name is the endpoint's path.
  for (const auto& [id, other] : app->Handlers) {
    // The handler's own entry is left out, or saving it with an unchanged English name would be
    // refused.
    if (id != handlerID && other->NameEN == nameEN) return Errorf("Handler {} 已存在", nameEN);
  }
  h->NameCN = nameCN;
  h->NameEN = nameEN;
  h->Description = description;
  return platform::Ok();
}

// Only tests whether the chart may be saved and writes nothing; the storing is done by
// _saveFlowChartByHandlerID.
Status App::SaveFlowChart(const std::string& handlerID) const {
  const HandlerPtr h = GetHandler(handlerID);
  if (!h) return Errorf("Handler {} 不存在", handlerID);
  const ApplicationPtr app = GetApplication(h->ApplicationID);
  if (!app) return Errorf("Handler 所属应用不存在");
  if (app->Published) return Errorf("应用已发布，不能修改流程图");
  if (!h->Chart) return Errorf("流程图未就绪");
  return platform::Ok();
}

Status App::CheckChartEditable(const std::string& handlerID) const {
  const HandlerPtr h = GetHandler(handlerID);
  // An unknown handler passes, here and in CheckChartEdit; reporting it is left to the caller.
  if (!h || !h->ChartLoadError) return platform::Ok();
  return platform::Wrapf(*h->ChartLoadError, "Handler {} 的流程图未能从存储读出，为免覆盖存储中的流程图，不能修改：{}",
                         h->NameEN, *h->ChartLoadError);
}

// Adds to CheckChartEditable the rule that the chart of a published application is fixed.
Status App::CheckChartEdit(const std::string& handlerID) const {
  TRY(CheckChartEditable(handlerID));
  const HandlerPtr h = GetHandler(handlerID);
  if (!h) return platform::Ok();
  const ApplicationPtr app = GetApplication(h->ApplicationID);
  if (app && app->Published) return Errorf("应用已发布，不能修改流程图");
  return platform::Ok();
}

Status App::ReplaceFlowChart(const std::string& handlerID, FlowChartPtr chart) {
  const HandlerPtr h = GetHandler(handlerID);
  if (!h) return Errorf("Handler {} 不存在", handlerID);
  if (!chart) return Errorf("流程图未就绪");
  h->Chart = std::move(chart);
  // The new chart takes the place of the one that could not be read, so CheckChartEditable no
  // longer blocks edits and stores.
  h->ChartLoadError.reset();
  buildExecutorIndex();
  buildFlowRefs();
  return platform::Ok();
}

Status App::_saveFlowChartByHandlerID(const std::string& handlerID) {
  TRY_ASSIGN(StoreStep store, _captureFlowChartStore(handlerID));
  return store();
}

// Splits a save in two: the chart is serialized now, and the returned step writes that text when
// it is run. The step owns copies of the ID and the JSON, so later edits do not reach it, but it
// points to store_ and must not outlive the App.
Result<App::StoreStep> App::_captureFlowChartStore(const std::string& handlerID) {
  const HandlerPtr h = GetHandler(handlerID);
  if (!h) return Errorf("Handler {} 不存在", handlerID);
  if (!h->Chart) return Errorf("Handler {} 流程图未就绪", handlerID);
  TRY(CheckChartEditable(handlerID));
  auto json = h->Chart->MarshalJSON();
  if (!json) return platform::Wrapf(json.error(), "序列化流程图失败：{}", json.error());
  buildFlowRefs();
  return StoreStep(
      [store = &store_, id = h->ID, json = std::move(*json)] { return store->_updateHandlerChartData(id, json); });
}

Status App::_saveComponentByID(int64_t componentID) {
  TRY_ASSIGN(StoreStep store, _captureComponentStore(componentID));
  // In turn with the stores captured before: an older state still waiting
  // for its turn must not overwrite this one.
  Status saved = platform::Ok();
  // `saved` is captured by reference and read right after, so the step must have run by the time
  // RunStoreInTurn returns.
  store_.RunStoreInTurn(store_.TakeStoreTicket(), [&] { saved = store(); });
  return saved;
}

// Takes the component's name, state and follow-up at the same moment, so the step stores what the
// component was at capture.
Result<App::StoreStep> App::_captureComponentStore(int64_t componentID) {
  const auto component = componentRegistry_->Get(static_cast<int>(componentID));
  if (!component) return Errorf("组件 {} 未注册", componentID);
  auto state = component->MarshalJSON();
  if (!state) return platform::Wrapf(state.error(), "序列化组件 {} 失败：{}", componentID, state.error());
  return StoreStep([store = &store_, componentID, name = componentRegistry_->ComponentName(static_cast<int>(componentID)),
                    state = std::move(*state), after = component->AfterStored()]() -> Status {
    // A failed save returns here, so the follow-up is handed over only for a state that was
    // written.
    TRY(store->_saveComponent(componentID, name, state));
    store->AfterCommit(after);
    return platform::Ok();
  });
}

void App::buildExecutorIndex() {
  executorIndex_.clear();
  for (const auto& [id, h] : handlers_) {
    if (!h->Chart) continue;
    for (const std::string& nodeID : h->Chart->AllNodeIDs()) executorIndex_[nodeID] = h->ID;
    // The end node is entered separately, so it is found whether or not AllNodeIDs lists it.
    if (const auto end = h->Chart->End()) executorIndex_[end->ID()] = h->ID;
  }
}

// Rebuilds both directions from the charts: when A calls B, flowRefs_[A] holds B and
// flowRefsReverse_[B] holds A. Several calls from A to B count once.
void App::buildFlowRefs() {
  flowRefs_.clear();
  flowRefsReverse_.clear();
  for (const auto& [id, h] : handlers_) {
    if (!h->Chart) continue;
    for (const fcc::CalledFlow& call : h->Chart->CalledFlows()) {
      // A call whose target has not been set refers to no handler.
      if (call.TargetHandlerID.empty()) continue;
      flowRefs_[h->ID].insert(call.TargetHandlerID);
      flowRefsReverse_[call.TargetHandlerID].insert(h->ID);
    }
  }
}

}  // namespace core
