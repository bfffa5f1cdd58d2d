/*
 * Starts and stops the live endpoints of applications. The App picks a runtime by the
 * application's kind and hands it a context; the web-API runtime builds one HTTP handler per
 * non-internal flow and enters it in the App's route table under the application's ID.
 * runningRuntime_ remembers which runtime serves an application, for a later stop.
 * registerAppRuntimes must come before any start, which otherwise finds no runtime for the kind.
 */
#include "core/webapi_runtime.h"

#include <fmt/format.h>

#include "core/run_plan.h"
#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchartcontract/web_api_adapter.h"
#include "logx/logx.h"
#include "platform/log.h"

namespace core {

using platform::Errorf;
using platform::Status;

runtimeContext _newRuntimeContext(App& app, Application& application) {
  runtimeContext ctx;
  ctx.app = &app;
  ctx.application = &application;
  for (const auto& [id, h] : application.Handlers) ctx.handlers.push_back(h);
  return ctx;
}

std::string RuntimeRouteKey(const Application& application, const Handler& handler) {
  return fmt::format("POST /{}/{}", application.NameEN, handler.NameEN);
}

Status webapiRuntime::Start(runtimeContext& ctx) {
  App& app = *ctx.app;
  const Application& application = *ctx.application;
  std::vector<std::string> registered;
  // Takes back what this call has added so far: when the third handler fails, the endpoints of the
  // first two are removed before the error is returned.
  auto failWith = [&](platform::Error err) -> Status {
    for (const std::string& key : registered) app.runtimeTable().Remove(application.ID, key);
    return std::unexpected(std::move(err));
  };
  for (const HandlerPtr& h : ctx.handlers) {
    if (h->IsInternal) continue;
    if (!h->Chart) {
      return failWith(platform::Error(
          fmt::format("应用 {} 的 Handler {} 流程图未就绪", application.NameEN, h->NameEN)));
    }
    const auto start = h->Chart->Start();
    const auto executor = start ? start->GetExecutor() : nullptr;
    // A missing start node or executor arrives here as null, and casting null gives null, so the
    // one check below covers both cases as well as an executor of another type.
    auto* adapter = dynamic_cast<flowchart::flowchartcontract::WebAPIAdapter*>(executor.get());
    if (!adapter) {
      return failWith(platform::Error(
          fmt::format("应用 {} 的 Handler {} 开始节点未实现 WebAPIAdapter", application.NameEN, h->NameEN)));
    }
    auto handler = adapter->BuildHandler(app._newExecuteChart(h));
    if (!handler) {
      return failWith(platform::Error(fmt::format("应用 {} 的 Handler {} 构建 HTTP 处理器失败：{}",
                                                  application.NameEN, h->NameEN, handler.error()),
                                      handler.error()));
    }
    const std::string key = RuntimeRouteKey(application, *h);
    app.runtimeTable().Add(application.ID, key, std::move(*handler), h);
    registered.push_back(key);
    logx::Debugf("[runtime] {} 已注册端点：{}", Name(), key);
  }
  return platform::Ok();
}

Status webapiRuntime::Stop(runtimeContext& ctx) {
  // Every endpoint the start registered, whatever became of its handler.
  for (const std::string& key : ctx.app->runtimeTable().RemoveAll(ctx.application->ID))
    logx::Debugf("[runtime] {} 已注销端点：{}", Name(), key);
  return platform::Ok();
}

void App::registerAppRuntimes() { appRuntimes_[plugincontract::AppKindAPI] = std::make_shared<webapiRuntime>(); }

Status App::_startRuntime(Application& application) {
  // A running application is stopped first, so that endpoints of its earlier start do not linger
  // under keys the new start no longer uses. A failed stop is only logged and the start goes on.
  if (auto it = runningRuntime_.find(application.ID); it != runningRuntime_.end()) {
    runtimeContext ctx = _newRuntimeContext(*this, application);
    if (auto st = it->second->Stop(ctx); !st) {
      platform::Logf("[runtime] 停止应用 {} 的旧运行时失败：{}", application.NameEN, st.error());
    }
  }
  auto rt = appRuntimes_.find(application.Kind);
  if (rt == appRuntimes_.end()) {
    return Errorf("应用类型 {} 尚无对应的运行时", plugincontract::String(application.Kind));
  }
  runtimeContext ctx = _newRuntimeContext(*this, application);
  TRY(rt->second->Start(ctx));
  // Reached only once Start succeeded, as TRY returns its error first.
  runningRuntime_[application.ID] = rt->second;
  return platform::Ok();
}

Status App::_stopRuntime(Application& application) {
  auto it = runningRuntime_.find(application.ID);
  // Stopping an application that is not running counts as success, so a repeated stop does no
  // harm.
  if (it == runningRuntime_.end()) return platform::Ok();
  runtimeContext ctx = _newRuntimeContext(*this, application);
  TRY(it->second->Stop(ctx));
  // Erased only after a successful stop; after a failed one the entry stays, and a later stop can
  // try again.
  runningRuntime_.erase(it);
  return platform::Ok();
}

void App::RegisterPublishedRoutes() {
  for (const auto& [id, app] : applications_) {
    if (!app->Published || !app->IsRunning) continue;
    if (appRuntimes_.find(app->Kind) == appRuntimes_.end()) {
      logx::Debugf("[runtime] 应用 {} 的类型 {} 尚无运行时，跳过启动", app->NameEN, plugincontract::String(app->Kind));
      continue;
    }
    // One application that cannot start is logged and does not keep the others from starting.
    if (auto st = _startRuntime(*app); !st) {
      platform::Logf("[runtime] 启动应用 {} 的运行时失败：{}", app->NameEN, st.error());
      // It serves nothing, so it is not running (the stored flag stays, and
      // the next start-up tries again).
      app->IsRunning = false;
    }
  }
  logx::Debugf("[路由] 已启动 {} 个已发布 Application 的运行时", runningRuntime_.size());
}

}  // namespace core
