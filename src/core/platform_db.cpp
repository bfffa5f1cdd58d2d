#include "core/platform_db.h"

#include "core/platform_models.h"

namespace core {

platform::Result<std::shared_ptr<zedu::database::DB>> OpenPlatformDB(const std::string& path) {
  auto db = zedu::database::DB::NewDB();
  zedu::database::Config cfg{"sqlite", path};
  if (auto st = db->Open(cfg); !st) return platform::Errorf("打开数据库失败：{}", st.error());
  if (auto st = db->SetModels(PlatformModels()); !st) {
    return platform::Errorf("注册 Schema 失败：{}", st.error());
  }
  if (auto st = db->Migrate(); !st) return platform::Errorf("数据库迁移失败：{}", st.error());
  // The platform cannot run with any of its tables out of shape.
  for (const auto& [table, why] : db->UnconvergedTables()) return platform::Errorf("数据库迁移失败：{}", why);
  return db;
}

}  // namespace core
