// The compute plug-in on the real server: a handler with a compute node is
// written into nvdata.db before start, total = a * b is configured through
// the plug-in's routes, the application is published and started through
// the stored state, and the endpoint answers the total, also after a restart.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/app.h"
#include "core/build_all_handler.h"
#include "core/platform_db.h"
#include "flowchart/flowchart/flow_chart.h"
#include "platform/json.h"
#include "plugin/arrayprocesscomponentplugin/arrayproc/array_process_plugin.h"
#include "plugin/stringprocesscomponentplugin/stringproc/string_process_plugin.h"
#include "plugin/typeconvertcomponentplugin/typeconvcomp/type_convert_plugin.h"
#include "plugin/valueprocessexecutorplugin/computeexec/compute_plugin.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using test_support::FreePort;
using test_support::ServerProcess;

// Joins the plug-ins of four packages into one list. Both blocks that build the application in
// this process pass it to BuildAllHandler, so the chart is written and later published with the
// same set of executors on offer.
core::PluginList plugins() {
  core::PluginList list;
  for (auto more : {plugin::typeconvertcomponentplugin::typeconvcomp::NewPlugins(),
                    plugin::stringprocesscomponentplugin::stringproc::NewPlugins(),
                    plugin::arrayprocesscomponentplugin::arrayproc::NewPlugins(),
                    plugin::valueprocessexecutorplugin::computeexec::NewPlugins()}) {
    list.insert(list.end(), more.begin(), more.end());
  }
  return list;
}

// Looks up one top-level key of a JSON reply. Text that does not parse, a body that is no object
// and a missing key all give the same empty Value, so a caller that must tell them apart has to
// print the body.
platform::Value field(const std::string& body, const char* key) {
  auto v = platform::ParseJson(body);
  if (!v || !v->is_map()) return {};
  auto it = v->as_map()->find(key);
  return it == v->as_map()->end() ? platform::Value() : it->second;
}

