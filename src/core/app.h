// The App: the one in-memory registry of the platform's applications and
// handlers, the indexes built over their flowcharts, the registries, the
// runtimes and the session managers.
//
// Every designer change is made here first and stored in nvdata.db after,
// by the store steps of the platform store (store()); a failed store does
// not undo the memory change, but for a publish (_publishApplication).
//
// Locking: the App's state is guarded by one writer-preferring read-write
// lock, taken once per request at the route and never again below it
// (unless the request let it go: see run_plan.h for runs without it).
// Designer and plug-in design routes, lifecycle changes and loading hold it
// exclusively (WriteLock); endpoint runs and step runs hold it shared
// (ReadLock), or only while they read the design when they may wait for
// data.db. Design changes take the design lock first (DesignLock, which
// WriteLock takes), one at a time; changes that touch only a component's own
// state (the database component's table edits) hold it alone while they run,
// so that their wait for data.db holds no lock a run needs. Methods of this
// class assume the caller holds the lock in the right mode; none of them
// takes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform_models.h"
#include "core/platform_store.h"
#include "core/runtime_table.h"
#include "core/rw_lock.h"
#include "flowchart/flowchartcontract/component_registry.h"
#include "flowchart/flowchartcontract/executor_registry.h"
#include "flowchart/flowchartcontract/flow_signature.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/router.h"
#include "platform/value.h"
#include "plugincontract/app_kind.h"
#include "plugincontract/data_tree_node.h"
#include "plugincontract/internal_flow_info.h"
#include "plugincontract/plugin.h"
#include "zedu/database/db.h"

namespace flowchart::flowchart {
class FlowChart;
class StepSessionManager;
}  // namespace flowchart::flowchart

namespace core {

namespace fcc = flowchart::flowchartcontract;
using FlowChartPtr = std::shared_ptr<flowchart::flowchart::FlowChart>;

class App;
class DCSessionManager;
class appRuntime;
struct RunPlan;

// One handler of an application: an HTTP endpoint or an internal flow.
struct Handler {
  std::string ID;
  std::string ApplicationID;
  std::string NameCN;
  std::string NameEN;
  std::string Description;
  bool IsInternal = false;
  FlowChartPtr Chart;
  // Why the stored chart could not be read at start, if it could not. Such
  // a chart is never stored over: its design edits are refused until the
  // chart is replaced on purpose (App::ReplaceFlowChart).
  std::optional<platform::Error> ChartLoadError;

  // What a run of the chart needs, computed once per state of the designs
  // (see App::designGeneration) and shared by concurrent runs.
  std::mutex planMu;
  std::shared_ptr<const RunPlan> plan;  // guarded by planMu
  // plan.get(), read by runs without the mutex (see CurrentRunPlan).
  std::atomic<const RunPlan*> planNow{nullptr};
  // Plans replaced in the current generation, which runs of it may still
  // be looking at; guarded by planMu.
  std::vector<std::shared_ptr<const RunPlan>> replacedPlans;
  uint64_t replacedAt = 0;

  // Runs of the chart in flight that go on without the App's lock
  // (DetachedRun, run_plan.h): an exclusive section naming the handler
  // waits, without the lock, until none is left (see withWriteLock).
  std::atomic<int> detachedRuns{0};
  // Sections waiting for those runs to end, until they are done. While one
  // waits, new runs of the chart keep the lock instead, so that the count
  // falls.
  std::atomic<int> drainWaiters{0};
  // Told when detachedRuns falls to 0 (with drainMu taken and let go first,
  // so that a waiter that saw runs left cannot miss it).
  std::mutex drainMu;
  std::condition_variable drainEnded;
};
using HandlerPtr = std::shared_ptr<Handler>;

struct Application {
  std::string ID;
  std::string NameCN;
  std::string NameEN;
  std::string Description;
  plugincontract::AppKind Kind = plugincontract::AppKindAPI;
  platform::MapPtr RuntimeConfig;  // the stored JSON object, or nullptr
  int64_t Version = 1;
  std::string DisplayVersion = "v1.0.0";
  bool Published = false;
  bool IsRunning = false;
  std::string CreatedAt;
  std::string UpdatedAt;
  // When the current version was last published (time text); empty for a
  // version never published.
  std::string PublishedAt;
  std::map<std::string, HandlerPtr, std::less<>> Handlers;
  std::vector<ApplicationInstallHost> InstallHosts;

