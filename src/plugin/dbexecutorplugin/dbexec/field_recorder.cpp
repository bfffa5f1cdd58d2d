/*
 * Keeps, for one table column, a nested tally of applications, their versions and the executors
 * using the column, and answers from it whether the column may be removed. Stored JSON is decoded
 * into that tally and exported again under the same keys. The hook manager turns an executor ID
 * into an application and version through the backend, then counts the use in the recorder. Each
 * public recorder method takes the recorder's mutex itself, while two further checks look through
 * the published nodes instead of the tally.
 */
#include "plugin/dbexecutorplugin/dbexec/field_recorder.h"

#include <cmath>

#include "flowchart/flowchartcontract/executor.h"
#include "platform/gofmt.h"
#include "platform/log.h"

namespace plugin::dbexecutorplugin::dbexec {

using platform::Errorf;
using platform::Value;

namespace {

// A missing or null key reads as empty text, so it cannot be told apart from a stored empty
// string; another type is an error.
platform::Result<std::string> ReadText(const platform::Map& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || it->second.is_null()) return std::string();
  if (!it->second.is_string()) return Errorf("\"{}\" 应为文本，得到 {}", key, platform::TypeName(it->second));
  return it->second.as_string();
}

platform::Result<int64_t> ReadInt(const platform::Map& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || it->second.is_null()) return int64_t{0};
  if (const int64_t* i = it->second.if_int()) return *i;
  const double* d = it->second.if_double();
  // Whole doubles are accepted as integers: 3.0 gives 3, while 3.5 is refused. NaN fails the trunc
  // comparison because it is unequal to itself, and infinity fails the bound. The bound lies just
  // under the int64_t limit of about 9.22e18, so the cast below stays defined.
  if (!d || std::trunc(*d) != *d || std::fabs(*d) > 9.2e18)
    return Errorf("\"{}\" 应为整数，得到 {}", key, platform::TypeName(it->second));
  return static_cast<int64_t>(*d);
}

// Calls fn for each element of the list under `key`, each of which must be
// an object; missing or null gives no elements.
template <class Fn>
platform::Status EachObject(const platform::Map& m, std::string_view key, Fn fn) {
  auto it = m.find(key);
  if (it == m.end() || it->second.is_null()) return platform::Ok();
  const platform::List* l = it->second.if_list();
  if (!l) return Errorf("\"{}\" 应为数组，得到 {}", key, platform::TypeName(it->second));
  for (const Value& e : *l) {
    // A null element counts as an empty object, so it still yields a record, with empty text and
    // zero counts.
    if (e.is_null()) {
      TRY(fn(platform::Map{}));
      continue;
    }
    const platform::Map* obj = e.if_map();
    if (!obj) return Errorf("\"{}\" 的元素应为对象，得到 {}", key, platform::TypeName(e));
    TRY(fn(*obj));
  }
  return platform::Ok();
}

// Builds the whole tree in a local vector, innermost records first. The first malformed value at
// any depth ends the decoding with its error, and no partial list is returned.
platform::Result<std::vector<appRecord>> DecodeApps(const platform::Map& cfg) {
  std::vector<appRecord> apps;
  TRY(EachObject(cfg, "apps", [&](const platform::Map& a) -> platform::Status {
    appRecord app;
    TRY_ASSIGN(app.AppID, ReadText(a, "app_id"));
    TRY(EachObject(a, "versions", [&](const platform::Map& v) -> platform::Status {
      verRecord ver;
      TRY_ASSIGN(ver.Version, ReadInt(v, "version"));
      TRY_ASSIGN(ver.InstallCount, ReadInt(v, "install_count"));
      TRY(EachObject(v, "executors", [&](const platform::Map& e) -> platform::Status {
        execRecord ex;
        TRY_ASSIGN(ex.ExecutorID, ReadText(e, "executor_id"));
        TRY_ASSIGN(ex.UseCount, ReadInt(e, "use_count"));
        ver.Executors.push_back(std::move(ex));
        return platform::Ok();
      }));
      app.Versions.push_back(std::move(ver));
      return platform::Ok();
    }));
    apps.push_back(std::move(app));
    return platform::Ok();
  }));
  return apps;
}

}  // namespace

