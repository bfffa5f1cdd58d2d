/*
 * Serves the design-time JSON API of the internal-call executor plug-in. DesInit stores the
 * back-end under each interface it offers, and the routes built by APIHandler use those pointers
 * when a request arrives. Each route passes through withRequest, which decodes the body into a
 * subflowRequest, then asks an executor or a back-end and writes JSON. Any failure becomes a 400
 * with an error text, and routes that change something add a persist header once they succeed.
 */
#include "core/callsubflowexecutorplugin/call_sub_flow_plugin.h"

#include <algorithm>
#include <functional>
#include <iterator>

#include "platform/gofmt.h"
#include "platform/json.h"
#include "platform/request_record.h"
#include "platform/router.h"

namespace core::callsubflowexecutorplugin {

using platform::Errorf;
using platform::Quote;
using platform::Result;

namespace {

// Every key any route reads; each route uses its own.
struct subflowRequest {
  std::string handlerID;
  std::string nodeId;
  std::vector<csf::NodeCall> calls;
  std::string parentPath;
  std::string name;
  // Kept as raw JSON: its text goes to GenerateDCFromSpec without being interpreted here.
  platform::RawJson spec;
  std::string executorID;
  std::string dcfieldholderKey;

  // The table holds pointers into this object, so it is valid only while the object stays alive
  // and in place.
  platform::Fields JsonFields() {
    return {{"handlerID", &handlerID},   {"nodeId", &nodeId},         {"calls", &calls},
            {"parentPath", &parentPath}, {"name", &name},             {"spec", &spec},
            {"executorID", &executorID}, {"dcfieldholderKey", &dcfieldholderKey}};
  }
};

// Takes the finished text out of the writer, so the writer must be complete and its content is
// used up here.
void writeJSON(platform::Response& resp, int status, platform::JsonWriter& w) {
  std::string body = w.Take();
  body += '\n';
  resp.WriteJSON(status, std::move(body));
}

// The status is 400 whatever the cause, including a back-end that isn't set yet; callers tell
// cases apart by the message alone.
void writeError(platform::Response& resp, std::string_view message) {
  platform::JsonWriter w;
  w.BeginObject().Key("error").String(message).EndObject();
  writeJSON(resp, 400, w);
}

// Called only after the change has succeeded, so a refused request never carries the header. A new
// route that alters stored data needs this call as well.
void markChanged(platform::Response& resp) { resp.headers.Set("X-Persist", R"({"saveflowchart":true})"); }

void writeStatusOK(platform::Response& resp) {
  platform::JsonWriter w;
  w.BeginObject().Key("status").String("ok").EndObject();
  writeJSON(resp, 200, w);
}

void writeSchema(platform::Response& resp, const platform::MapPtr& schema) {
  platform::JsonWriter w;
  w.BeginObject().Key("schema").Write(platform::Value(schema)).EndObject();
  writeJSON(resp, 200, w);
}

// Writes into a writer the caller has open, so the same array can be a whole body (nodecalls) or
// the value of a key (setnodecalls).
void writeCalls(platform::JsonWriter& w, const std::vector<csf::NodeCall>& calls) {
  w.BeginArray();
  for (const auto& call : calls) WriteJSON(w, call);
  w.EndArray();
}

using Route = std::function<void(const subflowRequest&, platform::Response&)>;

// Decodes the body for a route; an undecodable one is refused.
platform::Handler withRequest(Route route) {
  // The handler owns the route and may run many times; each run decodes into a fresh
  // subflowRequest, so no field carries over from an earlier request.
  return [route = std::move(route)](platform::Request& req, platform::Response& resp) {
    subflowRequest r;
    // body_error is tested first, so a body that failed to arrive is not decoded. The route itself
    // doesn't run in either case.
    if (req.body_error || !platform::DecodeJson(req.body, r)) return writeError(resp, "无效的请求 JSON");
    route(r, resp);
  };
}

}  // namespace

platform::Result<std::optional<platform::EmbeddedDir>> callSubFlowPlugin::SPAFS() const {
  auto dir = platform::EmbeddedDir::Open("core/callsubflowexecutorplugin/spa");
  // An empty directory is reported as an error instead of being returned as a usable file system.
  if (dir.empty()) return Errorf("嵌入 SPA 文件系统失败：{}", "spa 目录为空");
  return std::optional<platform::EmbeddedDir>(dir);
}

// A null back-end is accepted and changes nothing. The routes then still exist but answer with
// their "not initialised" message until a back-end is set.
platform::Status callSubFlowPlugin::DesInit(std::shared_ptr<fcc::ComponentBackend> backend) {
  if (!backend) return platform::Ok();
  factory_->CompBackend = backend;
  // Each interface is probed on its own. One that the back-end lacks leaves its pointer as it was,
  // so some routes can work while others refuse.
  if (auto flows = std::dynamic_pointer_cast<fcc::FlowExecutorBackend>(backend)) factory_->FlowBackend = flows;
  if (auto eb = std::dynamic_pointer_cast<plugincontract::ExecutorBackend>(backend)) eb_ = eb;
  if (auto sub = std::dynamic_pointer_cast<plugincontract::SubFlowBackend>(backend)) subBackend_ = sub;
  return platform::Ok();
}

// Fails in three distinct ways: no executor back-end, a lookup error passed on unchanged by
// TRY_ASSIGN, or a node whose executor is of another type. On success the pointer is never null,
// so callers may dereference it directly.
Result<std::shared_ptr<csf::CallSubFlowExecutor>> callSubFlowPlugin::_getExecutor(const std::string& handlerID,
                                                                                  const std::string& nodeID) const {
  if (!eb_) return Errorf("框架上下文未初始化，无法获取内部调用执行器");
  TRY_ASSIGN(auto executor, eb_->GetExecutor(handlerID, nodeID));
  auto call = std::dynamic_pointer_cast<csf::CallSubFlowExecutor>(executor);
  if (!call) return Errorf("节点 {} 未使用内部调用执行器", Quote(nodeID));
  return call;
}

// Compares whole paths: "/subflow/list" is a read, while "/subflow/setnodecalls" and
// "/subflow/list/" are not. The list repeats the route names in APIHandler by hand, so a new or
// renamed read route must be entered here too; otherwise it counts as a write.
bool callSubFlowPlugin::IsDesignRead(std::string_view path) const {
  static constexpr std::string_view kReads[] = {"/subflow/nodecalls", "/subflow/list", "/subflow/signature", "/subflow/available", "/subflow/input-schema", "/subflow/dc-schema"};
  return std::find(std::begin(kReads), std::end(kReads), path) != std::end(kReads);
}

// The routes capture this, so the plug-in must outlive the returned handler. They look at the
// back-end pointers per request, which means the handler can be built before DesInit has run.
platform::Handler callSubFlowPlugin::APIHandler() {
  auto router = std::make_shared<platform::Router>();

  router->Handle("/subflow/nodecalls", withRequest([this](const subflowRequest& r, platform::Response& resp) {
    auto executor = _getExecutor(r.handlerID, r.nodeId);
    if (!executor) return writeError(resp, executor.error().message());
    platform::JsonWriter w;
    writeCalls(w, (*executor)->GetCalls());
    writeJSON(resp, 200, w);
  }));

  router->Handle("/subflow/setnodecalls", withRequest([this](const subflowRequest& r, platform::Response& resp) {
    auto executor = _getExecutor(r.handlerID, r.nodeId);
    if (!executor) return writeError(resp, executor.error().message());
    // The reply below echoes what SetCalls returned, not the calls that were sent, so the client
    // sees the list as stored.
    auto stored = (*executor)->SetCalls(r.calls);
    if (!stored) return writeError(resp, stored.error().message());
    markChanged(resp);
    platform::JsonWriter w;
    // The body has the form {"calls":[...],"status":"ok"}.
    w.BeginObject().Key("calls");
    writeCalls(w, *stored);
    w.Key("status").String("ok").EndObject();
    writeJSON(resp, 200, w);
  }));

  router->Handle("/subflow/list", withRequest([this](const subflowRequest& r, platform::Response& resp) {
    if (!subBackend_) return writeError(resp, "框架上下文未初始化，无法获取内部流程清单");
    // An empty list is a normal answer and is written as [].
    auto flows = subBackend_->ListInternalFlows(r.handlerID);
    if (!flows) return writeError(resp, flows.error().message());
    platform::JsonWriter w;
    w.BeginArray();
    for (const auto& info : *flows) plugincontract::WriteJSON(w, info);
    w.EndArray();
    writeJSON(resp, 200, w);
  }));

  router->Handle("/subflow/signature", withRequest([this](const subflowRequest& r, platform::Response& resp) {
    // This route relies on the back-end kept in the factory, not on subBackend_, so it can be
    // available when the neighbouring routes are not.
    if (!factory_->FlowBackend) return writeError(resp, "框架上下文未初始化，无法获取内部流程签名");
    auto sig = factory_->FlowBackend->GetFlowSignature(r.handlerID);
    if (!sig) return writeError(resp, sig.error().message());
    platform::JsonWriter w;
    fcc::WriteJSON(w, *sig);
    writeJSON(resp, 200, w);
  }));

  router->Handle("/subflow/available", withRequest([this](const subflowRequest& r, platform::Response& resp) {
    if (!subBackend_) return writeError(resp, "框架上下文未初始化，无法获取可用数据规约");
    // Depends on the node as well as the handler, unlike the two schema routes below, which read
    // only handlerID.
    auto schema = subBackend_->GetNodeAvailableSchema(r.handlerID, r.nodeId);
    if (!schema) return writeError(resp, schema.error().message());
    writeSchema(resp, *schema);
  }));

  router->Handle("/subflow/input-schema", withRequest([this](const subflowRequest& r, platform::Response& resp) {
    if (!subBackend_) return writeError(resp, "框架上下文未初始化，无法获取输入规约");
    auto schema = subBackend_->GetFlowInputSchema(r.handlerID);
    if (!schema) return writeError(resp, schema.error().message());
    writeSchema(resp, *schema);
  }));

  router->Handle("/subflow/dc-schema", withRequest([this](const subflowRequest& r, platform::Response& resp) {
    if (!subBackend_) return writeError(resp, "框架上下文未初始化，无法获取数据合约规约");
    auto schema = subBackend_->GetDataContractSchema(r.handlerID);
    if (!schema) return writeError(resp, schema.error().message());
    writeSchema(resp, *schema);
  }));

  router->Handle("/dc/gen-from-spec", withRequest([this](const subflowRequest& r, platform::Response& resp) {
    if (!subBackend_) return writeError(resp, "框架上下文未初始化，无法登记输出容器");
    // The container is tied to executorID and dcfieldholderKey, the same pair that del-from-holder
    // sends later. The returned path tells the client where it was placed.
    auto path = subBackend_->GenerateDCFromSpec(r.handlerID, r.parentPath, r.name, r.spec.text, r.executorID,
                                                r.dcfieldholderKey);
    if (!path) return writeError(resp, path.error().message());
    markChanged(resp);
    platform::JsonWriter w;
    w.BeginObject().Key("path").String(*path).Key("status").String("ok").EndObject();
    writeJSON(resp, 200, w);
  }));

  router->Handle("/dc/del-from-holder", withRequest([this](const subflowRequest& r, platform::Response& resp) {
    if (!subBackend_) return writeError(resp, "框架上下文未初始化，无法注销输出容器");
    // Removal goes by handler, executor and holder key, so the client needn't know the path that
    // gen-from-spec returned.
    if (auto st = subBackend_->DeleteDCByHolder(r.handlerID, r.executorID, r.dcfieldholderKey); !st) {
      return writeError(resp, st.error().message());
    }
    markChanged(resp);
    writeStatusOK(resp);
  }));

  // Capturing the shared pointer by value keeps the router alive as long as any copy of this
  // handler exists.
  return [router](platform::Request& req, platform::Response& resp) { router->Serve(req, resp); };
}

// Each call creates a new plug-in with its own back-end pointers, so DesInit has to run on the
// very instance whose handler is served.
std::vector<std::shared_ptr<plugincontract::Plugin>> BuiltinPlugins() {
  return {std::make_shared<callSubFlowPlugin>()};
}

}  // namespace core::callsubflowexecutorplugin