  // What PublishApplication changed, kept until _publishApplication stores
  // it: a failed store puts it back, so the publish can be tried again.
  struct PublishUndo {
    std::string DisplayVersion;
    bool IsRunning = false;
  };
  std::optional<PublishUndo> unstoredPublish;
};
using ApplicationPtr = std::shared_ptr<Application>;

struct CreateHandlerOption {
  bool IsInternal = false;
};

class App : public std::enable_shared_from_this<App> {
 public:
  // A new App over the platform database (may be nullptr) and the two
  // registries, with every map empty and the web-API runtime registered for
  // application kind api.
  static std::shared_ptr<App> NewApp(std::shared_ptr<zedu::database::DB> db,
                                     std::shared_ptr<fcc::ExecutorRegistry> executorRegistry,
                                     std::shared_ptr<fcc::ComponentRegistry> componentRegistry);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // --- Locking (see the file comment). ---
  // One design change at a time.
  using DesignMutex = zedu::database::TimedLock;
  class DesignLock {
   public:
    explicit DesignLock(App& app) : lock_(app.designMu_) {}
    // Waits only until `deadline`: then holds nothing (test owns_lock()).
    DesignLock(App& app, std::chrono::steady_clock::time_point deadline) : lock_(app.designMu_, std::defer_lock) {
      (void)lock_.try_lock_until(deadline);
    }
    DesignLock(const DesignLock&) = delete;
    DesignLock& operator=(const DesignLock&) = delete;
    bool owns_lock() const { return lock_.owns_lock(); }

   private:
    std::unique_lock<DesignMutex> lock_;
  };
  // The design lock and the App's lock, exclusively.
  class WriteLock {
   public:
    explicit WriteLock(App& app);
    // The App's lock alone, for a thread that holds `design` already.
    WriteLock(App& app, const DesignLock& design);
    ~WriteLock();
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

   private:
    WriteLock(App& app, std::unique_lock<DesignMutex> design);

    App& app_;
    std::unique_lock<DesignMutex> design_;  // empty when the caller holds it
  };
  using ReadLock = std::shared_lock<RWLock>;
  ReadLock LockShared() const { return ReadLock(mu_); }
  // The lock held shared when that needs no wait; test owns_lock().
  ReadLock TryLockShared() const { return ReadLock(mu_, std::try_to_lock); }

  // Raised when an exclusive section begins and when it ends: cached run
  // plans computed at another generation are stale. Stable while the lock is
  // held shared.
  uint64_t designGeneration() const { return generation_.load(std::memory_order_acquire); }

  // --- Lookups (never fail). ---
  ApplicationPtr GetApplication(std::string_view applicationID) const;
  HandlerPtr GetHandler(std::string_view handlerID) const;
  std::vector<ApplicationPtr> ListApplications() const;
  std::vector<plugincontract::InternalFlowInfo> ListInternalHandlers(std::string_view applicationID) const;
  std::optional<std::string> GetHandlerIDByExecutorID(std::string_view executorID) const;
  void RegisterExecutorID(const std::string& handlerID, const std::string& executorID);

  // --- Registry changes (memory only). ---
  platform::Result<std::string> CreateApplication(const std::string& nameCN, const std::string& nameEN,
                                                  const std::string& description, plugincontract::AppKind kind);
  // Takes back an application just created whose row could not be stored;
  // one that has handlers stays.
  void ForgetNewApplication(const std::string& applicationID);
  platform::Result<std::string> CreateHandler(const std::string& applicationID, const std::string& nameCN,
                                              const std::string& handlerEN, const std::string& description,
                                              const std::vector<CreateHandlerOption>& options = {});
  platform::Status RemoveHandler(const std::string& handlerID);
  // Takes back a RemoveHandler whose removal could not be stored: the
  // handler goes back into its application with its chart built again from
  // `chartData` (the chart's JSON before the removal, at `chartVersion`),
  // and the endpoints of its running application are registered again.
  // The uses its executors gave back are the caller's to put back.
  void RestoreRemovedHandler(const HandlerPtr& handler, std::string_view chartData, int64_t chartVersion);
  platform::Status SaveApplicationInfo(const std::string& applicationID, const std::string& nameCN,
                                       const std::string& nameEN, const std::string& description);
  platform::Status SaveHandlerInfo(const std::string& handlerID, const std::string& nameCN, const std::string& nameEN,
                                   const std::string& description);
  platform::Status SaveFlowChart(const std::string& handlerID) const;
  // Refuses the design edits of a handler whose stored chart could not be
  // read at start; succeeds for any other handler ID.
  platform::Status CheckChartEditable(const std::string& handlerID) const;
  // Refuses an edit of the handler's chart: CheckChartEditable's refusal, or
  // "应用已发布，不能修改流程图" for a handler of a published application,
  // whose chart its endpoints run. Succeeds for an unknown handler ID (the
  // route answers that).
  platform::Status CheckChartEdit(const std::string& handlerID) const;
  // Puts a new chart in place of the handler's chart on purpose (memory
  // only): this also lifts the refusal of CheckChartEditable.
  platform::Status ReplaceFlowChart(const std::string& handlerID, FlowChartPtr chart);
  void buildExecutorIndex();
  void buildFlowRefs();
  void SetServiceStartedListener(std::function<void(const Application&)> listener);
  void SetServiceStoppedListener(std::function<void(const Application&)> listener);
  void SetMux(std::shared_ptr<platform::Router> mux);