// The steps hand over through nvdata.db alone. Each has its own scope, so its database or server
// object is destroyed before the next step opens the same directory; only the IDs are declared
// outside, because every later step needs them.
TEST(ComputeE2E, ConfigureThroughTheRoutesThenServeTheTotal) {
  // The process ID keeps test processes running at the same time apart. Process IDs come round
  // again, so what an earlier run may have left under this name is removed first.
  const fs::path dir = fs::temp_directory_path() / fmt::format("dadared-compute-e2e-{}", getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string appID, handlerID;
  const std::string nodeID = "calc-node";
  {
    // What the designer would have made: the application, the handler with
    // its input fields, and a compute node between start and end.
    auto db = core::OpenPlatformDB((dir / "nvdata.db").string());
    ASSERT_TRUE(db);
    auto built = core::BuildAllHandler(*db, plugins());
    ASSERT_TRUE(built) << built.error().message();
    core::App& app = *built->app;
    // Held to the end of the block, over all the changes below. Being declared after `built`, it
    // is released before the application it locks is destroyed.
    core::App::WriteLock lock(app);
    appID = *app.CreateApplication("计算器", "calc", "", plugincontract::AppKindAPI);
    // The application object and its store are told separately and must be given the same ID and
    // values. The handler below is made in the same two steps.
    ASSERT_TRUE(app.store()._createApplicationInfo(appID, "计算器", "calc", "", plugincontract::AppKindAPI));
    handlerID = *app.CreateHandler(appID, "乘法", "mul", "");
    ASSERT_TRUE(app.store()._createHandlerInfo(handlerID, appID, "乘法", "mul", "", 1, false));
    auto& chart = *app.GetHandler(handlerID)->Chart;
    for (const char* f : {"a", "b"}) {
      // Both inputs are declared as floats, so the request at the end may send 2 for one and 3.5
      // for the other.
      ASSERT_TRUE(chart.DataContract()->ParamDefinor().AddParam("input", "input", f, datacontract::FieldType_Float,
                                                                datacontract::ParamInputType_UserInput));
    }
    chart.Start()->ConnectTo(chart.End()->ID());
    auto node = chart.Start()->AddNext(nodeID, "计算");
    ASSERT_TRUE(node);
    // The executor kind is also the path segment under which its routes are called below.
    ASSERT_TRUE(node->CreateExecutor("computeexecutor"));
    // So far the fields, links and node were changed on the chart object in this process. The
    // server started next sees only what is saved in the directory.
    ASSERT_TRUE(app._saveFlowChartByHandlerID(handlerID));
  }

  {
    const int port = FreePort();
    ServerProcess server(dir, {"-p", std::to_string(port)});
    ASSERT_TRUE(server.WaitForPort(port)) << server.Stderr();
    test_support::HttpClient http(port);
    const std::string base = "/frame/_plugins/computeexecutor/api";
    // Builds the request body around the handler and node IDs. `keys` is raw JSON text placed
    // before the closing brace, so it must be empty or begin with a comma; the doubled braces are
    // fmt's way of writing single ones.
    auto call = [&](const char* route, const std::string& keys) {
      return http.Post(base + route, fmt::format(R"({{"handlerID":"{}","nodeId":"{}"{}}})", handlerID, nodeID, keys));
    };
    auto tasks = call("/Tasks", "");
    ASSERT_EQ(tasks.status, 200) << tasks.body;
    const auto list = field(tasks.body, "tasks");
    // A new compute node already holds one task, so none has to be added. Its ID is generated and
    // has to be read from the reply before the output can be set.
    ASSERT_TRUE(list.is_list() && list.as_list()->size() == 1) << tasks.body;
    const std::string taskID = list.as_list()->front().as_map()->at("id").as_string();
    auto group = call("/Group", R"(,"groupKey":"")");
    ASSERT_EQ(group.status, 200) << group.body;
    // Asking with an empty key returns the root layer together with its real key, which addresses
    // the operands below.
    const std::string root = field(group.body, "groupKey").as_string();

    // Index -1 appends: the two operands added this way are then addressed as 0 and 1. The first
    // has no operator because nothing stands before it, and the second brings the "*", which gives
    // data.a * data.b.
    EXPECT_EQ(call("/AddOperand", fmt::format(R"(,"groupKey":"{}","index":-1,"kind":"field","op":"")", root)).body,
              "{\"groupKey\":\"\",\"status\":\"ok\"}\n");
    auto set = call("/SetOperandField", fmt::format(R"(,"groupKey":"{}","index":0,"fieldPath":"data.a")", root));
    EXPECT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(call("/AddOperand", fmt::format(R"(,"groupKey":"{}","index":-1,"kind":"field","op":"*")", root)).status,
              200);
    EXPECT_EQ(call("/SetOperandField", fmt::format(R"(,"groupKey":"{}","index":1,"fieldPath":"data.b")", root)).status,
              200);
    // Refusals: 400 with the message.
    auto refused = call("/SetOutput", fmt::format(R"(,"taskId":"{}","containerPath":"data","field":"total","fieldType":"string")",
                                                  taskID));
    // The task computes a number, so a text output field is turned down. The same call with
    // "float" succeeds further down, so the refusal leaves the task usable.
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "{\"error\":\"数值任务的输出字段类型必须是可计算类型（int/long/float），实际为 \\\"string\\\"\"}\n");
    // The index is text here, which already fails while the body is read. That is why the reply
    // speaks of the JSON and not of the unknown layer "x".
    EXPECT_EQ(call("/AddOperand", R"(,"groupKey":"x","index":"1","kind":"const"})").body,
              "{\"error\":\"无效的请求 JSON\"}\n");
    // Posted directly because `call` would put the handler ID into the body.
    EXPECT_EQ(http.Post(base + "/Tasks", "{}").body, "{\"error\":\"handlerID 不能为空\"}\n");
    auto output = call("/SetOutput", fmt::format(R"(,"taskId":"{}","containerPath":"data","field":"total","fieldType":"float")",
                                                 taskID));
    EXPECT_EQ(output.status, 200) << output.body;
    // Asked only after both operands and the output are set; a complete formula gives null, not an
    // empty list.
    EXPECT_EQ(call("/Validate", "").body, "{\"errors\":null}\n");
    auto funcs = call("/AggFuncs", R"(,"stepKind":"string")");
    EXPECT_EQ(funcs.status, 200);
    EXPECT_NE(funcs.body.find(R"("available":true)"), std::string::npos) << funcs.body;
    EXPECT_NE(funcs.body.find(R"("name":"DistinctCount")"), std::string::npos) << funcs.body;
    // Adding up makes no sense for text, so Sum must be absent for a string step while
    // DistinctCount is offered.
    EXPECT_EQ(funcs.body.find(R"("name":"Sum")"), std::string::npos) << funcs.body;
  }

  {
    // Publish and start through the stored state, as the designer's
    // lifecycle routes would.
    auto db = core::OpenPlatformDB((dir / "nvdata.db").string());
    ASSERT_TRUE(db);
    // Built afresh from the file, so what gets published is the formula as the server stored it
    // when the routes were called.
    auto built = core::BuildAllHandler(*db, plugins());
    ASSERT_TRUE(built) << built.error().message();
    core::App& app = *built->app;
    core::App::WriteLock lock(app);
    ASSERT_TRUE(app.PublishApplication(appID, 1, "v1.0.0"));
    ASSERT_TRUE(app._publishApplication(appID, 1, "v1.0.0"));
    ASSERT_TRUE(app.StartApplication(appID));
  }

  // Each round starts a new server process on the same directory and nothing is published in
  // between, so the second round shows that the started state outlives the first server.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int port = FreePort();
    ServerProcess server(dir, {"-p", std::to_string(port)});
    ASSERT_TRUE(server.WaitForPort(port)) << server.Stderr();
    test_support::HttpClient http(port);
    auto r = http.Post("/calc/mul", R"({"a":2,"b":3.5,"note":"x"})");
    EXPECT_EQ(r.status, 200);
    // 2 * 3.5 is 7, written without a decimal part. The undeclared "note" is passed through, and
    // the total follows the input fields.
    EXPECT_EQ(r.body, "{\"a\":2,\"b\":3.5,\"note\":\"x\",\"total\":7}\n");
    auto missing = http.Post("/calc/mul", R"({"a":2})");
    // Without b the product cannot be worked out, and the request fails instead of counting the
    // missing value as zero.
    EXPECT_EQ(missing.status, 500) << missing.body;
  }
  // A failed ASSERT returns before this line, so the database of such a run stays on disk to be
  // looked at.
  fs::remove_all(dir);
}

}  // namespace
