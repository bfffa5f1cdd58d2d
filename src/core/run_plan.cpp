#include "core/run_plan.h"

#include <mutex>
#include <set>
#include <utility>

#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchart/flow_node.h"
#include "zedu/database/connection.h"

namespace core {

namespace {

// Whether a node of the chart, or of a flow it calls at any depth, writes the
// business database; the nodes that use it are added to `users` meanwhile.
// `seen` holds the flows looked at already (a flow may call itself).
// REQUIRES: the App's lock held.
bool writesDatabase(const App& app, const flowchart::flowchart::FlowChart& chart, std::set<std::string>& seen,
                    std::vector<const fcc::DatabaseUser*>& users) {
  for (const std::string& id : chart.NodeIDs()) {
    const auto node = chart.GetNode(id);
    const fcc::Executor* executor = node ? node->GetExecutor().get() : nullptr;
    if (dynamic_cast<const fcc::DatabaseWriter*>(executor)) return true;
    if (const auto* user = dynamic_cast<const fcc::DatabaseUser*>(executor)) users.push_back(user);
  }
  for (const fcc::CalledFlow& call : chart.CalledFlows()) {
    if (!seen.insert(call.TargetHandlerID).second) continue;
    const HandlerPtr callee = app.GetHandler(call.TargetHandlerID);
    if (callee && callee->Chart && writesDatabase(app, *callee->Chart, seen, users)) return true;
  }
  return false;
}

// The detached scope of the calling thread; null outside one, and while a
// run inside one keeps the lock.
thread_local DetachedScope* t_scope = nullptr;

// While one lives, the calling thread runs under the App's lock again (a
// called flow that had to keep it): the flows it calls do not take it.
class AttachedSection {
 public:
  AttachedSection() : outer_(std::exchange(t_scope, nullptr)) {}
  ~AttachedSection() { t_scope = outer_; }
  AttachedSection(const AttachedSection&) = delete;
  AttachedSection& operator=(const AttachedSection&) = delete;

