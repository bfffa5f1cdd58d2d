// prepare-endpoints DIR: writes DIR/nvdata.db holding one published, running
// application "bench" whose handler "echo" (start -> end, output path
// "data") answers POST /bench/echo with the posted JSON. It goes through the
// same core operations and store steps the designer uses, so the server
// started in DIR loads exactly what a user would have built.
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/app.h"
#include "core/build_all_handler.h"
#include "core/platform_db.h"
#include "flowchart/flowchart/flow_chart.h"

namespace {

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
  auto built = core::BuildAllHandler(*db, {});
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().message().c_str());
    return 1;
  }
  if (auto st = prepare(*built->app); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "%s: application bench with POST /bench/echo\n", (dir / "nvdata.db").c_str());
  return 0;
}
