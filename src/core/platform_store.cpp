// The platform store: plain SQL on the platform database, one statement at a
// time; a publish stores its statements in one transaction.
#include "core/platform_store.h"

#include <utility>

#include <fmt/format.h>

#include "core/display_version.h"
#include "core/row_scan.h"
#include "core/secret_digest.h"
#include "platform/ids.h"
#include "platform/log.h"
#include "platform/time.h"

namespace core {

using platform::Errorf;
using platform::Result;
using platform::Status;
using platform::Value;

namespace {

// Each call reads the clock anew, so a method that must stamp several columns or rows with the
// same time calls this once and passes the text on.
std::string nowText() { return platform::FormatTimeText(platform::Now()); }

// Failures of the statements below are returned as they come; the callers
// name the step.
Status execStatus(zedu::database::Connection& c, std::string_view sql, const std::vector<Value>& args) {
  auto r = c.Exec(sql, args);
  if (!r) return std::unexpected(r.error());
  return platform::Ok();
}

// An update of one row by its id. A row that is not there (its insert
// failed, so the application or handler lives in memory only) is a failure:
// the change would be lost at the next start.
Status updateRow(zedu::database::Connection& c, std::string_view sql, const std::vector<Value>& args,
                 std::string_view what, const std::string& id) {
  // SQLite counts a row that matches the WHERE as affected even when the new values equal the old
  // ones. A count of 0 therefore means that no row has this id, not that nothing changed.
  auto r = c.Exec(sql, args);
  if (!r) return std::unexpected(r.error());
  if (r->rows_affected == 0) return Errorf("{} {} 未保存在数据库中", what, id);
  return platform::Ok();
}

// A handler's chart into its row.
Status updateChartRow(zedu::database::Connection& c, const std::string& handlerID, const std::string& chartData,
                      const std::string& now) {
  // Both the single chart save and the publish come through here. The time is a parameter so that
  // a publish can stamp its charts, the application row and the snapshot alike.
  return updateRow(c, "UPDATE handler_info SET chart_data = ?, updated_at = ? WHERE id = ?", {chartData, now, handlerID},
                   "Handler", handlerID);
}

}  // namespace

// Null means no database. The methods below then take one of two paths: the two creates fail,
// while updates and deletes report success without writing and the loaders return an empty result.
// The shared pointer keeps the connection alive for the length of the call.
std::shared_ptr<zedu::database::Connection> PlatformStore::conn() const {
  return db_ ? db_->GetConnection() : nullptr;
}

// --- Application rows ---

Result<std::string> PlatformStore::_createApplicationInfo(const std::string& applicationID, const std::string& nameCN,
                                                const std::string& nameEN, const std::string& description,
                                                plugincontract::AppKind kind) {
  auto c = conn();
  if (!c) return Errorf("数据库未连接");
  const std::string now = nowText();
  // A new application starts at version 1, shown as v1.0.0, neither published nor running.
  // runtime_config is not in the list and keeps its column default, and the reads below turn a
  // NULL there into an empty text.
  auto r = c->Exec(
      "INSERT INTO application_info (id, name_cn, name_en, description, app_kind, version, display_version, "
      "published, is_running, created_at, updated_at)\n\t\t VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {applicationID, nameCN, nameEN, description, static_cast<int64_t>(kind), int64_t{1}, "v1.0.0", false, false,
       now, now});
  if (!r) return Errorf("创建 Application 失败：{}", r.error());
  return applicationID;
}

Status PlatformStore::_updateApplicationInfo(const std::string& applicationID, const std::string& nameCN,
                                   const std::string& nameEN, const std::string& description) {
  auto c = conn();
  if (!c) return platform::Ok();
  // The values are bound by position, so they follow the question marks: the SET columns first,
  // the id for the WHERE last.
  return updateRow(*c, "UPDATE application_info SET name_cn = ?, name_en = ?, description = ?, updated_at = ? WHERE id = ?",
                   {nameCN, nameEN, description, nowText(), applicationID}, "应用", applicationID);
}

// Clears the published and running flags in one statement, so the row can't be left unpublished
// yet running. The version and its snapshot in application_versions stay, which is why a second
// publish of the same version finds a snapshot already there.
Status PlatformStore::_unpublishApplication(const std::string& applicationID) {
  auto c = conn();
  if (!c) return platform::Ok();
  return updateRow(*c, "UPDATE application_info SET published = ?, is_running = ?, updated_at = ? WHERE id = ?",
                   {false, false, nowText(), applicationID}, "应用", applicationID);
}

