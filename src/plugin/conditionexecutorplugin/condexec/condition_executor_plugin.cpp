/*
 * Serves the JSON routes through which a page edits and tries out the branches of a condition
 * node. A route decodes its body into a request struct, looks up the node's conditioner through
 * the backend kept by DesInit, makes one call on it and writes the outcome. /Evaluate and
 * /SimulateExecute work from the body alone and need neither node nor backend. Edits that succeed
 * carry the X-Persist header, reads do not, and refusals answer {"error": ...}.
 */
#include "plugin/conditionexecutorplugin/condexec/condition_executor_plugin.h"

#include <algorithm>
#include <iterator>
#include <map>

#include "datacontract/field_type.h"
#include "platform/gofmt.h"
#include "platform/json.h"
#include "platform/request_record.h"
#include "platform/router.h"

namespace plugin::conditionexecutorplugin::condexec {

using platform::Errorf;
using platform::Result;

namespace {

// JsonFields hands out pointers to this object's own members, here and in the structs below, so
// the returned table must not outlive the object or be used after it is copied elsewhere.
struct nodeRequest {
  std::string handlerID, nodeId;
  platform::Fields JsonFields() { return {{"handlerID", &handlerID}, {"nodeId", &nodeId}}; }
};

// `root` stays raw JSON because the routes treat it differently: /AddCondition walks it into a
// builder, /UpdateCondition passes the text on whole, and /RemoveCondition ignores it.
struct branchRequest {
  std::string handlerID, nodeId, label;
  platform::RawJson root;
  platform::Fields JsonFields() {
    return {{"handlerID", &handlerID}, {"nodeId", &nodeId}, {"label", &label}, {"root", &root}};
  }
};

struct fieldRequest {
  std::string handlerID, nodeId, dcfieldholderKey, parentPath, fieldName, fieldType;
  platform::Fields JsonFields() {
    return {{"handlerID", &handlerID},   {"nodeId", &nodeId},         {"dcfieldholderKey", &dcfieldholderKey},
            {"parentPath", &parentPath}, {"fieldName", &fieldName}, {"fieldType", &fieldType}};
  }
};

// A segment address and whatever a segment route adds to it.
struct segReq {
  std::string handlerID, nodeId, branchLabel, groupid;
  // Starts at 0, so a body without "index" cannot be told from one that names segment 0.
  int64_t index = 0;
  std::string type, side, fieldPath, fieldType, op;
  platform::Value value;
  platform::Fields JsonFields() {
    return {{"handlerID", &handlerID}, {"nodeId", &nodeId},       {"branchLabel", &branchLabel},
            {"groupid", &groupid},     {"index", &index},         {"type", &type},
            {"side", &side},           {"fieldPath", &fieldPath}, {"fieldType", &fieldType},
            {"op", &op},               {"value", &value}};
  }
};

struct evaluateRequest {
  platform::RawJson root;
  std::map<std::string, platform::Value> data;
  platform::Fields JsonFields() { return {{"root", &root}, {"data", &data}}; }
};

struct simulateBranch {
  std::string label;
  platform::RawJson root;
  platform::Fields JsonFields() { return {{"label", &label}, {"root", &root}}; }
};

// The order of `branches` matters: /SimulateExecute tries them in turn and stops at the first that
// holds.
struct simulateRequest {
  std::vector<simulateBranch> branches;
  std::map<std::string, platform::Value> data;
  platform::Fields JsonFields() { return {{"branches", &branches}, {"data", &data}}; }
};

// A group or a group's child as the page sends it.
struct walkGroupJSON {
  // Children stay raw because their shape depends on their own "type"; walkGroup decodes them one
  // at a time, so one unreadable child does not spoil its siblings.
  std::string type;
  std::vector<platform::RawJson> children;
  platform::Fields JsonFields() { return {{"type", &type}, {"children", &children}}; }
};

// One struct for all child types: "f2v" uses field, op and value, "f2f" uses left, op and right,
// and "group" uses only type and conn from here.
struct walkChildJSON {
  std::string type, conn, field, op;
  platform::Value value;
  std::string left, right;
  platform::Fields JsonFields() {
    return {{"type", &type}, {"conn", &conn}, {"field", &field}, {"op", &op},
            {"value", &value}, {"left", &left}, {"right", &right}};
  }
};

// The empty group a branch sent without "root" stands for.
constexpr std::string_view kEmptyGroup = R"({"type":"group","logic":"and","children":[]})";

// Takes the text out of `w`, so the writer is spent afterwards, and ends the body with a newline.
void reply(platform::Response& resp, int status, platform::JsonWriter& w) {
  std::string body = w.Take();
  body += '\n';
  resp.WriteJSON(status, std::move(body));
}

void replyError(platform::Response& resp, int status, std::string_view message) {
  platform::JsonWriter w;
  w.BeginObject().Key("error").String(message).EndObject();
  reply(resp, status, w);
}

// `persist` adds the header that marks the flowchart as changed and to be saved; replyWarnings and
// the routes that build their own answer set the same header themselves.
void replyOK(platform::Response& resp, bool persist) {
  if (persist) resp.headers.Set("X-Persist", R"({"saveflowchart":true})");
  platform::JsonWriter w;
  w.BeginObject().Key("status").String("ok").EndObject();
  reply(resp, 200, w);
}

// Adds the comparisons of a group's JSON to the builder, nested groups
// through sub-builders. Unreadable JSON gives no children; children of
// another type are skipped. The builder's first refusal stops the walk.
void walkGroup(ce::ConditionBuilder& builder, std::string_view groupJSON) {
  walkGroupJSON group;
  if (!platform::DecodeJson(groupJSON, group)) return;
  for (const platform::RawJson& raw : group.children) {
    walkChildJSON child;
    if (!platform::DecodeJson(raw.text, child)) continue;
    // A child sent without "conn" is joined by "and".
    const std::string conn = child.conn.empty() ? "and" : child.conn;
    if (child.type == "f2v") {
      builder.FieldVsValue(child.field, child.op, child.value, conn);
    } else if (child.type == "f2f") {
      builder.FieldVsField(child.left, child.op, child.right, conn);
    } else if (child.type == "group") {
      // The same text is decoded twice: here as a child, for its type and conn, and in the
      // recursive call as a group, for its children. For
      // {"type":"group","conn":"or","children":[X]}, "or" is read here and X is added to `sub` by
      // the inner call.
      builder.Group(conn, [&raw](ce::ConditionBuilder& sub) { walkGroup(sub, raw.text); });
    }
    if (builder.Error()) return;
  }
}

void writeStrings(platform::JsonWriter& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const auto& item : items) w.String(item);
  w.EndArray();
}

// {"status":"ok","warnings": every branch's strict messages, null for none}.
void replyWarnings(platform::Response& resp, const ce::Conditioner& c) {
  // The edit has already been made when this runs, so the messages only inform: the status stays
  // 200 and the header is set whether or not there are warnings.
  const auto warnings = c.Validate();
  resp.headers.Set("X-Persist", R"({"saveflowchart":true})");
  platform::JsonWriter w;
  w.BeginObject().Key("status").String("ok").Key("warnings");
  if (warnings.empty()) {
    w.Null();
  } else {
    writeStrings(w, warnings);
  }
  w.EndObject();
  reply(resp, 200, w);
}

// Moves the values out of `data`, so a request's data can be converted only once; the keys are
// copied. std::map yields its keys in the same byte-wise order that Map keeps, so each entry lands
// at the end and no earlier entry has to move.
platform::Map toMap(std::map<std::string, platform::Value>& data) {
  platform::Map out;
  for (auto& [k, v] : data) out.emplace(k, std::move(v));
  return out;
}

}  // namespace

