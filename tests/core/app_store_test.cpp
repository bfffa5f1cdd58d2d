// The platform tables of nvdata.db and the store statements over them.
//
// Groups: the converged schema; application and handler rows read back
// (NULLs included); component state rows; install rows (digests, deletes);
// publishing again after unpublishing; a failed publish or return to design
// storing nothing; the App without a database.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/secret_digest.h"
#include "core_fixture.h"
#include "fake_plugins.h"
#include "platform/log.h"

namespace core {
namespace {

using testing::Core;

std::vector<std::string> columnsOf(zedu::database::DB& db, const std::string& table) {
  auto rs = db.Query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table});
  EXPECT_TRUE(rs) << rs.error().message();
  std::vector<std::string> out;
  for (const auto& row : rs->rows) out.push_back(row[0].as_string());
  return out;
}

// Reads the first column of the first row as an integer, so the statement has to be an aggregate
// such as COUNT(*), which gives one row even when nothing matches. The args bind to the
// placeholders in order.
int64_t countRows(zedu::database::DB& db, const std::string& sql, const std::vector<platform::Value>& args = {}) {
  auto row = db.QueryRow(sql, args);
  EXPECT_TRUE(row) << row.error().message();
  return row->values[0].as_int();
}

TEST(PlatformTables, SixTablesWithTheirColumns) {
  Core c = Core::Make();
  // Whole vectors are compared, so an added, dropped or moved column fails the test. Column types,
  // defaults and keys are not checked, and a table outside this list goes unnoticed.
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"application_info",
       {"id", "name_cn", "name_en", "description", "app_kind", "runtime_config", "version", "display_version",
        "published", "is_running", "created_at", "updated_at"}},
      {"application_versions",
       {"id", "application_id", "name_cn", "name_en", "description", "app_kind", "runtime_config", "version",
        "display_version", "published", "created_at", "updated_at"}},
      {"handler_info",
       {"id", "application_id", "name_cn", "name_en", "description", "version", "is_internal", "chart_data",
        "sort_order", "created_at", "updated_at"}},
      {"handler_versions",
       {"id", "handler_id", "version", "name_cn", "name_en", "description", "is_internal", "chart_data",
        "sort_order"}},
      {"app_components", {"id", "component_id", "component_name", "state"}},
      {"application_install_hosts",
       {"id", "application_id", "version", "target_ip", "auth_code", "delete_auth_code", "installed_at"}},
  };
  for (const auto& [table, columns] : want) {
    SCOPED_TRACE(table);
    EXPECT_EQ(columnsOf(*c.db, table), columns);
  }
}

TEST(PlatformTables, RowsReadBack) {
  Core c = Core::Make();
  const std::string appID = c.NewApplication("shop");
  const std::string hID = c.NewEchoHandler(appID, "order", true);

  // These rows come from the database and not from the registry in memory, so the test also shows
  // that the fixture helpers store what they create.
  auto apps = c.app->store()._loadAllApplicationInfo();
  ASSERT_TRUE(apps) << apps.error().message();
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ((*apps)[0].ID, appID);
  EXPECT_EQ((*apps)[0].Kind, 1);
  EXPECT_EQ((*apps)[0].Version, 1);
  EXPECT_EQ((*apps)[0].DisplayVersion, "v1.0.0");
  EXPECT_FALSE((*apps)[0].Published);
  EXPECT_EQ((*apps)[0].RuntimeConfig, "");

  auto handlers = c.app->store()._loadHandlerInfoByServiceRows(appID);
  ASSERT_TRUE(handlers) << handlers.error().message();
  ASSERT_EQ(handlers->size(), 1u);
  EXPECT_EQ((*handlers)[0].ID, hID);
  EXPECT_TRUE((*handlers)[0].IsInternal);
  EXPECT_NE((*handlers)[0].ChartData, "");  // stored by the save

  // A NULL runtime_config reads as empty text; a NULL in a column read
  // without a default fails the listing with the scan message.
  ASSERT_TRUE(c.db->Exec("UPDATE application_info SET runtime_config = NULL"));
  apps = c.app->store()._loadAllApplicationInfo();
  ASSERT_TRUE(apps);
  EXPECT_EQ((*apps)[0].RuntimeConfig, "");
  ASSERT_TRUE(c.db->Exec("UPDATE application_info SET display_version = NULL"));
  apps = c.app->store()._loadAllApplicationInfo();
  ASSERT_FALSE(apps);
  // One unreadable row fails the whole listing instead of being skipped. The prefix alone is
  // compared, which leaves the detail after it free to change.
  EXPECT_TRUE(apps.error().message().starts_with("扫描 Application 工作副本行失败：")) << apps.error().message();

  // display_version is still NULL here: the name check finds the row that the listing could not
  // read.
  auto exists = c.app->store()._checkApplicationENExists("shop");
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
}