Status PlatformStore::_setApplicationRunning(const std::string& applicationID, bool running) {
  auto c = conn();
  if (!c) return platform::Ok();
  return updateRow(*c, "UPDATE application_info SET is_running = ?, updated_at = ? WHERE id = ?",
                   {running, nowText(), applicationID}, "应用", applicationID);
}

// Counts every row with this name, including the row of the application being edited if it already
// bears the name. Without a database the answer is false.
Result<bool> PlatformStore::_checkApplicationENExists(const std::string& nameEN) {
  auto c = conn();
  if (!c) return false;
  auto row = c->QueryRow("SELECT COUNT(*) FROM application_info WHERE name_en = ?", {nameEN});
  if (!row) return std::unexpected(row.error());
  // COUNT(*) yields one row even when nothing matches, so an unused name arrives as the value 0
  // and not as a missing row.
  TRY_ASSIGN(const int64_t count, RowScanner(row->columns, row->values).Int(0));
  return count > 0;
}

// All or nothing: the first row that can't be scanned fails the whole load, and no partial list is
// returned. The query has no ORDER BY, so callers must not rely on the order of the rows.
Result<std::vector<applicationInfoRow>> PlatformStore::_loadAllApplicationInfo() {
  std::vector<applicationInfoRow> out;
  auto c = conn();
  if (!c) return out;
  // The columns are read by position below, so this list and the scan indexes must change
  // together. COALESCE stands in for NULL in older or partly filled rows: kind 1 and an empty
  // runtime config.
  auto rs = c->Query(
      "SELECT id, name_cn, name_en, description, COALESCE(app_kind, 1), COALESCE(runtime_config, ''), version, "
      "display_version, published, is_running, created_at, updated_at\n\t\t FROM application_info");
  if (!rs) return Errorf("查询 Application 工作副本失败：{}", rs.error());
  for (const auto& values : rs->rows) {
    RowScanner s(rs->columns, values);
    applicationInfoRow r;
    // TRY_ASSIGN leaves the enclosing function on a failure. The lambda gives it one to leave, so
    // that a bad column in any position ends up at the single check below, which adds the step's
    // name.
    auto scan = [&]() -> Status {
      TRY_ASSIGN(r.ID, s.Text(0));
      TRY_ASSIGN(r.NameCN, s.Text(1));
      TRY_ASSIGN(r.NameEN, s.Text(2));
      TRY_ASSIGN(r.Description, s.Text(3));
      TRY_ASSIGN(r.Kind, s.Int(4));
      TRY_ASSIGN(r.RuntimeConfig, s.Text(5));
      TRY_ASSIGN(r.Version, s.Int(6));
      TRY_ASSIGN(r.DisplayVersion, s.Text(7));
      TRY_ASSIGN(r.Published, s.Bool(8));
      TRY_ASSIGN(r.IsRunning, s.Bool(9));
      TRY_ASSIGN(r.CreatedAt, s.Text(10));
      TRY_ASSIGN(r.UpdatedAt, s.Text(11));
      return platform::Ok();
    };
    if (auto st = scan(); !st) return Errorf("扫描 Application 工作副本行失败：{}", st.error());
    out.push_back(std::move(r));
  }
  return out;
}

Status PlatformStore::_storePublish(const std::string& applicationID, int64_t version, const std::string& displayVersion,
                                   const std::vector<StoredChart>& charts) {
  auto c = conn();
  if (!c) return platform::Ok();
  // The statements store one change: all of them or none.
  const bool began = !c->IsInTransaction();
  // Only the call that opened the transaction may commit or roll it back. When run inside
  // StoreTogether, began is false and a failure is just returned, leaving the rollback to the
  // outer call.
  if (began) {
    if (auto st = c->Begin(); !st) return Errorf("更新发布状态失败：{}", st.error());
  }
  // Say two charts are given and the second handler has no row: the first chart is written, the
  // second update fails, st carries the error, the commit is skipped and the rollback takes the
  // first chart back too.
  auto st = _storePublishStatements(*c, applicationID, version, displayVersion, charts);
  if (st && began) st = c->Commit();
  // The rollback's own failure adds nothing the caller could act on.
  if (!st && began && c->IsInTransaction()) (void)c->Rollback();
  return st;
}

