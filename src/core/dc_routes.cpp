// The data-contract routes: the contract as a tree for field pickers,
// adding fields and object or array nodes, removing one holder's use of a
// node, and the editing sessions through which a picker keeps the node it
// chose and drops the others it created. dc/tree and dc/add-field answer
// failures as plain text, the others as {"error": ...}.
#include <fmt/format.h>

#include "core/dc_session.h"
#include "core/designer_api.h"
#include "datacontract/data_contract.h"
#include "flowchart/flowchart/flow_chart.h"
#include "platform/gofmt.h"

namespace core {

namespace {

using platform::Request;
using platform::Response;

constexpr ErrorStyle kPlain = ErrorStyle::kPlain;
constexpr ErrorStyle kJSON = ErrorStyle::kJSON;

// The holder under which dc/add-field registers the fields it adds.
constexpr std::string_view kEditorID = "dc-editor";

template <class R>
bool decode(const Request& req, Response& resp, ErrorStyle style, R& record) {
  if (decodeRequest(req, record)) return true;
  writeError(resp, style, kBadRequest, 400);
  return false;
}

struct treeRequest {
  std::string handlerID;
  platform::Fields JsonFields() { return {{"handlerID", &handlerID}}; }
};
struct addFieldRequest {
  std::string handlerID, parentPath, fieldName;
  int fieldType = 0;
  platform::Fields JsonFields() {
    return {{"handlerID", &handlerID}, {"parentPath", &parentPath}, {"fieldName", &fieldName}, {"fieldType", &fieldType}};
  }
};
struct addSubDefinorRequest {
  std::string handlerID, parentPath, name, definorType;
  int inputType = 0;
  std::string executorID, dcfieldholderKey, sessionExecutorID, sessionHolderKey;
  platform::Fields JsonFields() {
    return {{"handlerID", &handlerID},
            {"parentPath", &parentPath},
            {"name", &name},
            {"definorType", &definorType},
            {"inputType", &inputType},
            {"executorID", &executorID},
            {"dcfieldholderKey", &dcfieldholderKey},
            {"session_executorID", &sessionExecutorID},
            {"session_holderKey", &sessionHolderKey}};
  }
};
struct deleteNodeRequest {
  std::string handlerID, path, executorID, dcfieldholderKey;
  platform::Fields JsonFields() {
    return {{"handlerID", &handlerID}, {"path", &path}, {"executorID", &executorID}, {"dcfieldholderKey", &dcfieldholderKey}};
  }
};
struct sessionRequest {
  std::string handlerID, executorID, dcfieldholderKey, finalPath;
  platform::Fields JsonFields() {
    return {{"handlerID", &handlerID},
            {"executorID", &executorID},
            {"dcfieldholderKey", &dcfieldholderKey},
            {"finalPath", &finalPath}};
  }
};

std::string treeJSON(const std::vector<plugincontract::DataTreeNode>& tree) {
  platform::JsonWriter w;
  w.BeginArray();
  for (const auto& n : tree) plugincontract::WriteJSON(w, n);
  w.EndArray();
  return w.Take();
}

// The chart's contract, or nullptr after answering 500 "DataContract 未就绪".
std::shared_ptr<datacontract::DataContract> contractOf(Response& resp, ErrorStyle style, const FlowChartPtr& chart) {
  auto dc = chart->DataContract();
  if (!dc) writeError(resp, style, "DataContract 未就绪", 500);
  return dc;
}

// The definor at `path`, or an empty handle after answering 400.
datacontract::ParamDefinor parentAt(Response& resp, ErrorStyle style, const datacontract::DataContract& dc,
                                    const std::string& path) {
  auto parent = dc.ParamDefinorFromPath(path);
  if (!parent) {
    writeError(resp, style, fmt::format("父路径 {} 无效: {}", platform::Quote(path), parent.error()), 400);
    return {};
  }
  return *parent;
}

std::string pathReply(const std::string& path) {
  return jsonObject().SetString("path", path).SetString("status", "ok").Json();
}

}  // namespace

void ChartAPI::handleDCTree(Request& req, Response& resp) {
  treeRequest r;
  if (!decode(req, resp, kPlain, r)) return;
  if (!findChart(resp, kPlain, r.handlerID)) return;
  auto tree = app_.GetDataTree(r.handlerID);
  if (!tree) {
    return writeJSON(resp, jsonObject().SetString("error", tree.error().message()).Set("tree", "[]").Json());
  }
  writeJSON(resp, jsonObject().Set("tree", treeJSON(*tree)).Json());
}

void ChartAPI::handleDCAddField(Request& req, Response& resp) {
  addFieldRequest r;
  if (!decode(req, resp, kPlain, r)) return;
  if (r.fieldName.empty()) return writeError(resp, kPlain, "字段名不能为空", 400);
  // A dot separates the parts of a path: a name holding one could never be
  // found (nor removed) again.
  if (r.fieldName.find('.') != std::string::npos) return writeError(resp, kPlain, fmt::format("字段名 {} 不能包含 .", platform::Quote(r.fieldName)), 400);
  if (r.fieldType < datacontract::FieldType_Unknown || r.fieldType > datacontract::FieldType_Time) {
    return writeError(resp, kPlain, fmt::format("不支持的字段类型 {}", r.fieldType), 400);
  }
  auto t = findChart(resp, kPlain, r.handlerID);
  if (!t) return;
  auto dc = contractOf(resp, kPlain, t->chart);
  if (!dc) return;
  auto parent = parentAt(resp, kPlain, *dc, r.parentPath);
  if (!parent) return;
  if (auto f = parent.AddParam(kEditorID, kEditorID, r.fieldName, static_cast<datacontract::FieldType>(r.fieldType),
                               datacontract::ParamInputType_UserInput);
      !f) {
    // A name taken by another kind or type, or a type left unknown: the
    // caller's to change.
    return writeError(resp, kPlain, fmt::format("添加字段失败: {}", f.error()), 400);
  }
  writeJSON(resp, pathReply(r.parentPath + "." + r.fieldName));
}

void ChartAPI::handleDCAddSubDefinor(Request& req, Response& resp) {
  addSubDefinorRequest r;
  if (!decode(req, resp, kJSON, r)) return;
  if (r.name.empty()) return writeError(resp, kJSON, "路径名不能为空", 400);
  // As for a field: a dot in the name would make a node no path can reach.
  if (r.name.find('.') != std::string::npos) return writeError(resp, kJSON, fmt::format("路径名 {} 不能包含 .", platform::Quote(r.name)), 400);
  if (r.executorID.empty() || r.dcfieldholderKey.empty()) {
    return writeError(resp, kJSON, "executorID 和 dcfieldholderKey 不能为空", 400);
  }
  auto t = findChart(resp, kJSON, r.handlerID);
  if (!t) return;
  auto dc = contractOf(resp, kJSON, t->chart);
  if (!dc) return;
  datacontract::ParamDefinorType type;
  if (r.definorType == "array") {
    type = datacontract::ParamDefinorType_Array;
  } else if (r.definorType == "object") {
    type = datacontract::ParamDefinorType_Object;
  } else {
    return writeError(resp, kJSON, "不支持的 definorType: " + r.definorType, 400);
  }
  auto parent = parentAt(resp, kJSON, *dc, r.parentPath);
  if (!parent) return;
  if (auto sub = parent.AddSubDefinor(r.executorID, r.dcfieldholderKey, r.name, type,
                                      static_cast<datacontract::ParamInputType>(r.inputType));
      !sub) {
    return writeError(resp, kJSON, fmt::format("新建子路径失败: {}", sub.error()), 400);
  }
  const std::string path = r.parentPath + "." + r.name;
  if (!r.sessionExecutorID.empty() && !r.sessionHolderKey.empty()) {
    // Without an open session the path is simply not recorded.
    (void)app_.DCSessionMgr().AddPath(*t->chart, r.sessionExecutorID, r.sessionHolderKey, path);
  }
  writeJSON(resp, pathReply(path));
}

void ChartAPI::handleDCDeleteNode(Request& req, Response& resp) {
  deleteNodeRequest r;
  if (!decode(req, resp, kJSON, r)) return;
  if (r.path.empty() || r.executorID.empty() || r.dcfieldholderKey.empty()) {
    return writeError(resp, kJSON, "path/executorID/dcfieldholderKey 不能为空", 400);
  }
  const size_t dot = r.path.rfind('.');
  if (dot == std::string::npos) return writeError(resp, kJSON, "路径格式无效", 400);
  auto t = findChart(resp, kJSON, r.handlerID);
  if (!t) return;
  auto dc = contractOf(resp, kJSON, t->chart);
  if (!dc) return;
  auto parent = parentAt(resp, kJSON, *dc, r.path.substr(0, dot));
  if (!parent) return;
  const std::string name = r.path.substr(dot + 1);
  // A field a node's configuration still uses stays: the node would go on
  // showing and running it without its registration.
  const std::string parentPath = r.path.substr(0, dot);
  for (const auto& [id, node] : t->chart->nodes()) {
    const auto* user = dynamic_cast<const flowchart::flowchartcontract::ContractFieldUser*>(node->GetExecutor().get());
    if (user && user->UsesContractField(parentPath, name, r.dcfieldholderKey)) {
      return writeError(resp, kJSON,
                        fmt::format("字段 {} 仍被节点 {} 使用，不能删除（请先在该节点中移除它）", r.path,
                                    platform::Quote(id)),
                        400);
    }
  }
  auto filled = parent.DelParam(r.dcfieldholderKey, name, datacontract::ParamInputType_ProcessorFilled);
  auto input = parent.DelParam(r.dcfieldholderKey, name, datacontract::ParamInputType_UserInput);
  if (!filled && !input) {
    return writeError(resp, kJSON, fmt::format("删除失败: {} / {}", filled.error(), input.error()), 500);
  }
  writeStatusOK(resp);
}

void ChartAPI::handleDCBeginSession(Request& req, Response& resp) {
  sessionRequest r;
  if (!decode(req, resp, kJSON, r)) return;
  if (r.executorID.empty() || r.dcfieldholderKey.empty()) {
    return writeError(resp, kJSON, "executorID 和 dcfieldholderKey 不能为空", 400);
  }
  auto t = findChart(resp, kJSON, r.handlerID);
  if (!t) return;
  (void)app_.DCSessionMgr().BeginSession(*t->chart, r.executorID, r.dcfieldholderKey);  // never fails
  writeStatusOK(resp);
}

void ChartAPI::handleDCCommitSession(Request& req, Response& resp) {
  sessionRequest r;
  if (!decode(req, resp, kJSON, r)) return;
  auto t = findChart(resp, kJSON, r.handlerID);
  if (!t) return;
  (void)app_.DCSessionMgr().CommitSession(*t->chart, r.executorID, r.dcfieldholderKey, r.finalPath);  // never fails
  writeStatusOK(resp);
}

void ChartAPI::handleDCCancelSession(Request& req, Response& resp) {
  sessionRequest r;
  if (!decode(req, resp, kJSON, r)) return;
  auto t = findChart(resp, kJSON, r.handlerID);
  if (!t) return;
  (void)app_.DCSessionMgr().CancelSession(*t->chart, r.executorID, r.dcfieldholderKey);  // never fails
  writeStatusOK(resp);
}

}  // namespace core
