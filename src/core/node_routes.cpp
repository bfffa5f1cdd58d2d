// The node graph-editing routes: adding, deleting, linking, unlinking,
// renaming nodes, storing their layout, and a condition node's branch IDs.
// The chart does the editing; these routes pick the operation by node kind,
// name new nodes and turn the chart's sticky error into the reply. Every
// failure is plain text; the save wrapper stores the chart after a success.
#include <fmt/format.h>

#include "core/builtin_executors.h"
#include "core/designer_api.h"
#include "core/save_wrappers.h"
#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchartcontract/flowchart_component.h"
#include "platform/ids.h"

namespace core {

namespace {

using platform::Request;
using platform::Response;
namespace ff = flowchart::flowchart;

constexpr ErrorStyle kPlain = ErrorStyle::kPlain;

void nodeError(Response& resp, std::string_view message, int status) { writeError(resp, kPlain, message, status); }

// False means the 400 reply is already written, so the route must return without writing another.
template <class R>
bool decode(const Request& req, Response& resp, R& record) {
  if (decodeRequest(req, record)) return true;
  nodeError(resp, kBadRequest, 400);
  return false;
}

// The conditionId counts only when the source is a condition node; for other sources it is
// ignored. JsonFields hands out the addresses of this record's own members, so its result must not
// outlive the record.
struct addNodeRequest {
  std::string handlerID, sourceNodeId, nodeKind, conditionId;
  platform::Fields JsonFields() {
    return {{"handlerID", &handlerID}, {"sourceNodeId", &sourceNodeId}, {"nodeKind", &nodeKind},
            {"conditionId", &conditionId}};
  }
};
struct nodeRequest {
  std::string handlerID, nodeId;
  platform::Fields JsonFields() { return {{"handlerID", &handlerID}, {"nodeId", &nodeId}}; }
};
struct connectRequest {
  std::string handlerID, sourceNodeId, targetNodeId, conditionId;
  platform::Fields JsonFields() {
    return {{"handlerID", &handlerID}, {"sourceNodeId", &sourceNodeId}, {"targetNodeId", &targetNodeId},
            {"conditionId", &conditionId}};
  }
};
// Shared by three routes that treat an empty conditionId differently: for a disconnect it means
// the default branch, while adding or deleting a condition refuses it.
struct conditionRequest {
  std::string handlerID, nodeId, conditionId;
  platform::Fields JsonFields() { return {{"handlerID", &handlerID}, {"nodeId", &nodeId}, {"conditionId", &conditionId}}; }
};
struct labelRequest {
  std::string handlerID, nodeId, label;
  platform::Fields JsonFields() { return {{"handlerID", &handlerID}, {"nodeId", &nodeId}, {"label", &label}}; }
};
// The meta field is a general Value so that the route can tell a missing one from an object and
// from any other JSON.
struct metaRequest {
  std::string handlerID, nodeId;
  platform::Value meta;
  platform::Fields JsonFields() { return {{"handlerID", &handlerID}, {"nodeId", &nodeId}, {"meta", &meta}}; }
};

// The label a new node of the kind gets; empty for a kind node/add refuses.
std::string_view newNodeLabel(fcc::NodeKind kind) {
  // This list decides which kinds handleAddNode accepts. A new kind also needs its lines in
  // addAfterLinear and addOnBranch; with a label alone the request would pass the check and insert
  // nothing.
  switch (kind) {
    case fcc::Condition: return "条件";
    case fcc::Process: return "执行";
    case fcc::InternalCall: return "内部调用";
    default: return {};
  }
}

// Inserts a new node of `kind` after a start, process or internal-call node.
void addAfterLinear(ff::linearNode& source, fcc::NodeKind kind, const std::string& id, std::string label) {
  // A node has one kind, so at most one of these lines runs and the label is moved only once. The
  // same holds for both groups in addOnBranch.
  if (kind == fcc::Condition) source.AddCondition(id, std::move(label));
  if (kind == fcc::Process) source.AddNext(id, std::move(label));
  if (kind == fcc::InternalCall) source.AddInternalCall(id, std::move(label));
}

// Inserts a new node of `kind` on a condition node's branch (the default
// branch for an empty condition ID).
void addOnBranch(ff::ConditionNode& source, fcc::NodeKind kind, const std::string& id, std::string label,
                 const std::string& conditionID) {
  // The return at the end of this block keeps a default-branch insert from also reaching the calls
  // that need a condition ID.
  if (conditionID.empty()) {
    if (kind == fcc::Condition) source.AddConditionDefault(id, std::move(label));
    if (kind == fcc::Process) source.AddDefault(id, std::move(label));
    if (kind == fcc::InternalCall) source.AddInternalCallDefault(id, std::move(label));
    return;
  }
  if (kind == fcc::Condition) source.AddConditionBranch(id, std::move(label), conditionID);
  if (kind == fcc::Process) source.AddBranch(id, std::move(label), conditionID);
  if (kind == fcc::InternalCall) source.AddInternalCallBranch(id, std::move(label), conditionID);
}

// The error the chart holds, as "<prefix><message>" with 500; false when
// the edit went through. The chart refuses an edit before changing
// anything, so the error stays for the designer but not for runs.
bool stickyError(Response& resp, ff::FlowChart& chart, std::string_view prefix) {
  if (!chart.Error()) return false;
  chart.MarkErrorAsRefusal();
  nodeError(resp, fmt::format("{}{}", prefix, *chart.Error()), 500);
  return true;
}

}  // namespace

// Picks the insert by the source node's type and the new node's kind, under an ID made here. The
// insert calls return nothing, so success is read from the chart's error afterwards.
void ChartAPI::handleAddNode(Request& req, Response& resp) {
  addNodeRequest r;
  if (!decode(req, resp, r)) return;
  auto t = findChart(resp, kPlain, r.handlerID);
  if (!t) return;
  auto source = findNode(resp, kPlain, *t, r.sourceNodeId, "源节点不存在");
  if (!source) return;
  const fcc::NodeKind kind = fcc::NodeKindFromString(r.nodeKind);
  const std::string_view label = newNodeLabel(kind);
  // Refused before ClearError, so a request with an unknown kind leaves the error the chart
  // already holds in place.
  if (label.empty()) return nodeError(resp, "不支持的节点类型", 400);
  const std::string id = platform::NewUUID();
  // The chart keeps its error until it is cleared. Without this, a refusal left from an earlier
  // edit would make stickyError report this one as failed. The delete and connect routes clear it
  // for the same reason.
  t->chart->ClearError();
  if (auto* linear = dynamic_cast<ff::linearNode*>(source.get())) {
    addAfterLinear(*linear, kind, id, std::string(label));
  } else if (auto* condition = dynamic_cast<ff::ConditionNode*>(source.get())) {
    addOnBranch(*condition, kind, id, std::string(label), r.conditionId);
  } else {
    return nodeError(resp, "不支持的源节点类型", 400);
  }
  if (stickyError(resp, *t->chart, "创建节点失败：")) return;
  // Comes after the error check, so a refused node gets no executor and no index entry. Other
  // kinds start without either.
  if (kind == fcc::InternalCall) {
    ensureBuiltinInternalCallExecutor(t->chart.get(), id);
    app_.RegisterExecutorID(r.handlerID, id);
  }
  writeJSON(resp, jsonObject().SetString("nodeId", id).SetString("status", "ok").Json());
}

// Only process, internal-call and condition nodes can be deleted. Any other node, the start node
// included, gets a 400.
void ChartAPI::handleDeleteNode(Request& req, Response& resp) {
  nodeRequest r;
  if (!decode(req, resp, r)) return;
  auto t = findChart(resp, kPlain, r.handlerID);
  if (!t) return;
  auto node = findNode(resp, kPlain, *t, r.nodeId);
  if (!node) return;
  t->chart->ClearError();
  if (auto* p = dynamic_cast<ff::ProcessNode*>(node.get())) {
    p->Delete();
  } else if (auto* c = dynamic_cast<ff::InternalCallNode*>(node.get())) {
    c->Delete();
  } else if (auto* cond = dynamic_cast<ff::ConditionNode*>(node.get())) {
    cond->Delete();
  } else {
    return nodeError(resp, "不支持的节点类型", 400);
  }
  if (stickyError(resp, *t->chart, "删除节点失败：")) return;
  // The local pointer keeps the node alive after Delete, so its executor can still be asked
  // whether it used components. If so, the application's component sets are rebuilt and the
  // changed usage is stored.
  if (dynamic_cast<fcc::ComponentAwareExecutor*>(node->GetExecutor().get())) {
    app_.buildApplicationComponents();
    requestUsageStores(app_, node->GetExecutor());  // the executor's Clear released its usage
  }
  writeStatusOK(resp);
}

// Looks up only the source node. The target ID is handed to the chart, whose refusal comes back
// through stickyError.
void ChartAPI::handleConnectNode(Request& req, Response& resp) {
  connectRequest r;
  if (!decode(req, resp, r)) return;
  auto t = findChart(resp, kPlain, r.handlerID);
  if (!t) return;
  auto source = findNode(resp, kPlain, *t, r.sourceNodeId, "源节点不存在");
  if (!source) return;
  // Nothing may lead into the start node, so this is refused before the chart is touched. A chart
  // without a start node skips the test.
  if (const auto start = t->chart->Start(); start && r.targetNodeId == start->ID()) {
    return nodeError(resp, "不能连接到开始节点", 400);
  }
  t->chart->ClearError();
  if (auto* linear = dynamic_cast<ff::linearNode*>(source.get())) {
    linear->ConnectTo(r.targetNodeId);
  } else if (auto* condition = dynamic_cast<ff::ConditionNode*>(source.get())) {
    // An empty condition ID means the default branch, as when adding or disconnecting a node.
    if (r.conditionId.empty()) {
      condition->ConnectDefaultTo(r.targetNodeId);
    } else {
      condition->ConnectBranchTo(r.conditionId, r.targetNodeId);
    }
  } else {
    return nodeError(resp, "不支持的源节点类型", 400);
  }
  if (stickyError(resp, *t->chart, "连线失败：")) return;
  writeStatusOK(resp);
}

// Removes the outgoing link: the single one of a linear node, or the named or default branch of a
// condition node. The conditionId is ignored for a linear node.
void ChartAPI::handleDisconnectNode(Request& req, Response& resp) {
  conditionRequest r;
  if (!decode(req, resp, r)) return;
  auto t = findChart(resp, kPlain, r.handlerID);
  if (!t) return;
  auto node = findNode(resp, kPlain, *t, r.nodeId);
  if (!node) return;
  t->chart->ClearError();
  if (auto* linear = dynamic_cast<ff::linearNode*>(node.get())) {
    linear->Disconnect();
  } else if (auto* condition = dynamic_cast<ff::ConditionNode*>(node.get())) {
    if (r.conditionId.empty()) {
      condition->DisconnectDefault();
    } else {
      condition->DisconnectBranch(r.conditionId);
    }
  } else {
    return nodeError(resp, "不支持的节点类型", 400);
  }
  writeStatusOK(resp);
}

void ChartAPI::handleUpdateNodeLabel(Request& req, Response& resp) {
  labelRequest r;
  if (!decode(req, resp, r)) return;
  auto t = findChart(resp, kPlain, r.handlerID);
  if (!t) return;
  auto node = findNode(resp, kPlain, *t, r.nodeId);
  if (!node) return;
  // The reply is a success for the end node too, so a caller cannot tell from it that the label
  // stayed.
  if (node->NodeKind() != fcc::End) node->SetLabel(r.label);  // the end node keeps its label
  writeStatusOK(resp);
}

void ChartAPI::handleUpdateNodeMeta(Request& req, Response& resp) {
  metaRequest r;
  if (!decode(req, resp, r)) return;
  // "meta" is an object of values (or left out); any other JSON is a bad request.
  if (!r.meta.is_null() && !r.meta.is_map()) return nodeError(resp, kBadRequest, 400);
  auto t = findChart(resp, kPlain, r.handlerID);
  if (!t) return;
  // A missing or null meta gives null here and changes nothing, yet the reply is a success. An
  // empty object {} is still a map, so it is passed on to the chart.
  if (const platform::Map* meta = r.meta.if_map()) t->chart->SetNodeMetaData(r.nodeId, *meta);
  writeStatusOK(resp);
}

// Registers a branch ID on a condition node without adding a node to the branch.
// RegisterConditionID returns its own status, so the chart's sticky error is neither cleared nor
// read here.
void ChartAPI::handleTestAddCondition(Request& req, Response& resp) {
  conditionRequest r;
  if (!decode(req, resp, r)) return;
  if (r.conditionId.empty()) return nodeError(resp, "条件 ID 不能为空", 400);
  auto t = findChart(resp, kPlain, r.handlerID);
  if (!t) return;
  auto node = findNode(resp, kPlain, *t, r.nodeId);
  if (!node) return;
  auto* condition = dynamic_cast<ff::ConditionNode*>(node.get());
  if (!condition) return nodeError(resp, "非条件节点", 400);
  if (auto st = condition->RegisterConditionID(r.conditionId); !st) {
    return nodeError(resp, fmt::format("添加条件失败：{}", st.error()), 500);
  }
  writeStatusOK(resp);
}

void ChartAPI::handleTestDeleteCondition(Request& req, Response& resp) {
  conditionRequest r;
  if (!decode(req, resp, r)) return;
  // An empty ID stands for the default branch in the other routes, and that branch cannot be
  // removed.
  if (r.conditionId.empty()) return nodeError(resp, "默认条件不能删除", 400);
  auto t = findChart(resp, kPlain, r.handlerID);
  if (!t) return;
  auto node = findNode(resp, kPlain, *t, r.nodeId);
  if (!node) return;
  auto* condition = dynamic_cast<ff::ConditionNode*>(node.get());
  if (!condition) return nodeError(resp, "非条件节点", 400);
  if (auto st = condition->UnregisterConditionID(r.conditionId); !st) {
    return nodeError(resp, fmt::format("删除条件失败：{}", st.error()), 500);
  }
  writeStatusOK(resp);
}

}  // namespace core