// An application or handler whose row was never inserted (its create's
// store failed) lives in memory only: storing a change of it is a failure,
// not a change that a restart would lose.
TEST(PlatformTables, AnUpdateOfARowThatIsNotThereFails) {
  Core c = Core::Make();
  const std::string appID = c.NewApplication("shop");
  const std::string hID = c.NewEchoHandler(appID, "order", false);
  auto& store = c.app->store();
  // With the rows in place these calls succeed, so their failures further down come from the
  // deleted rows and not from the arguments.
  EXPECT_TRUE(store._updateApplicationInfo(appID, "商店", "shop", ""));
  EXPECT_TRUE(store._setApplicationRunning(appID, false));
  EXPECT_TRUE(store._updateHandlerInfo(hID, "订单", "order", ""));
  EXPECT_TRUE(store._updateHandlerChartData(hID, "{}"));

  ASSERT_TRUE(c.db->Exec("DELETE FROM handler_info"));
  ASSERT_TRUE(c.db->Exec("DELETE FROM application_info"));
  const std::string appMissing = "应用 " + appID + " 未保存在数据库中";
  const std::string handlerMissing = "Handler " + hID + " 未保存在数据库中";
  // The five store calls run here, in this order, while the array is built; the loop just compares
  // the statuses they left. An UPDATE that matches no row is not an SQL error, so the store has to
  // report it itself.
  const std::pair<platform::Status, std::string> cases[] = {
      {store._updateApplicationInfo(appID, "商店", "shop", ""), appMissing},
      {store._unpublishApplication(appID), appMissing},
      {store._setApplicationRunning(appID, true), appMissing},
      {store._updateHandlerInfo(hID, "订单", "order", ""), handlerMissing},
      {store._updateHandlerChartData(hID, "{}"), handlerMissing},
  };
  for (const auto& [status, want] : cases) {
    ASSERT_FALSE(status) << want;
    EXPECT_EQ(status.error().message(), want);
  }
}

TEST(PlatformTables, ComponentStateRowIsInsertedOnceThenUpdated) {
  Core c = Core::Make();
  ASSERT_TRUE(c.app->store()._saveComponent(7, "first", "{\"a\":1}"));
  auto rows = c.app->store()._loadAllComponents();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const std::string id = (*rows)[0].ID;
  EXPECT_EQ(id.size(), 36u);

  // The second save finds the row by component ID 7: the row's own ID and the row count stay,
  // while name and state are replaced.
  ASSERT_TRUE(c.app->store()._saveComponent(7, "second", "{}"));
  rows = c.app->store()._loadAllComponents();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].ID, id);
  EXPECT_EQ((*rows)[0].ComponentName, "second");
  EXPECT_EQ((*rows)[0].State, "{}");

  // This path is given just an ID and depends on a registered component for the state; 42 is not
  // registered, so the save fails.
  auto st = c.app->_saveComponentByID(42);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "组件 42 未注册");
}

// A component whose state capture can be observed from the test.
class WatchedComponent : public testing::FakeComponentPlugin {
 public:
  using FakeComponentPlugin::FakeComponentPlugin;
  // Passes the base result through unchanged and raises the flag for the second state, {"n":2}.
  // Capturing {"n":1} for the older store leaves it down, so a raised flag means that the newer
  // store has taken its state.
  platform::Result<std::string> MarshalJSON() const override {
    auto out = FakeComponentPlugin::MarshalJSON();
    if (out && *out == "{\"n\":2}") captured = true;
    return out;
  }
  // Mutable because MarshalJSON is const, and atomic because the storing thread sets it while the
  // test thread polls it.
  mutable std::atomic<bool> captured{false};
};

