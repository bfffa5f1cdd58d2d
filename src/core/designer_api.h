// The designer routes under "/" + frame + "/api/" and the step-run routes
// under "/frame/api/runtime/": four handler objects over the one App, made
// once while the routes are registered. Each route decodes its request
// record, checks and changes the App, and answers through the error family
// of its route table row (plain text or {"error": ...}).
//
// Locking is not done here: the route table (router_setup.cpp) runs each
// route under the App's lock, exclusively for edits and shared for reads,
// and the chart-editing routes behind wrapSaveFlowChart; but the step-run
// routes that run steps (init, next, complete) take the lock themselves,
// only while they find what they run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api_reply.h"
#include "core/app.h"
#include "platform/http.h"

namespace flowchart::flowchart {
class flowNode;
}

namespace core {

// The chart, component, executor, node-editing and data-contract routes
// (chart_routes.cpp, node_routes.cpp, dc_routes.cpp).
class ChartAPI {
 public:
  explicit ChartAPI(App& app) : app_(app) {}

  void handleChart(platform::Request& req, platform::Response& resp);
  void handleValidateFlow(platform::Request& req, platform::Response& resp);
  void handleComponents(platform::Request& req, platform::Response& resp);
  void handleNodeInfo(platform::Request& req, platform::Response& resp);
  void handleExecutors(platform::Request& req, platform::Response& resp);
  void handleCreateExecutor(platform::Request& req, platform::Response& resp);
  void handleClearExecutor(platform::Request& req, platform::Response& resp);
  void handleValidateExecutor(platform::Request& req, platform::Response& resp);

  void handleAddNode(platform::Request& req, platform::Response& resp);
  void handleDeleteNode(platform::Request& req, platform::Response& resp);
  void handleConnectNode(platform::Request& req, platform::Response& resp);
  void handleDisconnectNode(platform::Request& req, platform::Response& resp);
  void handleUpdateNodeLabel(platform::Request& req, platform::Response& resp);
  void handleUpdateNodeMeta(platform::Request& req, platform::Response& resp);
  void handleTestAddCondition(platform::Request& req, platform::Response& resp);
  void handleTestDeleteCondition(platform::Request& req, platform::Response& resp);

  void handleDCTree(platform::Request& req, platform::Response& resp);
  void handleDCAddField(platform::Request& req, platform::Response& resp);
  void handleDCAddSubDefinor(platform::Request& req, platform::Response& resp);
  void handleDCDeleteNode(platform::Request& req, platform::Response& resp);
  void handleDCBeginSession(platform::Request& req, platform::Response& resp);
  void handleDCCommitSession(platform::Request& req, platform::Response& resp);
  void handleDCCancelSession(platform::Request& req, platform::Response& resp);

 private:
  // The handler named by a request and its chart.
  struct target {
    HandlerPtr handler;
    FlowChartPtr chart;
  };
  // The handler and its chart, or nullopt after answering 404 "Handler 不存在"
  // or "流程图未就绪" in the given style.
  std::optional<target> findChart(platform::Response& resp, ErrorStyle style, const std::string& handlerID) const;
  // The node as the chart's GetNode finds it, or nullptr after answering
  // 404 with `missing` ("节点不存在", "源节点不存在").
  std::shared_ptr<flowchart::flowchart::flowNode> findNode(platform::Response& resp, ErrorStyle style,
                                                           const target& t, const std::string& nodeID,
                                                           std::string_view missing = "节点不存在") const;

  App& app_;
};
std::shared_ptr<ChartAPI> NewChartAPI(App& app);

// The application and handler routes (app_routes.cpp); every failure is
// plain text.
class ApplicationAPI {
 public:
  ApplicationAPI(App& app, std::string frameName) : app_(app), frameName_(std::move(frameName)) {}

  void handleApplicationCreate(platform::Request& req, platform::Response& resp);
  void handleApplicationList(platform::Request& req, platform::Response& resp);
  void handleApplicationDelete(platform::Request& req, platform::Response& resp);
  void handleApplicationDetail(platform::Request& req, platform::Response& resp);
  void handleApplicationPublish(platform::Request& req, platform::Response& resp);
  void handleApplicationUnpublish(platform::Request& req, platform::Response& resp);
  void handleApplicationStart(platform::Request& req, platform::Response& resp);
  void handleApplicationStop(platform::Request& req, platform::Response& resp);
  void handleApplicationSave(platform::Request& req, platform::Response& resp);
  void handleApplicationInstall(platform::Request& req, platform::Response& resp);
  void handleApplicationUninstall(platform::Request& req, platform::Response& resp);
  void handleApplicationDesign(platform::Request& req, platform::Response& resp);
  void handleApplicationInstallList(platform::Request& req, platform::Response& resp);
  void handleHandlerCreate(platform::Request& req, platform::Response& resp);
  void handleHandlerList(platform::Request& req, platform::Response& resp);
  void handleHandlerDelete(platform::Request& req, platform::Response& resp);
  void handleHandlerDetail(platform::Request& req, platform::Response& resp);
  void handleHandlerOpen(platform::Request& req, platform::Response& resp);
  void handleHandlerSave(platform::Request& req, platform::Response& resp);
  void handleSaveFlowChart(platform::Request& req, platform::Response& resp);

