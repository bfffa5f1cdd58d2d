// The plug-in "conditionexecutor": the executor factory of condition nodes
// and the design API through which the designer edits a node's branches in
// place (mounted under /frame/_plugins/conditionexecutor/api/, prefix
// stripped; any method; a JSON object body).
//
//   /AddCondition      {handlerID, nodeId, label, root?}  -> {status, warnings}    W
//   /UpdateCondition   {handlerID, nodeId, label, root}   -> {status, warnings}    W
//   /RemoveCondition   {handlerID, nodeId, label}         -> {status}              W
//   /ConditionIDs      {handlerID, nodeId}                -> {ids}
//   /Branches          {handlerID, nodeId}                -> {branches}
//   /AddField          {..., dcfieldholderKey, parentPath, fieldName, fieldType} -> {path, status}  W
//   /Evaluate          {root, data}                       -> {result}
//   /SimulateExecute   {branches: [{label, root}], data}  -> {matched, results}
//   /SegmentAdd, /SegmentRemove, /SegmentToggleConn, /SegmentSetField,
//   /SegmentSetOp, /SegmentSetValue  {handlerID, nodeId, branchLabel, groupid, index, ...}  W
//   /GetGroup          {handlerID, nodeId, branchLabel, groupid} -> {children, groupid, parentGroupid, status}
//
// Routes marked W reply with X-Persist {"saveflowchart":true} on success,
// so the core saves the handler's chart. A body that does not decode is 400
// {"error": "无效的请求 JSON"}; every other refusal is 400 {"error": message}
// and /Evaluate's evaluation failure 500 {"error": "求值失败：..."}.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flowchart/flowchartexecutors/conditionexecutor/condition_executor.h"
#include "plugincontract/executor_backend.h"
#include "plugincontract/plugin.h"

namespace plugin::conditionexecutorplugin::condexec {

namespace fcc = ::flowchart::flowchartcontract;
namespace ce = ::flowchart::flowchartexecutors::conditionexecutor;

class conditionExecutorPlugin final : public plugincontract::NodeExecutorPlugin,
                                      public plugincontract::DesignInitAware,
                                      public plugincontract::RuntimeInitAware,
                                      public plugincontract::DesignReadsAware {
 public:
  // --- Plugin ---
  // The design API. It reads the plug-in's back-end at each request; it must
  // not outlive the plug-in.
  platform::Handler APIHandler() override;
  // The API's reads: /ConditionIDs, /Branches, /Evaluate, /SimulateExecute, /GetGroup.
  bool IsDesignRead(std::string_view path) const override;
  std::string IconPath() const override { return "icon.svg"; }
  std::string Name() const override { return std::string(ce::kConditionExecutorName); }
  plugincontract::PluginKind PluginKind() const override { return plugincontract::NodeExecutor; }
  // The "spa" page files; "嵌入 SPA 文件系统失败：%w" while there are none.
  platform::Result<std::optional<platform::EmbeddedDir>> SPAFS() const override;
  std::vector<plugincontract::AppKind> SupportedAppKinds() const override {
    return {plugincontract::AppKindAll.begin(), plugincontract::AppKindAll.end()};
  }
  std::string Version() const override { return "1.0.0"; }
  plugincontract::DisplayMode DisplayMode() const override { return plugincontract::Sidebar; }

  // --- ExecutorFactory, forwarded to the condition executor's factory ---
  std::string Category() const override { return factory_.Category(); }
  platform::Result<std::shared_ptr<fcc::Executor>> Create(const platform::MapPtr& config,
                                                          std::shared_ptr<fcc::NodeBackend> backend) override {
    return factory_.Create(config, std::move(backend));
  }
  std::string DisplayName() const override { return factory_.DisplayName(); }
  platform::Result<std::shared_ptr<fcc::Executor>> NewDefault(std::shared_ptr<fcc::NodeBackend> backend) override {
    return factory_.NewDefault(std::move(backend));
  }
  fcc::NodeKind NodeKind() const override { return factory_.NodeKind(); }

  // --- Initialisation ---
  // Keeps the back-end when it also finds executors; never fails.
  platform::Status DesInit(std::shared_ptr<fcc::ComponentBackend> backend) override;
  platform::Status RunInit(std::shared_ptr<fcc::ComponentBackend>) override { return platform::Ok(); }

  // The live conditioner of a node's condition executor.
  platform::Result<std::shared_ptr<ce::Conditioner>> _getConditioner(const std::string& handlerID,
                                                                     const std::string& nodeID) const;

 private:
  ce::ConditionExecutorFactory factory_;
  std::shared_ptr<plugincontract::ExecutorBackend> eb_;
};

// The plug-ins of this package: one condition plug-in.
std::vector<std::shared_ptr<plugincontract::Plugin>> NewPlugins();

}  // namespace plugin::conditionexecutorplugin::condexec