  // --- Lifecycle. ---
  platform::Status PublishApplication(const std::string& applicationID, int64_t version,
                                      const std::string& displayVersion);
  platform::Status _validateHandler(const Handler& handler) const;
  // The statements of every node of the handler's chart that sends SQL to
  // the business database, prepared there without being run (the file is
  // first brought up to the table model, as a run would): the first one the
  // database refuses, named with its node.
  platform::Status _checkHandlerStatements(const Handler& handler) const;
  platform::Status UnpublishApplication(const std::string& applicationID);
  platform::Result<std::string> EnterDesign(const std::string& applicationID);
  platform::Status StartApplication(const std::string& applicationID);
  platform::Status StopApplication(const std::string& applicationID);
  // Both count (or uncount) one install in every counting component and
  // store those components. When a store fails, the counts are put back
  // (and stored again, as far as that goes) before the error is returned.
  // An install counts under the current version; an uninstall takes off
  // the install of `version`, the one its record was made under (the
  // application may have gone back to design since).
  platform::Status InstallApplication(const std::string& applicationID);
  platform::Status UninstallApplication(const std::string& applicationID, int64_t version);
  // Undoes an install (install true) or an uninstall of `version` in the
  // counting components and stores them; failures are logged.
  void revertInstallCount(const std::string& applicationID, int64_t version, bool install);
  // The codes are secrets: only their digests are kept, in memory and in
  // the database.
  // The new record (with a row ID of its own) is the application's last.
  platform::Status RecordInstall(const std::string& applicationID, int64_t version, const std::string& targetIP,
                                 const std::string& authCode, const std::string& deleteAuthCode);
  platform::Status RemoveInstallHost(const std::string& applicationID, int64_t version, const std::string& targetIP);
  std::vector<ApplicationInstallHost> GetInstallHosts(const std::string& applicationID, int64_t version) const;

  // --- Store steps that join the memory with the platform store. ---
  // Stores the publish PublishApplication made in memory (one transaction);
  // a failed store puts the memory back as it was before the publish, so
  // that the publish can simply be tried again.
  platform::Status _publishApplication(const std::string& applicationID, int64_t version,
                                       const std::string& displayVersion);
  platform::Status _saveComponentByID(int64_t componentID);
  platform::Status _saveFlowChartByHandlerID(const std::string& handlerID);
  // The two saves above in two halves: the capture, under the lock, takes
  // what must be stored and returns the store step, which runs without the
  // App's lock (it touches only the database). Run it in turn (see
  // PlatformStore::TakeStoreTicket).
  using StoreStep = PlatformStore::StoreStep;
  platform::Result<StoreStep> _captureComponentStore(int64_t componentID);
  platform::Result<StoreStep> _captureFlowChartStore(const std::string& handlerID);
  // The SQL steps on nvdata.db.
  PlatformStore& store() { return store_; }

  // --- Loading at start. ---
  platform::Status LoadAllComponents();
  platform::Status LoadApplications();
  static platform::MapPtr _parseRuntimeConfig(std::string_view text);
  // A handler's chart from its stored JSON (none: an empty chart), with the
  // built-in start, end and internal-call executors it lacks, as a start
  // builds it. A JSON that does not read back sets `loadError`; the chart
  // then holds what was read.
  FlowChartPtr _buildChart(const Application& application, const std::string& handlerID, const std::string& nameCN,
                           bool isInternal, int64_t version, std::string_view chartData,
                           std::optional<platform::Error>& loadError);
  void buildApplicationComponents();
  // Whether loading the stored state of the named component plug-in failed.
  bool ComponentRestoreFailed(std::string_view pluginName) const { return failedRestores_.count(pluginName) > 0; }
  std::shared_ptr<plugincontract::Plugin> findPlugin(std::string_view name) const;
  bool PluginHasSpa(std::string_view name) const;
  std::string PluginIconPath(std::string_view name) const;
  plugincontract::DisplayMode PluginDisplayModeFor(std::string_view name) const;

