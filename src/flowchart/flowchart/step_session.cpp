/*
 * Runs a chart step by step and keeps each run in a table with idle, count and size limits.
 * NewSession executes the start node before the session is stored; ExecStep and ExecAll then look
 * the session up, advance it through stepLocked under its own mutex, and read the board in the
 * same critical section. Afterwards noteHeld records the new size, which may push out other
 * sessions. The table lock is taken for the lookup and again for the bookkeeping, and this code
 * never holds it together with a session's mutex.
 */
#include "flowchart/flowchart/step_session.h"

#include "flowchart/flowchart/flow_chart.h"
#include "platform/ids.h"

namespace flowchart::flowchart {

using platform::Errorf;
using platform::Result;
using platform::Wrapf;

namespace {

constexpr std::string_view kSessionMissing = "会话不存在或已过期";

}  // namespace

void WriteJSON(platform::JsonWriter& w, const ExecutionLogEntry& entry) {
  w.BeginObject();
  w.Key("step").Int(entry.Step);
  w.Key("nodeId").String(entry.NodeID);
  w.Key("nodeLabel").String(entry.NodeLabel);
  w.Key("nodeKind").String(entry.NodeKind);
  w.Key("status").String(entry.Status);
  if (!entry.BranchInfo.empty()) w.Key("branchInfo").String(entry.BranchInfo);
  if (!entry.Error.empty()) w.Key("error").String(entry.Error);
  w.EndObject();
}

bool StepSession::Finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

std::vector<ExecutionLogEntry> StepSession::Logs() const {
  std::lock_guard lock(mu_);
  return logs_;
}

std::string StepSession::boardJSONLocked() const {
  const fcc::ExecutionContext* ctx = engine_->context();
  // An absent context or board gives an empty object, so callers get object text in that case too.
  if (!ctx || !ctx->DataBoard) return "{}";
  auto data = ctx->DataBoard->GetData();
  return data ? std::move(*data) : std::string("{}");
}

std::string StepSession::DataBoardJSON() const {
  std::lock_guard lock(mu_);
  return boardJSONLocked();
}

std::string StepSession::EndOutputJSON() const {
  std::lock_guard lock(mu_);
  auto out = engine_->OutputJSON();
  return out ? std::string(*out) : std::string();
}

size_t StepSession::heldBytesLocked(const std::string& boardJSON) const {
  auto out = engine_->OutputJSON();
  return boardJSON.size() + (out ? out->size() : 0);
}

ExecutionLogEntry StepSession::stepLocked() {
  ExecutionLogEntry entry;
  // The number is taken before the outcome is known, so failed steps and calls after the end are
  // numbered as well. The start node took 1, so the first entry made here is step 2.
  entry.Step = ++stepNum_;
  // A finished run no longer steps the engine. The entry describes the end node, with the constant
  // ID and label standing in when the chart has none, even if the failure came from another node.
  if (finished_) {
    const auto& end = engine_->plan()->chart()->End();
    entry.NodeID = end ? end->ID() : std::string(kEndNodeID);
    entry.NodeLabel = end ? end->Label() : std::string(kEndNodeLabel);
    entry.NodeKind = fcc::String(fcc::End);
    if (failure_) {
      entry.Status = "error";
      entry.Error = failure_->message();
    } else {
      entry.Status = "success";
      entry.BranchInfo = "执行完成";
    }
  } else {
    stepResult result;
    auto st = engine_->step(result);
    // The node fields are copied before the status is checked, so a failed entry also carries what
    // the engine put into the result.
    entry.NodeID = result.nodeID;
    entry.NodeLabel = result.nodeLabel;
    entry.NodeKind = fcc::String(result.nodeKind);
    if (!st) {
      entry.Status = "error";
      entry.Error = st.error().message();
      // Both are set together: finished_ sends later calls to the branch above, and failure_ makes
      // them report this error instead of success.
      finished_ = true;
      failure_ = st.error();
    } else {
      entry.Status = "success";
      if (result.nodeKind == fcc::Condition && !result.branchID.empty()) entry.BranchInfo = "分支: " + result.branchID;
      if (engine_->finished()) finished_ = true;
    }
  }
  logs_.push_back(entry);
  return entry;
}

Result<std::shared_ptr<StepSession>> StepSessionManager::NewSession(std::shared_ptr<FlowChart> chart,
                                                                    std::string inputJSON) {
  TRY_ASSIGN(auto engine, NewEngine(std::move(chart)));
  return NewSession(std::move(engine), std::move(inputJSON));
}

Result<std::shared_ptr<StepSession>> StepSessionManager::NewSession(std::unique_ptr<FlowEngine> engine,
                                                                    std::string inputJSON) {
  // The size has to be read before the text is moved into the engine.
  const size_t inputBytes = inputJSON.size();
  engine->SetInput(std::move(inputJSON));
  // The input is set first, then the run begins, then the start node executes. The session does
  // not exist yet, so a failure simply destroys the engine and leaves the table untouched.
  if (auto st = engine->begin(); !st) return Wrapf(st.error(), "会话初始化失败：{}", st.error());
  stepResult first;
  if (auto st = engine->step(first); !st) return Wrapf(st.error(), "会话初始化失败：{}", st.error());

  // Fetched while `engine` still owns the object; the next line moves it into the session and
  // leaves `engine` null.
  const auto& start = engine->plan()->chart()->Start();
  auto session = std::make_shared<StepSession>(platform::NewSessionID(), std::move(engine));
  ExecutionLogEntry entry;
  // The first step ran on the bare engine, so its entry is written by hand rather than by
  // stepLocked. The session's mutex is not needed because no other thread can reach the session
  // before it is in the table.
  entry.Step = ++session->stepNum_;
  entry.NodeID = start->ID();
  entry.NodeLabel = start->Label();
  entry.NodeKind = fcc::String(start->NodeKind());
  entry.Status = "success";
  entry.BranchInfo = "数据已加载";
  session->logs_.push_back(std::move(entry));
  session->finished_ = session->engine_->finished();

  std::lock_guard lock(mu_);
  const auto t = now();
  // Room is made before the insert, so the new session cannot be chosen for eviction itself.
  makeRoomLocked(t, inputBytes);
  sessions_.emplace(session->ID(), sessionSlot{session, t, inputBytes});
  return session;
}

std::chrono::steady_clock::time_point StepSessionManager::now() const {
  // Reads clock_, so callers hold mu_.
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void StepSessionManager::makeRoomLocked(std::chrono::steady_clock::time_point t, size_t addedBytes,
                                        const StepSession* keep) {
  // `keep` is spared even when its last use is too old, as can happen when its step itself ran
  // longer than the timeout.
  std::erase_if(sessions_, [&](const auto& kv) {
    return kv.second.session.get() != keep && t - kv.second.lastUsed > kStepSessionIdleTimeout;
  });
  // A new session needs one more place: with 1000 kept, 1000 + 1 > 1000 evicts one. `keep` is
  // already in the table and its bytes are in the sum below, so nothing is added for it.
  const size_t adding = keep ? 0 : 1;
  size_t kept = 0;
  for (const auto& [id, slot] : sessions_) kept += slot.heldBytes;
  while (sessions_.size() + adding > kMaxStepSessions || kept + addedBytes > kMaxStepSessionBytes) {
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.session.get() == keep) continue;
      if (oldest == sessions_.end() || it->second.lastUsed < oldest->second.lastUsed) oldest = it;
    }
    // No candidate is left: the table is empty or holds only `keep`. This ends the loop when one
    // session alone exceeds the byte limit, and prevents erasing the end iterator.
    if (oldest == sessions_.end()) break;
    kept -= oldest->second.heldBytes;
    // This drops only the table's reference. A request that already found the session holds its
    // own shared_ptr and can finish its step.
    sessions_.erase(oldest);
  }
}

