// Opening the platform database nvdata.db with its six tables converged.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"
#include "zedu/database/db.h"

namespace core {

// Opens the SQLite file at `path`, registers the platform models and
// converges the tables. The error text names the failed step ("打开数据库失败：",
// "注册 Schema 失败：", "数据库迁移失败：" followed by the cause).
platform::Result<std::shared_ptr<zedu::database::DB>> OpenPlatformDB(const std::string& path);

}  // namespace core
