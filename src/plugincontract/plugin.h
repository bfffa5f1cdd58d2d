// What every plug-in offers the core: its identity, page files and API, the
// application kinds it may serve, and the optional hooks by which the core
// initialises it and tells it about installs.
//
// Plug-ins are compiled in and owned by shared_ptr. Optional interfaces are
// found with dynamic_cast on the plug-in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flowchart/flowchartcontract/component_backend.h"
#include "flowchart/flowchartcontract/executor.h"
#include "platform/embedded_files.h"
#include "platform/error.h"
#include "plugincontract/app_kind.h"
#include "platform/http.h"
#include "plugincontract/plugin_kind.h"

namespace plugincontract {

class Plugin {
 public:
  virtual ~Plugin() = default;

  // The HTTP API handler, mounted under the plug-in's API base with that
  // prefix stripped ("/end/info"); an empty function when there is none.
  virtual platform::Handler APIHandler() = 0;
  // A path to the plug-in's icon, or empty text.
  virtual std::string IconPath() const = 0;
  // The unique name: the executor registry's key, the plug-in's URL segment
  // and the pluginName stored with each node.
  virtual std::string Name() const = 0;
  virtual plugincontract::PluginKind PluginKind() const = 0;
  // The page's file tree (rooted at the directory holding "index.html" and
  // "app.js"); nullopt when the plug-in has no page; an error when the tree
  // cannot be opened. Pages are served only for a tree without error.
  virtual platform::Result<std::optional<platform::EmbeddedDir>> SPAFS() const = 0;
  // The application kinds in which the plug-in may be used.
  virtual std::vector<AppKind> SupportedAppKinds() const = 0;
  // A version text such as "1.0.0".
  virtual std::string Version() const = 0;
};

// A plug-in of kind NodeExecutor: a Plugin that is its own executor factory.
class NodeExecutorPlugin : public Plugin, public flowchart::flowchartcontract::ExecutorFactory {
 public:
  virtual plugincontract::DisplayMode DisplayMode() const = 0;
};

// A plug-in of kind Component. One with a non-zero ComponentID must also be a
// FlowchartComponent; start-up registers it under that ID.
class ComponentPlugin : public Plugin {
 public:
  // 0 means the plug-in is not registered as a component.
  virtual int ComponentID() const = 0;
  virtual plugincontract::DisplayMode DisplayMode() const = 0;
};

// Optional: prepares the plug-in's design side, once at start-up before
// component state is restored. A plug-in keeps the back-ends it needs by
// asking whether `backend` also offers them (dynamic_cast).
class DesignInitAware {
 public:
  virtual ~DesignInitAware() = default;
  virtual platform::Status DesInit(std::shared_ptr<flowchart::flowchartcontract::ComponentBackend> backend) = 0;
};

// Optional: prepares the plug-in's run side, once at start-up after component
// state is restored.
class RuntimeInitAware {
 public:
  virtual ~RuntimeInitAware() = default;
  virtual platform::Status RunInit(std::shared_ptr<flowchart::flowchartcontract::ComponentBackend> backend) = 0;
};

// Optional: told when an installation of an application version is added or
// removed.
class InstallCountAware {
 public:
  virtual ~InstallCountAware() = default;
  virtual void DecrementInstallCount(const std::string& applicationID, int64_t version) = 0;
  virtual void IncrementInstallCount(const std::string& applicationID, int64_t version) = 0;
};

// Optional, for a NodeExecutor plug-in: which paths of its API (as the API
// sees them, "/querier/info" say) only read a node's configuration. The core
// refuses every other call naming a handler of a published application
// ("应用已发布，不能修改流程图") before the API runs; without this interface
// every such call is refused. For a component plug-in: which paths only read
// the component's own state (which guards itself); the core runs them where
// they are reached, without the design lock.
class DesignReadsAware {
 public:
  virtual ~DesignReadsAware() = default;
  virtual bool IsDesignRead(std::string_view path) const = 0;
};

}  // namespace plugincontract
