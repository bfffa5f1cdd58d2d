// The database component's usage records of table columns and the hook
// manager that counts uses into them and tells the storage layer which
// published flows insert into a table without a column.
//
// A column's record says which applications, at which versions, use the
// column through which node executors, and how often each application
// version is installed. The storage layer asks it before a column is
// removed, renamed or retyped and before its table is dropped: any install
// keeps the column, and so does a use at an application's newest recorded
// version.
//
// Records change on designer requests and on installs, and the storage
// layer reads them under its own locks; each record guards itself with a
// mutex of its own, so they may be read and changed from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "flowchart/flowchartcontract/component_backend.h"
#include "zedu/database/schema.h"

namespace plugin::dbexecutorplugin::dbexec {

struct execRecord {
  std::string ExecutorID;  // "executor_id"
  int64_t UseCount = 0;    // "use_count": at least 1 while the record exists
  friend bool operator==(const execRecord&, const execRecord&) = default;
};

struct verRecord {
  int64_t Version = 0;                // "version"
  int64_t InstallCount = 0;           // "install_count": never below 0
  std::vector<execRecord> Executors;  // "executors"; null when made by an install alone
  friend bool operator==(const verRecord&, const verRecord&) = default;
};

struct appRecord {
  std::string AppID;               // "app_id"
  std::vector<verRecord> Versions;  // "versions"
  friend bool operator==(const appRecord&, const appRecord&) = default;
};

class myRecorder : public zedu::database::FieldUsageRecorder {
 public:
  bool CanRemove() const override;
  platform::Status LoadConfig(const platform::Map& cfg) override;
  // {"apps": [...]}, or nullptr when no application is recorded.
  platform::MapPtr ToExport() const override;

  void IncrementInstall(const std::string& appID, int64_t version);
  void DecrementInstall(const std::string& appID, int64_t version);
  void addUsage(const std::string& appID, int64_t version, const std::string& executorID);
  void releaseUsage(const std::string& executorID);

  // A copy of the records (for tests and views).
  std::vector<appRecord> Apps() const;

 private:
  // Removes the version record when it has no installs and no executors,
  // then the application record when it has no versions left.
  void prune(size_t appIndex, size_t verIndex);

  mutable std::mutex mu_;
  std::vector<appRecord> apps_;  // guarded by mu_
};

class myHookManage : public zedu::database::HookManage {
 public:
  explicit myHookManage(std::shared_ptr<flowchart::flowchartcontract::ComponentBackend> backend)
      : backend_(std::move(backend)) {}

  std::shared_ptr<zedu::database::FieldUsageRecorder> CreateDefault() override;
  // Resolves the executor to its application and version and counts one
  // use; an executor the core cannot resolve is logged and not counted.
  void RecordFieldUsage(const std::string& executorID,
                        const std::shared_ptr<zedu::database::FieldUsageRecorder>& rec) override;
  void ReleaseFieldUsage(const std::string& executorID,
                         const std::shared_ptr<zedu::database::FieldUsageRecorder>& rec) override;
  // Refuses when a node of a published application inserts into the table
  // without the column (every one of its runs would then fail), naming its
  // endpoint and node.
  platform::Status CheckRequiredColumn(std::string_view table, std::string_view column) const override;
  platform::Status CheckTableNamed(std::string_view table) const override;

 private:
  const std::shared_ptr<flowchart::flowchartcontract::ComponentBackend> backend_;
};

}  // namespace plugin::dbexecutorplugin::dbexec
