// The condition plug-in's design API on the real executable: a handler with
// a condition node is stored in nvdata.db beforehand (through the core, in
// process); the test builds two branches over HTTP, reads them back, tries
// the test evaluations, checks what was saved, restarts the server and
// finds the branches again.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/app.h"
#include "core/build_all_handler.h"
#include "core/platform_db.h"
#include "flowchart/flowchart/flow_chart.h"
#include "plugin/conditionexecutorplugin/condexec/condition_executor_plugin.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;

// Holds the working directory that the in-process core, the server processes and the direct
// database reads have in common; nvdata.db in it carries the state from one to the next.
class ConditionAPIE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes that run at the same time in separate directories. IDs
    // are reused, so whatever an earlier run left under this name is removed first.
    dir_ = fs::temp_directory_path() / fmt::format("dadared-cond-e2e-{}", getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Stores application "shop" with handler "order": start -> condition "c"
  // -> end, and data.age (int), data.name (string) in its contract.
  void Prepare() {
    // This is the file that the server later opens. The database handle, the core and the lock are
    // locals, so they are gone when Prepare returns, before a server is started on the same
    // directory.
    auto db = core::OpenPlatformDB((dir_ / "nvdata.db").string());
    ASSERT_TRUE(db) << db.error().message();
    auto built = core::BuildAllHandler(*db, plugin::conditionexecutorplugin::condexec::NewPlugins());
    ASSERT_TRUE(built);
    core::App& app = *built->app;
    // Held for all the edits below. It is declared after built, so it is released before the App
    // it refers to is destroyed.
    core::App::WriteLock lock(app);
    auto appID = app.CreateApplication("商城", "shop", "", plugincontract::AppKindAPI);
    ASSERT_TRUE(appID);
    // The application is created in the core first, because the store call needs the ID which that
    // returns. The handler below follows the same two steps.
    ASSERT_TRUE(app.store()._createApplicationInfo(*appID, "商城", "shop", "", plugincontract::AppKindAPI));
    auto hID = app.CreateHandler(*appID, "下单", "order", "");
    ASSERT_TRUE(hID);
    handlerID_ = *hID;
    ASSERT_TRUE(app.store()._createHandlerInfo(*hID, *appID, "下单", "order", "", 1, false));
    auto chart = app.GetHandler(*hID)->Chart;
    auto c = chart->Start()->AddCondition("c", "判断");
    // Connects the default way out of the condition to the end node, so the chart has a path even
    // before any branch is added.
    c->ConnectDefaultTo("__end__");
    ASSERT_TRUE(c->CreateExecutor("conditionexecutor"));
    auto root = chart->DataContract()->ParamDefinor();
    // The fields must exist in the contract before the requests are sent: /AddCondition looks up
    // the fields of its comparisons there and refuses an unknown one.
    ASSERT_TRUE(root.AddParam("__start__", "in", "age", datacontract::FieldType_Int, datacontract::ParamInputType_UserInput));
    ASSERT_TRUE(root.AddParam("__start__", "in", "name", datacontract::FieldType_String,
                              datacontract::ParamInputType_UserInput));
    // The connection call above is not checked by itself, so the chart's own error state is
    // checked before anything is saved.
    ASSERT_FALSE(chart->Error());
    // Writes the finished chart to the database; the server process has no other way to get it.
    ASSERT_TRUE(app._saveFlowChartByHandlerID(*hID));
  }

  // The doubled braces are fmt's escape for single ones. A comma always precedes extra, so it must
  // hold at least one member; calls with nothing to add pass "x":0, which gives
  // {"handlerID":"...","nodeId":"c","x":0}.
  std::string Body(std::string_view extra) {
    return fmt::format(R"({{"handlerID":"{}","nodeId":"c",{}}})", handlerID_, extra);
  }

  // Opens the database anew for each call, so it sees what the server process has written to the
  // file and not a state kept in this process. A failed query or a missing row gives an empty
  // string.
  std::string StoredChart() {
    auto db = core::OpenPlatformDB((dir_ / "nvdata.db").string());
    auto rows = (*db)->Query("SELECT chart_data FROM handler_info WHERE id = ?", {handlerID_});
    return rows && !rows->rows.empty() ? rows->rows[0][0].as_string() : std::string();
  }

  fs::path dir_;
  // Set by Prepare, and needed by Body and StoredChart, which must therefore be called after it.
  std::string handlerID_;
};

constexpr const char* kBase = "/frame/_plugins/conditionexecutor/api";