void StepSessionManager::noteHeld(std::string_view sessionID, size_t bytes) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return;  // removed meanwhile
  // The new size replaces the old one rather than adding to it. It is already in the slot when
  // room is made, hence the 0 below.
  it->second.heldBytes = bytes;
  makeRoomLocked(now(), 0, it->second.session.get());
}

std::shared_ptr<StepSession> StepSessionManager::find(std::string_view sessionID) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return nullptr;
  const auto t = now();
  // The comparison is strict, so a session idle for exactly 30 minutes is still found. Each
  // successful lookup restarts the idle period, including those made by EndOutputJSON and ChartOf.
  if (t - it->second.lastUsed > kStepSessionIdleTimeout) {
    sessions_.erase(it);
    return nullptr;
  }
  it->second.lastUsed = t;
  return it->second.session;
}

size_t StepSessionManager::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void StepSessionManager::TEST_SetClock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

Result<StepOutcome> StepSessionManager::ExecStep(std::string_view sessionID, const StepAround& around) {
  auto session = find(sessionID);
  if (!session) return Errorf("{}", kSessionMissing);
  StepOutcome out;
  size_t held = 0;
  {
    std::lock_guard lock(session->mu_);
    const std::function<void()> steps = [&] { out.Log = session->stepLocked(); };
    // Only the stepping runs inside `around`; the board and size are read after it returns, still
    // under the session's mutex, so they match this step.
    around ? around(steps) : steps();
    out.DataBoard = session->boardJSONLocked();
    out.Finished = session->finished_;
    held = session->heldBytesLocked(out.DataBoard);
  }
  // Called after the session's mutex is released, since it takes the table lock. If the session
  // was removed during the step, the outcome is still returned.
  noteHeld(sessionID, held);
  return out;
}

Result<RunOutcome> StepSessionManager::ExecAll(std::string_view sessionID, const StepAround& around) {
  auto session = find(sessionID);
  if (!session) return Errorf("{}", kSessionMissing);
  RunOutcome out;
  size_t held = 0;
  {
    std::lock_guard lock(session->mu_);
    // Every step either moves on or ends the session, and a run ends after
    // at most kMaxRunSteps steps.
    const std::function<void()> steps = [&] {
      while (!session->finished_) session->stepLocked();
    };
    around ? around(steps) : steps();
    // The log covers the whole session, including steps from earlier requests. On a session that
    // has already ended the loop runs no step, so no entry is added, unlike in ExecStep.
    out.Logs = session->logs_;
    out.DataBoard = session->boardJSONLocked();
    held = session->heldBytesLocked(out.DataBoard);
  }
  noteHeld(sessionID, held);
  return out;
}

void StepSessionManager::RemoveSession(std::string_view sessionID) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(sessionID); it != sessions_.end()) sessions_.erase(it);
}

std::string StepSessionManager::EndOutputJSON(std::string_view sessionID) const {
  auto session = find(sessionID);
  return session ? session->EndOutputJSON() : std::string();
}

std::shared_ptr<FlowChart> StepSessionManager::ChartOf(std::string_view sessionID) const {
  auto session = find(sessionID);
  return session ? session->Chart() : nullptr;
}

}  // namespace flowchart::flowchart
