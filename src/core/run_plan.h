// What a run of a handler's chart needs that does not change from run to
// run: the chart checked for running, with its required inputs (the engine's
// plan), or the reason no engine can be made for it. It is computed once per
// design generation of the App (an exclusive section may have edited the
// chart, its executors or its contract) and shared by every run of that
// generation, so the request path never validates or analyses an unchanged
// chart again.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "flowchart/flowchart/engine.h"
#include "platform/error.h"

namespace core {

struct RunPlan {
  uint64_t generation = 0;
  std::shared_ptr<const flowchart::flowchart::EnginePlan> engine;
  // Set when no engine can be made for the chart as it is.
  std::optional<platform::Error> error;
};

// The plan of the handler's current chart, valid while the caller holds the
// App's lock. REQUIRES: the App's lock held in either mode (runs hold it
// shared; the plan slot has its own mutex, taken only to make a plan).
const RunPlan& CurrentRunPlan(const App& app, Handler& handler);

// One run of the handler's flow with `input` as its request body: the output
// JSON of the end node, or "{}" when there is none. REQUIRES: the App's lock
// held in either mode.
platform::Result<std::string> RunHandlerChart(const App& app, Handler& handler, std::string input);

}  // namespace core