// The order matters, because the snapshots are copied from the working rows. Charts go in first
// and the application row is updated next; only then are both read back and written to the version
// tables. A snapshot taken earlier would hold the old charts or the old version.
Status PlatformStore::_storePublishStatements(zedu::database::Connection& conn, const std::string& applicationID,
                                              int64_t version, const std::string& displayVersion,
                                              const std::vector<StoredChart>& charts) {
  auto* c = &conn;
  // One time for the whole publish: the application row and its snapshot get the same updated_at,
  // and _loadPublishedAt later returns the snapshot's value as the time of publishing.
  const std::string now = nowText();

  for (const auto& [handlerID, chart] : charts) {
    if (auto st = updateChartRow(*c, handlerID, chart, now); !st) return Errorf("写入 Handler 流程图失败：{}", st.error());
  }

  // Publishing also clears is_running, so a published application counts as stopped until
  // _setApplicationRunning says otherwise.
  if (auto r = c->Exec(
          "UPDATE application_info SET version = ?, display_version = ?, published = ?, is_running = ?, "
          "updated_at = ? WHERE id = ?",
          {version, displayVersion, true, false, now, applicationID});
      !r) {
    return Errorf("更新发布状态失败：{}", r.error());
  }

  // The names, description, kind, runtime config and creation time are not passed in, so they are
  // read from the row just updated. The version and display version read here are the ones written
  // a moment ago.
  auto row = c->QueryRow(
      "SELECT id, name_cn, name_en, description, COALESCE(app_kind, 1), COALESCE(runtime_config, ''), version, "
      "display_version, created_at FROM application_info WHERE id = ?",
      {applicationID});
  if (!row) return Errorf("查询 Application 工作副本失败：{}", row.error());
  std::vector<Value> snap;
  {
    RowScanner s(row->columns, row->values);
    auto scan = [&]() -> Status {
      TRY_ASSIGN(std::string id, s.Text(0));
      TRY_ASSIGN(std::string nameCN, s.Text(1));
      TRY_ASSIGN(std::string nameEN, s.Text(2));
      TRY_ASSIGN(std::string description, s.Text(3));
      TRY_ASSIGN(int64_t kind, s.Int(4));
      TRY_ASSIGN(std::string runtimeConfig, s.Text(5));
      TRY_ASSIGN(int64_t rowVersion, s.Int(6));
      TRY_ASSIGN(std::string rowDisplay, s.Text(7));
      TRY_ASSIGN(std::string createdAt, s.Text(8));
      // These twelve values follow the column order of the INSERT below. The new UUID is used only
      // if the snapshot is new. created_at is the creation time of the application, not of the
      // snapshot, whereas updated_at is the time of this publish.
      snap = {platform::NewUUID(), id, nameCN, nameEN, description, kind, runtimeConfig, rowVersion, rowDisplay,
              true, createdAt, now};
      return platform::Ok();
    };
    if (auto st = scan(); !st) return Errorf("查询 Application 工作副本失败：{}", st.error());
  }

  // A version published before (and unpublished since, without a return to
  // design) already has its snapshot, which install records refer to: it is
  // brought up to date in place, keeping its row ID.
  if (auto r = c->Exec(
          "INSERT INTO application_versions (id, application_id, name_cn, name_en, description, app_kind, "
          "runtime_config, version, display_version, published, created_at, updated_at)\n\t\t VALUES (?, ?, ?, ?, "
          "?, ?, ?, ?, ?, ?, ?, ?)\n\t\t ON CONFLICT(application_id, version) DO UPDATE SET name_cn = "
          "excluded.name_cn, name_en = excluded.name_en, description = excluded.description, app_kind = "
          "excluded.app_kind, runtime_config = excluded.runtime_config, display_version = excluded.display_version, "
          "published = excluded.published, created_at = excluded.created_at, updated_at = excluded.updated_at",
          snap);
      !r) {
    return Errorf("写入 Application 版本快照失败：{}", r.error());
  }

  // The loader fetches the connection through conn() itself. It has to be the one that holds the
  // open transaction, since the charts written above are not yet committed and another connection
  // would not see them.
  auto handlers = _loadHandlerInfoByServiceRows(applicationID);
  if (!handlers) return Errorf("查询 Handler 工作副本失败：{}", handlers.error());
  // Each snapshot is keyed by the handler row's own version, not by the version parameter.
  // _enterDesign moves handlers and application to the same number, which keeps the two kinds of
  // snapshot in step. A repeated publish of a version updates the handler's snapshot in place.
  for (const handlerInfoRow& h : *handlers) {
    auto r = c->Exec(
        "INSERT INTO handler_versions (id, handler_id, version, name_cn, name_en, description, is_internal, "
        "chart_data, sort_order)\n\t\t\t VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)\n\t\t\t ON CONFLICT(handler_id, version) "
        "DO UPDATE SET name_cn = excluded.name_cn, name_en = excluded.name_en, description = excluded.description, "
        "is_internal = excluded.is_internal, chart_data = excluded.chart_data, sort_order = excluded.sort_order",
        {platform::NewUUID(), h.ID, h.Version, h.NameCN, h.NameEN, h.Description, h.IsInternal, h.ChartData,
         h.SortOrder});
    if (!r) platform::Logf("[持久化] 写入 Handler {} 版本快照失败：{}", h.NameEN, r.error());
  }
  return platform::Ok();
}

