// prepare-endpoints DIR: writes DIR/nvdata.db holding one published, running
// application "bench" whose handler "echo" (start -> end, output path
// "data") answers POST /bench/echo with the posted JSON, and whose handler
// "query" (start -> querier -> end) answers POST /bench/query with the row of
// DIR/data.db's table items(id INTEGER PRIMARY KEY, name TEXT, price REAL)
// whose id is the posted "a", under "items"; the table holds 10 000 rows
// ("item-N", N*1.5); and whose handler "calc" (start -> compute: total = a * b
// -> end, output path "data") answers POST /bench/calc with the posted JSON
// and its total; and whose handler "save" (start -> saver -> end) answers
// POST /bench/save: the posted order is written into DIR/data.db's table
// orders(id TEXT key, customer, total), found by id (updated, else
// inserted), and each of its "lines" into order_lines(id TEXT key, order_id
// NOT NULL referencing orders, sku, qty) by a sub-saver, found by id with
// order_id passed down from the order; the answer is the saved order, ids
// included; and whose handlers "lines", "customer", "drop" and "purge"
// answer POST /bench/lines, /bench/customer, /bench/drop and /bench/purge
// with many rows of those tables (order_answers.h). It goes through the same core operations and
// store steps the designer uses, so the server started in DIR loads exactly
// what a user would have built.
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/app.h"
#include "core/build_all_handler.h"
#include "core/platform_db.h"
#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchart/flow_node.h"
#include "flowchart/flowchartexecutors/dbexecutors/deleter_executor.h"
#include "flowchart/flowchartexecutors/dbexecutors/querier_executor.h"
#include "flowchart/flowchartexecutors/dbexecutors/saver_executor.h"
#include "flowchart/flowchartexecutors/valueprocessexecutor/compute_executor.h"
#include "platform/ids.h"
#include "plugin/arrayprocesscomponentplugin/arrayproc/array_process_plugin.h"
#include "plugin/dbexecutorplugin/dbexec/db_node_plugin.h"
#include "plugin/dbexecutorplugin/dbexec/dudoda_plugin.h"
#include "plugin/stringprocesscomponentplugin/stringproc/string_process_plugin.h"
#include "plugin/typeconvertcomponentplugin/typeconvcomp/type_convert_plugin.h"
#include "plugin/valueprocessexecutorplugin/computeexec/compute_plugin.h"
#include "order_answers.h"
#include "order_saver.h"

