// The plug-ins compiled into the server, in the order every later loop over
// plug-ins follows.
#pragma once

#include <memory>

#include "core/build_all_handler.h"

namespace plugin::dbexecutorplugin::dbexec {
class dudodaPlugin;
}

namespace plugin::server {

// Every compiled-in plug-in; the built-in start, end and internal-call
// plug-ins are appended by the core. `dudoda` is the database component to
// use (one that keeps data.db elsewhere, say); null makes the usual one,
// which keeps it beside the executable.
core::PluginList CompiledInPlugins(std::shared_ptr<plugin::dbexecutorplugin::dbexec::dudodaPlugin> dudoda = nullptr);

}  // namespace plugin::server
