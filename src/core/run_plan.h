// What a run of a handler's chart needs that does not change from run to
// run: the chart checked for running, with its required inputs (the engine's
// plan), or the reason no engine can be made for it. It is computed once per
// design generation of the App (an exclusive section may have edited the
// chart, its executors or its contract) and shared by every run of that
// generation, so the request path never validates or analyses an unchanged
// chart again.
//
// Runs under the lock and runs without it. A run that cannot wait (no node
// of it writes data.db) holds the App's lock shared from start to end, as
// the route took it, and borrows the plan. A run that may wait for data.db's
// writer goes on without the lock (DetachedRun): what it reads of the design
// is pinned under the lock first, and it is counted on its handler, so that
// an edit of that handler's chart waits until the run has ended (edits of
// other charts, lifecycle changes and table edits do not wait for it). The
// flows it calls are pinned and counted the same way, under the lock taken
// for a moment when the call begins.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "flowchart/flowchart/engine.h"
#include "platform/error.h"

namespace core {

struct RunPlan {
  uint64_t generation = 0;
  std::shared_ptr<const flowchart::flowchart::EnginePlan> engine;
  // Set when no engine can be made for the chart as it is.
  std::optional<platform::Error> error;
  // Whether a run may wait for data.db's writer: a node of the chart, or of
  // a flow it calls at any depth, writes the business database
  // (fcc::DatabaseWriter).
  bool writesDatabase = false;
  // The nodes of a chart that does not write (and of the flows it calls)
  // that use the business database: a run must leave the event loop while
  // one of them has a table edit to follow first (MayWaitForDatabase).
  // Valid while the plan is current.
  std::vector<const fcc::DatabaseUser*> databaseUsers;
};

// Whether a run of the plan's chart may wait for data.db's writer: it writes,
// or a node it runs must first bring the file up to a table edit.
bool MayWaitForDatabase(const RunPlan& plan);

// The plan of the handler's current chart, valid while the caller holds the
// App's lock. REQUIRES: the App's lock held in either mode (runs hold it
// shared; the plan slot has its own mutex, taken only to make a plan).
const RunPlan& CurrentRunPlan(const App& app, Handler& handler);

// A run of a handler's chart pinned for going on without the App's lock:
// the handler, its current plan (for a run of the whole flow) and the run's
// count on the handler (detachedRuns), which it gives back when it ends.
class DetachedRun {
 public:
  // REQUIRES: the App's lock held in either mode. Nullopt when an edit of
  // the handler's chart waits for its runs to end: the run must then keep
  // the lock, like any run the edit waits for.
  static std::optional<DetachedRun> Pin(const App& app, HandlerPtr handler, bool withPlan);

  DetachedRun(DetachedRun&& other) noexcept;
  DetachedRun& operator=(DetachedRun&& other) noexcept;
  ~DetachedRun();

  const HandlerPtr& handler() const { return handler_; }
  const std::shared_ptr<const RunPlan>& plan() const { return plan_; }

 private:
  DetachedRun(HandlerPtr handler, std::shared_ptr<const RunPlan> plan);
  // Gives the count back (when it holds one: handler_ is set).
  void release();

  HandlerPtr handler_;
  std::shared_ptr<const RunPlan> plan_;
};

// While one lives, the calling thread runs flows without the App's lock:
// the first RunHandlerChart of `run`'s handler uses its pinned plan, and
// every other (the flows the run calls) takes the lock for a moment to pin
// its own. `run` may be null: a step run of a chart no handler owns any
// more, which nothing edits.
class DetachedScope {
 public:
  explicit DetachedScope(DetachedRun* run);
  ~DetachedScope();
  DetachedScope(const DetachedScope&) = delete;
  DetachedScope& operator=(const DetachedScope&) = delete;

 private:
  friend platform::Result<std::string> RunHandlerChart(const App&, const HandlerPtr&, std::string);
  DetachedRun* run_;
  bool planUsed_ = false;
  DetachedScope* outer_;
};

// Whether the calling thread runs flows without the App's lock (inside a
// DetachedScope, outside a run that had to keep the lock).
bool RunsDetached();

// One run of the handler's flow with `input` as its request body: the output
// JSON of the end node, or "{}" when there is none. REQUIRES: the App's lock
// held in either mode, or a DetachedScope on the calling thread.
platform::Result<std::string> RunHandlerChart(const App& app, const HandlerPtr& handler, std::string input);

}  // namespace core