// Installs block removal at every version, uses only at an application's highest one. With version
// 3 and version 5 both at zero installs, a use recorded under 3 alone does not block, but one
// under 5 does. If the version 5 record is later pruned, 3 becomes the highest and its uses count
// again.
bool myRecorder::CanRemove() const {
  std::lock_guard lock(mu_);
  for (const auto& app : apps_) {
    int64_t highest = -1;
    for (const auto& v : app.Versions) {
      if (v.InstallCount != 0) return false;
      highest = std::max(highest, v.Version);
    }
    // Still -1 when the application has no versions, as a loaded state may hold; such an entry
    // blocks nothing.
    if (highest == -1) continue;
    for (const auto& v : app.Versions) {
      if (v.Version != highest) continue;
      for (const auto& e : v.Executors)
        if (e.UseCount > 0) return false;
    }
  }
  return true;
}

platform::Status myRecorder::LoadConfig(const platform::Map& cfg) {
  // Decoding comes before the lock and the assignment, so a failed load leaves the current records
  // untouched. A successful one replaces them all, and an empty map clears them.
  TRY_ASSIGN(auto apps, DecodeApps(cfg));
  std::lock_guard lock(mu_);
  apps_ = std::move(apps);
  return platform::Ok();
}

// The keys must match those DecodeApps reads. A null executors value is read back as an empty
// list, so the round trip keeps such versions.
platform::MapPtr myRecorder::ToExport() const {
  std::lock_guard lock(mu_);
  if (apps_.empty()) return nullptr;
  auto list = platform::MakeRef<platform::List>();
  for (const auto& app : apps_) {
    auto versions = platform::MakeRef<platform::List>();
    for (const auto& v : app.Versions) {
      Value executors;  // null for a version made by an install alone
      if (!v.Executors.empty()) {
        auto l = platform::MakeRef<platform::List>();
        for (const auto& e : v.Executors)
          l->emplace_back(platform::MakeRef<platform::Map>(
              platform::Map{{"executor_id", Value(e.ExecutorID)}, {"use_count", Value(e.UseCount)}}));
        executors = Value(l);
      }
      versions->emplace_back(platform::MakeRef<platform::Map>(platform::Map{
          {"version", Value(v.Version)}, {"install_count", Value(v.InstallCount)}, {"executors", executors}}));
    }
    list->emplace_back(platform::MakeRef<platform::Map>(
        platform::Map{{"app_id", Value(app.AppID)}, {"versions", Value(versions)}}));
  }
  return platform::MakeRef<platform::Map>(platform::Map{{"apps", Value(list)}});
}

// The caller must already hold mu_, which is not recursive. Erasing shifts later indexes and
// invalidates references into both vectors, so callers return right after this call.
void myRecorder::prune(size_t appIndex, size_t verIndex) {
  auto& app = apps_[appIndex];
  const auto& ver = app.Versions[verIndex];
  if (ver.InstallCount != 0 || !ver.Executors.empty()) return;
  app.Versions.erase(app.Versions.begin() + static_cast<std::ptrdiff_t>(verIndex));
  if (app.Versions.empty()) apps_.erase(apps_.begin() + static_cast<std::ptrdiff_t>(appIndex));
}

// Finds or creates the record: a first install of version 4 adds it with a count of 1 and no
// executors, and a second raises the count to 2.
void myRecorder::IncrementInstall(const std::string& appID, int64_t version) {
  std::lock_guard lock(mu_);
  for (auto& app : apps_) {
    if (app.AppID != appID) continue;
    for (auto& v : app.Versions) {
      if (v.Version == version) {
        v.InstallCount += 1;
        return;
      }
    }
    app.Versions.push_back(verRecord{version, 1, {}});
    return;
  }
  apps_.push_back(appRecord{appID, {verRecord{version, 1, {}}}});
}

void myRecorder::DecrementInstall(const std::string& appID, int64_t version) {
  std::lock_guard lock(mu_);
  for (size_t a = 0; a < apps_.size(); ++a) {
    if (apps_[a].AppID != appID) continue;
    for (size_t v = 0; v < apps_[a].Versions.size(); ++v) {
      auto& ver = apps_[a].Versions[v];
      if (ver.Version != version) continue;
      // Stops at zero, so a surplus uninstall cannot push the count negative. An unknown
      // application or version changes nothing.
      if (ver.InstallCount > 0) ver.InstallCount -= 1;
      prune(a, v);
      return;
    }
  }
}

// A version first seen through a use starts with zero installs. The same executor counted twice
// has one record with a use count of 2, and so needs two releases.
void myRecorder::addUsage(const std::string& appID, int64_t version, const std::string& executorID) {
  std::lock_guard lock(mu_);
  for (auto& app : apps_) {
    if (app.AppID != appID) continue;
    for (auto& v : app.Versions) {
      if (v.Version != version) continue;
      for (auto& e : v.Executors) {
        if (e.ExecutorID == executorID) {
          e.UseCount += 1;
          return;
        }
      }
      v.Executors.push_back(execRecord{executorID, 1});
      return;
    }
    app.Versions.push_back(verRecord{version, 0, {execRecord{executorID, 1}}});
    return;
  }
  apps_.push_back(appRecord{appID, {verRecord{version, 0, {execRecord{executorID, 1}}}}});
}

