// The six tables of nvdata.db, declared as storage-layer models: working
// copies of applications and handlers, their snapshots taken at publish,
// component state and install records.
//
// Each record is registered once, empty and with a zero seed-row
// instruction, so registration writes no row; the core reads and writes the
// tables with plain SQL afterwards (platform persistence). The install-host
// record also serves as the in-memory install record of an application.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zedu/database/model.h"
#include "zedu/database/schema.h"

namespace core {

namespace db = zedu::database;

struct ApplicationInfo {
  db::TableName Table;
  std::string ID;
  std::string NameCN;
  std::string NameEN;
  std::string Description;
  int64_t Kind = 0;
  std::string RuntimeConfig;
  int64_t Version = 0;
  std::string DisplayVersion;
  bool Published = false;
  bool IsRunning = false;
  std::string CreatedAt;
  std::string UpdatedAt;
  db::ValueOperation Op;

  static const db::ModelInfo& Model();
};

struct ApplicationVersion {
  db::TableName Table;
  std::string ID;
  std::string ApplicationID;
  std::string NameCN;
  std::string NameEN;
  std::string Description;
  int64_t Kind = 0;
  std::string RuntimeConfig;
  int64_t Version = 0;
  std::string DisplayVersion;
  bool Published = false;
  std::string CreatedAt;
  std::string UpdatedAt;
  db::Unique VersionUnique;
  db::ForeignKey ApplicationInfoFK;
  db::ValueOperation Op;

  static const db::ModelInfo& Model();
};

struct HandlerInfo {
  db::TableName Table;
  std::string ID;
  std::string ApplicationID;
  std::string NameCN;
  std::string NameEN;
  std::string Description;
  int64_t Version = 0;
  bool IsInternal = false;
  std::string ChartData;
  int64_t SortOrder = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
  db::ForeignKey ApplicationFK;
  db::ValueOperation Op;

  static const db::ModelInfo& Model();
};

struct HandlerVersion {
  db::TableName Table;
  std::string ID;
  std::string HandlerID;
  int64_t Version = 0;
  std::string NameCN;
  std::string NameEN;
  std::string Description;
  bool IsInternal = false;
  std::string ChartData;
  int64_t SortOrder = 0;
  db::Unique HandlerUnique;
  db::ForeignKey HandlerFK;
  db::ValueOperation Op;

  static const db::ModelInfo& Model();
};

struct AppComponent {
  db::TableName Table;
  std::string ID;
  int64_t ComponentID = 0;
  std::string ComponentName;
  std::string State;
  db::Unique ComponentUnique;
  db::ValueOperation Op;

  static const db::ModelInfo& Model();
};

// One install of an application version on a target host. In memory only
// TargetIP, AuthCode, DeleteAuthCode and InstalledAt are set; the codes are
// kept as their SHA-256 digests (hex), never in the clear.
struct ApplicationInstallHost {
  db::TableName Table;
  std::string ID;
  std::string ApplicationID;
  int64_t Version = 0;
  std::string TargetIP;
  std::string AuthCode;
  std::string DeleteAuthCode;
  std::string InstalledAt;
  db::ForeignKey HostFK;
  db::ValueOperation Op;

  static const db::ModelInfo& Model();
};

// The six platform models as empty records, in registration order.
std::vector<db::ModelValue> PlatformModels();

}  // namespace core
