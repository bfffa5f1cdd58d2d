// The lifecycle of applications: publishing with versions, going back to
// design, starting and stopping, and install records.
#include "core/app.h"
#include "core/display_version.h"
#include "core/secret_digest.h"
#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchartcontract/component_registry.h"
#include "platform/gofmt.h"
#include "platform/ids.h"
#include "platform/log.h"
#include "platform/time.h"
#include "plugincontract/plugin.h"

namespace core {

using platform::Errorf;
using platform::Result;
using platform::Status;

// Changes memory only: the flags and display version are set here, and _publishApplication then
// writes them to the store or takes them back. The checks all come before the first assignment, so
// a refused publish leaves the application as it was.
Status App::PublishApplication(const std::string& applicationID, int64_t version, const std::string& displayVersion) {
  const ApplicationPtr app = GetApplication(applicationID);
  if (!app) return Errorf("应用 {} 不存在", applicationID);
  // Publishing twice would overwrite the snapshot of a live version (and,
  // for a running application, leave its endpoints on the old charts).
  if (app->Published) return Errorf("应用 {} 已发布，不能重复发布", app->NameEN);
  // With no handlers both loops below would pass without checking anything, so an empty
  // application is refused here.
  if (app->Handlers.empty()) return Errorf("应用 {} 没有 Handler", applicationID);
  for (const auto& [id, h] : app->Handlers) {
    if (auto st = _validateHandler(*h); !st) {
      return platform::Wrapf(st.error(), "Handler {} 校验失败：{}", h->NameEN, st.error());
    }
  }
  // The number must match exactly. With Version 3, both 2 and 4 are refused. Publishing never
  // raises the number; EnterDesign does that.
  if (version != app->Version) {
    return Errorf("版本号设置出错：版本号 {} 必须与当前版本 {} 一致", version, app->Version);
  }
  // Only a lower display version is refused, so publishing again under the current one is allowed.
  if (_compareDisplayVersion(displayVersion, app->DisplayVersion) < 0) {
    return Errorf("版本号设置出错：显示版本号 {} 不得低于当前版本 {}", displayVersion, app->DisplayVersion);
  }
  // Last, after the checks that cost nothing: the database proves what the
  // endpoints would send it.
  for (const auto& [id, h] : app->Handlers) {
    if (auto st = _checkHandlerStatements(*h); !st) {
      return platform::Wrapf(st.error(), "Handler {} 校验失败：{}", h->NameEN, st.error());
    }
  }
  // Taken before the two fields are overwritten, since _publishApplication can restore them only
  // from here. Published needs no slot: the check above proved it was false.
  app->unstoredPublish = Application::PublishUndo{app->DisplayVersion, app->IsRunning};
  app->DisplayVersion = displayVersion;
  app->Published = true;
  app->IsRunning = false;
  return platform::Ok();
}

// Stores the publish that PublishApplication made in memory. If serializing or storing fails, the
// application returns to its state before that publish, so it can be tried again.
Status App::_publishApplication(const std::string& applicationID, int64_t version, const std::string& displayVersion) {
  const ApplicationPtr app = GetApplication(applicationID);
  std::optional<Application::PublishUndo> undo;
  // The exchange empties the slot, so one undo serves one store attempt. A call with no publish
  // before it finds nothing here, and a failure then leaves the flags alone.
  if (app) undo = std::exchange(app->unstoredPublish, std::nullopt);
  // The charts the publish checked, as they stand in memory: an edit whose
  // store failed is in them, and the snapshots must hold what is served.
  std::vector<PlatformStore::StoredChart> charts;
  Status st = platform::Ok();
  if (app) {
    for (const auto& [id, h] : app->Handlers) {
      if (!h->Chart) continue;
      auto json = h->Chart->MarshalJSON();
      // One chart that cannot be serialized ends the loop with st failed. The store call is then
      // skipped, so no partial set of charts is written, and the rollback below still runs.
      if (!json) {
        st = platform::Wrapf(json.error(), "序列化流程图失败：{}", json.error());
        break;
      }
      charts.emplace_back(h->ID, std::move(*json));
    }
  }
  if (st) st = store_._storePublish(applicationID, version, displayVersion, charts);
  if (!st && app && undo) {
    app->Published = false;
    app->DisplayVersion = undo->DisplayVersion;
    app->IsRunning = undo->IsRunning;
  }
  return st;
}

// Checks the chart's structure first, then each node's executor, and stops at the first failure. A
// node without an executor passes here; a handler without a chart does not.
Status App::_validateHandler(const Handler& handler) const {
  if (!handler.Chart) return Errorf("流程图未就绪");
  if (auto st = handler.Chart->Validate(); !st) return platform::Wrapf(st.error(), "流程图校验失败：{}", st.error());
  for (const std::string& nodeID : handler.Chart->NodeIDs()) {
    const auto node = handler.Chart->GetNode(nodeID);
    if (!node) continue;
    const auto executor = node->GetExecutor();
    if (!executor) continue;
    if (auto st = executor->Validate(); !st) {
      return platform::Wrapf(st.error(), "执行器 {} 校验失败：{}", nodeID, st.error());
    }
  }
  return platform::Ok();
}

// Asks only the executors that implement StatementChecker. A missing chart passes, because during
// a publish _validateHandler has already refused it.
Status App::_checkHandlerStatements(const Handler& handler) const {
  if (!handler.Chart) return platform::Ok();
  for (const std::string& nodeID : handler.Chart->NodeIDs()) {
    const auto node = handler.Chart->GetNode(nodeID);
    const auto executor = node ? node->GetExecutor() : nullptr;
    // A dynamic_cast of a null pointer gives null, so a missing node, a missing executor and an
    // executor without statements all take the same continue.
    const auto* checker = dynamic_cast<const fcc::StatementChecker*>(executor.get());
    if (!checker) continue;
    if (auto st = checker->CheckStatements(); !st) {
      return platform::Wrapf(st.error(), "节点 {} 的语句不能在数据库中执行：{}", platform::Quote(node->Label()),
                             st.error());
    }
  }
  return platform::Ok();
}

Status App::UnpublishApplication(const std::string& applicationID) {
  const ApplicationPtr app = GetApplication(applicationID);
  if (!app) return Errorf("应用 {} 不存在", applicationID);
  // The runtime is stopped before the flags change. If stopping fails, TRY returns and the
  // application still counts as published. Unlike EnterDesign, this leaves both version numbers as
  // they are.
  TRY(_stopRuntime(*app));
  app->Published = false;
  app->IsRunning = false;
  return platform::Ok();
}

// Moves a published application on to its next version for editing. One already in design is
// returned untouched, so calling this twice raises the version once.
Result<std::string> App::EnterDesign(const std::string& applicationID) {
  const ApplicationPtr app = GetApplication(applicationID);
  if (!app) return Errorf("应用 {} 不存在", applicationID);
  if (app->IsRunning) return Errorf("应用 {} 正在运行，请先在运行管理中停止", app->NameEN);
  if (!app->Published) return applicationID;
  app->Version += 1;
  // Version has already gone up, so a missing display version is built from the new number: from
  // Version 1 the text is v2.0.0. It is then incremented like an existing one.
  if (app->DisplayVersion.empty()) app->DisplayVersion = fmt::format("v{}.0.0", app->Version);
  app->DisplayVersion = _incrementDisplayVersion(app->DisplayVersion);
  app->Published = false;
  app->IsRunning = false;
  return applicationID;
}

Status App::StartApplication(const std::string& applicationID) {
  const ApplicationPtr app = GetApplication(applicationID);
  if (!app) return Errorf("应用 {} 不存在", applicationID);
  if (!app->Published) return Errorf("应用 {} 未发布，不能启动", applicationID);
  if (app->Kind != plugincontract::AppKindAPI) return Errorf("暂不支持启动非 webapi 类应用");
  if (app->IsRunning) {
    // Running already: the flag is stored again, in case the start's own
    // store failed (the next start of the server would leave it stopped).
    if (auto st = store_._setApplicationRunning(applicationID, true); !st) {
      return Errorf("启动成功但持久化运行状态失败：{}", st.error());
    }
    return platform::Ok();
  }
  // Only one application may run at a time. This one cannot match itself, since the branch above
  // returned if it was running.
  for (const auto& [id, other] : applications_) {
    if (other->IsRunning) return Errorf("应用 {} 正在运行，请先停止该应用", other->NameEN);
  }
  TRY(_startRuntime(*app));
  // Set as soon as the runtime is up, before the store. If the store fails, the error is returned
  // while the application runs, and another call takes the branch above and only stores the flag.
  // The listener runs after a successful store.
  app->IsRunning = true;
  if (auto st = store_._setApplicationRunning(applicationID, true); !st) {
    return Errorf("启动成功但持久化运行状态失败：{}", st.error());
  }
  if (serviceStartedListener_) serviceStartedListener_(*app);
  return platform::Ok();
}

Status App::StopApplication(const std::string& applicationID) {
  const ApplicationPtr app = GetApplication(applicationID);
  if (!app) return Errorf("应用 {} 不存在", applicationID);
  if (!app->IsRunning) {
    // Stopped already: as for a start, the flag is stored again (the next
    // start of the server would run it again).
    if (auto st = store_._setApplicationRunning(applicationID, false); !st) {
      return Errorf("停止成功但持久化运行状态失败：{}", st.error());
    }
    return platform::Ok();
  }
  // A failed stop returns here with IsRunning still true, so the next call tries to stop the
  // runtime again instead of only storing the flag.
  TRY(_stopRuntime(*app));
  app->IsRunning = false;
  if (auto st = store_._setApplicationRunning(applicationID, false); !st) {
    return Errorf("停止成功但持久化运行状态失败：{}", st.error());
  }
  if (serviceStoppedListener_) serviceStoppedListener_(*app);
  return platform::Ok();
}

namespace {

bool countsInstalls(const std::shared_ptr<fcc::FlowchartComponent>& c) {
  return dynamic_cast<plugincontract::InstallCountAware*>(c.get()) != nullptr;
}

// Changes the counts in memory only; countInstall and revertInstallCount do the storing.
// Components that do not count installs are skipped.
void applyCount(App& app, const std::string& applicationID, int64_t version, bool install) {
  for (const auto& [id, c] : app.componentRegistry().All()) {
    auto* aware = dynamic_cast<plugincontract::InstallCountAware*>(c.get());
    if (!aware) continue;
    if (install) {
      aware->IncrementInstallCount(applicationID, version);
    } else {
      aware->DecrementInstallCount(applicationID, version);
    }
  }
}

// Counts (install true) or uncounts one install in every counting component,
// then stores each counting component plug-in's state. When a store fails
// the count is undone and the components are stored again, so memory and
// (as far as the database lets) storage stay as they were.
Status countInstall(App& app, const std::string& applicationID, int64_t version, bool install) {
  applyCount(app, applicationID, version, install);
  for (const auto& [id, c] : app.componentRegistry().All()) {
    if (!countsInstalls(c)) continue;
    const auto* plugin = dynamic_cast<const plugincontract::ComponentPlugin*>(c.get());
    // A component that counts but is no ComponentPlugin has no component ID to be stored under, so
    // its count stays in memory.
    if (!plugin) continue;
    if (auto st = app._saveComponentByID(plugin->ComponentID()); !st) {
      // The undo covers every counting component, not just the failed one. With A, B and C, if
      // storing B fails, A is already stored with the new count and C has it in memory, so all
      // three are reversed and stored again.
      app.revertInstallCount(applicationID, version, install);
      return platform::Wrapf(st.error(), "{}成功但持久化组件 {} 失败：{}", install ? "安装" : "卸载", plugin->Name(),
                             st.error());
    }
  }
  return platform::Ok();
}

}  // namespace

Status App::InstallApplication(const std::string& applicationID) {
  const ApplicationPtr app = GetApplication(applicationID);
  if (!app) return Errorf("应用 {} 不存在", applicationID);
  if (!app->Published) return Errorf("应用 {} 处于设计状态，不允许安装", applicationID);
  return countInstall(*this, applicationID, app->Version, true);
}

// The caller names the version, since the install may be of an older one than the current Version.
// There is no Published check, so an install can be uncounted while the application is back in
// design.
Status App::UninstallApplication(const std::string& applicationID, int64_t version) {
  const ApplicationPtr app = GetApplication(applicationID);
  if (!app) return Errorf("应用 {} 不存在", applicationID);
  return countInstall(*this, applicationID, version, false);
}

void App::revertInstallCount(const std::string& applicationID, int64_t version, bool install) {
  const ApplicationPtr app = GetApplication(applicationID);
  if (!app) return;
  // Applies the opposite of the step being undone: for a failed install the counts go down, for a
  // failed uninstall they go up.
  applyCount(*this, applicationID, version, !install);
  for (const auto& [id, c] : componentRegistry().All()) {
    if (!countsInstalls(c)) continue;
    const auto* plugin = dynamic_cast<const plugincontract::ComponentPlugin*>(c.get());
    if (!plugin) continue;
    // A failure is only logged and the loop goes on, so one component that cannot be stored does
    // not keep the others from being restored.
    if (auto st = _saveComponentByID(plugin->ComponentID()); !st) {
      platform::Logf("[install] 恢复组件 {} 的安装计数后持久化失败：{}", plugin->Name(), st.error());
    }
  }
}

Status App::RecordInstall(const std::string& applicationID, int64_t version, const std::string& targetIP,
                          const std::string& authCode, const std::string& deleteAuthCode) {
  const ApplicationPtr app = GetApplication(applicationID);
  if (!app) return Errorf("应用不存在");
  ApplicationInstallHost h;
  h.ID = platform::NewUUID();
  h.ApplicationID = applicationID;
  h.Version = version;
  h.TargetIP = targetIP;
  // The record keeps what SecretDigest returns, not the codes as passed in, so a later comparison
  // must digest its input too.
  h.AuthCode = SecretDigest(authCode);
  h.DeleteAuthCode = SecretDigest(deleteAuthCode);
  h.InstalledAt = platform::FormatTimeText(platform::Now());
  app->InstallHosts.push_back(std::move(h));
  return platform::Ok();
}

// Removes the first record with this IP, whatever its version. Two records for one IP need two
// calls.
Status App::RemoveInstallHost(const std::string& applicationID, int64_t /*version*/, const std::string& targetIP) {
  const ApplicationPtr app = GetApplication(applicationID);
  if (!app) return Errorf("应用不存在");
  auto& hosts = app->InstallHosts;
  for (auto it = hosts.begin(); it != hosts.end(); ++it) {
    if (it->TargetIP == targetIP) {
      // The erase invalidates the iterator, so the function must return here and not go on with
      // the loop.
      hosts.erase(it);
      return platform::Ok();
    }
  }
  return Errorf("未找到该 IP 的安装记录");
}

// Returns a copy, so changing it does not touch the application. An unknown application and one
// without records both give an empty list.
std::vector<ApplicationInstallHost> App::GetInstallHosts(const std::string& applicationID, int64_t /*version*/) const {
  const ApplicationPtr app = GetApplication(applicationID);
  return app ? app->InstallHosts : std::vector<ApplicationInstallHost>{};
}

}  // namespace core