// A state stored right away (an install's count) waits for the states taken
// before it, so an older state still waiting for its turn cannot overwrite it.
TEST(PlatformTables, ComponentStateStoredAtOnceWaitsForOlderStores) {
  auto counter = std::make_shared<WatchedComponent>("counter", 20001);
  Core c = Core::Make(true, {counter});
  counter->state = "{\"n\":1}";
  // Captures the component while its state is {"n":1} and gives back a function that stores it
  // later.
  auto older = c.app->_captureComponentStore(20001);
  ASSERT_TRUE(older) << older.error().message();
  // Taking the ticket before the second thread starts gives the older state the earlier turn,
  // however the threads are scheduled.
  const uint64_t ticket = c.app->store().TakeStoreTicket();

  counter->state = "{\"n\":2}";
  platform::Status saved = platform::Ok();
  // This thread captures {"n":2} and then has to wait for the outstanding ticket. The loop below
  // holds the test thread until that capture is done, so the older write happens with a newer one
  // already under way.
  std::thread newer([&] { saved = c.app->_saveComponentByID(20001); });
  while (!counter->captured) std::this_thread::yield();
  platform::Status olderSaved = platform::Ok();
  // Runs the older write on the test thread and uses up its turn, which lets the newer one go on.
  // Without the waiting, the newer state could be written first and then replaced by {"n":1}.
  c.app->store().RunStoreInTurn(ticket, [&] { olderSaved = (*older)(); });
  // The join has to come before saved is read, since the other thread writes that plain variable.
  newer.join();
  ASSERT_TRUE(olderSaved) << olderSaved.error().message();
  ASSERT_TRUE(saved) << saved.error().message();
  auto rows = c.app->store()._loadAllComponents();
  ASSERT_TRUE(rows);
  auto row = std::find_if(rows->begin(), rows->end(), [](const auto& r) { return r.ComponentID == 20001; });
  ASSERT_NE(row, rows->end());
  EXPECT_EQ(row->State, "{\"n\":2}");
}

TEST(PlatformTables, InstallRowsKeepOnlyDigestsAndDeleteEveryMatch) {
  Core c = Core::Make();
  const std::string appID = c.NewApplication("shop");
  c.NewEchoHandler(appID, "order");
  // A fatal assertion inside a helper returns from that helper alone; the wrapper is what ends the
  // test here.
  ASSERT_NO_FATAL_FAILURE(c.PublishAndStart(appID));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(c.app->store()._saveInstallHost(appID, 1, "10.0.0.1", "code-a", "code-d"));
  ASSERT_TRUE(c.app->store()._saveInstallHost(appID, 1, "10.0.0.2", "code-a", "code-d"));

  auto hosts = c.app->store()._loadAllInstallHosts(appID);
  ASSERT_TRUE(hosts);
  ASSERT_EQ(hosts->size(), 3u);
  EXPECT_EQ((*hosts)[0].AuthCode, SecretDigest("code-a"));
  EXPECT_EQ((*hosts)[0].DeleteAuthCode, SecretDigest("code-d"));
  EXPECT_EQ(countRows(*c.db, "SELECT COUNT(*) FROM application_install_hosts WHERE auth_code = 'code-a' OR "
                             "delete_auth_code = 'code-d'"),
            0);

  // This goes through the application, whose own list has to hold the digest too. It uses the IP
  // removed below, so the final count is 1 whether or not this call adds a row.
  ASSERT_TRUE(c.app->RecordInstall(appID, 1, "10.0.0.1", "code-a", "code-d"));
  EXPECT_EQ(c.app->GetInstallHosts(appID, 1)[0].AuthCode, SecretDigest("code-a"));

  ASSERT_TRUE(c.app->store()._removeInstallHost(appID, 1, "10.0.0.1"));
  EXPECT_EQ(countRows(*c.db, "SELECT COUNT(*) FROM application_install_hosts"), 1);
}

