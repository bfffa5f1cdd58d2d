#include "core/router_setup.h"

#include <fmt/format.h>

#include "core/app.h"
#include "core/error_page.h"
#include "core/save_wrappers.h"
#include "platform/file_server.h"
#include "platform/log.h"

namespace core {

platform::Handler SetupAllRouter(App& app, const std::vector<std::shared_ptr<plugincontract::Plugin>>& plugins,
                                 std::shared_ptr<plugincontract::Plugin> frame) {
  auto mux = std::make_shared<platform::Router>();
  app.SetMux(mux);
  const std::string frameName = frame ? frame->Name() : std::string();
  setupDesignerRoutes(*mux, app, plugins, frame);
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
      auto lock = app.LockShared();
      if (const platform::Handler* endpoint = app.FindRuntimeRoute(key)) {
        (*endpoint)(req, resp);
        return;
      }
    }
    mux->Serve(req, resp);
  };
}

void setupDesignerRoutes(platform::Router& mux, App& app,
                         const std::vector<std::shared_ptr<plugincontract::Plugin>>& plugins,
                         const std::shared_ptr<plugincontract::Plugin>& frame) {
  const std::string frameName = frame ? frame->Name() : std::string();
  const std::string prefix = "/" + frameName;

  // The designer routes under prefix + "/api/" and the sidebar menu are
  // registered here, ahead of the plug-in mounts.

  for (const auto& plugin : plugins) {
    if (plugin->PluginKind() == plugincontract::Frame) continue;
    const std::string base = prefix + "/_plugins/" + plugin->Name();
    if (auto tree = plugin->SPAFS(); tree && tree->has_value()) {
      mux.Handle(base + "/", platform::StripPrefix(base, platform::FileServer(**tree)));
    }
    if (platform::Handler api = plugin->APIHandler()) {
      mux.Handle(base + "/api/",
                 platform::StripPrefix(base + "/api", withWriteLock(app, wrapPluginAPI(app, plugin, std::move(api)))));
    }
  }

  if (frame) {
    auto tree = frame->SPAFS();
    if (!tree) {
      platform::Logf("[路由] 框架插件 {} SPA 加载失败：{}", frameName, tree.error());
    } else if (tree->has_value()) {
      mux.Handle(prefix + "/", platform::StripPrefix(prefix, platform::FileServer(**tree)));
    }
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
