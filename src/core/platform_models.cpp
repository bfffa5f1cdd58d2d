/*
 * Describes the platform's six tables to the database layer, pairing struct members with tags that
 * give the column, type and constraints. Each Model() builds its description once and returns a
 * reference to that one object. PlatformModels lists all six structs, and OpenPlatformDB registers
 * that list before it migrates, so a change to a tag here changes the schema the next start
 * converges to. Applications and handlers each have a working table and a table of numbered
 * versions. Foreign keys tie the versions to their working rows and each install record to one
 * application version.
 */
#include "core/platform_models.h"

namespace core {

using db::Field;

// The working row of an application, one per ID, which LoadApplications reads at start. The
// running flag is stored only here; a version row has no such column, so running belongs to the
// application and not to one of its versions.
const db::ModelInfo& ApplicationInfo::Model() {
  using T = ApplicationInfo;
  // A local static is built on the first call and, by the language rules, only once even with
  // several threads. The first entry carries the table name instead of a column, and
  // ValueOperation at the end has no tag and names no column.
  static const db::ModelInfo info("ApplicationInfo", {
      Field("TableName", &T::Table, R"tag(zedu:"table:application_info")tag"),
      Field("ID", &T::ID, R"tag(zedu:"column:id;type:ID;primaryKey")tag"),
      Field("NameCN", &T::NameCN, R"tag(zedu:"column:name_cn;type:TEXT;not null")tag"),
      Field("NameEN", &T::NameEN, R"tag(zedu:"column:name_en;type:TEXT;not null")tag"),
      Field("Description", &T::Description, R"tag(zedu:"column:description;type:TEXT")tag"),
      Field("Kind", &T::Kind, R"tag(zedu:"column:app_kind;type:INTEGER;not null")tag"),
      Field("RuntimeConfig", &T::RuntimeConfig, R"tag(zedu:"column:runtime_config;type:TEXT")tag"),
      Field("Version", &T::Version, R"tag(zedu:"column:version;type:INTEGER;not null")tag"),
      Field("DisplayVersion", &T::DisplayVersion, R"tag(zedu:"column:display_version;type:TEXT")tag"),
      Field("Published", &T::Published, R"tag(zedu:"column:published;type:BOOL")tag"),
      Field("IsRunning", &T::IsRunning, R"tag(zedu:"column:is_running;type:BOOL")tag"),
      Field("CreatedAt", &T::CreatedAt, R"tag(zedu:"column:created_at;type:TEXT")tag"),
      Field("UpdatedAt", &T::UpdatedAt, R"tag(zedu:"column:updated_at;type:TEXT")tag"),
      Field("ValueOperation", &T::Op),
  });
  return info;
}

// One row per application and version. The unique index allows versions 1 and 2 of an application
// side by side but refuses a second row for version 1. ApplicationInstallHost refers to this same
// pair, and SQLite accepts a foreign key only to columns that are a primary key or unique, so the
// index cannot be dropped alone.
const db::ModelInfo& ApplicationVersion::Model() {
  using T = ApplicationVersion;
  // Index and foreign key tags use the field names given as the first argument, such as
  // ApplicationID, and not the column names, such as application_id. Renaming a field means
  // changing these tags too. The raw strings need the delimiter "tag" because a text ending in
  // (ID)" contains the two characters that would close a plain raw string.
  static const db::ModelInfo info("ApplicationVersion", {
      Field("TableName", &T::Table, R"tag(zedu:"table:application_versions")tag"),
      Field("ID", &T::ID, R"tag(zedu:"column:id;type:ID;primaryKey")tag"),
      Field("ApplicationID", &T::ApplicationID, R"tag(zedu:"column:application_id;type:ID;not null")tag"),
      Field("NameCN", &T::NameCN, R"tag(zedu:"column:name_cn;type:TEXT;not null")tag"),
      Field("NameEN", &T::NameEN, R"tag(zedu:"column:name_en;type:TEXT;not null")tag"),
      Field("Description", &T::Description, R"tag(zedu:"column:description;type:TEXT")tag"),
      Field("Kind", &T::Kind, R"tag(zedu:"column:app_kind;type:INTEGER;not null")tag"),
      Field("RuntimeConfig", &T::RuntimeConfig, R"tag(zedu:"column:runtime_config;type:TEXT")tag"),
      Field("Version", &T::Version, R"tag(zedu:"column:version;type:INTEGER;not null")tag"),
      Field("DisplayVersion", &T::DisplayVersion, R"tag(zedu:"column:display_version;type:TEXT")tag"),
      Field("Published", &T::Published, R"tag(zedu:"column:published;type:BOOL")tag"),
      Field("CreatedAt", &T::CreatedAt, R"tag(zedu:"column:created_at;type:TEXT")tag"),
      Field("UpdatedAt", &T::UpdatedAt, R"tag(zedu:"column:updated_at;type:TEXT")tag"),
      Field("VersionUnique", &T::VersionUnique,
            R"tag(zedu:"index:uniq_application_version;fields:(ApplicationID,Version)")tag"),
      Field("ApplicationInfoFK", &T::ApplicationInfoFK,
            R"tag(zedu:"fk:fk_appversion_appinfo;fields:(ApplicationID);reference:ApplicationInfo(ID)")tag"),
      Field("ValueOperation", &T::Op),
  });
  return info;
}

// The working row of a handler. It refers to the application itself and not to one of its
// versions, so the same row stays in use while the version goes up. ChartData is the serialized
// chart that _buildChart parses, and it may be empty.
const db::ModelInfo& HandlerInfo::Model() {
  using T = HandlerInfo;
  static const db::ModelInfo info("HandlerInfo", {
      Field("TableName", &T::Table, R"tag(zedu:"table:handler_info")tag"),
      Field("ID", &T::ID, R"tag(zedu:"column:id;type:ID;primaryKey")tag"),
      Field("ApplicationID", &T::ApplicationID, R"tag(zedu:"column:application_id;type:ID;not null")tag"),
      Field("NameCN", &T::NameCN, R"tag(zedu:"column:name_cn;type:TEXT;not null")tag"),
      Field("NameEN", &T::NameEN, R"tag(zedu:"column:name_en;type:TEXT;not null")tag"),
      Field("Description", &T::Description, R"tag(zedu:"column:description;type:TEXT")tag"),
      Field("Version", &T::Version, R"tag(zedu:"column:version;type:INTEGER;not null")tag"),
      Field("IsInternal", &T::IsInternal, R"tag(zedu:"column:is_internal;type:BOOL")tag"),
      Field("ChartData", &T::ChartData, R"tag(zedu:"column:chart_data;type:TEXT")tag"),
      Field("SortOrder", &T::SortOrder, R"tag(zedu:"column:sort_order;type:INTEGER")tag"),
      Field("CreatedAt", &T::CreatedAt, R"tag(zedu:"column:created_at;type:TEXT")tag"),
      Field("UpdatedAt", &T::UpdatedAt, R"tag(zedu:"column:updated_at;type:TEXT")tag"),
      Field("ApplicationFK", &T::ApplicationFK,
            R"tag(zedu:"fk:fk_hdlinfo_appinfo;fields:(ApplicationID);reference:ApplicationInfo(ID)")tag"),
      Field("ValueOperation", &T::Op),
  });
  return info;
}

// The handler as it stood in one version, with its own copy of the names and the chart, so later
// edits to the working row do not reach it. It has no application column: the way to the
// application leads through HandlerInfo, whose row the foreign key requires. The unique index
// allows one row per handler and version.
const db::ModelInfo& HandlerVersion::Model() {
  using T = HandlerVersion;
  static const db::ModelInfo info("HandlerVersion", {
      Field("TableName", &T::Table, R"tag(zedu:"table:handler_versions")tag"),
      Field("ID", &T::ID, R"tag(zedu:"column:id;type:ID;primaryKey")tag"),
      Field("HandlerID", &T::HandlerID, R"tag(zedu:"column:handler_id;type:ID;not null")tag"),
      Field("Version", &T::Version, R"tag(zedu:"column:version;type:INTEGER;not null")tag"),
      Field("NameCN", &T::NameCN, R"tag(zedu:"column:name_cn;type:TEXT;not null")tag"),
      Field("NameEN", &T::NameEN, R"tag(zedu:"column:name_en;type:TEXT;not null")tag"),
      Field("Description", &T::Description, R"tag(zedu:"column:description;type:TEXT")tag"),
      Field("IsInternal", &T::IsInternal, R"tag(zedu:"column:is_internal;type:BOOL")tag"),
      Field("ChartData", &T::ChartData, R"tag(zedu:"column:chart_data;type:TEXT")tag"),
      Field("SortOrder", &T::SortOrder, R"tag(zedu:"column:sort_order;type:INTEGER")tag"),
      Field("HandlerUnique", &T::HandlerUnique, R"tag(zedu:"index:uniq_handler_version;fields:(HandlerID,Version)")tag"),
      Field("HandlerFK", &T::HandlerFK,
            R"tag(zedu:"fk:fk_hdlversion_hdlinfo;fields:(HandlerID);reference:HandlerInfo(ID)")tag"),
      Field("ValueOperation", &T::Op),
  });
  return info;
}

// One row per component for the whole platform, as there is no application column. The unique
// index is on ComponentID, the number a plug-in registers under, while ID is only the row's own
// key. State holds the text that LoadAllComponents gives to the component's UnmarshalJSON, and an
// empty one is skipped there.
const db::ModelInfo& AppComponent::Model() {
  using T = AppComponent;
  static const db::ModelInfo info("AppComponent", {
      Field("TableName", &T::Table, R"tag(zedu:"table:app_components")tag"),
      Field("ID", &T::ID, R"tag(zedu:"column:id;type:ID;primaryKey")tag"),
      Field("ComponentID", &T::ComponentID, R"tag(zedu:"column:component_id;type:INTEGER;not null")tag"),
      Field("ComponentName", &T::ComponentName, R"tag(zedu:"column:component_name;type:TEXT;not null")tag"),
      Field("State", &T::State, R"tag(zedu:"column:state;type:TEXT")tag"),
      Field("ComponentUnique", &T::ComponentUnique, R"tag(zedu:"index:uniq_component;fields:(ComponentID)")tag"),
      Field("ValueOperation", &T::Op),
  });
  return info;
}

// One install of one version on one host. The foreign key uses both columns, so a record for
// version 3 needs the row for that application and version 3 in application_versions; the
// application's working row alone is not enough. The two code columns take what RecordInstall
// sets, which is the result of SecretDigest. No index covers the IP, so an address may occur more
// than once.
const db::ModelInfo& ApplicationInstallHost::Model() {
  using T = ApplicationInstallHost;
  static const db::ModelInfo info("ApplicationInstallHost", {
      Field("TableName", &T::Table, R"tag(zedu:"table:application_install_hosts")tag"),
      Field("ID", &T::ID, R"tag(zedu:"column:id;type:ID;primaryKey")tag"),
      Field("ApplicationID", &T::ApplicationID, R"tag(zedu:"column:application_id;type:ID;not null")tag"),
      Field("Version", &T::Version, R"tag(zedu:"column:version;type:INTEGER;not null")tag"),
      Field("TargetIP", &T::TargetIP, R"tag(zedu:"column:target_ip;type:TEXT;not null")tag"),
      Field("AuthCode", &T::AuthCode, R"tag(zedu:"column:auth_code;type:TEXT")tag"),
      Field("DeleteAuthCode", &T::DeleteAuthCode, R"tag(zedu:"column:delete_auth_code;type:TEXT")tag"),
      Field("InstalledAt", &T::InstalledAt, R"tag(zedu:"column:installed_at;type:TEXT")tag"),
      Field("HostFK", &T::HostFK,
            R"tag(zedu:"fk:fk_host_application_version;fields:(ApplicationID,Version);reference:ApplicationVersion(ApplicationID,Version)")tag"),
      Field("ValueOperation", &T::Op),
  });
  return info;
}

// A table missing from this list is neither registered nor migrated, so a new model has to be
// added here. Each table stands after the ones it refers to: ApplicationInfo before
// ApplicationVersion and HandlerInfo, HandlerInfo before HandlerVersion, and ApplicationVersion
// before ApplicationInstallHost. Keep that order when adding one.
std::vector<db::ModelValue> PlatformModels() {
  return {ApplicationInfo{}, ApplicationVersion{}, HandlerInfo{}, HandlerVersion{}, AppComponent{},
          ApplicationInstallHost{}};
}

}  // namespace core
