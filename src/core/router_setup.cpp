#include "core/router_setup.h"

#include <chrono>

#include <fmt/format.h>

#include "core/app.h"
#include "core/designer_api.h"
#include "core/error_page.h"
#include "core/run_plan.h"
#include "core/save_wrappers.h"
#include "flowchart/flowchartexecutors/startexecutor/start_executor.h"
#include "platform/file_server.h"
#include "platform/log.h"
#include "plugincontract/well_known_component.h"
#include "zedu/database/connection.h"

namespace core {

namespace {

// Serves an endpoint whose run may wait for data.db's writer on a worker:
// without the App's lock, its design pinned now, under the lock the caller
// holds (or with the lock, shared, while an edit of its chart waits for its
// runs). Its waits for the writer end at `deadline` (kWriterWait after it
// arrived), and the commit of its last write is a queued completion: the
// worker goes on with other requests, and the reply is written once the rows
// are on disk (a failed commit fails the run). A run that takes the lock
// on the worker finds its endpoint again under it: the edit it let go first
// may have removed the handler (or the application stopped meanwhile), and
// the request is then answered as one that came after.
// REQUIRES: the App's lock held shared.
void serveOnWorker(const App& app, std::string_view key, const Endpoint& endpoint, platform::Request& req,
                   platform::Response& resp, std::chrono::steady_clock::time_point deadline) {
  auto run = DetachedRun::Pin(app, endpoint.handler, true);
  if (!run) {
    platform::RunOnWorker(req, resp, [&app, key = std::string(key), handler = endpoint.handler, deadline](
                                         platform::Request& req, platform::Response& resp) {
      const zedu::database::WaitDeadline bound(deadline);
      auto lock = app.LockShared();
      const Endpoint* now = app.runtimeTable().Find(key);
      if (!now || now->handler != handler) return resp.WriteNotFound();
      (*now->serve)(req, resp);
    });
    return;
  }
  platform::RunOnWorker(req, resp, [serve = endpoint.serve, run = std::make_shared<DetachedRun>(std::move(*run)),
                                    deadline](platform::Request& req, platform::Response& resp) {
    const zedu::database::WaitDeadline bound(deadline);
    zedu::database::OwedCommits owed;
    {
      const DetachedScope scope(run.get());
      (*serve)(req, resp);
    }
    if (!owed.owed()) return;
    if (platform::ReplyResume resume = platform::SuspendReply()) {
      owed.Then([resume = std::move(resume)](platform::Status committed) {
        if (committed) return resume(nullptr);
        resume([error = std::move(committed).error()](platform::Response& resp) {
          flowchart::flowchartexecutors::startexecutor::WriteEndpointFailure(resp, error);
        });
      });
    }
  });
}

// Runs `h` on a worker of `lane` when it is reached on an event-loop thread,
// its waits for data.db's writer bounded kWriterWait from its arrival.
platform::Handler onWorker(platform::Response::Lane lane, platform::Handler h) {
  return [lane, h = std::make_shared<const platform::Handler>(std::move(h))](platform::Request& req,
                                                                            platform::Response& resp) {
    const auto deadline = std::chrono::steady_clock::now() + zedu::database::kWriterWait;
    platform::RunOnWorker(
        req, resp,
        [h, deadline](platform::Request& req, platform::Response& resp) {
          const zedu::database::WaitDeadline bound(deadline);
          (*h)(req, resp);
        },
        lane);
  };
}
constexpr auto kDatabaseLane = platform::Response::Lane::kDatabase;
constexpr auto kDesignLane = platform::Response::Lane::kDesign;

// A step run that may write data.db runs on a worker of the database lane;
// one that only reads runs where it is reached, as an endpoint run does, so
// that it never queues behind saves.
platform::Handler onWorkerIfStepWrites(const App& app, platform::Handler h) {
  return [&app, h = std::make_shared<const platform::Handler>(std::move(h))](platform::Request& req,
                                                                             platform::Response& resp) {
    if (req.on_event_loop && !StepRunMayWrite(app, req)) return (*h)(req, resp);
    platform::RunOnWorker(
        req, resp, [h](platform::Request& req, platform::Response& resp) { (*h)(req, resp); }, kDatabaseLane);
  };
}

// A plug-in API whose reads (DesignReadsAware) run where they are reached,
// without the design lock (they read only the component's state, which
// guards itself), and whose other calls are `edits`.
platform::Handler readsWhereReached(const plugincontract::DesignReadsAware& reads, std::string apiPrefix,
                                    platform::Handler read, platform::Handler edits) {
  return [&reads, apiPrefix = std::move(apiPrefix), read = std::move(read), edits = std::move(edits)](
             platform::Request& req, platform::Response& resp) {
    const std::string_view path = req.path;
    if (path.starts_with(apiPrefix) && reads.IsDesignRead(path.substr(apiPrefix.size()))) return read(req, resp);
    edits(req, resp);
  };
}

}  // namespace

platform::Handler SetupAllRouter(App& app, const std::vector<std::shared_ptr<plugincontract::Plugin>>& plugins,
                                 std::shared_ptr<plugincontract::Plugin> frame) {
  auto mux = std::make_shared<platform::Router>();
  app.SetMux(mux);
  const std::string frameName = frame ? frame->Name() : std::string();
  setupDesignerRoutes(*mux, app, plugins, frame);
  setupRuntimeAPIs(*mux, app);
  return postDispatchWrapper(std::move(mux), app, frameName);
}

platform::Handler postDispatchWrapper(std::shared_ptr<platform::Router> mux, App& app, std::string frameName) {
  return [mux = std::move(mux), &app, frameName = std::move(frameName)](platform::Request& req,
                                                                       platform::Response& resp) {
    if (req.path == "/") {
      if (frameName.empty()) {
        resp.WriteNotFound();
      } else {
        platform::Redirect(req, resp, "/" + frameName + "/", 302);
      }
      return;
    }
    if (req.method == "POST") {
      thread_local std::string key;
      key.assign("POST ").append(req.path);
      // The run's bound counts from its arrival, the wait for the lock
      // included.
      const auto deadline = std::chrono::steady_clock::now() + zedu::database::kWriterWait;
      auto lock = app.LockShared();
      if (const Endpoint* endpoint = app.runtimeTable().Find(key)) {
        // A run that cannot wait runs here, under the lock; one that may
        // wait for data.db (it writes, or must first bring the file up to a
        // table edit) does not hold an event-loop thread meanwhile.
        if (!req.on_event_loop) {
          (*endpoint->serve)(req, resp);
        } else if (MayWaitForDatabase(CurrentRunPlan(app, *endpoint->handler))) {
          serveOnWorker(app, key, *endpoint, req, resp, deadline);
        } else {
          // Nothing here waits for the writer: a table edit made meanwhile
          // leaves its convergence to another thread rather than to this.
          const zedu::database::WaitDeadline noWait(zedu::database::WaitDeadline::NoWait{});
          (*endpoint->serve)(req, resp);
        }
        return;
      }
    }
    mux->Serve(req, resp);
  };
}

namespace {

// How a designer or step-run route runs: behind the cross-site refusal (in
// its error style), under the App's lock. kShared: shared, where it is
// reached (on an event-loop thread): routes that change no design and never
// wait, the reads and the end of a step session (whose manager has its own
// lock). Exclusive for edits, which run on a worker of the design lane (they
// may wait for runs of the chart they name, and store after); the chart
// edits behind the save wrapper (kSavedEdit) or the published-chart refusal
// (kChartEdit), which refuses before any wait. Step runs (kStep) run on a
// worker of the database lane and take the lock themselves, only while they
// read the design.
enum class access { kShared, kEdit, kChartEdit, kSavedEdit, kStep };

bool refuseChartEdit(const App& app, const platform::Request& req, platform::Response& resp) {
  return refusesChartEdit(app, req, resp);
}

platform::Handler guardRoute(App& app, access mode, ErrorStyle style, platform::Handler h) {
  switch (mode) {
    case access::kShared:
      h = withReadLock(app, std::move(h));
      break;
    case access::kEdit:
      h = onWorker(kDesignLane, withWriteLock(app, std::move(h)));
      break;
    case access::kChartEdit:
      h = onWorker(kDesignLane, withWriteLock(app, guardChartEdit(app, std::move(h)), refuseChartEdit));
      break;
    case access::kSavedEdit:
      h = onWorker(kDesignLane, withWriteLock(app, wrapSaveFlowChart(app, std::move(h)), refuseChartEdit));
      break;
    case access::kStep:
      h = onWorkerIfStepWrites(app, std::move(h));
      break;
  }
  return refuseCrossSite(std::move(h), style);
}

template <class API>
platform::Handler method(const std::shared_ptr<API>& api, void (API::*m)(platform::Request&, platform::Response&)) {
  return [api, m](platform::Request& req, platform::Response& resp) { ((*api).*m)(req, resp); };
}

}  // namespace

void setupDesignerRoutes(platform::Router& mux, App& app,
                         const std::vector<std::shared_ptr<plugincontract::Plugin>>& plugins,
                         const std::shared_ptr<plugincontract::Plugin>& frame) {
  const std::string frameName = frame ? frame->Name() : std::string();
  const std::string prefix = "/" + frameName;

  auto chart = NewChartAPI(app);
  auto application = NewApplicationAPI(app, frameName);
  auto runtime = NewRuntimeAPI(app);
  auto system = NewSystemAPI(app);
  using A = access;
  constexpr ErrorStyle kPlain = ErrorStyle::kPlain;
  constexpr ErrorStyle kJSON = ErrorStyle::kJSON;
  struct route {
    const char* suffix;
    platform::Handler handler;
    access mode;
    ErrorStyle style;  // also of the cross-site refusal; "none" routes answer it as JSON
  };
  const route routes[] = {
      {"chart/chartjson", method(chart, &ChartAPI::handleChart), A::kShared, kPlain},
      {"chart/validate-flow", method(chart, &ChartAPI::handleValidateFlow), A::kShared, kPlain},
      {"chart/components", method(chart, &ChartAPI::handleComponents), A::kShared, kJSON},
      {"chart/getnodeinfo", method(chart, &ChartAPI::handleNodeInfo), A::kShared, kPlain},
      {"chart/getexecutors", method(chart, &ChartAPI::handleExecutors), A::kShared, kPlain},
      {"chart/runtime-manifest", method(runtime, &RuntimeAPI::handleManifest), A::kShared, kJSON},
      {"node/create-executor", method(chart, &ChartAPI::handleCreateExecutor), A::kSavedEdit, kPlain},
      {"node/update-meta", method(chart, &ChartAPI::handleUpdateNodeMeta), A::kSavedEdit, kPlain},
      {"node/add", method(chart, &ChartAPI::handleAddNode), A::kSavedEdit, kPlain},
      {"node/delete", method(chart, &ChartAPI::handleDeleteNode), A::kSavedEdit, kPlain},
      {"node/connect", method(chart, &ChartAPI::handleConnectNode), A::kSavedEdit, kPlain},
      {"node/disconnect", method(chart, &ChartAPI::handleDisconnectNode), A::kSavedEdit, kPlain},
      {"node/update-label", method(chart, &ChartAPI::handleUpdateNodeLabel), A::kSavedEdit, kPlain},
      {"node/clear-executor", method(chart, &ChartAPI::handleClearExecutor), A::kSavedEdit, kPlain},
      {"node/validate-executor", method(chart, &ChartAPI::handleValidateExecutor), A::kShared, kJSON},
      {"dc/tree", method(chart, &ChartAPI::handleDCTree), A::kShared, kPlain},
      {"dc/add-field", method(chart, &ChartAPI::handleDCAddField), A::kSavedEdit, kPlain},
      {"dc/add-subdefinor", method(chart, &ChartAPI::handleDCAddSubDefinor), A::kSavedEdit, kJSON},
      {"dc/delete-node", method(chart, &ChartAPI::handleDCDeleteNode), A::kSavedEdit, kJSON},
      {"dc/begin-session", method(chart, &ChartAPI::handleDCBeginSession), A::kChartEdit, kJSON},
      {"dc/commit-session", method(chart, &ChartAPI::handleDCCommitSession), A::kChartEdit, kJSON},
      {"dc/cancel-session", method(chart, &ChartAPI::handleDCCancelSession), A::kChartEdit, kJSON},
      {"condition/_test/add", method(chart, &ChartAPI::handleTestAddCondition), A::kSavedEdit, kPlain},
      {"condition/_test/delete", method(chart, &ChartAPI::handleTestDeleteCondition), A::kSavedEdit, kPlain},
      {"application/create", method(application, &ApplicationAPI::handleApplicationCreate), A::kEdit, kPlain},
      {"application/list", method(application, &ApplicationAPI::handleApplicationList), A::kShared, kJSON},
      {"application/delete", method(application, &ApplicationAPI::handleApplicationDelete), A::kEdit, kPlain},
      {"application/detail", method(application, &ApplicationAPI::handleApplicationDetail), A::kShared, kPlain},
      {"application/publish", method(application, &ApplicationAPI::handleApplicationPublish), A::kEdit, kPlain},
      {"application/unpublish", method(application, &ApplicationAPI::handleApplicationUnpublish), A::kEdit, kPlain},
      {"application/start", method(application, &ApplicationAPI::handleApplicationStart), A::kEdit, kPlain},
      {"application/stop", method(application, &ApplicationAPI::handleApplicationStop), A::kEdit, kPlain},
      {"application/save", method(application, &ApplicationAPI::handleApplicationSave), A::kEdit, kPlain},
      {"application/install", method(application, &ApplicationAPI::handleApplicationInstall), A::kEdit, kPlain},
      {"application/uninstall", method(application, &ApplicationAPI::handleApplicationUninstall), A::kEdit, kPlain},
      {"application/design", method(application, &ApplicationAPI::handleApplicationDesign), A::kEdit, kPlain},
      {"application/version/installs", method(application, &ApplicationAPI::handleApplicationInstallList), A::kShared,
       kPlain},
      {"handler/create", method(application, &ApplicationAPI::handleHandlerCreate), A::kEdit, kPlain},
      {"handler/list", method(application, &ApplicationAPI::handleHandlerList), A::kShared, kPlain},
      {"handler/delete", method(application, &ApplicationAPI::handleHandlerDelete), A::kEdit, kPlain},
      {"handler/detail", method(application, &ApplicationAPI::handleHandlerDetail), A::kShared, kPlain},
      {"handler/open", method(application, &ApplicationAPI::handleHandlerOpen), A::kShared, kPlain},
      {"handler/save", method(application, &ApplicationAPI::handleHandlerSave), A::kEdit, kPlain},
      {"handler/saveflowchart", method(application, &ApplicationAPI::handleSaveFlowChart), A::kEdit, kPlain},
      {"system/info", method(system, &SystemAPI::handleSystemInfo), A::kShared, kJSON},
  };
  const std::string api = frameName.empty() ? std::string("/api/") : prefix + "/api/";
  for (const route& r : routes) {
    mux.Handle("POST " + api + r.suffix, guardRoute(app, r.mode, r.style, r.handler));
  }
  mux.Handle("POST " + api + "nav/menu", refuseCrossSite(handleNavMenu(collectSidebarItems(plugins)), kJSON));

  for (const auto& plugin : plugins) {
    if (plugin->PluginKind() == plugincontract::Frame) continue;
    const std::string base = prefix + "/_plugins/" + plugin->Name();
    if (auto tree = plugin->SPAFS(); tree && tree->has_value()) {
      mux.Handle(base + "/", guardPage(platform::StripPrefix(base, platform::FileServer(**tree))));
    }
    if (platform::Handler api = plugin->APIHandler()) {
      // A component's API changes only the component's own state (the
      // database component's table edits wait for data.db); every other
      // plug-in edits the App's charts.
      const auto* component = dynamic_cast<const plugincontract::ComponentPlugin*>(plugin.get());
      const bool database = component && component->ComponentID() == plugincontract::WellKnownDB;
      platform::Handler wrapped = wrapPluginAPI(app, plugin, api);
      const auto* reads = dynamic_cast<const plugincontract::DesignReadsAware*>(plugin.get());
      if (component) {
        wrapped = withDesignLock(app, std::move(wrapped));
      } else {
        // Edits of a chart that must not change are refused before they wait
        // for its runs (wrapPluginAPI refuses them again under the lock).
        wrapped = withWriteLock(app, std::move(wrapped),
                                [plugin, reads](const App& app, const platform::Request& req, platform::Response& resp) {
                                  if (plugin->PluginKind() != plugincontract::NodeExecutor) return false;
                                  return refusesChartEdit(app, req, resp, reads && reads->IsDesignRead(req.path));
                                });
      }
      wrapped = onWorker(database ? kDatabaseLane : kDesignLane,
                         platform::StripPrefix(base + "/api", std::move(wrapped)));
      // A component's reads (the table manager's) wait for no edit, do not
      // queue behind saves and keep the cached run plans: it guards its own
      // state. A node executor's reads stay exclusive: some make what they
      // look at on first sight.
      if (reads && component) {
        wrapped = readsWhereReached(*reads, base + "/api",
                                    platform::StripPrefix(base + "/api", wrapPluginAPI(app, plugin, std::move(api))),
                                    std::move(wrapped));
      }
      mux.Handle(base + "/api/", refuseCrossSite(std::move(wrapped), kJSON));
    }
  }

  if (frame) {
    auto tree = frame->SPAFS();
    if (!tree) {
      platform::Logf("[路由] 框架插件 {} SPA 加载失败：{}", frameName, tree.error());
    } else if (tree->has_value()) {
      mux.Handle(prefix + "/", guardPage(spaFallback(**tree, prefix,
                                                     injectFrameConfig(frameName, platform::StripPrefix(prefix, platform::FileServer(**tree))))));
    }
  }
}

void setupRuntimeAPIs(platform::Router& mux, App& app) {
  auto runtime = NewRuntimeAPI(app);
  struct route {
    const char* suffix;
    void (RuntimeAPI::*m)(platform::Request&, platform::Response&);
    access mode;
  };
  const route routes[] = {
      {"execution-plan", &RuntimeAPI::handleExecutionPlan, access::kShared},
      {"step/init", &RuntimeAPI::handleStepInit, access::kStep},
      {"step/next", &RuntimeAPI::handleStepNext, access::kStep},
      {"step/complete", &RuntimeAPI::handleStepComplete, access::kStep},
      {"step/reset", &RuntimeAPI::handleStepReset, access::kShared},
  };
  for (const auto& r : routes) {
    mux.Handle(fmt::format("POST {}{}", kStepRunPrefix, r.suffix),
               guardRoute(app, r.mode, ErrorStyle::kJSON, method(runtime, r.m)));
  }
}

platform::Handler errorPageHandler(const std::string& errorText) {
  std::string page = StartFailurePage(errorText);
  return [page = std::move(page)](platform::Request&, platform::Response& resp) {
    resp.headers.Set("Content-Type", "text/html; charset=utf-8");
    resp.status = 503;
    resp.body = page;
  };
}

}  // namespace core
