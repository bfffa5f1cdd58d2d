// Making designer edits durable after they succeed, and the lock every
// design-side route runs under.
//
// wrapSaveFlowChart runs in front of the chart-editing designer routes and
// saves the chart of the request's "handlerID" after a reply below 400.
// wrapPluginAPI runs in front of every plug-in API: a plug-in asks for saves
// with the X-Persist reply header ({"saveflowchart": bool, "saveComponents":
// [component IDs]}), and a crash of its handler becomes a JSON 500.
//
// Stores and the lock. Under withWriteLock the wrappers hold the App's lock
// only for the route's change in memory and the capture of what must be
// stored (a chart's JSON, a component's state); the SQL runs once the lock
// is let go, in the order the changes were made, and the reply (the route's,
// or 500 when a store fails) is written after it. Without withWriteLock they
// store right away. A handler whose stored chart could not be read refuses
// its design edits with 409 before the route runs, and so does a handler of
// a published application ("应用已发布，不能修改流程图"); reads stay open.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform_store.h"
#include "flowchart/flowchartcontract/executor.h"
#include "platform/http.h"
#include "plugincontract/plugin.h"

namespace core {

namespace fcc = flowchart::flowchartcontract;
class App;

// A check made under the App's lock before a section waits for runs: true
// once it has written the request's refusal.
using EarlyRefusal = std::function<bool(const App&, const platform::Request&, platform::Response&)>;

// A handler that runs `h` while holding the App's lock exclusively (and the
// design lock), then runs the stores the wrappers below captured under it.
// When the body names a handler ("handlerID") whose chart runs are in flight
// without the lock, it first waits for them to end, holding no lock, so
// that the section never changes a chart under a run; new runs of that
// chart keep the lock until it is done. A request `refuse` refuses is
// answered before any such wait. The waits for the design lock and for the
// runs end at the calling thread's WaitDeadline (the request's bound): then
// the answer is 503 with Retry-After, and nothing has changed.
platform::Handler withWriteLock(App& app, platform::Handler h, EarlyRefusal refuse = nullptr);

// The same for a plug-in API that changes only its component's own state
// (the database component's table edits, which wait for data.db): `h` runs
// under the design lock alone, so that its waits hold nothing a run needs;
// the App's lock is taken for a moment after it (run plans made before are
// stale). The stores run after both.
platform::Handler withDesignLock(App& app, platform::Handler h);

// The refusal guardChartEdit makes (a `read` one that of a read: only a
// chart that could not be read at start), as an EarlyRefusal.
bool refusesChartEdit(const App& app, const platform::Request& req, platform::Response& resp, bool read = false);

// Refuses, before `route` runs, an edit of the body's handler's chart that
// must not change (App::CheckChartEdit): 409 with {"error": message}. For
// the chart edits that are not behind wrapSaveFlowChart, which refuses them
// itself.
platform::Handler guardChartEdit(App& app, platform::Handler route);

// {"error": message} with the given status, as JSON.
void writeJSONError(platform::Response& resp, std::string_view message, int status);

// The handler ID a route reads from the JSON body: the text of the member
// "handlerID", matched as the route's decoder matches keys (a member whose
// name differs only in ASCII letter case counts too, the last one wins), or
// "" when there is none or the body does not decode. A body naming the
// handler ID under two spellings is an error: it is refused before any route
// runs, so that the chart edited and the chart stored cannot differ.
platform::Result<std::string> _extractHandlerID(std::string_view body);

// Asks for the stored state of each component `executor` takes that keeps
// records per application (the database component's column usage) to be
// written after the running route. A route calls it once the executor
// recorded or released such records (its executor replaced or cleared, its
// node deleted), so that a restart does not bring back what memory no
// longer holds. The states are captured after the route, under the lock,
// when its reply is below 400, and stored in turn with the other stores of
// the route, in one transaction (by wrapSaveFlowChart, wrapPluginAPI or
// withWriteLock, the first that runs the route); a failed store turns the
// reply into a 500. (Removing a handler stores the states it changed with
// the removal of its rows, itself.)
// Outside withWriteLock they are stored right away.
void requestUsageStores(App& app, const std::shared_ptr<fcc::Executor>& executor);
// The components whose states keep `executor`'s usage records.
std::set<int64_t> usageComponentIDs(const App& app, const std::shared_ptr<fcc::Executor>& executor);
// Captures the states of the components `ids`, in that order, onto `stores`.
platform::Status captureComponentStores(App& app, const std::set<int64_t>& ids,
                                        std::vector<PlatformStore::StoreStep>& stores);

platform::Handler wrapSaveFlowChart(App& app, platform::Handler route);
platform::Handler wrapPluginAPI(App& app, std::shared_ptr<plugincontract::Plugin> plugin, platform::Handler api);

}  // namespace core
