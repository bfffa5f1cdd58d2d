// Loading the platform state at start: component registration and state,
// applications and handlers with their charts; the plug-in lookups of the
// designer's chart routes and the per-application component sets.
#include "core/loader.h"

#include "core/app.h"
#include "core/builtin_executors.h"
#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchartcontract/flowchart_component.h"
#include "logx/logx.h"
#include "platform/json.h"
#include "platform/log.h"

namespace core {

using platform::Errorf;
using platform::Status;

Status registerComponents(flowchart::flowchartcontract::ComponentRegistry& registry,
                          const std::vector<std::shared_ptr<plugincontract::Plugin>>& plugins) {
  for (const auto& p : plugins) {
    const auto cp = std::dynamic_pointer_cast<plugincontract::ComponentPlugin>(p);
    // Plug-ins that are not components are passed over without an error, and so is a component
    // plug-in reporting ID 0.
    if (!cp || cp->ComponentID() == 0) continue;
    const auto component = std::dynamic_pointer_cast<flowchart::flowchartcontract::FlowchartComponent>(p);
    // Components registered before the failing plug-in stay in the registry; nothing here takes
    // them out again.
    if (!component) return Errorf("插件 {} 未实现 FlowchartComponent 接口", p->Name());
    TRY(registry.Register(cp->ComponentID(), component, p->Name()));
  }
  return platform::Ok();
}

// Hands each stored state to the registered component with the same ID, so registerComponents has
// to run first: a row whose component is not registered yet is skipped. One bad state does not
// stop the others.
Status App::LoadAllComponents() {
  if (componentsLoaded_) {
    logx::Debugf("[启动] 组件状态已加载，跳过");
    return platform::Ok();
  }
  if (!db_) {
    logx::Debugf("[启动] 数据库未初始化，跳过组件加载");
    return platform::Ok();
  }
  auto rows = store_._loadAllComponents();
  if (!rows) return platform::Wrapf(rows.error(), "加载组件状态失败：{}", rows.error());
  for (const componentRow& row : *rows) {
    const auto component = componentRegistry_->Get(static_cast<int>(row.ComponentID));
    if (!component) {
      logx::Debugf("[启动] 组件 {}（{}）未注册，跳过状态恢复", row.ComponentID, row.ComponentName);
      continue;
    }
    // No stored state means there is nothing to restore, and the component keeps the state it was
    // registered with.
    if (row.State.empty()) continue;
    if (auto st = component->UnmarshalJSON(row.State); !st) {
      platform::Logf("[启动] 组件 {}（{}）恢复状态失败：{}", row.ComponentID, row.ComponentName, st.error());
      // The name is remembered besides the log line, so other code can tell a component whose
      // state could not be restored from one that had none.
      failedRestores_.insert(componentRegistry_->ComponentName(static_cast<int>(row.ComponentID)));
    }
  }
  // Set only once the rows were read. After a failed read or a missing database, a later call
  // tries again; after this line it returns early.
  componentsLoaded_ = true;
  logx::Debugf("[启动] 已加载 {} 个组件状态", rows->size());
  return platform::Ok();
}

// Empty text, invalid JSON and JSON that is not an object all give null, so the caller cannot tell
// them apart.
platform::MapPtr App::_parseRuntimeConfig(std::string_view text) {
  if (text.empty()) return nullptr;
  auto v = platform::ParseJson(text);
  if (!v || !v->is_map()) return nullptr;
  return v->as_map();
}

Status App::LoadApplications() {
  if (!db_) {
    logx::Debugf("[启动] 数据库未初始化，跳过 Application 加载");
    return platform::Ok();
  }
  auto rows = store_._loadAllApplicationInfo();
  if (!rows) return platform::Wrapf(rows.error(), "加载 Application 工作副本失败：{}", rows.error());

  for (const applicationInfoRow& row : *rows) {
    // An application already in memory wins over its row, so a repeated call adds the missing ones
    // and does not overwrite edits.
    if (applications_.count(row.ID)) continue;
    auto app = std::make_shared<Application>();
    app->ID = row.ID;
    app->NameCN = row.NameCN;
    app->NameEN = row.NameEN;
    app->Description = row.Description;
    app->Kind = static_cast<plugincontract::AppKind>(row.Kind);
    app->RuntimeConfig = _parseRuntimeConfig(row.RuntimeConfig);
    app->Version = row.Version;
    app->DisplayVersion = row.DisplayVersion;
    app->Published = row.Published;
    // Only the stored flag is copied; this function does not start any runtime.
    app->IsRunning = row.IsRunning;
    app->CreatedAt = row.CreatedAt;
    app->UpdatedAt = row.UpdatedAt;

    auto handlerRows = store_._loadHandlerInfoByServiceRows(app->ID);
    if (!handlerRows) {
      platform::Logf("[启动] 加载 Application {} 的 Handler 失败：{}", app->ID, handlerRows.error());
      // The application is not in applications_ yet, so skipping it here leaves it out as a whole
      // instead of showing it without its handlers.
      continue;
    }
    std::vector<HandlerPtr> loaded;
    for (const handlerInfoRow& hr : *handlerRows) {
      std::optional<platform::Error> chartLoadError;
      // A chart that cannot be restored does not drop its handler. The handler is loaded with the
      // chart _buildChart could make, and the reason is kept in ChartLoadError.
      FlowChartPtr chart =
          _buildChart(*app, hr.ID, hr.NameCN, hr.IsInternal, app->Version, hr.ChartData, chartLoadError);
      if (chartLoadError) platform::Logf("[启动] 恢复流程图 {} 失败：{}", hr.NameEN, *chartLoadError);

      auto h = std::make_shared<Handler>();
      h->ID = hr.ID;
      h->ApplicationID = app->ID;
      h->NameCN = hr.NameCN;
      h->NameEN = hr.NameEN;
      h->Description = hr.Description;
      h->IsInternal = hr.IsInternal;
      h->Chart = std::move(chart);
      h->ChartLoadError = std::move(chartLoadError);
      app->Handlers[h->ID] = h;
      loaded.push_back(std::move(h));
    }
    // The shared maps are filled only after all handlers of the application are built, so they
    // never hold a half-loaded one.
    for (const HandlerPtr& h : loaded) handlers_[h->ID] = h;
    applications_[app->ID] = app;
    // A failed read leaves the list empty, as documented for loading.
    if (auto hosts = store_._loadAllInstallHosts(app->ID)) app->InstallHosts = std::move(*hosts);
    if (auto at = store_._loadPublishedAt(app->ID, app->Version)) app->PublishedAt = std::move(*at);
  }

  buildExecutorIndex();
  buildFlowRefs();
  // Walks applications_ and the charts in it, so it has to come after the loop that fills them.
  buildApplicationComponents();
  logx::Debugf("[启动] 已加载 {} 个 Application", applications_.size());
  return platform::Ok();
}

// Always returns a chart. Failed chart data is reported through loadError, which stays unset on
// success and for a handler with no chart data.
FlowChartPtr App::_buildChart(const Application& application, const std::string& handlerID, const std::string& nameCN,
                              bool isInternal, int64_t version, std::string_view chartData,
                              std::optional<platform::Error>& loadError) {
  FlowChartPtr chart = flowchart::flowchart::NewFlowChart(nameCN, executorRegistry_, componentRegistry_);
  chart->Version = version;
  chart->SetHandlerID(handlerID);
  // Stored data is not read into a chart that already holds an error from its construction.
  if (!chartData.empty() && !chart->Error()) {
    if (auto st = chart->UnmarshalJSON(chartData); !st) loadError = st.error();
  }
  // These follow the parsing so that they see the nodes the stored data brought in. A handler
  // without chart data gets its start and end executors here as well.
  ensureBuiltinStartExecutor(chart.get(), application.Kind, isInternal);
  ensureBuiltinEndExecutor(chart.get(), application.Kind, isInternal);
  for (const std::string& nodeID : chart->NodeIDs()) ensureBuiltinInternalCallExecutor(chart.get(), nodeID);
  return chart;
}

// Rebuilds the component sets of all applications from the charts. Starting from an empty map is
// what lets a component vanish once its last node is deleted, as handleDeleteNode relies on.
void App::buildApplicationComponents() {
  applicationComponents_.clear();
  for (const auto& [appID, app] : applications_) {
    for (const auto& [hid, h] : app->Handlers) {
      if (!h->Chart) continue;
      for (const std::string& nodeID : h->Chart->NodeIDs()) {
        const auto node = h->Chart->GetNode(nodeID);
        if (!node) continue;
        // A node without an executor casts to null and is skipped, like one whose executor uses no
        // components.
        auto* aware = dynamic_cast<flowchart::flowchartcontract::ComponentAwareExecutor*>(node->GetExecutor().get());
        if (!aware) continue;
        const auto request = aware->GetComponents();
        if (request.IDs.empty()) continue;
        // Reached only with at least one ID, so an application that uses no components gets no
        // entry. IDs from several nodes and handlers merge: {1, 2} and {2, 3} give {1, 2, 3}.
        auto& set = applicationComponents_[app->ID];
        set.insert(request.IDs.begin(), request.IDs.end());
      }
    }
  }
}

// Executor plug-ins are looked up by name first, then components one by one, so an executor wins
// when both carry the same name. An unknown name gives null.
std::shared_ptr<plugincontract::Plugin> App::findPlugin(std::string_view name) const {
  if (auto p = std::dynamic_pointer_cast<plugincontract::Plugin>(executorRegistry_->GetFactory(name))) return p;
  for (const auto& [id, component] : componentRegistry_->All()) {
    auto p = std::dynamic_pointer_cast<plugincontract::Plugin>(component);
    if (p && p->Name() == name) return p;
  }
  return nullptr;
}

bool App::PluginHasSpa(std::string_view name) const {
  const auto p = findPlugin(name);
  if (!p) return false;
  auto tree = p->SPAFS();
  // Both levels must hold: SPAFS has to succeed and its result has to contain a value. A failed
  // call reads as having no pages.
  return tree && tree->has_value();
}

std::string App::PluginIconPath(std::string_view name) const {
  const auto p = findPlugin(name);
  return p ? p->IconPath() : std::string();
}

// Asks the executor first, in the same order as findPlugin. An unknown name, or a plug-in that is
// neither an executor nor a component, falls back to Sidebar.
plugincontract::DisplayMode App::PluginDisplayModeFor(std::string_view name) const {
  if (auto ne = std::dynamic_pointer_cast<plugincontract::NodeExecutorPlugin>(executorRegistry_->GetFactory(name))) {
    return ne->DisplayMode();
  }
  if (auto cp = std::dynamic_pointer_cast<plugincontract::ComponentPlugin>(findPlugin(name))) return cp->DisplayMode();
  return plugincontract::Sidebar;
}

}  // namespace core