// Example: an application published at version 1 enters design with newVersion 2. Its row and its
// handler rows go to 2, so the next publish inserts snapshots under version 2 and those of version
// 1 keep their content.
Status PlatformStore::_enterDesign(const std::string& applicationID, int64_t newVersion,
                                  const std::string& newDisplay) {
  auto c = conn();
  if (!c) return platform::Ok();
  // The application's row and its handlers' rows move to the new version
  // together: handler rows left on the old version would have the next
  // publish overwrite the old version's snapshots.
  const bool began = !c->IsInTransaction();
  if (began) {
    if (auto st = c->Begin(); !st) return Errorf("更新 Application 版本失败：{}", st.error());
  }
  auto st = _enterDesignStatements(*c, applicationID, newVersion, newDisplay);
  if (st && began) st = c->Commit();
  if (!st && began && c->IsInTransaction()) (void)c->Rollback();
  return st;
}

Status PlatformStore::_enterDesignStatements(zedu::database::Connection& c, const std::string& applicationID,
                                             int64_t newVersion, const std::string& newDisplay) {
  const std::string now = nowText();
  if (auto r = c.Exec(
          "UPDATE application_info SET version = ?, display_version = ?, published = ?, is_running = ?, "
          "updated_at = ? WHERE id = ?",
          {newVersion, newDisplay, false, false, now, applicationID});
      !r) {
    return Errorf("更新 Application 版本失败：{}", r.error());
  }
  // The number of rows is not checked here: an application without handlers matches none, and that
  // is a normal success.
  if (auto r = c.Exec("UPDATE handler_info SET version = ?, updated_at = ? WHERE application_id = ?",
                      {newVersion, now, applicationID});
      !r) {
    return Errorf("更新 Handler 版本失败：{}", r.error());
  }
  return platform::Ok();
}

// --- Handler rows ---

