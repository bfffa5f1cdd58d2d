// The platform store: the SQL steps on nvdata.db that keep the platform's
// applications, handlers, component state and install records, and the
// order in which store steps run after the App's lock.
//
// Each step is plain SQL, one statement at a time; a publish stores its
// statements in one transaction. "Without a database" (no DB, or a DB
// without connection) the creating inserts fail with "数据库未连接" and
// every other step does nothing. The store keeps no state of the designs:
// the App holds them, and changes them before it stores them here.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform_models.h"
#include "platform/error.h"
#include "plugincontract/app_kind.h"
#include "zedu/database/db.h"

namespace core {

// Rows read back from nvdata.db.
struct applicationInfoRow {
  std::string ID, NameCN, NameEN, Description;
  int64_t Kind = 1;
  std::string RuntimeConfig;
  int64_t Version = 0;
  std::string DisplayVersion;
  bool Published = false, IsRunning = false;
  std::string CreatedAt, UpdatedAt;
};
struct handlerInfoRow {
  std::string ID, ApplicationID, NameCN, NameEN, Description;
  int64_t Version = 0;
  bool IsInternal = false;
  std::string ChartData;
  int64_t SortOrder = 0;
  std::string CreatedAt, UpdatedAt;
};
struct componentRow {
  std::string ID;
  int64_t ComponentID = 0;
  std::string ComponentName;
  std::string State;
};

class PlatformStore {
 public:
  explicit PlatformStore(std::shared_ptr<zedu::database::DB> db) : db_(std::move(db)) {}
  PlatformStore(const PlatformStore&) = delete;
  PlatformStore& operator=(const PlatformStore&) = delete;

  // --- Application rows. ---
  platform::Result<std::string> _createApplicationInfo(const std::string& applicationID, const std::string& nameCN,
                                                       const std::string& nameEN, const std::string& description,
                                                       plugincontract::AppKind kind);
  platform::Status _updateApplicationInfo(const std::string& applicationID, const std::string& nameCN,
                                          const std::string& nameEN, const std::string& description);
  // A handler's ID and its chart as stored JSON.
  using StoredChart = std::pair<std::string, std::string>;
  // The published state, the application's snapshot and its handlers'
  // snapshots, in one transaction (joined when the calling thread holds one).
  // `charts` (the charts the publish checked) are written to the handlers'
  // rows first, so that the snapshots hold them, also when an earlier store
  // of one of them failed.
  platform::Status _storePublish(const std::string& applicationID, int64_t version, const std::string& displayVersion,
                                 const std::vector<StoredChart>& charts = {});
  platform::Status _unpublishApplication(const std::string& applicationID);
  // The application back in design at the version memory gives it (the
  // published one's successor): its row and its handlers' rows take that
  // version, unpublished and stopped. Written as memory has it rather than as
  // the stored version's successor, so that asking again after a failed
  // store stores it, and once stored, asking again changes nothing. All the
  // rows or none.
  platform::Status _enterDesign(const std::string& applicationID, int64_t newVersion, const std::string& newDisplay);
  platform::Status _setApplicationRunning(const std::string& applicationID, bool running);
  platform::Result<std::vector<applicationInfoRow>> _loadAllApplicationInfo();
  platform::Result<bool> _checkApplicationENExists(const std::string& nameEN);

  // --- Handler rows. ---
  platform::Result<std::string> _createHandlerInfo(const std::string& handlerID, const std::string& applicationID,
                                                   const std::string& nameCN, const std::string& nameEN,
                                                   const std::string& description, int64_t version, bool isInternal);
  platform::Status _updateHandlerInfo(const std::string& handlerID, const std::string& nameCN,
                                      const std::string& nameEN, const std::string& description);
  platform::Status _updateHandlerChartData(const std::string& handlerID, const std::string& chartData);
  platform::Result<std::vector<handlerInfoRow>> _loadHandlerInfoByServiceRows(const std::string& applicationID);
  platform::Status _deleteHandlerInfo(const std::string& handlerID);

  // --- Component state. ---
  platform::Result<std::vector<componentRow>> _loadAllComponents();
  platform::Status _saveComponent(int64_t componentID, const std::string& componentName, const std::string& state);

  // --- Install records. ---
  platform::Result<std::vector<ApplicationInstallHost>> _loadAllInstallHosts(const std::string& applicationID);
  platform::Status _saveInstallHost(const std::string& applicationID, int64_t version, const std::string& targetIP,
                                    const std::string& authCode, const std::string& deleteAuthCode);
  platform::Status _removeInstallHost(const std::string& applicationID, int64_t version, const std::string& targetIP);
  // Inserts exactly this in-memory record (its ID, version and digests).
  platform::Status _saveInstallHostRecord(const ApplicationInstallHost& host);
  // Deletes the one row of this record, whatever version it was made under.
  platform::Status _removeInstallHostRecord(const ApplicationInstallHost& host);
  // When the application's version was last published; "" when never.
  platform::Result<std::string> _loadPublishedAt(const std::string& applicationID, int64_t version);

  // --- The order of store steps. ---
  // A step captured under the App's lock, to run after it.
  using StoreStep = std::function<platform::Status()>;
  // Store steps run after the lock in the order their changes were made:
  // take a ticket while the lock is held exclusively, then run the step
  // with it; each call waits until every earlier ticket has run.
  uint64_t TakeStoreTicket();
  void RunStoreInTurn(uint64_t ticket, const std::function<void()>& store);

  // Runs the stores of one change as one transaction: all of them are
  // stored or none is (a stored chart never goes without the component
  // state it relies on). Within `stores` AfterCommit defers an action until
  // the transaction has committed; it is dropped when nothing was stored.
  platform::Status StoreTogether(const std::function<platform::Status()>& stores);
  // Runs `action` now, or once the StoreTogether of this thread commits.
  void AfterCommit(std::function<void()> action);

 private:
  // The connection of the platform database, or nullptr without one.
  std::shared_ptr<zedu::database::Connection> conn() const;
  // The statements of _storePublish, inside its transaction.
  platform::Status _storePublishStatements(zedu::database::Connection& conn, const std::string& applicationID,
                                           int64_t version, const std::string& displayVersion,
                                           const std::vector<StoredChart>& charts);
  // The statements of _enterDesign, inside its transaction.
  platform::Status _enterDesignStatements(zedu::database::Connection& conn, const std::string& applicationID,
                                          int64_t newVersion, const std::string& newDisplay);

  const std::shared_ptr<zedu::database::DB> db_;

  std::mutex storeMu_;
  std::condition_variable storeTurn_;
  uint64_t nextStoreTicket_ = 0;     // guarded by storeMu_
  uint64_t servingStoreTicket_ = 0;  // guarded by storeMu_
};

}  // namespace core
