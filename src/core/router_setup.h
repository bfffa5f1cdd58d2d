// The server's root HTTP handler and the one route table behind it.
//
// Root dispatch: "/" redirects to the console; a POST whose path is a
// running application's endpoint goes to that endpoint (endpoints win over
// every designer route); everything else goes to the route table, which
// holds the designer routes under "/" + frame + "/api/", one page mount and
// one API mount per plug-in under "/" + frame + "/_plugins/" + name, and the
// console mount "/" + frame + "/".
//
// Threads and lifetimes. The handlers made here hold the App by reference
// (`&app`), not by a share, and so do the run functions of its charts
// (App::_newExecuteChart). They run on the server's event-loop threads, on
// its workers (the work RunOnWorker leaves, which captures the rest of what
// it needs by value) and, for a reply resumed after a grouped commit, on the
// thread that ended the commit (a worker of the same server: only request
// work writes data.db while it serves). The App must outlive every one of
// those threads, and does: main keeps the App (BuildAllHandler's result)
// and the server as locals of its own frame until the process exits, and
// the server joins its loops and workers when it stops or is destroyed
// (HttpServer::Stop), before what it was built over goes. A test that serves
// through a real server makes the App first and lets it go last.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "platform/router.h"
#include "plugincontract/plugin.h"

namespace core {

class App;

// Builds the route table, stores it in the App and returns the root handler.
// Throws when a route cannot be registered (two plug-ins of one name, say);
// start-up turns that into the start-failure page.
platform::Handler SetupAllRouter(App& app, const std::vector<std::shared_ptr<plugincontract::Plugin>>& plugins,
                                 std::shared_ptr<plugincontract::Plugin> frame);

// The root handler over a route table.
platform::Handler postDispatchWrapper(std::shared_ptr<platform::Router> mux, App& app, std::string frameName);

// Registers the designer routes, the plug-in mounts and the console mount.
void setupDesignerRoutes(platform::Router& mux, App& app,
                         const std::vector<std::shared_ptr<plugincontract::Plugin>>& plugins,
                         const std::shared_ptr<plugincontract::Plugin>& frame);

// Registers the step-run routes under kStepRunPrefix.
void setupRuntimeAPIs(platform::Router& mux, App& app);

// The step-run routes live here whatever the frame's name.
inline constexpr std::string_view kStepRunPrefix = "/frame/api/runtime/";

// The handler that answers every request with the start-failure page (503).
platform::Handler errorPageHandler(const std::string& errorText);

}  // namespace core