// Publishing a version, unpublishing and publishing the same version again
// brings the snapshots up to date in place instead of failing on their
// unique keys (install records refer to them).
TEST(PlatformTables, RepublishingTheSameVersionUpdatesItsSnapshots) {
  Core c = Core::Make();
  const std::string appID = c.NewApplication("shop");
  const std::string hID = c.NewEchoHandler(appID, "order");
  // Publishing takes two calls in this order: the first checks and changes the application in
  // memory, the second stores the result. Unpublishing and renaming further down are paired in the
  // same way.
  ASSERT_TRUE(c.app->PublishApplication(appID, 1, "v1.0.0"));
  ASSERT_TRUE(c.app->_publishApplication(appID, 1, "v1.0.0"));
  ASSERT_TRUE(c.app->store()._saveInstallHost(appID, 1, "10.0.0.1", "a", "d"));
  // Reads the row ID of the application's snapshot. Compared before and after the second publish,
  // it tells an update in place from a delete and insert, since both would leave one row.
  auto snapshotID = [&] {
    auto row = c.db->QueryRow("SELECT id FROM application_versions WHERE application_id = ?", {appID});
    EXPECT_TRUE(row);
    return row->values[0].as_string();
  };
  const std::string firstSnapshot = snapshotID();

  ASSERT_TRUE(c.app->UnpublishApplication(appID));
  ASSERT_TRUE(c.app->store()._unpublishApplication(appID));
  ASSERT_TRUE(c.app->SaveHandlerInfo(hID, "订单", "order2", ""));
  ASSERT_TRUE(c.app->store()._updateHandlerInfo(hID, "订单", "order2", ""));

  // The version stays 1, so this publish meets the snapshots of the first one, while the display
  // version and the handler's English name have changed.
  ASSERT_TRUE(c.app->PublishApplication(appID, 1, "v1.1.0"));
  auto st = c.app->_publishApplication(appID, 1, "v1.1.0");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(snapshotID(), firstSnapshot);
  EXPECT_EQ(countRows(*c.db, "SELECT COUNT(*) FROM application_versions WHERE display_version = 'v1.1.0'"), 1);
  EXPECT_EQ(countRows(*c.db, "SELECT COUNT(*) FROM handler_versions WHERE name_en = 'order2'"), 1);
  EXPECT_EQ(countRows(*c.db, "SELECT COUNT(*) FROM handler_versions"), 1);
  EXPECT_EQ(countRows(*c.db, "SELECT COUNT(*) FROM application_install_hosts"), 1);

  // Publishing what is published already is refused before anything changes.
  st = c.app->PublishApplication(appID, 1, "v1.1.0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "应用 shop 已发布，不能重复发布");
}

TEST(PlatformTables, AFailedPublishStoreLeavesEverythingAsItWas) {
  Core c = Core::Make();
  const std::string appID = c.NewApplication("shop");
  c.NewEchoHandler(appID, "order");
  // The snapshot table is away: the store fails half way.
  ASSERT_TRUE(c.db->Exec("ALTER TABLE application_versions RENAME TO versions_away"));
  // Succeeds although the table is away, because it changes memory alone; the failure shows up in
  // the store call that follows.
  ASSERT_TRUE(c.app->PublishApplication(appID, 1, "v1.2.0"));
  auto st = c.app->_publishApplication(appID, 1, "v1.2.0");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("写入 Application 版本快照失败：")) << st.error().message();
  // The failed store call also takes back the change in memory: the display version returns from
  // v1.2.0 to v1.0.0. The pointer is shared with the registry, so the same object shows the result
  // of the retry below.
  const ApplicationPtr a = c.app->GetApplication(appID);
  EXPECT_FALSE(a->Published);
  EXPECT_EQ(a->DisplayVersion, "v1.0.0");
  EXPECT_EQ(countRows(*c.db, "SELECT COUNT(*) FROM application_info WHERE published = 0 AND display_version = 'v1.0.0'"),
            1);

  // The retry is a publish like the first.
  ASSERT_TRUE(c.db->Exec("ALTER TABLE versions_away RENAME TO application_versions"));
  // Both calls are repeated. This one would be refused if the application still counted as
  // published.
  st = c.app->PublishApplication(appID, 1, "v1.2.0");
  ASSERT_TRUE(st) << st.error().message();
  st = c.app->_publishApplication(appID, 1, "v1.2.0");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(a->Published);
  EXPECT_EQ(countRows(*c.db, "SELECT COUNT(*) FROM application_info WHERE published = 1 AND display_version = 'v1.2.0'"),
            1);
  EXPECT_EQ(countRows(*c.db, "SELECT COUNT(*) FROM application_versions"), 1);
}

