// Fixtures shared by the storage-layer tests: temporary directories, unique
// in-memory databases, a usage recorder and hook manager, and the platform's
// six models.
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

#include "core/platform_models.h"
#include "platform/json.h"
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

// Gives `column` of `table` a unique constraint of its own, through the
// stored state (the table editors make none): a column a foreign key may then
// reference.
inline void MakeUnique(DB& db, const std::string& table, const std::string& column) {
  auto state = db.MarshalJSON();
  ASSERT_TRUE(state) << state.error().message();
  auto doc = platform::ParseJson(*state);
  ASSERT_TRUE(doc && doc->is_map());
  for (auto& schema : *(*doc->as_map())["schemas"].as_list()) {
    auto& m = *schema.as_map();
    if (m["table_name"].as_string() != table) continue;
    platform::Value fields(platform::MakeRef<platform::List>(platform::List{platform::Value(column)}));
    platform::Value index(platform::MakeMap({{"name", "uq_" + table + "_" + column}, {"fields", fields}}));
    m.insert_or_assign("unique_indexes", platform::Value(platform::MakeRef<platform::List>(platform::List{index})));
  }
  ASSERT_TRUE(db.UnmarshalJSON(platform::ToJson(*doc)));
}

// --- The platform's six models, registered the way the server does. ---

using core::AppComponent;
using core::ApplicationInfo;
using core::ApplicationInstallHost;
using core::ApplicationVersion;
using core::HandlerInfo;
using core::HandlerVersion;
using core::PlatformModels;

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
