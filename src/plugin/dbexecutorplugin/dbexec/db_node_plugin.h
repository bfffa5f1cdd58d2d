// The three database node plug-ins ("zedu.querier", "zedu.saver",
// "zedu.deleter") and their common frame: each is the factory of its nodes'
// executors, serves its configuration page, and answers a design API (its
// APIHandler, in <kind>_api.cpp) that edits a node's tree through the
// executor the core's back-end finds. The API reads the plug-in's back-end at
// each request and must not outlive the plug-in.
//
// `Info` names what differs besides the executor: the category, the display
// name, the page's folder, the text of a node that runs another executor and
// the API paths that only read the node's tree (kReads).
#pragma once

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flowchart/flowchartexecutors/dbexecutors/deleter_executor.h"
#include "flowchart/flowchartexecutors/dbexecutors/querier_executor.h"
#include "flowchart/flowchartexecutors/dbexecutors/saver_executor.h"
#include "plugincontract/executor_backend.h"
#include "plugincontract/plugin.h"

namespace plugin::dbexecutorplugin::dbexec {

namespace fcc = ::flowchart::flowchartcontract;

template <class Executor, class Info>
class DbNodePlugin : public plugincontract::NodeExecutorPlugin,
                     public plugincontract::DesignInitAware,
                     public plugincontract::RuntimeInitAware,
                     public plugincontract::DesignReadsAware {
 public:
  using ExecutorType = Executor;

  // --- Plugin ---
  std::string IconPath() const override { return ""; }
  std::string Name() const override { return std::string(Executor::Traits::kTexts.name); }
  plugincontract::PluginKind PluginKind() const override { return plugincontract::NodeExecutor; }
  platform::Result<std::optional<platform::EmbeddedDir>> SPAFS() const override {
    auto dir = platform::EmbeddedDir::Open(std::string("plugin/dbexecutorplugin/dbexec/").append(Info::kSpaDir));
    if (dir.empty())
      return platform::Errorf("嵌入 SPA 文件系统失败：open {}: file does not exist", Info::kSpaDir);
    return std::optional<platform::EmbeddedDir>(dir);
  }
  std::vector<plugincontract::AppKind> SupportedAppKinds() const override {
    return {plugincontract::AppKindAll.begin(), plugincontract::AppKindAll.end()};
  }
  std::string Version() const override { return "1.0.0"; }
  plugincontract::DisplayMode DisplayMode() const override { return plugincontract::Sidebar; }

  // --- ExecutorFactory ---
  std::string Category() const override { return std::string(Info::kCategory); }
  // A new executor with the stored configuration loaded; its error, and no
  // executor, when the configuration cannot be restored.
  platform::Result<std::shared_ptr<fcc::Executor>> Create(const platform::MapPtr& config,
                                                          std::shared_ptr<fcc::NodeBackend> backend) override {
    auto e = std::make_shared<Executor>(std::move(backend));
    TRY(e->LoadConfig(config));
    return std::shared_ptr<fcc::Executor>(std::move(e));
  }
  std::string DisplayName() const override { return std::string(Info::kDisplayName); }
  platform::Result<std::shared_ptr<fcc::Executor>> NewDefault(std::shared_ptr<fcc::NodeBackend> backend) override {
    return std::shared_ptr<fcc::Executor>(std::make_shared<Executor>(std::move(backend)));
  }
  fcc::NodeKind NodeKind() const override { return fcc::Process; }

  // --- DesignReadsAware ---
  bool IsDesignRead(std::string_view path) const override {
    return std::find(std::begin(Info::kReads), std::end(Info::kReads), path) != std::end(Info::kReads);
  }

  // --- Initialisation ---
  // Keeps the back-end when it also finds executors; never fails.
  platform::Status DesInit(std::shared_ptr<fcc::ComponentBackend> backend) override {
    if (auto eb = std::dynamic_pointer_cast<plugincontract::ExecutorBackend>(backend)) eb_ = std::move(eb);
    return platform::Ok();
  }
  platform::Status RunInit(std::shared_ptr<fcc::ComponentBackend>) override { return platform::Ok(); }

  // The executor of a node when it is of this kind: the core's lookup
  // errors, or Info::kNotThisExecutor.
  platform::Result<std::shared_ptr<Executor>> lookupExecutor(const std::string& handlerID,
                                                             const std::string& nodeID) const {
    if (!eb_) return platform::Errorf("插件未初始化 ExecutorBackend");
    TRY_ASSIGN(auto executor, eb_->GetExecutor(handlerID, nodeID));
    auto typed = std::dynamic_pointer_cast<Executor>(executor);
    if (!typed) return platform::Errorf("{}", Info::kNotThisExecutor);
    return typed;
  }

 private:
  std::shared_ptr<plugincontract::ExecutorBackend> eb_;
};

namespace dbexecutors = ::flowchart::flowchartexecutors::dbexecutors;

struct QuerierPluginInfo {
  static constexpr std::string_view kCategory = "数据库处理/读操作";
  static constexpr std::string_view kDisplayName = "数据库查询";
  static constexpr std::string_view kSpaDir = "spa_querier";
  static constexpr std::string_view kNotThisExecutor = "节点未使用查询执行器";
  static constexpr std::string_view kReads[] = {
      "/querier/info",       "/querier/json",   "/querier/isready", "/querier/LoadFields", "/querier/LoadWhere",
      "/querier/LoadJoins", "/querier/LoadJoinConditions", "/subquerier/parentfieldoptions",
      "/condition/GetGroupConditions"};
};

struct SaverPluginInfo {
  static constexpr std::string_view kCategory = "数据库处理/写操作/保存";
  static constexpr std::string_view kDisplayName = "数据库保存";
  static constexpr std::string_view kSpaDir = "spa_saver";
  static constexpr std::string_view kNotThisExecutor = "节点未使用保存执行器";
  static constexpr std::string_view kReads[] = {
      "/saver/info",         "/saver/json",          "/saver/isready",   "/saver/LoadFields",
      "/saver/LoadWhere",    "/saver/parentfields", "/saver/parentfieldoptions", "/field/validate",
      "/condition/GetGroupConditions"};
};

struct DeleterPluginInfo {
  static constexpr std::string_view kCategory = "数据库处理/写操作/删除";
  static constexpr std::string_view kDisplayName = "数据库删除";
  static constexpr std::string_view kSpaDir = "spa_deleter";
  static constexpr std::string_view kNotThisExecutor = "节点未使用删除执行器";
  static constexpr std::string_view kReads[] = {
      "/deleter/info",       "/deleter/json", "/deleter/isready", "/deleter/LoadFields", "/deleter/LoadWhere",
      "/subdeleter/parentfieldoptions", "/subdeleter/currentparentfields", "/subdeleter/parentreturningstatus",
      "/condition/GetGroupConditions"};
};

class zeduQuerierPlugin final : public DbNodePlugin<dbexecutors::QuerierExecutor, QuerierPluginInfo> {
 public:
  platform::Handler APIHandler() override;  // querier_api.cpp
};

class zeduSaverPlugin final : public DbNodePlugin<dbexecutors::SaverExecutor, SaverPluginInfo> {
 public:
  platform::Handler APIHandler() override;  // saver_api.cpp
};

class zeduDeleterPlugin final : public DbNodePlugin<dbexecutors::DeleterExecutor, DeleterPluginInfo> {
 public:
  platform::Handler APIHandler() override;  // deleter_api.cpp
};

}  // namespace plugin::dbexecutorplugin::dbexec