TEST(PlatformTables, AFailedReturnToDesignStoreLeavesEveryRowAsItWas) {
  Core c = Core::Make();
  const std::string appID = c.NewApplication("shop");
  c.NewEchoHandler(appID, "order");
  ASSERT_TRUE(c.app->PublishApplication(appID, 1, "v1.0.0"));
  ASSERT_TRUE(c.app->_publishApplication(appID, 1, "v1.0.0"));
  // Raises the version in memory from 1 to 2; the rows stay at 1 until the store call below.
  ASSERT_TRUE(c.app->EnterDesign(appID));
  const ApplicationPtr a = c.app->GetApplication(appID);
  ASSERT_EQ(a->Version, 2);

  // The handler rows cannot be moved: the application's row stays too.
  ASSERT_TRUE(c.db->Exec("ALTER TABLE handler_info RENAME TO handlers_away"));
  auto st = c.app->store()._enterDesign(appID, a->Version, a->DisplayVersion);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("更新 Handler 版本失败：")) << st.error().message();
  // The table gets its name back before the counts, which query handler_info.
  ASSERT_TRUE(c.db->Exec("ALTER TABLE handlers_away RENAME TO handler_info"));
  EXPECT_EQ(countRows(*c.db, "SELECT COUNT(*) FROM application_info WHERE version = 1 AND published = 1"), 1);
  EXPECT_EQ(countRows(*c.db, "SELECT COUNT(*) FROM handler_info WHERE version = 1"), 1);

  // Stored on the retry, the next publish snapshots the new version beside
  // the old one.
  st = c.app->store()._enterDesign(appID, a->Version, a->DisplayVersion);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(c.app->PublishApplication(appID, 2, "v1.1.0"));
  ASSERT_TRUE(c.app->_publishApplication(appID, 2, "v1.1.0"));
  // One handler snapshotted at versions 1 and 2 gives two rows, so the second publish did not
  // overwrite the first.
  EXPECT_EQ(countRows(*c.db, "SELECT COUNT(*) FROM handler_versions WHERE version IN (1, 2)"), 2);
}

TEST(PlatformTables, WithoutDatabase) {
  Core c = Core::Make(/*withDB=*/false);
  // Without a connection a create is an error, unlike the updates further down, which report
  // success.
  auto created = c.app->store()._createApplicationInfo("id", "a", "b", "", plugincontract::AppKindAPI);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "数据库未连接");
  auto handler = c.app->store()._createHandlerInfo("h", "id", "a", "b", "", 1, false);
  ASSERT_FALSE(handler);
  EXPECT_EQ(handler.error().message(), "数据库未连接");
  // Updates, publishing, the return to design and component saves succeed without a database, even
  // for an ID that was not created. With a database, updating an absent row is a failure instead.
  EXPECT_TRUE(c.app->store()._updateApplicationInfo("id", "a", "b", ""));
  EXPECT_TRUE(c.app->_publishApplication("id", 1, "v1.0.0"));
  EXPECT_TRUE(c.app->store()._enterDesign("id", 2, "v1.0.1"));
  EXPECT_TRUE(c.app->store()._saveComponent(1, "x", "{}"));
  // Listings give an empty result and not an error, so callers need no special case for a missing
  // database.
  EXPECT_TRUE(c.app->store()._loadAllApplicationInfo()->empty());
  EXPECT_TRUE(c.app->store()._loadAllComponents()->empty());
  auto exists = c.app->store()._checkApplicationENExists("b");
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
}

}  // namespace
}  // namespace core