Result<std::string> PlatformStore::_createHandlerInfo(const std::string& handlerID, const std::string& applicationID,
                                            const std::string& nameCN, const std::string& nameEN,
                                            const std::string& description, int64_t version, bool isInternal) {
  auto c = conn();
  if (!c) return Errorf("数据库未连接");
  const std::string now = nowText();
  // The chart starts empty and is filled later by _updateHandlerChartData or by a publish. The
  // sort order starts at 0, and the handler takes the version its caller gives.
  auto r = c->Exec(
      "INSERT INTO handler_info (id, application_id, name_cn, name_en, description, version, is_internal, "
      "chart_data, sort_order, created_at, updated_at)\n\t\t VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {handlerID, applicationID, nameCN, nameEN, description, version, isInternal, "", int64_t{0}, now, now});
  if (!r) return Errorf("创建 Handler 失败：{}", r.error());
  return handlerID;
}

Status PlatformStore::_updateHandlerInfo(const std::string& handlerID, const std::string& nameCN, const std::string& nameEN,
                               const std::string& description) {
  auto c = conn();
  if (!c) return platform::Ok();
  return updateRow(*c, "UPDATE handler_info SET name_cn = ?, name_en = ?, description = ?, updated_at = ? WHERE id = ?",
                   {nameCN, nameEN, description, nowText(), handlerID}, "Handler", handlerID);
}

// Changes the working copy only. Snapshots in handler_versions keep their chart until a publish
// copies the row again.
Status PlatformStore::_updateHandlerChartData(const std::string& handlerID, const std::string& chartData) {
  auto c = conn();
  if (!c) return platform::Ok();
  return updateChartRow(*c, handlerID, chartData, nowText());
}

// Serves both callers that need the working copies and the publish, which turns these rows into
// snapshots. sort_order is returned as a field but the query doesn't sort by it.
Result<std::vector<handlerInfoRow>> PlatformStore::_loadHandlerInfoByServiceRows(const std::string& applicationID) {
  std::vector<handlerInfoRow> out;
  auto c = conn();
  if (!c) return out;
  auto rs = c->Query(
      "SELECT id, application_id, name_cn, name_en, description, version, COALESCE(is_internal, 0), "
      "COALESCE(chart_data, '') chart_data, sort_order, created_at, updated_at\n\t\t FROM handler_info WHERE "
      "application_id = ?",
      {applicationID});
  if (!rs) return Errorf("查询 Handler 工作副本失败：{}", rs.error());
  for (const auto& values : rs->rows) {
    RowScanner s(rs->columns, values);
    handlerInfoRow r;
    auto scan = [&]() -> Status {
      TRY_ASSIGN(r.ID, s.Text(0));
      TRY_ASSIGN(r.ApplicationID, s.Text(1));
      TRY_ASSIGN(r.NameCN, s.Text(2));
      TRY_ASSIGN(r.NameEN, s.Text(3));
      TRY_ASSIGN(r.Description, s.Text(4));
      TRY_ASSIGN(r.Version, s.Int(5));
      TRY_ASSIGN(r.IsInternal, s.Bool(6));
      TRY_ASSIGN(r.ChartData, s.Text(7));
      TRY_ASSIGN(r.SortOrder, s.Int(8));
      TRY_ASSIGN(r.CreatedAt, s.Text(9));
      TRY_ASSIGN(r.UpdatedAt, s.Text(10));
      return platform::Ok();
    };
    if (auto st = scan(); !st) return Errorf("扫描 Handler 工作副本行失败：{}", st.error());
    out.push_back(std::move(r));
  }
  return out;
}

Status PlatformStore::_deleteHandlerInfo(const std::string& handlerID) {
  auto c = conn();
  if (!c) return platform::Ok();
  // The snapshots go first because they refer to the handler row by handler_id. Deleting the
  // handler first would leave them pointing at nothing, or be refused where foreign keys are
  // enforced.
  if (auto r = c->Exec("DELETE FROM handler_versions WHERE handler_id = ?", {handlerID}); !r) {
    return Errorf("删除 Handler 版本快照失败：{}", r.error());
  }
  // Unlike an update, a delete that matches no row succeeds, so a handler that was never stored
  // can be removed as well.
  return execStatus(*c, "DELETE FROM handler_info WHERE id = ?", {handlerID});
}

// --- Component state ---

Result<std::vector<componentRow>> PlatformStore::_loadAllComponents() {
  std::vector<componentRow> out;
  auto c = conn();
  if (!c) return out;
  // A component stored without a state is read as an empty text, so the scan below never meets a
  // NULL in that column.
  auto rs = c->Query("SELECT id, component_id, component_name, COALESCE(state, '') FROM app_components");
  if (!rs) return Errorf("查询组件状态失败：{}", rs.error());
  for (const auto& values : rs->rows) {
    RowScanner s(rs->columns, values);
    componentRow r;
    auto scan = [&]() -> Status {
      TRY_ASSIGN(r.ID, s.Text(0));
      TRY_ASSIGN(r.ComponentID, s.Int(1));
      TRY_ASSIGN(r.ComponentName, s.Text(2));
      TRY_ASSIGN(r.State, s.Text(3));
      return platform::Ok();
    };
    if (auto st = scan(); !st) return Errorf("扫描组件状态行失败：{}", st.error());
    out.push_back(std::move(r));
  }
  return out;
}

// Tries the update first and inserts only if it matched no row. For component 7, the first save
// affects 0 rows and inserts one with a new id; the second affects 1 row, returns early and keeps
// that id.
Status PlatformStore::_saveComponent(int64_t componentID, const std::string& componentName, const std::string& state) {
  auto c = conn();
  if (!c) return platform::Ok();
  auto r = c->Exec("UPDATE app_components SET state = ?, component_name = ? WHERE component_id = ?",
                   {state, componentName, componentID});
  if (!r) return Errorf("更新组件状态失败：{}", r.error());
  if (r->rows_affected > 0) return platform::Ok();
  return execStatus(*c, "INSERT INTO app_components (id, component_id, component_name, state)\n\t\t VALUES (?, ?, ?, ?)",
                    {platform::NewUUID(), componentID, componentName, state});
}

// --- Install records ---

Status PlatformStore::_saveInstallHost(const std::string& applicationID, int64_t version, const std::string& targetIP,
                             const std::string& authCode, const std::string& deleteAuthCode) {
  auto c = conn();
  if (!c) return platform::Ok();
  // The codes are digested on the way in, so the caller passes them in the clear here. There is no
  // conflict clause: each call adds a row under a new id.
  return execStatus(*c,
                    "INSERT INTO application_install_hosts (id, application_id, version, target_ip, auth_code, "
                    "delete_auth_code, installed_at)\n\t\t VALUES (?, ?, ?, ?, ?, ?, ?)",
                    {platform::NewUUID(), applicationID, version, targetIP, SecretDigest(authCode),
                     SecretDigest(deleteAuthCode), nowText()});
}

Status PlatformStore::_removeInstallHost(const std::string& applicationID, int64_t version, const std::string& targetIP) {
  auto c = conn();
  if (!c) return platform::Ok();
  // Matches by application, version and address, not by row id, so it removes every record that
  // shares the three. _removeInstallHostRecord removes a single one.
  return execStatus(*c, "DELETE FROM application_install_hosts WHERE application_id = ? AND version = ? AND target_ip = ?",
                    {applicationID, version, targetIP});
}

// Stores a finished record as it stands, with its own id and time. Its codes must already be
// digests: they are not passed through SecretDigest here, and doing so would store the digest of a
// digest, which no longer matches the code.
Status PlatformStore::_saveInstallHostRecord(const ApplicationInstallHost& host) {
  auto c = conn();
  if (!c) return platform::Ok();
  return execStatus(*c,
                    "INSERT INTO application_install_hosts (id, application_id, version, target_ip, auth_code, "
                    "delete_auth_code, installed_at)\n\t\t VALUES (?, ?, ?, ?, ?, ?, ?)",
                    {host.ID, host.ApplicationID, host.Version, host.TargetIP, host.AuthCode, host.DeleteAuthCode,
                     host.InstalledAt});
}

Status PlatformStore::_removeInstallHostRecord(const ApplicationInstallHost& host) {
  auto c = conn();
  if (!c) return platform::Ok();
  return execStatus(*c, "DELETE FROM application_install_hosts WHERE id = ?", {host.ID});
}

// An empty text means that there is no database or no snapshot of this version; a failed query is
// an error. Callers can thus tell "not published" from "could not read".
Result<std::string> PlatformStore::_loadPublishedAt(const std::string& applicationID, int64_t version) {
  auto c = conn();
  if (!c) return std::string();
  auto rs = c->Query("SELECT updated_at FROM application_versions WHERE application_id = ? AND version = ?",
                     {applicationID, version});
  if (!rs) return std::unexpected(rs.error());
  if (rs->rows.empty()) return std::string();
  return RowScanner(rs->columns, rs->rows[0]).Text(0);
}

Result<std::vector<ApplicationInstallHost>> PlatformStore::_loadAllInstallHosts(const std::string& applicationID) {
  std::vector<ApplicationInstallHost> out;
  auto c = conn();
  if (!c) return out;
  // Ordering by rowid normally gives the records in the order they were inserted.
  auto rs = c->Query(
      "SELECT target_ip, auth_code, delete_auth_code, installed_at, id, version\n\t\t FROM "
      "application_install_hosts WHERE application_id = ? ORDER BY rowid",
      {applicationID});
  if (!rs) return Errorf("查询安装主机失败：{}", rs.error());
  for (const auto& values : rs->rows) {
    RowScanner s(rs->columns, values);
    ApplicationInstallHost h;
    auto scan = [&]() -> Status {
      TRY_ASSIGN(h.TargetIP, s.Text(0));
      TRY_ASSIGN(h.AuthCode, s.Text(1));
      TRY_ASSIGN(h.DeleteAuthCode, s.Text(2));
      TRY_ASSIGN(h.InstalledAt, s.Text(3));
      TRY_ASSIGN(h.ID, s.Text(4));
      TRY_ASSIGN(h.Version, s.Int(5));
      // Not selected, because the WHERE already fixes it to the parameter.
      h.ApplicationID = applicationID;
      return platform::Ok();
    };
    if (auto st = scan(); !st) return Errorf("扫描安装主机行失败：{}", st.error());
    out.push_back(std::move(h));
  }
  return out;
}

// --- Stores of one change ---

namespace {
// The actions of the StoreTogether this thread runs, waiting for its commit.
thread_local std::vector<std::function<void()>>* t_afterCommit = nullptr;
}  // namespace

// Runs the given stores as one transaction on this thread and holds back their AfterCommit actions
// until the commit has succeeded. Methods such as _storePublish called from within see the open
// transaction and leave its end to this call. A nested StoreTogether does the same, and its
// actions join the outer list.
Status PlatformStore::StoreTogether(const std::function<Status()>& stores) {
  auto c = conn();
  // Without a database there is nothing to hold together; inside a
  // transaction of this thread, its commit covers them.
  if (!c || c->IsInTransaction()) return stores();
  std::vector<std::function<void()>> after;
  Status st = platform::Ok();
  {
    // The destructor puts the former list back on every way out, including a failed Begin and an
    // exception. Otherwise the thread's pointer would still refer to the local vector after it is
    // gone.
    struct Scope {
      std::vector<std::function<void()>>* outer;
      ~Scope() { t_afterCommit = outer; }
    } scope{std::exchange(t_afterCommit, &after)};
    TRY(c->Begin());
    st = stores();
    if (st) st = c->Commit();
    // The rollback's own failure adds nothing the caller could act on.
    if (!st && c->IsInTransaction()) (void)c->Rollback();
  }
  // On failure the collected actions are dropped with the vector, so nothing acts on a change that
  // was not stored.
  if (!st) return st;
  // The scope above has already ended, so an action that calls AfterCommit itself does not add to
  // the vector being walked here, which could invalidate the loop.
  for (auto& action : after) action();
  return platform::Ok();
}

// Outside StoreTogether there is no commit to wait for, so the action runs at once on the calling
// thread. An empty function is ignored, as calling it would throw.
void PlatformStore::AfterCommit(std::function<void()> action) {
  if (!action) return;
  if (t_afterCommit) {
    t_afterCommit->push_back(std::move(action));
  } else {
    action();
  }
}

// --- The order of store steps ---

uint64_t PlatformStore::TakeStoreTicket() {
  // Tickets are handed out in call order under the lock, and that order becomes the order of the
  // store steps. Every ticket taken must be passed to RunStoreInTurn exactly once: one that is
  // never run holds up all later ones.
  std::lock_guard lock(storeMu_);
  return nextStoreTicket_++;
}

void PlatformStore::RunStoreInTurn(uint64_t ticket, const std::function<void()>& store) {
  {
    std::unique_lock lock(storeMu_);
    // Example: with tickets 4 and 5 out and 4 being served, the thread holding 5 sleeps here even
    // if it arrives first, until the step of 4 ends and the counter becomes 5.
    storeTurn_.wait(lock, [&] { return servingStoreTicket_ == ticket; });
  }
  // The next ticket's turn comes however the step ends.
  struct NextTurn {
    PlatformStore& s;
    ~NextTurn() {
      std::lock_guard lock(s.storeMu_);
      ++s.servingStoreTicket_;
      // All waiters are woken because each waits for a different number; waking just one could
      // pick a thread whose turn it is not, and the right one would sleep on.
      s.storeTurn_.notify_all();
    }
  } next{*this};
  // Runs without storeMu_ held, so other threads can take tickets meanwhile; the turn alone keeps
  // steps apart. The step must not wait for a later ticket, since that turn comes only after this
  // one ends.
  store();
}

}  // namespace core