platform::Result<std::optional<platform::EmbeddedDir>> conditionExecutorPlugin::SPAFS() const {
  auto dir = platform::EmbeddedDir::Open("plugin/conditionexecutorplugin/condexec/spa");
  // A directory that comes up empty is reported as an error, not as an empty optional, so a caller
  // that gets a value has files to serve.
  if (dir.empty()) return Errorf("嵌入 SPA 文件系统失败：{}", "open spa: file does not exist");
  return std::optional<platform::EmbeddedDir>(dir);
}

platform::Status conditionExecutorPlugin::DesInit(std::shared_ptr<fcc::ComponentBackend> backend) {
  // A backend of another type leaves eb_ as it was and still gives Ok. While eb_ is null, the node
  // routes refuse in _getConditioner, and the two routes that need no node still work.
  if (auto eb = std::dynamic_pointer_cast<plugincontract::ExecutorBackend>(backend)) eb_ = std::move(eb);
  return platform::Ok();
}

Result<std::shared_ptr<ce::Conditioner>> conditionExecutorPlugin::_getConditioner(const std::string& handlerID,
                                                                                  const std::string& nodeID) const {
  // There are three ways to refuse: no backend yet, an error from GetExecutor passed on by
  // TRY_ASSIGN, and an executor that is not a condition executor. The route helper turns each into
  // a 400.
  if (!eb_) return Errorf("框架上下文未初始化，无法获取条件节点 backend");
  TRY_ASSIGN(auto executor, eb_->GetExecutor(handlerID, nodeID));
  auto condition = std::dynamic_pointer_cast<ce::ConditionExecutor>(executor);
  if (!condition) return Errorf("节点 {} 未使用条件执行器", platform::Quote(nodeID));
  return condition->GetConditioner();
}

