// Fixtures shared by the storage-layer tests: temporary directories, unique
// in-memory databases, a usage recorder and hook manager, and models shaped
// like the platform's six.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zedu/database/db.h"

namespace zedu::database::testing {

namespace fs = std::filesystem;

// A fresh directory removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zedu_db_XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    if (p) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A shared-cache in-memory database name that no other test uses.
inline std::string MemoryDSN() {
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "db";
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return "file:" + name + "_" + std::to_string(counter++) + "?mode=memory&cache=shared";
}

// An opened DB over the given DSN.
inline std::shared_ptr<DB> OpenDB(const std::string& dsn) {
  auto db = DB::NewDB();
  Config cfg{"sqlite", dsn};
  auto st = db->Open(cfg);
  EXPECT_TRUE(st) << st.error().message();
  return db;
}

// Counts uses; a column with uses may not be removed.
class TestRecorder : public FieldUsageRecorder {
 public:
  int uses = 0;
  bool CanRemove() const override { return uses == 0; }
  platform::Status LoadConfig(const platform::Map& cfg) override {
    auto it = cfg.find("uses");
    if (it == cfg.end() || !it->second.is_double()) return platform::Errorf("bad recorder config");
    uses = static_cast<int>(it->second.as_double());
    return platform::Ok();
  }
  platform::MapPtr ToExport() const override {
    if (uses == 0) return nullptr;
    return platform::MakeMap({{"uses", uses}});
  }
};

class TestHooks : public HookManage {
 public:
  int created = 0;
  std::shared_ptr<FieldUsageRecorder> CreateDefault() override {
    ++created;
    return std::make_shared<TestRecorder>();
  }
  void RecordFieldUsage(const std::string&, const std::shared_ptr<FieldUsageRecorder>& rec) override {
    if (auto* r = dynamic_cast<TestRecorder*>(rec.get())) ++r->uses;
  }
  void ReleaseFieldUsage(const std::string&, const std::shared_ptr<FieldUsageRecorder>& rec) override {
    if (auto* r = dynamic_cast<TestRecorder*>(rec.get()); r && r->uses > 0) --r->uses;
  }
};

// --- Models shaped like the platform's six. ---

struct ApplicationInfo {
  TableName Table;
  std::string ID, NameCN, NameEN, Description;
  int64_t Kind = 0;
  std::string RuntimeConfig;
  int64_t Version = 0;
  std::string DisplayVersion;
  bool Published = false, IsRunning = false;
  std::string CreatedAt, UpdatedAt;
  ValueOperation Op;

  static const ModelInfo& Model() {
    using T = ApplicationInfo;
    static const ModelInfo info("ApplicationInfo", {
        Field("TableName", &T::Table, R"t(zedu:"table:application_info")t"),
        Field("ID", &T::ID, R"t(zedu:"column:id;type:ID;primaryKey")t"),
        Field("NameCN", &T::NameCN, R"t(zedu:"column:name_cn;type:TEXT;not null")t"),
        Field("NameEN", &T::NameEN, R"t(zedu:"column:name_en;type:TEXT;not null")t"),
        Field("Description", &T::Description, R"t(zedu:"column:description;type:TEXT")t"),
        Field("Kind", &T::Kind, R"t(zedu:"column:app_kind;type:INTEGER;not null")t"),
        Field("RuntimeConfig", &T::RuntimeConfig, R"t(zedu:"column:runtime_config;type:TEXT")t"),
        Field("Version", &T::Version, R"t(zedu:"column:version;type:INTEGER;not null")t"),
        Field("DisplayVersion", &T::DisplayVersion, R"t(zedu:"column:display_version;type:TEXT")t"),
        Field("Published", &T::Published, R"t(zedu:"column:published;type:BOOL")t"),
        Field("IsRunning", &T::IsRunning, R"t(zedu:"column:is_running;type:BOOL")t"),
        Field("CreatedAt", &T::CreatedAt, R"t(zedu:"column:created_at;type:TEXT")t"),
        Field("UpdatedAt", &T::UpdatedAt, R"t(zedu:"column:updated_at;type:TEXT")t"),
        Field("ValueOperation", &T::Op),
    });
    return info;
  }
};

struct ApplicationVersion {
  TableName Table;
  std::string ID, ApplicationID, NameCN, NameEN, Description;
  int64_t Kind = 0;
  std::string RuntimeConfig;
  int64_t Version = 0;
  std::string DisplayVersion;
  bool Published = false;
  std::string CreatedAt, UpdatedAt;
  Unique VersionUnique;
  ForeignKey ApplicationInfoFK;
  ValueOperation Op;

