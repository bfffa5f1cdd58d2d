/*
 * Turns a plug-in list and a database into a running server: an App, its registries and one root
 * HTTP handler. BuildAllHandler drives the rest in a fixed order: complete the list with
 * built-ins, sort it by kind, fill both registries, create the App, run Designer::Init and then
 * Runner::Init on it, and set up the router last. The full list, not the sorted one, goes to
 * component registration, both Init calls and the router. Failures inside the Init methods are
 * logged, so the server still starts with whatever did load.
 */
#include "core/build_all_handler.h"

#include <exception>

#include "core/component_backend.h"
#include "core/loader.h"
#include "core/router_setup.h"
#include "core/callsubflowexecutorplugin/call_sub_flow_plugin.h"
#include "core/webapiendexecutorplugin/end_executor_plugin.h"
#include "core/webapistartexecutorplugin/start_executor_plugin.h"
#include "logx/logx.h"
#include "platform/gofmt.h"
#include "platform/log.h"

namespace core {

namespace fcc = flowchart::flowchartcontract;
using platform::Result;
using platform::Status;

PluginList injectBuiltinPlugins(PluginList plugins) {
  auto has = [&](std::string_view name) {
    for (const auto& p : plugins) {
      if (p->Name() == name) return true;
    }
    return false;
  };
  // All three lookups run before the first append, so they judge only the caller's list and not
  // what a built-in bundle adds.
  const bool start = has("webapistartexecutorplugin");
  const bool end = has("webapiendexecutorplugin");
  const bool call = has("callsubflowexecutorplugin");
  auto append = [&](PluginList more) {
    for (auto& p : more) plugins.push_back(std::move(p));
  };
  if (!start) append(webapistartexecutorplugin::BuiltinPlugins());
  if (!end) append(webapiendexecutorplugin::BuiltinPlugins());
  if (!call) append(callsubflowexecutorplugin::BuiltinPlugins());
  return plugins;
}

// Keeps list order within each kind, which matters for frames because BuildAllHandler takes the
// first. The results share ownership with the input list.
CategorizedPlugins CategorizePlugins(const PluginList& plugins) {
  CategorizedPlugins out;
  for (const auto& p : plugins) {
    switch (p->PluginKind()) {
      case plugincontract::Frame:
        out.frames.push_back(p);
        break;
      case plugincontract::Component:
        // The declared kind is not enough: the object must also implement the matching interface.
        // One that doesn't is logged and left out of its category, yet stays in the caller's list.
        if (auto c = std::dynamic_pointer_cast<plugincontract::ComponentPlugin>(p)) {
          out.components.push_back(std::move(c));
        } else {
          platform::Logf("[插件] ⚠️ {} 声明为 Component 但未实现 ComponentPlugin 接口", p->Name());
        }
        break;
      case plugincontract::NodeExecutor:
        if (auto n = std::dynamic_pointer_cast<plugincontract::NodeExecutorPlugin>(p)) {
          out.nodeExecutors.push_back(std::move(n));
        } else {
          platform::Logf("[插件] ⚠️ {} 声明为 NodeExecutor 但未实现 NodeExecutorPlugin 接口", p->Name());
        }
        break;
      default:
        break;
    }
  }
  return out;
}

void RegisterExecutorFactories(const std::vector<std::shared_ptr<plugincontract::NodeExecutorPlugin>>& nodeExecutors,
                               fcc::ExecutorRegistry& registry) {
  for (const auto& p : nodeExecutors) {
    if (auto st = registry.Register(p, p->Name()); !st) {
      platform::Logf("[插件] ⚠️ 注册 NodeExecutor {} 失败：{}", platform::Quote(p->Name()), st.error());
      continue;
    }
    logx::Debugf("[插件] 已注册执行器：{}（类型={}，节点种类={}）", p->DisplayName(), p->Name(),
                 fcc::String(p->NodeKind()));
  }
}

Designer NewDesigner(std::shared_ptr<App> app, PluginList plugins) { return Designer{std::move(app), std::move(plugins)}; }
Runner NewRunner(std::shared_ptr<App> app, PluginList plugins) { return Runner{std::move(app), std::move(plugins)}; }

Status Designer::Init() {
  // Held until return, so every DesInit and the component loading run under the App's write lock.
  App::WriteLock lock(*app);
  // One back-end is shared by all plug-ins. It is given a raw App pointer, which in itself takes
  // no share in the App's ownership.
  auto backend = std::make_shared<componentBackend>(app.get());
  for (const auto& p : plugins) {
    // Design initialisation is an optional interface; a plug-in without it yields null and is
    // skipped.
    auto* aware = dynamic_cast<plugincontract::DesignInitAware*>(p.get());
    if (!aware) continue;
    if (auto st = aware->DesInit(backend); !st) {
      platform::Logf("[组件] {} DesInit 失败：{}", p->Name(), st.error());
    } else {
      logx::Debugf("[组件] {} DesInit 完成", p->Name());
    }
  }
  if (auto st = app->LoadAllComponents(); !st) platform::Logf("[启动] 加载组件状态失败：{}", st.error());
  return platform::Ok();
}

Status Runner::Init() {
  App::WriteLock lock(*app);
  // Must precede the loop, since ComponentRestoreFailed below depends on the outcome of this load.
  if (auto st = app->LoadAllComponents(); !st) platform::Logf("[启动] 加载组件状态失败：{}", st.error());
  auto backend = std::make_shared<componentBackend>(app.get());
  for (const auto& p : plugins) {
    auto* aware = dynamic_cast<plugincontract::RuntimeInitAware*>(p.get());
    if (!aware) continue;
    if (app->ComponentRestoreFailed(p->Name())) {
      // Its runtime would bring its stores in line with a state that did not
      // restore (for the database component: drop every business table).
      platform::Logf("[组件] {} 状态恢复失败，跳过 RunInit", p->Name());
      continue;
    }
    if (auto st = aware->RunInit(backend); !st) {
      platform::Logf("[组件] {} RunInit 失败：{}", p->Name(), st.error());
    } else {
      logx::Debugf("[组件] {} RunInit 完成", p->Name());
    }
  }
  // Applications load after the RunInit loop, so the plug-ins have had their turn first.
  // Publishing routes and enabling the runtime follow even when this load fails.
  if (auto st = app->LoadApplications(); !st) platform::Logf("[启动] 加载 Application 失败：{}", st.error());
  app->RegisterPublishedRoutes();
  app->setRuntimeEnabled();
  return platform::Ok();
}

Result<BuiltServer> BuildAllHandler(std::shared_ptr<zedu::database::DB> db, PluginList plugins) {
  plugins = injectBuiltinPlugins(std::move(plugins));
  CategorizedPlugins kinds = CategorizePlugins(plugins);
  logx::Debugf("插件分类：{} Frame, {} NodeExecutor", kinds.frames.size(), kinds.nodeExecutors.size());

  // Stays null when there is no Frame plug-in, and is handed to SetupAllRouter that way.
  std::shared_ptr<plugincontract::Plugin> frameworkPlugin;
  if (!kinds.frames.empty()) {
    frameworkPlugin = kinds.frames.front();
    if (kinds.frames.size() > 1) {
      platform::Logf("[框架] ⚠️ 检测到 {} 个 Frame 插件，仅使用第一个 ({})", kinds.frames.size(), frameworkPlugin->Name());
    }
    logx::Debugf("[框架] 使用插件 {} v{} 作为主 UI 框架", frameworkPlugin->Name(), frameworkPlugin->Version());
  }

  auto executorRegistry = fcc::NewExecutorRegistry();
  RegisterExecutorFactories(kinds.nodeExecutors, *executorRegistry);
  auto componentRegistry = fcc::NewComponentRegistry();
  // The only error return. It comes before the App exists, so no plug-in has been initialised by
  // then.
  if (auto st = registerComponents(*componentRegistry, plugins); !st) {
    return platform::Wrapf(st.error(), "组件注册失败：{}", st.error());
  }

  // Both registries are already filled when the App receives them. Designer and Runner below work
  // on this same App, design side first.
  std::shared_ptr<App> app = App::NewApp(std::move(db), executorRegistry, componentRegistry);
  (void)NewDesigner(app, plugins).Init();  // never fails: every failure inside is logged
  (void)NewRunner(app, plugins).Init();

  platform::Handler root;
  std::string crash;
  try {
    root = SetupAllRouter(*app, plugins, frameworkPlugin);
  } catch (const std::exception& e) {
    crash = e.what();
  } catch (...) {
    crash = "unknown exception";
  }
  // Tests the handler rather than the message, so an empty handler returned without an exception
  // also gets the error page. An exception whose text is "x" gives the page "路由注册失败: x".
  if (!root) {
    platform::Logf("[路由] 启动失败 (panic): {}", crash);
    root = errorPageHandler(fmt::format("路由注册失败: {}", crash));
  }
  // SetupAllRouter got the App only by reference, so the result carries the owning pointer next to
  // the handler.
  return BuiltServer{std::move(root), std::move(app)};
}

}  // namespace core