 private:
  App& app_;
  const std::string frameName_;
};
std::shared_ptr<ApplicationAPI> NewApplicationAPI(App& app, std::string frameName);

// English names become endpoint paths ("/" + application + "/" + handler),
// which the root dispatcher serves before any designer route: a name must be
// 1 to 64 ASCII letters, digits, "_" or "-", and an application may not take
// the first segment of the designer's or the step runs' paths. The refusal
// text, or nullopt for a good name.
inline constexpr size_t kMaxEnglishNameLength = 64;
std::optional<std::string> checkEnglishName(std::string_view name);
std::optional<std::string> checkApplicationEnglishName(std::string_view name, std::string_view frameName);

// system/info (console_routes.cpp).
class SystemAPI {
 public:
  explicit SystemAPI(App& app) : app_(app) {}
  void handleSystemInfo(platform::Request& req, platform::Response& resp);

 private:
  App& app_;
};
std::shared_ptr<SystemAPI> NewSystemAPI(App& app);

// chart/runtime-manifest and the step-run routes (step_routes.cpp); every
// failure is {"error": ...}.
class RuntimeAPI {
 public:
  RuntimeAPI(App& app, std::shared_ptr<flowchart::flowchart::StepSessionManager> stepMgr)
      : app_(app), stepMgr_(std::move(stepMgr)) {}

  void handleManifest(platform::Request& req, platform::Response& resp);
  void handleExecutionPlan(platform::Request& req, platform::Response& resp);
  void handleStepInit(platform::Request& req, platform::Response& resp);
  void handleStepNext(platform::Request& req, platform::Response& resp);
  void handleStepComplete(platform::Request& req, platform::Response& resp);
  void handleStepReset(platform::Request& req, platform::Response& resp);

 private:
  App& app_;
  const std::shared_ptr<flowchart::flowchart::StepSessionManager> stepMgr_;
};
std::shared_ptr<RuntimeAPI> NewRuntimeAPI(App& app);

// Whether the step run a request asks for (step/init by its "handlerID",
// step/next and step/complete by its "sessionID") may write data.db: a node
// of its chart, or of a flow it calls, writes the business database. True
// too when that cannot be told (a body that does not decode, a session whose
// chart is no longer its handler's), so that such a run waits on a worker.
bool StepRunMayWrite(const App& app, const platform::Request& req);

// --- The console mount and the sidebar (console_routes.cpp). ---

// One sidebar item; JSON keys in this order: "key", "pluginName", "label",
// "icon", "group", "order".
struct sidebarNavItem {
  std::string Key;
  std::string PluginName;
  std::string Label;
  std::string Icon;
  std::string Group;
  int64_t Order = 0;
};

// The items of the plug-ins that contribute to the sidebar, in plug-in
// order; the first plug-in of a name wins (the others are logged).
std::vector<sidebarNavItem> collectSidebarItems(const std::vector<std::shared_ptr<plugincontract::Plugin>>& plugins);
// nav/menu over the collected list: the items as a JSON array, null when
// there are none.
platform::Handler handleNavMenu(std::vector<sidebarNavItem> items);

// A path under `prefix` that names no file of `tree` (and does not end in
// "/") is served as prefix + "/", the console's index page. A path whose
// decoded form is not clean is served as its clean form below `prefix`.
platform::Handler spaFallback(platform::EmbeddedDir tree, std::string prefix, platform::Handler next);
// The console's and the plug-ins' pages: refused (403, plain) to a Host the
// designer does not answer to, and framed only by pages of this server
// (X-Frame-Options: SAMEORIGIN, Content-Security-Policy: frame-ancestors
// 'self').
platform::Handler guardPage(platform::Handler h);
// Puts <script>window.__FRAME_CONFIG__=...</script> before the first
// "</head>" of the index page served at "/" + frame + "/".
platform::Handler injectFrameConfig(const std::string& frameName, platform::Handler next);
// The configuration object's JSON text for a frame name.
std::string frameConfigJSON(const std::string& frameName);

}  // namespace core