 private:
  DetachedScope* outer_;
};

platform::Result<std::string> runEngine(std::shared_ptr<const flowchart::flowchart::EnginePlan> plan,
                                        std::string input) {
  flowchart::flowchart::FlowEngine engine(std::move(plan));
  engine.SetInput(std::move(input));
  TRY(engine.Execute());
  const auto output = engine.OutputJSON();
  if (output && output->find_first_not_of(" \t\n\r\v\f") != std::string_view::npos) return engine.TakeOutput();
  return std::string("{}");
}

// A run under the App's lock: the plan outlives it (see CurrentRunPlan), so
// the engine borrows it.
platform::Result<std::string> runUnderLock(const App& app, Handler& handler, std::string input) {
  const RunPlan& plan = CurrentRunPlan(app, handler);
  if (plan.error) return std::unexpected(*plan.error);
  return runEngine(std::shared_ptr<const flowchart::flowchart::EnginePlan>(std::shared_ptr<void>(), plan.engine.get()),
                   std::move(input));
}

}  // namespace

// The design generation only changes while the App's lock is held
// exclusively, so a plan of the current generation is never replaced while
// a run holds the lock: runs under the lock use it without a share of their
// own, and without the mutex, which every run of a busy endpoint would
// otherwise take in turn. A plan replaced is kept until a later generation,
// when no run under the lock that could have seen it is left; runs without
// the lock hold a share.
const RunPlan& CurrentRunPlan(const App& app, Handler& handler) {
  const uint64_t generation = app.designGeneration();
  if (const RunPlan* now = handler.planNow.load(std::memory_order_acquire); now && now->generation == generation) {
    return *now;
  }
  std::lock_guard<std::mutex> lock(handler.planMu);
  if (handler.plan && handler.plan->generation == generation) return *handler.plan;
  auto plan = std::make_shared<RunPlan>();
  plan->generation = generation;
  auto engine = flowchart::flowchart::NewEnginePlan(handler.Chart);
  if (handler.Chart) {
    std::set<std::string> seen{handler.ID};
    plan->writesDatabase = writesDatabase(app, *handler.Chart, seen, plan->databaseUsers);
    if (plan->writesDatabase) plan->databaseUsers.clear();
  }
  if (engine) {
    plan->engine = std::move(*engine);
  } else {
    plan->error = platform::Error(fmt::format("创建执行引擎失败：{}", engine.error()), engine.error());
  }
  if (handler.replacedAt != generation) handler.replacedPlans.clear();
  handler.replacedAt = generation;
  if (handler.plan) handler.replacedPlans.push_back(std::move(handler.plan));
  handler.plan = std::move(plan);
  handler.planNow.store(handler.plan.get(), std::memory_order_release);
  return *handler.plan;
}

bool MayWaitForDatabase(const RunPlan& plan) {
  if (plan.writesDatabase) return true;
  for (const fcc::DatabaseUser* user : plan.databaseUsers) {
    if (user->MustConverge()) return true;
  }
  return false;
}

std::optional<DetachedRun> DetachedRun::Pin(const App& app, HandlerPtr handler, bool withPlan) {
  if (handler->drainWaiters.load() > 0) return std::nullopt;
  std::shared_ptr<const RunPlan> plan;
  if (withPlan) {
    CurrentRunPlan(app, *handler);
    std::lock_guard<std::mutex> lock(handler->planMu);
    plan = handler->plan;
  }
  return DetachedRun(std::move(handler), std::move(plan));
}

DetachedRun::DetachedRun(HandlerPtr handler, std::shared_ptr<const RunPlan> plan)
    : handler_(std::move(handler)), plan_(std::move(plan)) {
  handler_->detachedRuns.fetch_add(1);
}

DetachedRun::DetachedRun(DetachedRun&& other) noexcept
    : handler_(std::move(other.handler_)), plan_(std::move(other.plan_)) {}

DetachedRun& DetachedRun::operator=(DetachedRun&& other) noexcept {
  if (this != &other) {
    release();
    handler_ = std::move(other.handler_);
    plan_ = std::move(other.plan_);
  }
  return *this;
}

DetachedRun::~DetachedRun() { release(); }

void DetachedRun::release() {
  if (!handler_) return;
  if (handler_->detachedRuns.fetch_sub(1) == 1) {
    { const std::lock_guard<std::mutex> lock(handler_->drainMu); }
    handler_->drainEnded.notify_all();
  }
  handler_.reset();
}

DetachedScope::DetachedScope(DetachedRun* run) : run_(run), outer_(t_scope) { t_scope = this; }

DetachedScope::~DetachedScope() { t_scope = outer_; }

bool RunsDetached() { return t_scope != nullptr; }

platform::Result<std::string> RunHandlerChart(const App& app, const HandlerPtr& handler, std::string input) {
  DetachedScope* scope = t_scope;
  if (!scope) return runUnderLock(app, *handler, std::move(input));
  std::shared_ptr<const RunPlan> plan;
  std::optional<DetachedRun> called;
  if (scope->run_ && !scope->planUsed_ && scope->run_->handler() == handler && scope->run_->plan()) {
    scope->planUsed_ = true;
    plan = scope->run_->plan();
  } else {
    // A flow the run calls: pinned and counted like the run, under the lock
    // for a moment.
    auto lock = app.LockShared();
    called = DetachedRun::Pin(app, handler, true);
    if (!called) {
      // An edit of the called flow waits for its runs to end: this one
      // keeps the lock, and so do the flows it calls.
      const AttachedSection attached;
      return runUnderLock(app, *handler, std::move(input));
    }
    plan = called->plan();
  }
  if (plan->error) return std::unexpected(*plan->error);
  // Nothing edits the chart while the run is counted on its handler: the
  // engine may borrow what the plan holds.
  auto output = runEngine(plan->engine, std::move(input));
  // A called flow answers once its writes are committed, so that a failed
  // commit is the failure of the call.
  if (output && called) TRY(zedu::database::AwaitOwedCommits());
  return output;
}

fcc::ExecuteChart App::_newExecuteChart(HandlerPtr handler) {
  // The App outlives every endpoint and run function it hands out (they
  // live in its own tables and in its charts' executors).
  return [app = this, handler = std::move(handler)](std::string input) {
    return RunHandlerChart(*app, handler, std::move(input));
  };
}

}  // namespace core
