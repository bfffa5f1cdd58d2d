// Step runs: designers run a flow one node at a time from the console, on
// the live chart and business database, and watch the data board after each
// step. StepSessionManager keeps these runs as sessions under random IDs; a
// session wraps one FlowEngine, runs its first step when it is made, then
// one more step per request (or all remaining ones), and logs each step.
//
// A session lives until it is removed, until it has been idle for
// kStepSessionIdleTimeout, or until newer ones push it out: at most
// kMaxStepSessions are kept, holding at most kMaxStepSessionBytes together
// (the least recently used goes first); a dropped session answers as an
// unknown one. What a session holds is its input until a step has run, then
// its board and end output as that step left them (a step may read far more
// than was sent). The session table has a lock and each session a mutex of
// its own, so two requests never step one session at the same time; no
// table lock is held while a step runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flowchart/flowchart/engine.h"
#include "platform/error.h"
#include "platform/json.h"

namespace flowchart::flowchart {

class FlowChart;

// One logged step. JSON: {"step", "nodeId", "nodeLabel", "nodeKind",
// "status", "branchInfo"?, "error"?}.
struct ExecutionLogEntry {
  int64_t Step = 0;
  std::string NodeID;
  std::string NodeLabel;
  std::string NodeKind;    // "Start", "End", "Condition", "Process", "InternalCall", "Unknown"
  std::string Status;      // "success" or "error"
  std::string BranchInfo;  // left out when empty
  std::string Error;       // left out when empty
};

void WriteJSON(platform::JsonWriter& w, const ExecutionLogEntry& entry);

class StepSession {
 public:
  StepSession(std::string id, std::unique_ptr<FlowEngine> engine)
      : id_(std::move(id)), chart_(engine->plan()->chart()), engine_(std::move(engine)) {}
  StepSession(const StepSession&) = delete;
  StepSession& operator=(const StepSession&) = delete;

  const std::string& ID() const { return id_; }
  // The chart the session runs.
  const std::shared_ptr<FlowChart>& Chart() const { return chart_; }
  // True once the run has reached the end node or a step has failed.
  bool Finished() const;
  // The log entries in step order (a copy).
  std::vector<ExecutionLogEntry> Logs() const;
  // The board as JSON object text, or "{}" when it cannot be written.
  std::string DataBoardJSON() const;
  // The output the end executor wrote; empty before that.
  std::string EndOutputJSON() const;

 private:
  friend class StepSessionManager;

  // REQUIRES: mu_ held.
  ExecutionLogEntry stepLocked();
  std::string boardJSONLocked() const;
  // What the session holds, given its board's JSON text (see
  // kMaxStepSessionBytes).
  size_t heldBytesLocked(const std::string& boardJSON) const;

  const std::string id_;
  const std::shared_ptr<FlowChart> chart_;
  mutable std::mutex mu_;
  // State below is guarded by mu_.
  std::unique_ptr<FlowEngine> engine_;
  std::vector<ExecutionLogEntry> logs_;
  int64_t stepNum_ = 0;
  bool finished_ = false;
  // The failure that ended the run; later steps report it again.
  std::optional<platform::Error> failure_;
};

// What ExecStep gives: the new log entry, the board's JSON text, and whether
// the session is finished after the step (it reached the end node or
// failed).
struct StepOutcome {
  ExecutionLogEntry Log;
  std::string DataBoard;
  bool Finished = false;
};

// What ExecAll gives: every log entry and the board's JSON text.
struct RunOutcome {
  std::vector<ExecutionLogEntry> Logs;
  std::string DataBoard;
};

// A session not used for this long is dropped.
inline constexpr std::chrono::minutes kStepSessionIdleTimeout{30};
// At most this many sessions are kept.
inline constexpr size_t kMaxStepSessions = 1000;
// What the kept sessions hold together, counted as the JSON text of each
// one's input or, once a step has run, of its board and end output (in
// memory a board takes several times its text); a session is kept until its
// designer ends it, or for half an hour.
inline constexpr size_t kMaxStepSessionBytes = size_t{32} << 20;

class StepSessionManager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  StepSessionManager() = default;
  StepSessionManager(const StepSessionManager&) = delete;
  StepSessionManager& operator=(const StepSessionManager&) = delete;

  // Builds an engine over the chart (its error returned unchanged), runs the
  // start node as step 1 with `inputJSON` as the run's input, and stores the
  // session. "会话初始化失败：%w" when the run cannot begin or the first step
  // fails; nothing is stored then.
  platform::Result<std::shared_ptr<StepSession>> NewSession(std::shared_ptr<FlowChart> chart, std::string inputJSON);
  // The same over an engine built already (NewEngine checks the chart and
  // the flows it calls, which a caller may need to do under its lock).
  platform::Result<std::shared_ptr<StepSession>> NewSession(std::unique_ptr<FlowEngine> engine, std::string inputJSON);

  // How the steps of a request run: called with the session's mutex held,
  // `around` calls `steps` once, under whatever lock it takes. Such a lock
  // is taken after the session's mutex, never before: a step that holds the
  // mutex may itself wait for that lock (a flow it calls).
  using StepAround = std::function<void(const std::function<void()>& steps)>;

  // Runs the next step and logs it. A failing step is logged with status
  // "error" and ends the session; every call on an ended session logs one
  // more entry for the end node: "执行完成" after a finished run, the
  // failure again after a failed one. "会话不存在或已过期" for an unknown ID.
  platform::Result<StepOutcome> ExecStep(std::string_view sessionID, const StepAround& around = {});
  // Runs the remaining steps; every log entry and the board.
  platform::Result<RunOutcome> ExecAll(std::string_view sessionID, const StepAround& around = {});
  // Removes the session; an unknown ID does nothing.
  void RemoveSession(std::string_view sessionID);
  // The session's end output, or empty text (no session, no output yet).
  std::string EndOutputJSON(std::string_view sessionID) const;
  // The chart the session runs, or nullptr for an unknown ID.
  std::shared_ptr<FlowChart> ChartOf(std::string_view sessionID) const;
  // How many sessions are kept.
  size_t size() const;
  // Replaces the clock that idleness is measured with (tests).
  void TEST_SetClock(Clock clock);

 private:
  struct sessionSlot {
    std::shared_ptr<StepSession> session;
    std::chrono::steady_clock::time_point lastUsed;
    size_t heldBytes = 0;  // see kMaxStepSessionBytes
  };
  std::chrono::steady_clock::time_point now() const;
  // The live session of the ID (marked as used now), or nullptr; an idle
  // one is dropped on the way.
  std::shared_ptr<StepSession> find(std::string_view sessionID) const;
  // Drops idle sessions, then the least recently used ones until one more,
  // holding `addedBytes`, fits; or, given `keep`, until what the kept ones
  // hold fits, `keep` staying whatever it holds. REQUIRES: mu_ held.
  void makeRoomLocked(std::chrono::steady_clock::time_point now, size_t addedBytes,
                      const StepSession* keep = nullptr);
  // Records that the session of the ID now holds `bytes` and makes room
  // for it.
  void noteHeld(std::string_view sessionID, size_t bytes);

  mutable std::mutex mu_;
  // State below is guarded by mu_.
  Clock clock_;
  mutable std::map<std::string, sessionSlot, std::less<>> sessions_;
};

}  // namespace flowchart::flowchart
