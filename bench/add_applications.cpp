// add-applications DIR N: adds to DIR/nvdata.db N published applications
// "app1" .. "appN", each with the handler "echo" (start -> end, output path
// "data"), made through the same core operations and store steps the
// designer uses. One application runs at a time: bench/prepare-endpoints,
// run after, adds and starts "bench". Together they give a server the
// applications a busy installation keeps, to measure how soon a fresh server
// answers.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/app.h"
#include "core/build_all_handler.h"
#include "core/platform_db.h"
#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchart/flow_node.h"

namespace {

platform::Status addApplication(core::App& app, const std::string& name) {
  const std::string nameCN = "应用 " + name;
  TRY_ASSIGN(const std::string appID, app.CreateApplication(nameCN, name, "", plugincontract::AppKindAPI));
  TRY(app.store()._createApplicationInfo(appID, nameCN, name, "", plugincontract::AppKindAPI));
  TRY_ASSIGN(const std::string echoID, app.CreateHandler(appID, "回显", "echo", "返回请求体"));
  TRY(app.store()._createHandlerInfo(echoID, appID, "回显", "echo", "返回请求体", 1, false));
  const core::HandlerPtr echo = app.GetHandler(echoID);
  echo->Chart->ClearError();
  echo->Chart->Start()->ConnectTo(echo->Chart->End()->ID());
  if (auto err = echo->Chart->Error()) return std::unexpected(*err);
  TRY(app._saveFlowChartByHandlerID(echoID));
  TRY(app.PublishApplication(appID, 1, "v1.0.0"));
  return app._publishApplication(appID, 1, "v1.0.0");
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc == 3 ? std::atoi(argv[2]) : -1;
  if (count < 0) {
    std::fprintf(stderr, "usage: %s DIR N\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  auto db = core::OpenPlatformDB((dir / "nvdata.db").string());
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    return 1;
  }
  auto built = core::BuildAllHandler(*db, {});
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().message().c_str());
    return 1;
  }
  core::App& app = *built->app;
  core::App::WriteLock lock(app);
  for (int i = 1; i <= count; ++i) {
    if (auto st = addApplication(app, fmt::format("app{}", i)); !st) {
      std::fprintf(stderr, "app%d: %s\n", i, st.error().message().c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "%s: %d applications added\n", (dir / "nvdata.db").c_str(), count);
  return 0;
}
