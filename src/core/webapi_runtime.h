// Runtimes turn a started application into live endpoints. Only the kind api
// has one: the web-API runtime, which registers one POST endpoint per
// non-internal handler at "/" + application English name + "/" + handler
// English name, served by the handler built by the start node's executor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/app.h"
#include "plugincontract/app_kind.h"

namespace core {

// What one start or stop of an application works on.
struct runtimeContext {
  App* app = nullptr;
  Application* application = nullptr;
  std::vector<HandlerPtr> handlers;  // every handler, internal flows included
};

runtimeContext _newRuntimeContext(App& app, Application& application);

class appRuntime {
 public:
  virtual ~appRuntime() = default;
  virtual plugincontract::AppKind Kind() const = 0;
  virtual std::string Name() const = 0;
  virtual platform::Status Start(runtimeContext& ctx) = 0;
  virtual platform::Status Stop(runtimeContext& ctx) = 0;
};

class webapiRuntime : public appRuntime {
 public:
  plugincontract::AppKind Kind() const override { return plugincontract::AppKindAPI; }
  std::string Name() const override { return "webapi"; }
  // Registers an endpoint per non-internal handler. On the first handler
  // that cannot be served it removes the endpoints this call registered and
  // returns that handler's error, so a failed start leaves no live endpoint.
  platform::Status Start(runtimeContext& ctx) override;
  // Removes the endpoints of the non-internal handlers; never fails.
  platform::Status Stop(runtimeContext& ctx) override;
};

// The key of a handler's endpoint in the runtime route table.
std::string RuntimeRouteKey(const Application& application, const Handler& handler);

}  // namespace core