// Searches by executor ID alone, across all applications and versions, and takes one use from the
// first match. A count of 2 drops to 1 and stays; a count of 1 drops to 0, the record is erased,
// and prune may then remove its emptied version and application.
void myRecorder::releaseUsage(const std::string& executorID) {
  std::lock_guard lock(mu_);
  for (size_t a = 0; a < apps_.size(); ++a) {
    for (size_t v = 0; v < apps_[a].Versions.size(); ++v) {
      auto& execs = apps_[a].Versions[v].Executors;
      for (size_t e = 0; e < execs.size(); ++e) {
        if (execs[e].ExecutorID != executorID) continue;
        execs[e].UseCount -= 1;
        if (execs[e].UseCount < 1) execs.erase(execs.begin() + static_cast<std::ptrdiff_t>(e));
        prune(a, v);
        return;
      }
    }
  }
}

std::vector<appRecord> myRecorder::Apps() const {
  std::lock_guard lock(mu_);
  return apps_;
}

std::shared_ptr<zedu::database::FieldUsageRecorder> myHookManage::CreateDefault() {
  return std::make_shared<myRecorder>();
}

void myHookManage::RecordFieldUsage(const std::string& executorID,
                                    const std::shared_ptr<zedu::database::FieldUsageRecorder>& rec) {
  auto* r = dynamic_cast<myRecorder*>(rec.get());
  if (!r) return;
  std::optional<flowchart::flowchartcontract::ExecutorOwner> owner;
  // Without a backend the owner stays empty, so the use is logged and dropped like an unresolved
  // one. The lookup runs before addUsage takes the recorder's mutex.
  if (backend_) owner = backend_->LookupExecutor(executorID);
  if (!owner) {
    platform::Logf("[hook] 无法解析 executorID={}", executorID);
    return;
  }
  r->addUsage(owner->ApplicationID, owner->Version, executorID);
}

void myHookManage::ReleaseFieldUsage(const std::string& executorID,
                                     const std::shared_ptr<zedu::database::FieldUsageRecorder>& rec) {
  // Needs no owner lookup, so a use can be given back even when the backend can no longer resolve
  // the executor.
  if (auto* r = dynamic_cast<myRecorder*>(rec.get())) r->releaseUsage(executorID);
}

platform::Status myHookManage::CheckRequiredColumn(std::string_view table, std::string_view column) const {
  // A null backend, or one that does not list published nodes, yields a null pointer here, and the
  // check then passes.
  const auto* nodes = dynamic_cast<const flowchart::flowchartcontract::PublishedNodes*>(backend_.get());
  if (!nodes) return platform::Ok();
  for (const auto& n : nodes->ListPublishedNodes()) {
    const auto* inserter = dynamic_cast<const flowchart::flowchartcontract::RowInserter*>(n.NodeExecutor.get());
    if (!inserter || !inserter->LeavesOutColumn(table, column)) continue;
    return Errorf("{} 的节点 {} 向表 {} 插入行时不写该字段，之后每次调用都会失败；请为该字段设置默认值，或先让该应用转为设计模式，在保存器中写入该字段",
                  n.Endpoint, platform::Quote(n.NodeLabel), table);
  }
  return platform::Ok();
}

// Refuses at the first published node whose executor names the table, since dropping or renaming
// it would make that node's calls fail. Executors that do not implement TableNamer are passed
// over.
platform::Status myHookManage::CheckTableNamed(std::string_view table) const {
  const auto* nodes = dynamic_cast<const flowchart::flowchartcontract::PublishedNodes*>(backend_.get());
  if (!nodes) return platform::Ok();
  for (const auto& n : nodes->ListPublishedNodes()) {
    const auto* namer = dynamic_cast<const flowchart::flowchartcontract::TableNamer*>(n.NodeExecutor.get());
    if (!namer || !namer->NamesTable(table)) continue;
    return Errorf("{} 的节点 {} 查询表 {}，删除或重命名该表之后每次调用都会失败；请先让该应用转为设计模式，在查询器中不再使用该表",
                  n.Endpoint, platform::Quote(n.NodeLabel), table);
  }
  return platform::Ok();
}

}  // namespace plugin::dbexecutorplugin::dbexec