  static const ModelInfo& Model() {
    using T = ApplicationVersion;
    static const ModelInfo info("ApplicationVersion", {
        Field("TableName", &T::Table, R"t(zedu:"table:application_versions")t"),
        Field("ID", &T::ID, R"t(zedu:"column:id;type:ID;primaryKey")t"),
        Field("ApplicationID", &T::ApplicationID, R"t(zedu:"column:application_id;type:ID;not null")t"),
        Field("NameCN", &T::NameCN, R"t(zedu:"column:name_cn;type:TEXT;not null")t"),
        Field("NameEN", &T::NameEN, R"t(zedu:"column:name_en;type:TEXT;not null")t"),
        Field("Description", &T::Description, R"t(zedu:"column:description;type:TEXT")t"),
        Field("Kind", &T::Kind, R"t(zedu:"column:app_kind;type:INTEGER;not null")t"),
        Field("RuntimeConfig", &T::RuntimeConfig, R"t(zedu:"column:runtime_config;type:TEXT")t"),
        Field("Version", &T::Version, R"t(zedu:"column:version;type:INTEGER;not null")t"),
        Field("DisplayVersion", &T::DisplayVersion, R"t(zedu:"column:display_version;type:TEXT")t"),
        Field("Published", &T::Published, R"t(zedu:"column:published;type:BOOL")t"),
        Field("CreatedAt", &T::CreatedAt, R"t(zedu:"column:created_at;type:TEXT")t"),
        Field("UpdatedAt", &T::UpdatedAt, R"t(zedu:"column:updated_at;type:TEXT")t"),
        Field("VersionUnique", &T::VersionUnique,
              R"t(zedu:"index:uniq_application_version;fields:(ApplicationID,Version)")t"),
        Field("ApplicationInfoFK", &T::ApplicationInfoFK,
              R"t(zedu:"fk:fk_appversion_appinfo;fields:(ApplicationID);reference:ApplicationInfo(ID)")t"),
        Field("ValueOperation", &T::Op),
    });
    return info;
  }
};

struct HandlerInfo {
  TableName Table;
  std::string ID, ApplicationID, NameCN, NameEN, Description;
  int64_t Version = 0;
  bool IsInternal = false;
  std::string ChartData;
  int64_t SortOrder = 0;
  std::string CreatedAt, UpdatedAt;
  ForeignKey ApplicationFK;
  ValueOperation Op;

  static const ModelInfo& Model() {
    using T = HandlerInfo;
    static const ModelInfo info("HandlerInfo", {
        Field("TableName", &T::Table, R"t(zedu:"table:handler_info")t"),
        Field("ID", &T::ID, R"t(zedu:"column:id;type:ID;primaryKey")t"),
        Field("ApplicationID", &T::ApplicationID, R"t(zedu:"column:application_id;type:ID;not null")t"),
        Field("NameCN", &T::NameCN, R"t(zedu:"column:name_cn;type:TEXT;not null")t"),
        Field("NameEN", &T::NameEN, R"t(zedu:"column:name_en;type:TEXT;not null")t"),
        Field("Description", &T::Description, R"t(zedu:"column:description;type:TEXT")t"),
        Field("Version", &T::Version, R"t(zedu:"column:version;type:INTEGER;not null")t"),
        Field("IsInternal", &T::IsInternal, R"t(zedu:"column:is_internal;type:BOOL")t"),
        Field("ChartData", &T::ChartData, R"t(zedu:"column:chart_data;type:TEXT")t"),
        Field("SortOrder", &T::SortOrder, R"t(zedu:"column:sort_order;type:INTEGER")t"),
        Field("CreatedAt", &T::CreatedAt, R"t(zedu:"column:created_at;type:TEXT")t"),
        Field("UpdatedAt", &T::UpdatedAt, R"t(zedu:"column:updated_at;type:TEXT")t"),
        Field("ApplicationFK", &T::ApplicationFK,
              R"t(zedu:"fk:fk_hdlinfo_appinfo;fields:(ApplicationID);reference:ApplicationInfo(ID)")t"),
        Field("ValueOperation", &T::Op),
    });
    return info;
  }
};

struct HandlerVersion {
  TableName Table;
  std::string ID, HandlerID;
  int64_t Version = 0;
  std::string NameCN, NameEN, Description;
  bool IsInternal = false;
  std::string ChartData;
  int64_t SortOrder = 0;
  Unique HandlerUnique;
  ForeignKey HandlerFK;
  ValueOperation Op;

