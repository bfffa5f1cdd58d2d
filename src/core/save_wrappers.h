// Making designer edits durable after they succeed, and the lock every
// design-side route runs under.
//
// wrapSaveFlowChart runs in front of the chart-editing designer routes and
// saves the chart of the request's "handlerID" after a reply below 400.
// wrapPluginAPI runs in front of every plug-in API: a plug-in asks for saves
// with the X-Persist reply header ({"saveflowchart": bool, "saveComponents":
// [component IDs]}), and a crash of its handler becomes a JSON 500.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "plugincontract/plugin.h"

namespace core {

class App;

// A handler that runs `h` while holding the App's lock exclusively.
platform::Handler withWriteLock(App& app, platform::Handler h);

// {"error": message} with the given status, as JSON.
void writeJSONError(platform::Response& resp, std::string_view message, int status);

// The text value of the key "handlerID" of a JSON object body, or "".
std::string _extractHandlerID(std::string_view body);

platform::Handler wrapSaveFlowChart(App& app, platform::Handler route);
platform::Handler wrapPluginAPI(App& app, std::shared_ptr<plugincontract::Plugin> plugin, platform::Handler api);

}  // namespace core
