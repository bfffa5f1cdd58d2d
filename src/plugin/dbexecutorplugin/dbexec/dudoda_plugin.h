// The database component "dudoda" (component 2): it owns the business
// database data.db beside the executable and the table model that describes
// it, serves the table-management API, and keeps the usage record of every
// column as part of its stored state.
//
// Start-up drives it in this order: DesInit makes an empty DB with a
// design-time hook manager; the stored state (UnmarshalJSON) restores the
// model with its usage records; RunInit opens data.db (its declared foreign
// keys enforced) and converges it to that model, once, and installs the
// runtime hook manager; the database node
// executors then take the DB through DBProvider.
//
// A model that was not restored (no state stored, or a state that failed to
// decode) never drops the tables data.db holds: the storage layer keeps and
// logs them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flowchart/flowchartcontract/flowchart_component.h"
#include "plugincontract/plugin.h"
#include "plugincontract/sidebar_contributor.h"
#include "zedu/database/db.h"

namespace plugin::dbexecutorplugin::dbexec {

class myRecorder;

// The label of each column type code that the table API shows; "未知" for a
// code without one.
using zedu::database::FieldTypeLabel;

class dudodaPlugin : public plugincontract::ComponentPlugin,
                     public plugincontract::DesignInitAware,
                     public plugincontract::RuntimeInitAware,
                     public plugincontract::InstallCountAware,
                     public flowchart::flowchartcontract::FlowchartComponent,
                     public zedu::database::DBProvider,
                     public plugincontract::sidebarContributor,
                     public plugincontract::DesignReadsAware {
 public:
  // data.db goes into `dataDir`; an empty path means the directory of the
  // running executable ("." when it cannot be read).
  explicit dudodaPlugin(std::filesystem::path dataDir = {});

  // --- Plugin ---
  platform::Handler APIHandler() override;
  std::string IconPath() const override { return "icon.svg"; }
  std::string Name() const override { return "dudoda"; }
  plugincontract::PluginKind PluginKind() const override { return plugincontract::Component; }
  platform::Result<std::optional<platform::EmbeddedDir>> SPAFS() const override;
  std::vector<plugincontract::AppKind> SupportedAppKinds() const override {
    return {plugincontract::AppKindAll.begin(), plugincontract::AppKindAll.end()};
  }
  std::string Version() const override { return "1.0.0"; }
  // The table manager's reads: the table list, a table's columns and its
  // foreign keys.
  bool IsDesignRead(std::string_view path) const override;
  int ComponentID() const override { return 2; }
  plugincontract::DisplayMode DisplayMode() const override { return plugincontract::Modal; }

  // --- The console's navigation entry ---
  std::string NavGroup() const override { return "核心功能"; }
  std::string NavIcon() const override { return "\U0001F4CA"; }
  std::string NavLabel() const override { return "数据库管理"; }
  int64_t NavOrder() const override { return 20; }

  // --- Initialisation ---
  platform::Status DesInit(std::shared_ptr<flowchart::flowchartcontract::ComponentBackend> backend) override;
  platform::Status RunInit(std::shared_ptr<flowchart::flowchartcontract::ComponentBackend> backend) override;

  // --- State: the DB's state JSON with every column's usage record ---
  platform::Result<std::string> MarshalJSON() const override;
  platform::Status UnmarshalJSON(std::string_view json) override;
  // Once the state is stored, data.db may follow the model it holds.
  std::function<void()> AfterStored() const override;
  // Every column's usage record as it stands; a record made after (none is
  // made while uses are only given back) is emptied by the restore.
  std::function<void()> SnapshotUsage() const override;

  // --- Installs of published applications ---
  void IncrementInstallCount(const std::string& applicationID, int64_t version) override;
  void DecrementInstallCount(const std::string& applicationID, int64_t version) override;

  // The component's DB, or nullptr before design initialisation or a state
  // load (with a debug line).
  std::shared_ptr<zedu::database::DB> DB() const;
  zedu::database::DB* GetDB() override { return DB().get(); }

  // Where data.db is (or will be) opened.
  std::string DataPath() const;

 private:
  // Makes the empty DB when there is none; true when it made one.
  bool ensureDB();
  void initDBDesign();
  // Calls fn with every column record of the model, in model order.
  void forEachRecorder(const std::function<void(myRecorder&)>& fn) const;
  platform::Status initDBRuntime();

  const std::filesystem::path dataDir_;

  mutable std::mutex mu_;
  std::shared_ptr<zedu::database::DB> db_;  // guarded by mu_; kept once made
  bool hookInited_ = false;                 // guarded by mu_; set once RunInit began
};

// The table-management router over the component.
platform::Handler newDudodaAPIHandler(dudodaPlugin& plugin);

}  // namespace plugin::dbexecutorplugin::dbexec