  static const ModelInfo& Model() {
    using T = HandlerVersion;
    static const ModelInfo info("HandlerVersion", {
        Field("TableName", &T::Table, R"t(zedu:"table:handler_versions")t"),
        Field("ID", &T::ID, R"t(zedu:"column:id;type:ID;primaryKey")t"),
        Field("HandlerID", &T::HandlerID, R"t(zedu:"column:handler_id;type:ID;not null")t"),
        Field("Version", &T::Version, R"t(zedu:"column:version;type:INTEGER;not null")t"),
        Field("NameCN", &T::NameCN, R"t(zedu:"column:name_cn;type:TEXT;not null")t"),
        Field("NameEN", &T::NameEN, R"t(zedu:"column:name_en;type:TEXT;not null")t"),
        Field("Description", &T::Description, R"t(zedu:"column:description;type:TEXT")t"),
        Field("IsInternal", &T::IsInternal, R"t(zedu:"column:is_internal;type:BOOL")t"),
        Field("ChartData", &T::ChartData, R"t(zedu:"column:chart_data;type:TEXT")t"),
        Field("SortOrder", &T::SortOrder, R"t(zedu:"column:sort_order;type:INTEGER")t"),
        Field("HandlerUnique", &T::HandlerUnique, R"t(zedu:"index:uniq_handler_version;fields:(HandlerID,Version)")t"),
        Field("HandlerFK", &T::HandlerFK,
              R"t(zedu:"fk:fk_hdlversion_hdlinfo;fields:(HandlerID);reference:HandlerInfo(ID)")t"),
        Field("ValueOperation", &T::Op),
    });
    return info;
  }
};

struct AppComponent {
  TableName Table;
  std::string ID;
  int64_t ComponentID = 0;
  std::string ComponentName, State;
  Unique ComponentUnique;
  ValueOperation Op;

  static const ModelInfo& Model() {
    using T = AppComponent;
    static const ModelInfo info("AppComponent", {
        Field("TableName", &T::Table, R"t(zedu:"table:app_components")t"),
        Field("ID", &T::ID, R"t(zedu:"column:id;type:ID;primaryKey")t"),
        Field("ComponentID", &T::ComponentID, R"t(zedu:"column:component_id;type:INTEGER;not null")t"),
        Field("ComponentName", &T::ComponentName, R"t(zedu:"column:component_name;type:TEXT;not null")t"),
        Field("State", &T::State, R"t(zedu:"column:state;type:TEXT")t"),
        Field("ComponentUnique", &T::ComponentUnique, R"t(zedu:"index:uniq_component;fields:(ComponentID)")t"),
        Field("ValueOperation", &T::Op),
    });
    return info;
  }
};

struct ApplicationInstallHost {
  TableName Table;
  std::string ID, ApplicationID;
  int64_t Version = 0;
  std::string TargetIP, AuthCode, DeleteAuthCode, InstalledAt;
  ForeignKey HostFK;
  ValueOperation Op;

  static const ModelInfo& Model() {
    using T = ApplicationInstallHost;
    static const ModelInfo info("ApplicationInstallHost", {
        Field("TableName", &T::Table, R"t(zedu:"table:application_install_hosts")t"),
        Field("ID", &T::ID, R"t(zedu:"column:id;type:ID;primaryKey")t"),
        Field("ApplicationID", &T::ApplicationID, R"t(zedu:"column:application_id;type:ID;not null")t"),
        Field("Version", &T::Version, R"t(zedu:"column:version;type:INTEGER;not null")t"),
        Field("TargetIP", &T::TargetIP, R"t(zedu:"column:target_ip;type:TEXT;not null")t"),
        Field("AuthCode", &T::AuthCode, R"t(zedu:"column:auth_code;type:TEXT")t"),
        Field("DeleteAuthCode", &T::DeleteAuthCode, R"t(zedu:"column:delete_auth_code;type:TEXT")t"),
        Field("InstalledAt", &T::InstalledAt, R"t(zedu:"column:installed_at;type:TEXT")t"),
        Field("HostFK", &T::HostFK,
              R"t(zedu:"fk:fk_host_application_version;fields:(ApplicationID,Version);reference:ApplicationVersion(ApplicationID,Version)")t"),
        Field("ValueOperation", &T::Op),
    });
    return info;
  }
};

// The six, in the platform's registration order, as empty records.
inline std::vector<ModelValue> PlatformModels() {
  return {ApplicationInfo{}, ApplicationVersion{}, HandlerInfo{}, HandlerVersion{}, AppComponent{},
          ApplicationInstallHost{}};
}

// Table names of the file, engine tables excluded, sorted.
inline std::vector<std::string> FileTables(DB& db) {
  std::vector<std::string> out;
  auto rs = db.Query("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_TRUE(rs) << rs.error().message();
  if (rs)
    for (const auto& row : rs->rows) out.push_back(row[0].as_string());
  return out;
}

// Column names of a file table, in order.
inline std::vector<std::string> FileColumns(DB& db, const std::string& table) {
  std::vector<std::string> out;
  auto rs = db.Query("SELECT name FROM pragma_table_info(?)", {table});
  EXPECT_TRUE(rs) << rs.error().message();
  if (rs)
    for (const auto& row : rs->rows) out.push_back(row[0].as_string());
  return out;
}

// The CREATE statement SQLite keeps for a table.
inline std::string FileSQL(DB& db, const std::string& table) {
  auto row = db.QueryRow("SELECT sql FROM sqlite_master WHERE type='table' AND name=?", {table});
  return row ? row->values[0].as_string() : "";
}

}  // namespace zedu::database::testing
