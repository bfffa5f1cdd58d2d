/*
 * Serves two designer routes for a flow's end node: one reads the output path of the node's end
 * executor, the other changes it. Both make the same request checks, then look the executor up
 * through the backend that DesInit stored, so DesInit has to run before they can succeed. A change
 * is made on the executor in memory, and the reply header asks the wrapper around the API to save
 * the chart.
 */
#include "core/webapiendexecutorplugin/end_executor_plugin.h"

#include <algorithm>
#include <iterator>

#include "platform/json.h"
#include "platform/request_record.h"
#include "platform/router.h"

namespace core::webapiendexecutorplugin {

using flowchart::flowchartexecutors::endexecutor::EndExecutor;
using platform::Errorf;
using platform::Result;

namespace {

struct endRequest {
  std::string handlerID;
  std::string nodeId;
  std::string path;

  platform::Fields JsonFields() { return {{"handlerID", &handlerID}, {"nodeId", &nodeId}, {"path", &path}}; }
};

void writeJSON(platform::Response& resp, int status, platform::JsonWriter& w) {
  std::string body = w.Take();
  body += '\n';
  resp.WriteJSON(status, std::move(body));
}

void writeError(platform::Response& resp, int status, std::string_view message) {
  platform::JsonWriter w;
  w.BeginObject().Key("error").String(message).EndObject();
  writeJSON(resp, status, w);
}

// The checks both routes make first; the decoded request, or nullopt when a
// refusal was written.
std::optional<endRequest> readRequest(platform::Request& req, platform::Response& resp) {
  if (req.method != "POST") {
    writeError(resp, 405, "仅支持 POST 方法");
    return std::nullopt;
  }
  endRequest r;
  // The read error is tested first, so a body that did not arrive properly is refused without
  // being decoded.
  if (req.body_error || !platform::DecodeJson(req.body, r)) {
    writeError(resp, 400, "请求格式错误");
    return std::nullopt;
  }
  return r;
}

}  // namespace

platform::Result<std::optional<platform::EmbeddedDir>> endExecutorPlugin::SPAFS() const {
  // An empty directory is reported as an error here, so a caller never receives a file system with
  // no pages in it.
  auto dir = platform::EmbeddedDir::Open("core/webapiendexecutorplugin/spa");
  if (dir.empty()) return Errorf("嵌入 SPA 文件系统失败：{}", "spa 目录为空");
  return std::optional<platform::EmbeddedDir>(dir);
}

platform::Status endExecutorPlugin::DesInit(std::shared_ptr<fcc::ComponentBackend> backend) {
  // A backend of another type is passed over and still answered with success; if none was stored,
  // the lookup reports that later, on the first request.
  if (auto eb = std::dynamic_pointer_cast<plugincontract::ExecutorBackend>(backend)) eb_ = std::move(eb);
  return platform::Ok();
}

Result<std::shared_ptr<EndExecutor>> endExecutorPlugin::lookupEndExecutor(const std::string& handlerID,
                                                                          const std::string& nodeID) const {
  if (!eb_) return Errorf("插件未初始化 ExecutorBackend");
  TRY_ASSIGN(auto executor, eb_->GetExecutor(handlerID, nodeID));
  // The node may hold any kind of executor, so the cast decides: another kind becomes an error,
  // which both routes answer with 400.
  auto end = std::dynamic_pointer_cast<EndExecutor>(executor);
  if (!end) return Errorf("节点未使用结果输出执行器");
  return end;
}

bool endExecutorPlugin::IsDesignRead(std::string_view path) const {
  // Paths must match exactly, so "/end/setoutput" and unknown paths do not count as reads.
  static constexpr std::string_view kReads[] = {"/end/info"};
  return std::find(std::begin(kReads), std::end(kReads), path) != std::end(kReads);
}

platform::Handler endExecutorPlugin::APIHandler() {
  auto router = std::make_shared<platform::Router>();
  router->Handle("/end/info", [this](platform::Request& req, platform::Response& resp) {
    auto r = readRequest(req, resp);
    if (!r) return;
    auto end = lookupEndExecutor(r->handlerID, r->nodeId);
    if (!end) return writeError(resp, 400, end.error().message());
    platform::JsonWriter w;
    w.BeginObject().Key("outputPath").String((*end)->OutputPath()).EndObject();
    writeJSON(resp, 200, w);
  });
  router->Handle("/end/setoutput", [this](platform::Request& req, platform::Response& resp) {
    auto r = readRequest(req, resp);
    if (!r) return;
    auto end = lookupEndExecutor(r->handlerID, r->nodeId);
    if (!end) return writeError(resp, 400, end.error().message());
    if (auto st = (*end)->SetOutputPath(r->path); !st) return writeError(resp, 400, st.error().message());
    // Set only after the executor accepted the path, so a refused path asks for no save.
    resp.headers.Set("X-Persist", R"({"saveflowchart":true})");
    platform::JsonWriter w;
    w.BeginObject().Key("status").String("ok").EndObject();
    writeJSON(resp, 200, w);
  });
  // The captured pointer keeps the router alive as long as the handler. The routes inside hold a
  // bare `this`, so the plug-in itself must outlive the handler.
  return [router](platform::Request& req, platform::Response& resp) { router->Serve(req, resp); };
}

std::vector<std::shared_ptr<plugincontract::Plugin>> BuiltinPlugins() {
  return {std::make_shared<endExecutorPlugin>()};
}

}  // namespace core::webapiendexecutorplugin