  // --- Flow signatures and data-contract schemas. ---
  platform::Result<std::vector<plugincontract::DataTreeNode>> GetDataTree(const std::string& handlerID) const;
  platform::Result<fcc::FlowSignature> GetFlowSignature(const std::string& handlerID) const;
  platform::Result<platform::MapPtr> GetNodeAvailableSchema(const std::string& handlerID,
                                                            const std::string& nodeID) const;
  platform::Result<platform::MapPtr> GetFlowInputSchema(const std::string& handlerID) const;
  platform::Result<platform::MapPtr> GetDataContractSchema(const std::string& handlerID) const;
  platform::Result<std::string> GenerateDCFromSpec(const std::string& handlerID, const std::string& parentPath,
                                                   const std::string& name, const std::string& specJSON,
                                                   const std::string& executorID,
                                                   const std::string& dcfieldholderKey);
  platform::Status DeleteDCByHolder(const std::string& handlerID, const std::string& executorID,
                                    const std::string& dcfieldholderKey);

  // --- Web-API runtime. ---
  // The run function of a handler's flow. It reads the handler's current
  // chart at every call.
  fcc::ExecuteChart _newExecuteChart(HandlerPtr handler);
  platform::Status _startRuntime(Application& application);
  platform::Status _stopRuntime(Application& application);
  void RegisterPublishedRoutes();
  // The live endpoints of the running applications. REQUIRES: the lock held
  // in either mode to read it, exclusively to change it.
  RuntimeTable& runtimeTable() { return runtimeTable_; }
  const RuntimeTable& runtimeTable() const { return runtimeTable_; }

  // --- Accessors for the routes and start-up. ---
  const std::shared_ptr<zedu::database::DB>& db() const { return db_; }
  fcc::ExecutorRegistry& executorRegistry() const { return *executorRegistry_; }
  fcc::ComponentRegistry& componentRegistry() const { return *componentRegistry_; }
  const std::shared_ptr<fcc::ExecutorRegistry>& executorRegistryPtr() const { return executorRegistry_; }
  const std::shared_ptr<fcc::ComponentRegistry>& componentRegistryPtr() const { return componentRegistry_; }
  const std::map<std::string, std::set<int>, std::less<>>& applicationComponents() const {
    return applicationComponents_;
  }
  bool runtimeEnabled() const { return runtimeEnabled_.load(std::memory_order_acquire); }
  void setRuntimeEnabled() { runtimeEnabled_.store(true, std::memory_order_release); }
  bool componentsLoaded() const { return componentsLoaded_; }
  DCSessionManager& DCSessionMgr() { return *DCSessionMgr_; }
  const std::shared_ptr<flowchart::flowchart::StepSessionManager>& StepSessionMgr() const { return StepSessionMgr_; }

 private:
  App(std::shared_ptr<zedu::database::DB> db, std::shared_ptr<fcc::ExecutorRegistry> executorRegistry,
      std::shared_ptr<fcc::ComponentRegistry> componentRegistry);

  platform::Result<HandlerPtr> _newHandler(const Application& application, const std::string& handlerID,
                                           const std::string& nameCN, const std::string& handlerEN,
                                           const std::string& description, bool isInternal);
  platform::Status _checkFlowRefsBeforeRemove(const std::string& handlerID) const;
  void registerAppRuntimes();

  // Constant after construction.
  const std::shared_ptr<zedu::database::DB> db_;
  const std::shared_ptr<fcc::ExecutorRegistry> executorRegistry_;
  const std::shared_ptr<fcc::ComponentRegistry> componentRegistry_;

  DesignMutex designMu_;
  mutable RWLock mu_;
  std::atomic<uint64_t> generation_{0};

  PlatformStore store_;
  std::atomic<bool> runtimeEnabled_{false};

  // State below is guarded by mu_.
  std::map<std::string, ApplicationPtr, std::less<>> applications_;
  std::map<std::string, HandlerPtr, std::less<>> handlers_;
  std::map<std::string, std::string, std::less<>> executorIndex_;
  std::map<std::string, std::set<std::string>, std::less<>> flowRefs_;
  std::map<std::string, std::set<std::string>, std::less<>> flowRefsReverse_;
  RuntimeTable runtimeTable_;
  std::shared_ptr<platform::Router> mux_;
  std::map<std::string, std::set<int>, std::less<>> applicationComponents_;
  std::map<int, std::shared_ptr<appRuntime>> appRuntimes_;
  std::map<std::string, std::shared_ptr<appRuntime>, std::less<>> runningRuntime_;
  bool componentsLoaded_ = false;
  std::set<std::string, std::less<>> failedRestores_;  // plug-in names
  std::shared_ptr<DCSessionManager> DCSessionMgr_;
  std::shared_ptr<flowchart::flowchart::StepSessionManager> StepSessionMgr_;
  std::function<void(const Application&)> serviceStartedListener_;
  std::function<void(const Application&)> serviceStoppedListener_;
};

}  // namespace core
