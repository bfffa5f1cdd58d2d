#include "plugin/dbexecutorplugin/dbexec/dudoda_plugin.h"

#include <map>

#include <fmt/format.h>

#include "logx/logx.h"
#include "platform/log.h"
#include "plugin/dbexecutorplugin/dbexec/field_recorder.h"

namespace plugin::dbexecutorplugin::dbexec {

namespace fcc = flowchart::flowchartcontract;
using platform::Errorf;
using platform::Status;

namespace {

std::filesystem::path ExecutableDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return ".";
  return exe.parent_path();
}

}  // namespace

dudodaPlugin::dudodaPlugin(std::filesystem::path dataDir)
    : dataDir_(dataDir.empty() ? ExecutableDir() : std::move(dataDir)) {}

platform::Result<std::optional<platform::EmbeddedDir>> dudodaPlugin::SPAFS() const {
  auto dir = platform::EmbeddedDir::Open("plugin/dbexecutorplugin/dbexec/spa_dudoda");
  if (dir.empty()) return Errorf("嵌入 SPA 文件系统失败：{}", "open spa_dudoda: file does not exist");
  return std::optional<platform::EmbeddedDir>(dir);
}

platform::Handler dudodaPlugin::APIHandler() { return newDudodaAPIHandler(*this); }

std::string dudodaPlugin::DataPath() const { return (dataDir_ / "data.db").lexically_normal().string(); }

std::shared_ptr<zedu::database::DB> dudodaPlugin::DB() const {
  std::lock_guard lock(mu_);
  if (!db_) logx::Debugf("[dudoda] DB() 调用时实例未初始化，组件未实现 DesInit 或 RunInit");
  return db_;
}

bool dudodaPlugin::ensureDB() {
  std::lock_guard lock(mu_);
  if (db_) return false;
  db_ = zedu::database::DB::NewDB();
  return true;
}

void dudodaPlugin::initDBDesign() {
  if (ensureDB()) logx::Debugf("[dudoda] DesInit 完成（空模型，待 LoadAllComponents 恢复）");
}

Status dudodaPlugin::DesInit(std::shared_ptr<fcc::ComponentBackend> backend) {
  initDBDesign();
  if (auto db = DB()) {
    db->SetHookManage(std::make_shared<myHookManage>(std::move(backend)));
    logx::Debugf("[dudoda] HookManage 已设置（设计器）");
  }
  return platform::Ok();
}

Status dudodaPlugin::initDBRuntime() {
  {
    std::lock_guard lock(mu_);
    if (hookInited_) return platform::Ok();
    // Set before anything can fail: a failed runtime initialisation is never
    // tried again.
    hookInited_ = true;
  }
  initDBDesign();
  auto db = DB();
  const std::string path = DataPath();
  // Business rows obey the foreign keys declared through the table API.
  zedu::database::Config cfg{"sqlite", path, /*ForeignKeys=*/true};
  if (auto st = db->Open(cfg); !st) return platform::Wrapf(st.error(), "dudoda: 打开数据库失败：{}", st.error());
  if (auto st = db->Migrate(); !st) return platform::Wrapf(st.error(), "dudoda: 迁移失败：{}", st.error());
  // The model the file now follows is the stored one (or, with none stored,
  // what the next start has too): edits reach the file once they are stored.
  db->ModelStored(db->Revision());
  logx::Debugf("[dudoda] RunInit 完成，路径={}，表列表=[{}]", path, fmt::join(db->Tables(), " "));
  return platform::Ok();
}

Status dudodaPlugin::RunInit(std::shared_ptr<fcc::ComponentBackend> backend) {
  TRY(initDBRuntime());
  if (auto db = DB()) {
    db->SetHookManage(std::make_shared<myHookManage>(std::move(backend)));
    logx::Debugf("[dudoda] HookManage 已设置");
  }
  return platform::Ok();
}

platform::Result<std::string> dudodaPlugin::MarshalJSON() const {
  std::shared_ptr<zedu::database::DB> db;
  {
    std::lock_guard lock(mu_);
    db = db_;
  }
  if (!db) return std::string("{}");
  return db->MarshalJSON();
}

std::function<void()> dudodaPlugin::AfterStored() const {
  std::shared_ptr<zedu::database::DB> db;
  {
    std::lock_guard lock(mu_);
    db = db_;
  }
  if (!db) return {};
  // The state was made under the same lock as this revision is read.
  return [db, revision = db->Revision()] {
    db->ModelStored(revision);
    // data.db follows the stored model at once, within the request's bound,
    // so that no run has to converge it. When it cannot (another process
    // holds the file), the next database node that may wait converges.
    if (auto st = db->EnsureSchema(); !st) platform::Logf("[dudoda] 表结构暂未对齐：{}", st.error());
  };
}

std::function<void()> dudodaPlugin::SnapshotUsage() const {
  std::shared_ptr<zedu::database::DB> db;
  {
    std::lock_guard lock(mu_);
    db = db_;
  }
  if (!db) return {};
  using Record = std::shared_ptr<zedu::database::FieldUsageRecorder>;
  // Each record in its stored form: put back through the code that reads
  // it at start.
  std::map<Record, platform::MapPtr> saved;
  db->ForEachField([&](const std::string&, const std::string&, const Record& rec) {
    if (rec) saved.emplace(rec, rec->ToExport());
  });
  return [db, saved = std::move(saved)] {
    db->ForEachField([&](const std::string& table, const std::string& column, const Record& rec) {
      if (!rec) return;
      platform::MapPtr cfg;
      if (const auto it = saved.find(rec); it != saved.end()) cfg = it->second;
      // A record reads back its own stored form; should it not, the
      // difference is logged and the record keeps what it holds.
      if (auto st = rec->LoadConfig(cfg ? *cfg : platform::Map{}); !st)
        platform::Logf("[dudoda] 恢复字段 {}.{} 的使用记录失败：{}", table, column, st.error());
    });
  };
}

Status dudodaPlugin::UnmarshalJSON(std::string_view json) {
  ensureDB();
  return DB()->UnmarshalJSON(json);
}

void dudodaPlugin::forEachRecorder(const std::function<void(myRecorder&)>& fn) const {
  std::shared_ptr<zedu::database::DB> db;
  {
    std::lock_guard lock(mu_);
    db = db_;
  }
  if (!db) return;
  db->ForEachField([&](const std::string&, const std::string&,
                       const std::shared_ptr<zedu::database::FieldUsageRecorder>& rec) {
    if (auto* r = dynamic_cast<myRecorder*>(rec.get())) fn(*r);
  });
}

void dudodaPlugin::IncrementInstallCount(const std::string& applicationID, int64_t version) {
  forEachRecorder([&](myRecorder& r) { r.IncrementInstall(applicationID, version); });
}

void dudodaPlugin::DecrementInstallCount(const std::string& applicationID, int64_t version) {
  forEachRecorder([&](myRecorder& r) { r.DecrementInstall(applicationID, version); });
}

}  // namespace plugin::dbexecutorplugin::dbexec
