// The node-executor plug-in "computeexecutor": the factory of compute
// executors for Process nodes, and the configuration API through which the
// node's page edits one node's tasks, formulas, array steps, aggregations and
// outputs in place.
//
// API (mounted under the plug-in's API base, prefix stripped; any method; a
// JSON object body carrying "handlerID" and "nodeId"): the read routes
// /Tasks /TaskSpec /Group /Validate /ConvertFuncs /StringFuncs /AggFuncs, and
// 38 editing routes, one per editing operation of the executor, which answer
// {"status":"ok"} (with the new ID where one is made) and X-Persist
// {"saveflowchart":true}. Every failure is 400 {"error": message}.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flowchart/flowchartexecutors/valueprocessexecutor/compute_executor.h"
#include "plugincontract/executor_backend.h"
#include "plugincontract/plugin.h"

namespace plugin::valueprocessexecutorplugin::computeexec {

namespace fcc = ::flowchart::flowchartcontract;
namespace vpe = ::flowchart::flowchartexecutors::valueprocessexecutor;

class computeExecutorPlugin final : public plugincontract::NodeExecutorPlugin,
                                    public plugincontract::DesignInitAware,
                                    public plugincontract::RuntimeInitAware,
                                    public plugincontract::DesignReadsAware {
 public:
  // --- Plugin ---
  // The configuration API. It reads the plug-in's back-end at each request;
  // it must not outlive the plug-in.
  platform::Handler APIHandler() override;
  // The API's reads: /Tasks, /TaskSpec, /Group, /Validate, /ConvertFuncs, /StringFuncs, /AggFuncs.
  bool IsDesignRead(std::string_view path) const override;
  std::string IconPath() const override { return "icon.svg"; }
  std::string Name() const override { return std::string(vpe::kComputeExecutorName); }
  plugincontract::PluginKind PluginKind() const override { return plugincontract::NodeExecutor; }
  platform::Result<std::optional<platform::EmbeddedDir>> SPAFS() const override;
  std::vector<plugincontract::AppKind> SupportedAppKinds() const override {
    return {plugincontract::AppKindAll.begin(), plugincontract::AppKindAll.end()};
  }
  std::string Version() const override { return "1.0.0"; }
  plugincontract::DisplayMode DisplayMode() const override { return plugincontract::Sidebar; }

  // --- ExecutorFactory ---
  std::string Category() const override { return "值处理"; }
  platform::Result<std::shared_ptr<fcc::Executor>> Create(const platform::MapPtr& config,
                                                          std::shared_ptr<fcc::NodeBackend> backend) override;
  std::string DisplayName() const override { return "值处理"; }
  platform::Result<std::shared_ptr<fcc::Executor>> NewDefault(std::shared_ptr<fcc::NodeBackend> backend) override;
  fcc::NodeKind NodeKind() const override { return fcc::Process; }

  // --- DesignInitAware / RuntimeInitAware ---
  // Keeps the back-end when it also finds executors; never fails.
  platform::Status DesInit(std::shared_ptr<fcc::ComponentBackend> backend) override;
  platform::Status RunInit(std::shared_ptr<fcc::ComponentBackend>) override { return platform::Ok(); }

  // The compute executor of a node.
  platform::Result<std::shared_ptr<vpe::ComputeExecutor>> _getExecutor(const std::string& handlerID,
                                                                       const std::string& nodeID) const;

 private:
  vpe::ComputeExecutorFactory factory_;
  std::shared_ptr<plugincontract::ExecutorBackend> eb_;
};

// The plug-ins of this package: one compute plug-in.
std::vector<std::shared_ptr<plugincontract::Plugin>> NewPlugins();

// The description of a conversion in the catalogue replies ("" for none).
std::string _funcDesc(std::string_view name);

}  // namespace plugin::valueprocessexecutorplugin::computeexec