TEST_F(ConditionAPIE2E, BranchesSurviveARestart) {
  Prepare();
  // A failed ASSERT inside Prepare returns from Prepare alone; without this check the test would
  // go on with a half-built chart.
  if (HasFatalFailure()) return;
  // Declared outside the block so that it outlives the first server and can be compared with the
  // second one's reply.
  std::string branches;
  {
    // The server and the client belong to this block and are destroyed at its end, before the
    // second server starts on the same database.
    const int port = test_support::FreePort();
    test_support::ServerProcess server(dir_, {"-p", std::to_string(port)});
    // The process needs time to start listening; a request sent before that would fail to connect.
    ASSERT_TRUE(server.WaitForPort(port)) << server.Stderr();
    test_support::HttpClient http(port);
    const auto post = [&](std::string_view route, const std::string& body) {
      return http.Post(std::string(kBase) + std::string(route), body, {{"Content-Type", "application/json"}});
    };

    // The first comparison is sent without "conn" and "fieldType". /Branches below returns it with
    // "and" and "int", so both were filled in on the server, the type to match the contract.
    auto r = post("/AddCondition", Body(R"("label":"adult","root":{"type":"group","children":[
        {"type":"f2v","field":"data.age","op":"≥","value":18},
        {"type":"f2v","field":"data.name","op":"=","value":"vip","conn":"or"}]})"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"status\":\"ok\",\"warnings\":null}\n");
    EXPECT_FALSE(r.HasHeader("X-Persist"));  // the core consumed it and saved
    r = post("/AddCondition", Body(R"("label":"teen")"));
    EXPECT_EQ(r.status, 200) << r.body;
    // "teen" is still empty, so the segment added with index -1 ends up at index 0, the index used
    // by the three edits that follow.
    auto seg = post("/SegmentAdd", Body(R"("branchLabel":"teen","groupid":"","type":"f2f","index":-1)"));
    EXPECT_EQ(seg.body, "{\"groupid\":\"\",\"status\":\"ok\"}\n");
    // The comparison is filled in one part at a time, left field, right field and operator, and
    // becomes data.age < data.age.
    for (const auto& [route, extra] : std::vector<std::pair<std::string, std::string>>{
             {"/SegmentSetField", R"("branchLabel":"teen","index":0,"side":"left","fieldPath":"data.age")"},
             {"/SegmentSetField", R"("branchLabel":"teen","index":0,"side":"right","fieldPath":"data.age")"},
             {"/SegmentSetOp", R"("branchLabel":"teen","index":0,"op":"<")"}}) {
      auto reply = post(route, Body(extra));
      EXPECT_EQ(reply.body, "{\"status\":\"ok\"}\n") << route;
    }
    // A refused comparison: 400, nothing added, nothing saved.
    r = post("/AddCondition", Body(R"("label":"bad","root":{"type":"group","children":[
        {"type":"f2v","field":"data.nope","op":"=","value":1}]})"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"获取字段 \\\"nope\\\" 失败：字段 nope 不存在\"}\n");

    // The refused "bad" is absent, and the two others are listed in the order in which they were
    // added.
    EXPECT_EQ(post("/ConditionIDs", Body(R"("x":0)")).body, "{\"ids\":[\"adult\",\"teen\"]}\n");
    auto read = post("/Branches", Body(R"("x":0)"));
    EXPECT_EQ(read.status, 200);
    branches = read.body;
    EXPECT_NE(branches.find(R"({"label":"adult","root":{"children":[{"conn":"and","field":"data.age","fieldType":"int","op":"≥","type":"f2v","value":18},)"),
              std::string::npos)
        << branches;
    EXPECT_NE(branches.find(R"("left":"data.age","leftType":"","op":"\u003c","right":"data.age")"), std::string::npos)
        << branches;

    // Test evaluation needs no node.
    const std::string adult = R"({"type":"group","children":[{"type":"f2v","field":"data.age","fieldType":"int","op":"≥","value":18}]})";
    // The age arrives as the text "30" and is still compared as a number with 18, since the
    // comparison declares its field as int.
    EXPECT_EQ(post("/Evaluate", R"({"root":)" + adult + R"(,"data":{"age":"30"}})").body, "{\"result\":true}\n");
    // Without the field that the comparison reads, evaluation fails with 500; it does not count as
    // false.
    auto failed = post("/Evaluate", R"({"root":)" + adult + R"(,"data":{}})");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "{\"error\":\"求值失败：加载测试数据失败：节点 data 缺少必需字段：age\"}\n");
    // 12 ≥ 18 is false, so "adult" does not match. "rest" has an empty group, which holds, and
    // becomes the matched branch.
    EXPECT_EQ(post("/SimulateExecute", R"({"data":{"age":12},"branches":[{"label":"adult","root":)" + adult +
                                           R"(},{"label":"rest","root":{"type":"group","children":[]}}]})")
                  .body,
              "{\"matched\":\"rest\",\"results\":[{\"label\":\"adult\",\"matched\":false},"
              "{\"label\":\"rest\",\"matched\":true}]}\n");

    // What the wrapper saved: the node's configuration and the registrations.
    const std::string stored = StoredChart();
    EXPECT_NE(stored.find(R"("execConfig":{"conditioner":{"branches":[{"label":"adult")"), std::string::npos)
        << stored;
    EXPECT_NE(stored.find(R"("conditionId":"teen")"), std::string::npos) << stored;
    // The refused comparison must leave no trace in the saved chart either, not just in the list
    // of IDs.
    EXPECT_EQ(stored.find("data.nope"), std::string::npos);
  }

  // A new process restores the chart from nvdata.db: the same branches.
  const int port = test_support::FreePort();
  test_support::ServerProcess server(dir_, {"-p", std::to_string(port)});
  ASSERT_TRUE(server.WaitForPort(port)) << server.Stderr();
  test_support::HttpClient http(port);
  auto ids = http.Post(std::string(kBase) + "/ConditionIDs", Body(R"("x":0)"));
  EXPECT_EQ(ids.body, "{\"ids\":[\"adult\",\"teen\"]}\n");
  // The whole text is compared, so order, keys and values must all come back from the database
  // unchanged.
  EXPECT_EQ(http.Post(std::string(kBase) + "/Branches", Body(R"("x":0)")).body, branches);
  // And they are still editable: removing one is saved again.
  EXPECT_EQ(http.Post(std::string(kBase) + "/RemoveCondition", Body(R"("label":"teen")")).body, "{\"status\":\"ok\"}\n");
  // The server is still running when the file is read, so the removal was saved with the request
  // and not at shutdown.
  EXPECT_EQ(StoredChart().find(R"("conditionId":"teen")"), std::string::npos);
}

}  // namespace
