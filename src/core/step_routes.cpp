// Step runs from the console: whether a handler offers them, the run's
// required inputs with a sample, and a session that runs the flow one node
// at a time (or to its end) on the live chart and business data. Every
// failure is {"error": ...}; a node that fails is reported in its log entry.
//
// A step may wait for data.db: the routes that run steps take the App's
// lock only to find what they run, then run without it, counted on the
// handler whose chart it is (run_plan.h), so that an edit of that chart
// waits for the step while nothing else does.
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "core/designer_api.h"
#include "core/run_plan.h"
#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchart/input_schema.h"
#include "flowchart/flowchart/sample_input.h"
#include "flowchart/flowchart/step_session.h"

namespace core {

namespace {

using platform::Request;
using platform::Response;
namespace ff = flowchart::flowchart;

void stepError(Response& resp, std::string_view message, int status) {
  writeError(resp, ErrorStyle::kJSON, message, status);
}

template <class R>
bool decode(const Request& req, Response& resp, R& record) {
  if (decodeRequest(req, record)) return true;
  stepError(resp, kBadRequest, 400);
  return false;
}

struct handlerRequest {
  std::string handlerID;
  platform::Fields JsonFields() { return {{"handlerID", &handlerID}}; }
};
struct initRequest {
  std::string handlerID, inputJSON;
  platform::Fields JsonFields() { return {{"handlerID", &handlerID}, {"inputJSON", &inputJSON}}; }
};
struct sessionRequest {
  std::string sessionID;
  platform::Fields JsonFields() { return {{"sessionID", &sessionID}}; }
};

constexpr std::string_view kNotReady = "运行时未初始化";

// A JSON text a run produced, embedded as a value; text that is not JSON
// (another end executor may store anything) goes in as a string.
std::string embedJSON(const std::string& text) {
  if (platform::ParseJson(text)) return text;
  std::string quoted;
  platform::AppendJsonString(quoted, text);
  return quoted;
}

std::string logsJSON(const std::vector<ff::ExecutionLogEntry>& logs) {
  platform::JsonWriter w;
  w.BeginArray();
  for (const auto& e : logs) ff::WriteJSON(w, e);
  w.EndArray();
  return w.Take();
}

void setRunState(jsonObject& reply, const std::string& board, const std::string& endOutput) {
  reply.Set("dataBoard", embedJSON(board));
  if (!endOutput.empty()) reply.Set("endOutput", embedJSON(endOutput));
}

// Runs `step`, a step of a run of `chart`, without the App's lock, counted
// on the handler whose chart it is (or, while an edit of that chart waits
// for its runs, under the lock). A chart no handler holds any more is
// edited by nothing. REQUIRES: `lock` holds the App's lock shared; it is let
// go.
template <class F>
auto stepWithoutLock(const App& app, const std::shared_ptr<ff::FlowChart>& chart, App::ReadLock& lock, F&& step) {
  HandlerPtr h = chart ? app.GetHandler(chart->HandlerID()) : nullptr;
  if (h && h->Chart != chart) h = nullptr;
  std::optional<DetachedRun> run;
  if (h) {
    run = DetachedRun::Pin(app, std::move(h), false);
    if (!run) return step();
  }
  lock.unlock();
  const DetachedScope scope(run ? &*run : nullptr);
  return step();
}

// The steps of a request on a session: the App's lock is taken once the
// session's mutex is held, then let go as stepWithoutLock says. Taken the
// other way round, a second request on a session whose step runs without the
// lock could hold the lock while it waits for the session; with an edit
// waiting for the lock, that step could then never pin a flow it calls, and
// every request would wait.
ff::StepSessionManager::StepAround sessionFirst(const App& app, const std::shared_ptr<ff::FlowChart>& chart) {
  return [&app, chart](const std::function<void()>& steps) {
    auto lock = app.LockShared();
    stepWithoutLock(app, chart, lock, steps);
  };
}

}  // namespace

bool StepRunMayWrite(const App& app, const Request& req) {
  struct stepRequest {
    std::string handlerID, sessionID;
    platform::Fields JsonFields() { return {{"handlerID", &handlerID}, {"sessionID", &sessionID}}; }
  } r;
  if (!decodeRequest(req, r)) return true;
  std::shared_ptr<ff::FlowChart> chart;
  if (!r.sessionID.empty()) {
    chart = app.StepSessionMgr()->ChartOf(r.sessionID);
    if (!chart) return false;  // no such session: the route answers at once
  }
  auto lock = app.LockShared();
  const HandlerPtr h = app.GetHandler(chart ? chart->HandlerID() : r.handlerID);
  if (!h || !h->Chart) return chart != nullptr;  // no handler: refused at once, unless a session runs
  if (chart && h->Chart != chart) return true;
  return CurrentRunPlan(app, *h).writesDatabase;
}

std::shared_ptr<RuntimeAPI> NewRuntimeAPI(App& app) { return std::make_shared<RuntimeAPI>(app, app.StepSessionMgr()); }

void RuntimeAPI::handleManifest(Request& req, Response& resp) {
  handlerRequest r;
  const bool available = decodeRequest(req, r) && app_.GetHandler(r.handlerID) && app_.runtimeEnabled();
  writeJSON(resp, available ? R"({"available":true,"buttons":[{"key":"stepRun","label":"分步执行",)"
                              R"("endpoint":"/runtime/execution-plan"}]})"
                            : R"({"available":false,"buttons":[]})");
}

void RuntimeAPI::handleExecutionPlan(Request& req, Response& resp) {
  handlerRequest r;
  if (!decode(req, resp, r)) return;
  const HandlerPtr h = app_.GetHandler(r.handlerID);
  if (!h) return stepError(resp, "Handler 不存在", 404);
  if (!h->Chart) return stepError(resp, "流程图未就绪", 404);
  auto schema = ff::BuildInputSchema(*h->Chart);
  if (!schema) return stepError(resp, schema.error().message(), 400);
  const platform::MapPtr sample = ff::GenerateTemplateJSON(**schema);
  writeJSON(resp, jsonObject()
                      .Set("requiredInputs", platform::ToJson(platform::Value(*schema)))
                      .Set("templateJSON", platform::ToJson(platform::Value(sample)))
                      .Json());
}

void RuntimeAPI::handleStepInit(Request& req, Response& resp) {
  if (!app_.runtimeEnabled()) return stepError(resp, kNotReady, 503);
  initRequest r;
  if (!decode(req, resp, r)) return;
  if (r.inputJSON.empty()) return stepError(resp, "输入数据不能为空", 400);
  auto lock = app_.LockShared();
  const HandlerPtr h = app_.GetHandler(r.handlerID);
  if (!h) return stepError(resp, "Handler 不存在", 404);
  if (!h->Chart) return stepError(resp, "流程图未就绪", 404);
  const auto chart = h->Chart;
  // The engine's check reads the flows the chart calls, which no pin holds
  // still, and the App's tables: under the lock. Only the steps run without.
  auto engine = ff::NewEngine(chart);
  if (!engine) return stepError(resp, engine.error().message(), 400);
  auto session = stepWithoutLock(app_, chart, lock,
                                 [&] { return stepMgr_->NewSession(std::move(*engine), std::move(r.inputJSON)); });
  if (!session) return stepError(resp, session.error().message(), 400);
  const ff::StepSession& s = **session;
  jsonObject reply;
  setRunState(reply, s.DataBoardJSON(), s.EndOutputJSON());
  reply.SetBool("finished", s.Finished()).Set("logs", logsJSON(s.Logs())).SetString("sessionID", s.ID());
  writeJSON(resp, reply.Json());
}

void RuntimeAPI::handleStepNext(Request& req, Response& resp) {
  if (!app_.runtimeEnabled()) return stepError(resp, kNotReady, 503);
  sessionRequest r;
  if (!decode(req, resp, r)) return;
  const auto chart = stepMgr_->ChartOf(r.sessionID);
  auto step = stepMgr_->ExecStep(r.sessionID, sessionFirst(app_, chart));
  if (!step) return stepError(resp, step.error().message(), 400);
  platform::JsonWriter log;
  ff::WriteJSON(log, step->Log);
  jsonObject reply;
  setRunState(reply, step->DataBoard, stepMgr_->EndOutputJSON(r.sessionID));
  reply.SetBool("finished", step->Finished).Set("log", log.Take());
  writeJSON(resp, reply.Json());
}

void RuntimeAPI::handleStepComplete(Request& req, Response& resp) {
  if (!app_.runtimeEnabled()) return stepError(resp, kNotReady, 503);
  sessionRequest r;
  if (!decode(req, resp, r)) return;
  const auto chart = stepMgr_->ChartOf(r.sessionID);
  auto run = stepMgr_->ExecAll(r.sessionID, sessionFirst(app_, chart));
  if (!run) return stepError(resp, run.error().message(), 400);
  jsonObject reply;
  setRunState(reply, run->DataBoard, stepMgr_->EndOutputJSON(r.sessionID));
  reply.Set("logs", logsJSON(run->Logs));
  writeJSON(resp, reply.Json());
}

void RuntimeAPI::handleStepReset(Request& req, Response& resp) {
  sessionRequest r;
  if (!decode(req, resp, r)) return;
  stepMgr_->RemoveSession(r.sessionID);
  writeJSON(resp, R"({"ok":true})");
}

}  // namespace core