namespace {

using plugin::dbexecutorplugin::dbexec::dudodaPlugin;
namespace vpe = flowchart::flowchartexecutors::valueprocessexecutor;

// The plug-ins the stored charts need: the database component and querier,
// the three data-processing components and the compute executor.
core::PluginList plugins(const std::shared_ptr<dudodaPlugin>& dudoda) {
  core::PluginList list{dudoda, std::make_shared<plugin::dbexecutorplugin::dbexec::zeduQuerierPlugin>(),
                        std::make_shared<plugin::dbexecutorplugin::dbexec::zeduSaverPlugin>(),
                        std::make_shared<plugin::dbexecutorplugin::dbexec::zeduDeleterPlugin>()};
  for (auto more : {plugin::typeconvertcomponentplugin::typeconvcomp::NewPlugins(),
                    plugin::stringprocesscomponentplugin::stringproc::NewPlugins(),
                    plugin::arrayprocesscomponentplugin::arrayproc::NewPlugins(),
                    plugin::valueprocessexecutorplugin::computeexec::NewPlugins()}) {
    list.insert(list.end(), more.begin(), more.end());
  }
  return list;
}

// The table items in the model and in data.db, with its rows. The model's
// id column is an integer key (the table editors make text keys), so the
// model is written through its saved-state form.
platform::Status prepareItems(zedu::database::DB& db) {
  TRY(db.EnsureTable("items"));
  zedu::database::FieldInfo name{"name", "name", datacontract::FieldType_String, 0, false, true, ""};
  zedu::database::FieldInfo price{"price", "price", datacontract::FieldType_Float, 0, false, true, ""};
  TRY(db.EnsureFieldEx("items", name));
  TRY(db.EnsureFieldEx("items", price));
  TRY_ASSIGN(std::string state, db.MarshalJSON());
  const std::string textKey = R"("name":"id","struct_field":"ID","type":1,)";
  if (auto at = state.find(textKey); at != std::string::npos)
    state.replace(at, textKey.size(), R"("name":"id","struct_field":"ID","type":3,)");
  TRY(db.UnmarshalJSON(state));
  // The state is stored with the application below; the file follows now.
  db.ModelStored(db.Revision());
  TRY(db.EnsureSchema());
  TRY(db.Begin());
  for (int i = 1; i <= 10000; ++i) {
    auto st = db.Exec("INSERT INTO items (id, name, price) VALUES (?, ?, ?)",
                      {platform::Value(int64_t{i}), platform::Value(fmt::format("item-{}", i)), platform::Value(i * 1.5)});
    if (!st) {
      (void)db.Rollback();  // the insert's error is the one to report
      return std::unexpected(st.error());
    }
  }
  return db.Commit();
}

namespace dbx = flowchart::flowchartexecutors::dbexecutors;

// A handler named `name` (`title`, `description`) whose chart is start ->
// one node running the executor `Executor` -> end; its executor and chart,
// for the caller to design and then save.
template <class Executor>
struct NodeHandler {
  std::string id;
  core::HandlerPtr handler;
  std::shared_ptr<Executor> exec;
};
template <class Executor>
platform::Result<NodeHandler<Executor>> addNodeHandler(core::App& app, const std::string& appID, const std::string& title,
                                                       const std::string& name, const std::string& description,
                                                       const std::string& nodeLabel) {
  NodeHandler<Executor> out;
  TRY_ASSIGN(out.id, app.CreateHandler(appID, title, name, description));
  TRY(app.store()._createHandlerInfo(out.id, appID, title, name, description, 1, false));
  out.handler = app.GetHandler(out.id);
  auto& chart = *out.handler->Chart;
  chart.ClearError();
  auto node = chart.Start()->AddNext(name + "-node", nodeLabel);
  if (!node) return platform::Errorf("创建节点 {} 失败", nodeLabel);
  node->ConnectTo(chart.End()->ID());
  TRY(node->CreateExecutor(std::string(Executor::Traits::kTexts.name)));
  if (auto err = chart.Error()) return std::unexpected(*err);
  app.RegisterExecutorID(out.id, node->ID());
  out.exec = std::dynamic_pointer_cast<Executor>(node->GetExecutor());
  if (!out.exec) return platform::Errorf("节点 {} 未使用 {} 执行器", nodeLabel, Executor::Traits::kTexts.name);
  return out;
}

// The handler "query": start -> querier (items where id = data.a, rows under
// "items") -> end.
platform::Status prepareQuery(core::App& app, const std::string& appID) {
  TRY_ASSIGN(auto h, addNodeHandler<dbx::QuerierExecutor>(app, appID, "查询", "query", "按 id 读取一行", "数据库查询"));
  TRY(bench::DesignQuerier(*h.exec->GetOrCreateRoot(), h.handler->Chart->DataContract()->ParamDefinor(), "items", "items",
                    {{"id", datacontract::FieldType_Int},
                     {"name", datacontract::FieldType_String},
                     {"price", datacontract::FieldType_Float}},
                    "id", "a"));
  TRY(app._saveFlowChartByHandlerID(h.id));
  return app._saveComponentByID(2);
}

// The handlers that answer many rows (bench/large_answers.py), designed as
// order_answers.h says: "lines" (start -> the lines querier -> end),
// "customer" (start -> the customer's orders with their lines -> end),
// "drop" (start -> the order deleter -> end) and "purge" (start -> the
// customer deleter -> end).
platform::Status prepareLargeAnswers(core::App& app, const std::string& appID) {
  {
    TRY_ASSIGN(auto h, addNodeHandler<dbx::QuerierExecutor>(app, appID, "订单明细", "lines", "按订单读取明细", "数据库查询"));
    TRY(bench::DesignLinesQuerier(*h.exec->GetOrCreateRoot(), h.handler->Chart->DataContract()->ParamDefinor()));
    TRY(app._saveFlowChartByHandlerID(h.id));
  }
  {
    TRY_ASSIGN(auto h, addNodeHandler<dbx::QuerierExecutor>(app, appID, "客户订单", "customer", "按客户读取订单及明细",
                                                            "数据库查询"));
    TRY(bench::DesignCustomerQuerier(*h.exec->GetOrCreateRoot(), h.handler->Chart->DataContract()->ParamDefinor()));
    TRY(app._saveFlowChartByHandlerID(h.id));
  }
  {
    TRY_ASSIGN(auto h, addNodeHandler<dbx::DeleterExecutor>(app, appID, "删除订单", "drop", "删除订单及其明细", "数据库删除"));
    TRY(bench::DesignOrderDeleter(*h.exec->GetOrCreateRoot(), h.handler->Chart->DataContract()->ParamDefinor()));
    TRY(app._saveFlowChartByHandlerID(h.id));
  }
  TRY_ASSIGN(auto h, addNodeHandler<dbx::DeleterExecutor>(app, appID, "删除客户订单", "purge", "删除客户的订单及其明细",
                                                          "数据库删除"));
  TRY(bench::DesignCustomerDeleter(*h.exec->GetOrCreateRoot(), h.handler->Chart->DataContract()->ParamDefinor()));
  return app._saveFlowChartByHandlerID(h.id);
}

// The handler "save": start -> saver (the order into orders, matched on id;
// a sub-saver for its lines into order_lines, matched on id, order_id from
// the order's id) -> end, output path "data".
platform::Status prepareSave(core::App& app, const std::string& appID) {
  TRY_ASSIGN(auto h, addNodeHandler<dbx::SaverExecutor>(app, appID, "保存订单", "save", "保存订单及其明细", "数据库保存"));
  TRY_ASSIGN(const datacontract::ParamDefinor body, h.handler->Chart->DataContract()->ParamDefinorFromPath("data"));
  h.exec->SetDefinerPath("data");
  auto order = h.exec->GetOrCreateRoot();
  order->SetSaverParamDefinor(body);
  TRY(bench::DesignOrderSaver(*order));
  return app._saveFlowChartByHandlerID(h.id);
}

// The handler "calc": the request's a and b, and total = a * b computed by a
// compute node configured through its editing operations.
platform::Status addCalc(core::App& app, const std::string& appID) {
  TRY_ASSIGN(const std::string calcID, app.CreateHandler(appID, "乘法", "calc", "total = a * b"));
  TRY(app.store()._createHandlerInfo(calcID, appID, "乘法", "calc", "total = a * b", 1, false));
  auto& chart = *app.GetHandler(calcID)->Chart;
  chart.ClearError();
  const auto input = chart.DataContract()->ParamDefinor();
  for (const char* field : {"a", "b"}) {
    TRY(input.AddParam("bench", "bench", field, datacontract::FieldType_Float, datacontract::ParamInputType_UserInput));
  }
  chart.Start()->ConnectTo(chart.End()->ID());
  auto node = chart.Start()->AddNext(platform::NewUUID(), "计算");
  if (auto err = chart.Error()) return std::unexpected(*err);
  TRY(node->CreateExecutor(vpe::kComputeExecutorName));
  auto compute = std::dynamic_pointer_cast<vpe::ComputeExecutor>(node->GetExecutor());
  const vpe::Task* task = compute->GetTasks().front();
  const std::string root = task->_rootGroupKey();
  TRY(compute->AddOperand(root, -1, vpe::OperandKind_Field, ""));
  TRY(compute->SetOperandField(root, 0, "data.a"));
  TRY(compute->AddOperand(root, -1, vpe::OperandKind_Field, "*"));
  TRY(compute->SetOperandField(root, 1, "data.b"));
  TRY(compute->SetOutput(task->ID, "data", "total", "float"));
  return app._saveFlowChartByHandlerID(calcID);
}

platform::Status prepare(core::App& app, zedu::database::DB* data) {
  core::App::WriteLock lock(app);
  for (const core::ApplicationPtr& a : app.ListApplications()) {
    if (a->NameEN == "bench") return platform::Ok();  // prepared before
  }
  TRY_ASSIGN(const std::string appID, app.CreateApplication("基准测试", "bench", "", plugincontract::AppKindAPI));
  TRY(app.store()._createApplicationInfo(appID, "基准测试", "bench", "", plugincontract::AppKindAPI));
  TRY_ASSIGN(const std::string echoID, app.CreateHandler(appID, "回显", "echo", "返回请求体"));
  TRY(app.store()._createHandlerInfo(echoID, appID, "回显", "echo", "返回请求体", 1, false));

  const core::HandlerPtr echo = app.GetHandler(echoID);
  echo->Chart->ClearError();
  echo->Chart->Start()->ConnectTo(echo->Chart->End()->ID());
  if (auto err = echo->Chart->Error()) return std::unexpected(*err);
  TRY(app._saveFlowChartByHandlerID(echoID));
  TRY(addCalc(app, appID));
  if (data) {
    TRY(prepareItems(*data));
    TRY(prepareQuery(app, appID));
    TRY(bench::PrepareOrderTables(*data));
    TRY(prepareSave(app, appID));
    TRY(prepareLargeAnswers(app, appID));
    TRY(app._saveComponentByID(2));
  }

  TRY(app.PublishApplication(appID, 1, "v1.0.0"));
  TRY(app._publishApplication(appID, 1, "v1.0.0"));
  TRY(app.StartApplication(appID));
  return platform::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  auto db = core::OpenPlatformDB((dir / "nvdata.db").string());
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    return 1;
  }
  auto dudoda = std::make_shared<dudodaPlugin>(dir);
  auto built = core::BuildAllHandler(*db, plugins(dudoda));
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().message().c_str());
    return 1;
  }
  if (auto st = prepare(*built->app, dudoda->DB().get()); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr,
               "%s: application bench with POST /bench/echo, /bench/calc, /bench/query, /bench/save, /bench/lines, "
               "/bench/customer, /bench/drop and /bench/purge\n",
               (dir / "nvdata.db").c_str());
  return 0;
}
