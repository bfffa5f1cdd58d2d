// The App's construction, locking, lookups and the application registry.
#include "core/app.h"

#include "core/dc_session.h"
#include "core/webapi_runtime.h"
#include "flowchart/flowchart/step_session.h"
#include "platform/ids.h"
#include "platform/time.h"

namespace core {

using platform::Errorf;
using platform::Result;
using platform::Status;

// The store is built from the member db_, because the parameter db has been moved from by then;
// db_ therefore has to be initialised before store_.
App::App(std::shared_ptr<zedu::database::DB> db, std::shared_ptr<fcc::ExecutorRegistry> executorRegistry,
         std::shared_ptr<fcc::ComponentRegistry> componentRegistry)
    : db_(std::move(db)),
      executorRegistry_(std::move(executorRegistry)),
      componentRegistry_(std::move(componentRegistry)),
      store_(db_) {}

App::~App() = default;

std::shared_ptr<App> App::NewApp(std::shared_ptr<zedu::database::DB> db,
                                 std::shared_ptr<fcc::ExecutorRegistry> executorRegistry,
                                 std::shared_ptr<fcc::ComponentRegistry> componentRegistry) {
  // Construction has two phases, since the session manager needs the address of a finished App. It
  // receives a raw pointer, which does not keep the App alive. The runtimes are registered last,
  // once both managers exist.
  std::shared_ptr<App> app(new App(std::move(db), std::move(executorRegistry), std::move(componentRegistry)));
  app->DCSessionMgr_ = std::make_shared<DCSessionManager>(app.get());
  app->StepSessionMgr_ = std::make_shared<flowchart::flowchart::StepSessionManager>();
  app->registerAppRuntimes();
  return app;
}

// Takes the design mutex before the App's lock, which the delegated constructor acquires. Code
// needing both must keep this order, or two threads could wait for each other.
App::WriteLock::WriteLock(App& app) : WriteLock(app, std::unique_lock(app.designMu_)) {}

// For a caller that already holds the design lock and shows it by passing it in. design_ stays
// empty, so the mutex is neither locked a second time here nor released when this object ends.
App::WriteLock::WriteLock(App& app, const DesignLock&) : WriteLock(app, std::unique_lock<DesignMutex>()) {}

App::WriteLock::WriteLock(App& app, std::unique_lock<DesignMutex> design) : app_(app), design_(std::move(design)) {
  app_.mu_.lock();
  // Anything may change while the lock is held exclusively: every cached
  // run plan is stale from here on.
  app_.generation_.fetch_add(1, std::memory_order_acq_rel);
}

// Counts up once more before unlocking, so the next reader sees the new number: a section entered
// at generation 4 runs at 5 and leaves 6. The design mutex, if held, is released after this body,
// when design_ is destroyed.
App::WriteLock::~WriteLock() {
  // A plan computed inside the section may predate a later edit of it.
  app_.generation_.fetch_add(1, std::memory_order_acq_rel);
  app_.mu_.unlock();
}

// --- Lookups ---

ApplicationPtr App::GetApplication(std::string_view applicationID) const {
  auto it = applications_.find(applicationID);
  return it == applications_.end() ? nullptr : it->second;
}

// Like the other lookups here it takes no lock itself, so the caller must hold the App's lock
// while the maps are read. An unknown ID gives null.
HandlerPtr App::GetHandler(std::string_view handlerID) const {
  auto it = handlers_.find(handlerID);
  return it == handlers_.end() ? nullptr : it->second;
}

std::vector<ApplicationPtr> App::ListApplications() const {
  std::vector<ApplicationPtr> out;
  out.reserve(applications_.size());
  for (const auto& [id, app] : applications_) out.push_back(app);
  return out;
}

std::vector<plugincontract::InternalFlowInfo> App::ListInternalHandlers(std::string_view applicationID) const {
  std::vector<plugincontract::InternalFlowInfo> out;
  const ApplicationPtr app = GetApplication(applicationID);
  // An unknown application gives an empty list, the same answer as one without internal handlers.
  if (!app) return out;
  for (const auto& [id, h] : app->Handlers) {
    if (h->IsInternal) out.push_back({h->ID, h->NameCN, h->NameEN, h->Description});
  }
  return out;
}

std::optional<std::string> App::GetHandlerIDByExecutorID(std::string_view executorID) const {
  auto it = executorIndex_.find(executorID);
  if (it == executorIndex_.end()) return std::nullopt;
  return it->second;
}

void App::RegisterExecutorID(const std::string& handlerID, const std::string& executorID) {
  // Registering an executor ID again points it at the new handler; the old entry is overwritten
  // without an error.
  executorIndex_[executorID] = handlerID;
}

// --- Applications ---

Result<std::string> App::CreateApplication(const std::string& nameCN, const std::string& nameEN,
                                           const std::string& description, plugincontract::AppKind kind) {
  if (nameEN.empty()) return Errorf("应用英文名不能为空");
  // Both names are compared exactly, so names differing only in case count as different. Nothing
  // is created until the whole list has been checked.
  for (const auto& [id, app] : applications_) {
    if (app->NameEN == nameEN) return Errorf("应用 {} 已存在", nameEN);
    if (app->NameCN == nameCN) return Errorf("应用中文名 {} 已存在", nameCN);
  }
  auto app = std::make_shared<Application>();
  app->ID = platform::NewUUID();
  app->NameCN = nameCN;
  app->NameEN = nameEN;
  app->Description = description;
  // An unspecified kind is stored as an API application, so later code does not meet the unknown
  // value from here.
  app->Kind = kind == plugincontract::AppKindUnknown ? plugincontract::AppKindAPI : kind;
  app->Version = 1;
  app->DisplayVersion = "v1.0.0";
  app->CreatedAt = platform::FormatTimeText(platform::Now());
  // Copied rather than read from the clock again, so both times of a new application are equal.
  app->UpdatedAt = app->CreatedAt;
  applications_[app->ID] = app;
  return app->ID;
}

void App::ForgetNewApplication(const std::string& applicationID) {
  auto it = applications_.find(applicationID);
  // Erases the application only while it has no handlers; one that has gained a handler stays, and
  // an unknown ID is ignored.
  if (it != applications_.end() && it->second->Handlers.empty()) applications_.erase(it);
}

Status App::SaveApplicationInfo(const std::string& applicationID, const std::string& nameCN,
                                const std::string& nameEN, const std::string& description) {
  const ApplicationPtr app = GetApplication(applicationID);
  if (!app) return Errorf("应用 {} 不存在", applicationID);
  // All checks come before the first assignment, so a refused save leaves the application as it
  // was.
  if (app->Published) return Errorf("应用已发布，不能修改");
  // The English name is the path of the application's endpoints: two
  // applications sharing it would shadow each other.
  for (const auto& [id, other] : applications_) {
    // The application itself is skipped, otherwise saving it with its English name unchanged would
    // be reported as a duplicate.
    if (id != applicationID && other->NameEN == nameEN) return Errorf("应用英文名 {} 已存在", nameEN);
  }
  app->NameCN = nameCN;
  app->NameEN = nameEN;
  app->Description = description;
  return platform::Ok();
}

// Holds a single listener: setting another replaces the earlier one.
void App::SetServiceStartedListener(std::function<void(const Application&)> listener) {
  serviceStartedListener_ = std::move(listener);
}

void App::SetServiceStoppedListener(std::function<void(const Application&)> listener) {
  serviceStoppedListener_ = std::move(listener);
}

void App::SetMux(std::shared_ptr<platform::Router> mux) { mux_ = std::move(mux); }

}  // namespace core