bool conditionExecutorPlugin::IsDesignRead(std::string_view path) const {
  // Must be kept in step with APIHandler: these are the routes there that never set X-Persist. The
  // match is exact, so a new read route counts as an edit until it is added here.
  static constexpr std::string_view kReads[] = {"/ConditionIDs", "/Branches", "/Evaluate", "/SimulateExecute", "/GetGroup"};
  return std::find(std::begin(kReads), std::end(kReads), path) != std::end(kReads);
}

platform::Handler conditionExecutorPlugin::APIHandler() {
  // The returned handler shares ownership of the router, which keeps the routes alive after this
  // function returns. The node routes also hold `this` through `conditioner`, so the plug-in must
  // outlive the handler.
  auto router = std::make_shared<platform::Router>();

  // Registers a route reading a `Req` body; `fn` gets the decoded request.
  auto handle = [&router]<class Req>(std::string_view path, auto fn) {
    // `fn` is copied into the route, while `router` is captured by reference only in the
    // registering helper, which is not used after this function returns. `Req` appears in no
    // parameter and cannot be deduced, hence the handle.operator()<Req>(...) spelling below.
    router->Handle(path, [fn](platform::Request& req, platform::Response& resp) {
      // A fresh object for each request, so no field is left over from an earlier one. `fn` gets
      // it by mutable reference, which lets toMap move the data out of it.
      Req r;
      if (req.body_error || !platform::DecodeJson(req.body, r)) return replyError(resp, 400, "无效的请求 JSON");
      fn(r, resp);
    });
  };
  // The node's conditioner, or nullptr when a refusal was written.
  auto conditioner = [this](const std::string& handlerID, const std::string& nodeID,
                            platform::Response& resp) -> std::shared_ptr<ce::Conditioner> {
    // Looked up anew on every request rather than kept, so a route works on the executor that the
    // backend returns at that moment.
    auto c = _getConditioner(handlerID, nodeID);
    if (!c) {
      replyError(resp, 400, c.error().message());
      return nullptr;
    }
    return *c;
  };

  handle.operator()<branchRequest>("/AddCondition", [conditioner](branchRequest& r, platform::Response& resp) {
    if (r.label.empty()) return replyError(resp, 400, "分支 label 不能为空");
    auto c = conditioner(r.handlerID, r.nodeId, resp);
    if (!c) return;
    auto builder = c->NewBranch(r.label);
    if (!builder) return replyError(resp, 400, builder.error().message());
    if (r.root.present) {
      // Must be set before the walk adds the first comparison. What Validate finds is then
      // reported by replyWarnings as warnings on a branch that stays.
      builder->SkipValidate = true;
      walkGroup(*builder, r.root.text);
      if (const auto& err = builder->Error()) {
        // A refused comparison refuses the whole branch: nothing of it stays.
        c->AbandonBranch(*builder);
        return replyError(resp, 400, err->message());
      }
    }
    replyWarnings(resp, *c);
  });
  handle.operator()<branchRequest>("/UpdateCondition", [conditioner](branchRequest& r, platform::Response& resp) {
    if (r.label.empty()) return replyError(resp, 400, "分支 label 不能为空");
    auto c = conditioner(r.handlerID, r.nodeId, resp);
    if (!c) return;
    // Unlike /AddCondition, no builder is involved here: the conditioner gets the raw text, and
    // its refusal comes back as the status.
    if (auto st = c->UpdateBranch(r.label, r.root.text); !st) return replyError(resp, 400, st.error().message());
    replyWarnings(resp, *c);
  });
  handle.operator()<branchRequest>("/RemoveCondition", [conditioner](branchRequest& r, platform::Response& resp) {
    auto c = conditioner(r.handlerID, r.nodeId, resp);
    if (!c) return;
    if (auto st = c->RemoveBranch(r.label); !st) return replyError(resp, 400, st.error().message());
    replyOK(resp, true);
  });
  handle.operator()<nodeRequest>("/ConditionIDs", [conditioner](nodeRequest& r, platform::Response& resp) {
    auto c = conditioner(r.handlerID, r.nodeId, resp);
    if (!c) return;
    platform::JsonWriter w;
    // The ids are the branch labels, by which the other routes address a branch.
    w.BeginObject().Key("ids");
    writeStrings(w, c->BranchLabels());
    w.EndObject();
    reply(resp, 200, w);
  });
  handle.operator()<nodeRequest>("/Branches", [conditioner](nodeRequest& r, platform::Response& resp) {
    auto c = conditioner(r.handlerID, r.nodeId, resp);
    if (!c) return;
    platform::JsonWriter w;
    w.BeginObject().Key("branches").BeginArray();
    for (const auto& b : c->BranchDetails()) {
      // b.Root is JSON text already; String would quote it, and the page would get a string in
      // place of an object.
      w.BeginObject().Key("label").String(b.Label).Key("root").Raw(b.Root).EndObject();
    }
    // Branches made on the node itself, still without a condition: the page
    // lists them too, and giving one a condition makes it a branch here.
    for (const auto& label : c->PendingLabels()) {
      w.BeginObject().Key("label").String(label).Key("root").Null().Key("pending").Bool(true).EndObject();
    }
    w.EndArray().EndObject();
    reply(resp, 200, w);
  });
  handle.operator()<fieldRequest>("/AddField", [conditioner](fieldRequest& r, platform::Response& resp) {
    if (r.fieldName.empty() || r.parentPath.empty() || r.dcfieldholderKey.empty()) {
      return replyError(resp, 400, "fieldName/parentPath/dcfieldholderKey 不能为空");
    }
    // The type name is checked before the conditioner is looked up, so an unsupported type is
    // refused with its name even when the node is unknown.
    const auto ft = datacontract::FieldTypeFromStr(r.fieldType);
    if (ft == datacontract::FieldType_Unknown) return replyError(resp, 400, "不支持的字段类型: " + r.fieldType);
    auto c = conditioner(r.handlerID, r.nodeId, resp);
    if (!c) return;
    auto path = c->AddField(r.dcfieldholderKey, r.parentPath, r.fieldName, ft);
    if (!path) return replyError(resp, 400, path.error().message());
    resp.headers.Set("X-Persist", R"({"saveflowchart":true})");
    platform::JsonWriter w;
    w.BeginObject().Key("path").String(*path).Key("status").String("ok").EndObject();
    reply(resp, 200, w);
  });
  handle.operator()<evaluateRequest>("/Evaluate", [](evaluateRequest& r, platform::Response& resp) {
    auto result = ce::EvaluateJSON(r.root.text, toMap(r.data));
    // An expression that cannot be evaluated answers 500, whereas a malformed body has already
    // been refused with 400.
    if (!result) return replyError(resp, 500, "求值失败：" + result.error().message());
    platform::JsonWriter w;
    w.BeginObject().Key("result").Bool(*result).EndObject();
    reply(resp, 200, w);
  });
  handle.operator()<simulateRequest>("/SimulateExecute", [](simulateRequest& r, platform::Response& resp) {
    // Converted once, before the loop, because toMap empties r.data; every branch is evaluated
    // against this same map.
    const platform::Map data = toMap(r.data);
    platform::JsonWriter w;
    w.BeginObject().Key("matched");
    std::string matched;
    // "matched" comes before "results" in the answer but is known only after the loop, so the
    // results are gathered in a second writer and spliced in afterwards. With A false, B true and
    // C after them, the answer is
    // {"matched":"B","results":[{"label":"A","matched":false},{"label":"B","matched":true}]}, and
    // C is not evaluated.
    platform::JsonWriter results;
    results.BeginArray();
    for (const auto& branch : r.branches) {
      // A branch sent without a root is an empty group, which holds.
      auto holds = ce::EvaluateJSON(branch.root.present ? std::string_view(branch.root.text) : kEmptyGroup, data);
      results.BeginObject();
      // A branch that fails to evaluate is listed with its error and counts as not matching; the
      // later branches still get their turn.
      if (!holds) {
        results.Key("error").String(holds.error().message()).Key("label").String(branch.label).EndObject();
        continue;
      }
      results.Key("label").String(branch.label).Key("matched").Bool(*holds).EndObject();
      if (*holds) {
        matched = branch.label;
        break;
      }
    }
    results.EndArray();
    // `matched` is still empty when no branch held, so the key is present either way.
    w.String(matched).Key("results");
    // With no branches, "results" is null rather than [].
    if (r.branches.empty()) {
      w.Null();
    } else {
      w.Raw(results.str());
    }
    w.EndObject();
    reply(resp, 200, w);
  });

  handle.operator()<segReq>("/SegmentAdd", [conditioner](segReq& r, platform::Response& resp) {
    auto c = conditioner(r.handlerID, r.nodeId, resp);
    if (!c) return;
    auto key = c->AddSegment(r.branchLabel, r.groupid, r.type, r.index);
    if (!key) return replyError(resp, 400, key.error().message());
    resp.headers.Set("X-Persist", R"({"saveflowchart":true})");
    platform::JsonWriter w;
    // The answer carries the key that AddSegment returned, which is why this route is not in the
    // table of edits below.
    w.BeginObject().Key("groupid").String(*key).Key("status").String("ok").EndObject();
    reply(resp, 200, w);
  });
  // The segment edits that answer {"status":"ok"}.
  using segEdit = platform::Status (*)(ce::Conditioner&, const segReq&);
  // The lambdas capture nothing, so they convert to plain function pointers. The array is gone
  // once this function returns, but each route keeps its own copy of the pointer, so an entry
  // added here must not capture either.
  const std::pair<std::string_view, segEdit> edits[] = {
      {"/SegmentRemove",
       [](ce::Conditioner& c, const segReq& r) { return c.RemoveSegment(r.branchLabel, r.groupid, r.index); }},
      {"/SegmentToggleConn",
       [](ce::Conditioner& c, const segReq& r) { return c.ToggleSegmentConn(r.branchLabel, r.groupid, r.index); }},
      {"/SegmentSetField",
       [](ce::Conditioner& c, const segReq& r) {
         return c.SetSegmentField(r.branchLabel, r.groupid, r.index, r.side, r.fieldPath, r.fieldType);
       }},
      {"/SegmentSetOp",
       [](ce::Conditioner& c, const segReq& r) { return c.SetSegmentOp(r.branchLabel, r.groupid, r.index, r.op); }},
      {"/SegmentSetValue",
       [](ce::Conditioner& c, const segReq& r) {
         // The value starts as null, so a body without "value" passes null on.
         return c.SetSegmentValue(r.branchLabel, r.groupid, r.index, r.value);
       }},
  };
  for (const auto& [path, edit] : edits) {
    handle.operator()<segReq>(path, [conditioner, edit](segReq& r, platform::Response& resp) {
      auto c = conditioner(r.handlerID, r.nodeId, resp);
      if (!c) return;
      if (auto st = edit(*c, r); !st) return replyError(resp, 400, st.error().message());
      replyOK(resp, true);
    });
  }
  handle.operator()<segReq>("/GetGroup", [conditioner](segReq& r, platform::Response& resp) {
    auto c = conditioner(r.handlerID, r.nodeId, resp);
    if (!c) return;
    auto view = c->GetGroup(r.branchLabel, r.groupid);
    if (!view) return replyError(resp, 400, view.error().message());
    platform::JsonWriter w;
    w.BeginObject().Key("children").BeginArray();
    // Each child is JSON text already and goes in unquoted, like the roots in /Branches.
    for (const auto& child : view->Children) w.Raw(child);
    w.EndArray();
    w.Key("groupid").String(view->GroupID).Key("parentGroupid").String(view->ParentGroupID);
    w.Key("status").String("ok").EndObject();
    reply(resp, 200, w);
  });

  return [router](platform::Request& req, platform::Response& resp) { router->Serve(req, resp); };
}

std::vector<std::shared_ptr<plugincontract::Plugin>> NewPlugins() {
  // Every call makes a new plug-in, which needs its own DesInit before its node routes can answer.
  return {std::make_shared<conditionExecutorPlugin>()};
}

}  // namespace plugin::conditionexecutorplugin::condexec
