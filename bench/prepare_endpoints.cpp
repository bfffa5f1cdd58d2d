// prepare-endpoints DIR: writes DIR/nvdata.db holding one published, running
// application "bench" whose handler "echo" (start -> end, output path
// "data") answers POST /bench/echo with the posted JSON, and whose handler
// "calc" (start -> compute: total = a * b -> end, output path "data")
// answers POST /bench/calc with the posted JSON and its total. It goes
// through the same core operations and store steps the designer uses, so the
// server started in DIR loads exactly what a user would have built.
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/app.h"
#include "core/build_all_handler.h"
#include "core/platform_db.h"
#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchartexecutors/valueprocessexecutor/compute_executor.h"
#include "platform/ids.h"
#include "plugin/arrayprocesscomponentplugin/arrayproc/array_process_plugin.h"
#include "plugin/stringprocesscomponentplugin/stringproc/string_process_plugin.h"
#include "plugin/typeconvertcomponentplugin/typeconvcomp/type_convert_plugin.h"
#include "plugin/valueprocessexecutorplugin/computeexec/compute_plugin.h"

namespace {

namespace vpe = flowchart::flowchartexecutors::valueprocessexecutor;

// The plug-ins the stored charts need: the three components and the compute
// executor.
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

// The handler "calc": the request's a and b, and total = a * b computed by a
// compute node configured through its editing operations.
platform::Status addCalc(core::App& app, const std::string& appID) {
  TRY_ASSIGN(const std::string calcID, app.CreateHandler(appID, "乘法", "calc", "total = a * b"));
  TRY(app._createHandlerInfo(calcID, appID, "乘法", "calc", "total = a * b", 1, false));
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

platform::Status prepare(core::App& app) {
  core::App::WriteLock lock(app);
  for (const core::ApplicationPtr& a : app.ListApplications()) {
    if (a->NameEN == "bench") return platform::Ok();  // prepared before
  }
  TRY_ASSIGN(const std::string appID, app.CreateApplication("基准测试", "bench", "", plugincontract::AppKindAPI));
  TRY(app._createApplicationInfo(appID, "基准测试", "bench", "", plugincontract::AppKindAPI));
  TRY_ASSIGN(const std::string echoID, app.CreateHandler(appID, "回显", "echo", "返回请求体"));
  TRY(app._createHandlerInfo(echoID, appID, "回显", "echo", "返回请求体", 1, false));

  const core::HandlerPtr echo = app.GetHandler(echoID);
  echo->Chart->ClearError();
  echo->Chart->Start()->ConnectTo(echo->Chart->End()->ID());
  if (auto err = echo->Chart->Error()) return std::unexpected(*err);
  TRY(app._saveFlowChartByHandlerID(echoID));
  TRY(addCalc(app, appID));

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
  auto built = core::BuildAllHandler(*db, plugins());
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().message().c_str());
    return 1;
  }
  if (auto st = prepare(*built->app); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "%s: application bench with POST /bench/echo and /bench/calc\n", (dir / "nvdata.db").c_str());
  return 0;
}
