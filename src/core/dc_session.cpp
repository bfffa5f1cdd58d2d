/*
 * Tracks the contract paths that each holder creates on a node, so that closing the session can
 * remove the unwanted ones. BeginSession puts an empty recorder into the node's table, AddPath
 * appends to it, and CommitSession or CancelSession deletes paths and then erases the recorder.
 * The table is one map shared between the node's metadata and tables_, so a change made through
 * either is seen by both. Deletions go through the chart's data contract under the holder key, and
 * their failures are ignored.
 */
#include "core/dc_session.h"

#include <algorithm>

#include "datacontract/data_contract.h"
#include "flowchart/flowchart/flow_chart.h"

namespace core {

using platform::Errorf;
using platform::Status;

namespace {

constexpr std::string_view kSessionsKey = "dc_sessions";
constexpr std::string_view kCreatedPaths = "created_paths";

// The recorded paths of a recorder ({"created_paths": list or null}).
std::vector<std::string> createdPaths(const platform::Value& recorder) {
  // A recorder of the wrong shape, a missing key or a null list gives an empty result, and entries
  // that are not strings are skipped. The strings are copied, so callers can loop over them
  // without touching the recorder.
  std::vector<std::string> out;
  const platform::Map* m = recorder.if_map();
  if (!m) return out;
  auto it = m->find(kCreatedPaths);
  if (it == m->end()) return out;
  if (const platform::List* l = it->second.if_list()) {
    for (const platform::Value& v : *l) {
      if (const std::string* s = v.if_string()) out.push_back(*s);
    }
  }
  return out;
}

// The list starts as null; AddPath turns it into a real list when the first path arrives.
platform::Value newRecorder() {
  return platform::Value(platform::MakeMap({{std::string(kCreatedPaths), platform::Value()}}));
}

}  // namespace

platform::MapPtr DCSessionManager::_getSessions(flowchart::flowchart::FlowChart& chart, const std::string& nodeID) {
  // Every look drops the tables whose node or chart has gone, whatever node
  // it is for: a designer who keeps opening pages of new nodes must not
  // leave one table behind per node.
  std::erase_if(tables_, [](const platform::MapPtr& t) { return t.use_count() == 1; });
  const platform::MapPtr meta = chart.GetNodeMetaData(nodeID, {std::string(kSessionsKey)});
  if (!meta) return nullptr;
  auto it = meta->find(kSessionsKey);
  if (it == meta->end()) return nullptr;
  if (!it->second.is_map()) return nullptr;
  const platform::MapPtr& table = it->second.as_map();
  // Pointers are compared, not contents, so an equal-looking map that is not in tables_ is treated
  // as no session at all.
  for (const auto& t : tables_) {
    if (t == table) return table;
  }
  return nullptr;
}

platform::MapPtr DCSessionManager::_ensureSessions(flowchart::flowchart::FlowChart& chart, const std::string& nodeID) {
  if (platform::MapPtr table = _getSessions(chart, nodeID)) return table;
  auto table = platform::MakeRef<platform::Map>();
  // A node the chart does not hold gets a table attached nowhere, and so
  // kept nowhere.
  if (!chart.GetNode(nodeID)) return table;
  // The metadata has to share this very map: _getSessions recognises it by pointer, and drops it
  // from tables_ once no other reference is left.
  tables_.push_back(table);
  platform::Map merge;
  merge[std::string(kSessionsKey)] = platform::Value(table);
  chart.SetNodeMetaData(nodeID, merge);
  return table;
}

// Without a contract the result is an empty definor, which callers must test before use.
datacontract::ParamDefinor DCSessionManager::_getParamDefinor(flowchart::flowchart::FlowChart& chart) {
  const auto dc = chart.DataContract();
  return dc ? dc->ParamDefinor() : datacontract::ParamDefinor();
}

Status DCSessionManager::BeginSession(flowchart::flowchart::FlowChart& chart, const std::string& nodeID,
                                      const std::string& holderKey) {
  const platform::MapPtr table = _ensureSessions(chart, nodeID);
  // The old paths are deleted before their recorder is replaced, since the recorder is the only
  // list of them here.
  if (auto it = table->find(holderKey); it != table->end()) {
    _clearOrphan(chart, _getParamDefinor(chart), holderKey, it->second);
    table->erase(it);
  }
  (*table)[holderKey] = newRecorder();
  return platform::Ok();
}

Status DCSessionManager::AddPath(flowchart::flowchart::FlowChart& chart, const std::string& nodeID,
                                 const std::string& holderKey, const std::string& path) {
  // Unlike commit and cancel, which accept a missing session, this reports an error and never
  // creates a table.
  const platform::MapPtr table = _getSessions(chart, nodeID);
  if (!table) return Errorf("node {} 无 dc_sessions", nodeID);
  auto it = table->find(holderKey);
  if (it == table->end() || !it->second.is_map()) return Errorf("holderKey {} 无活跃 session", holderKey);
  platform::Map& recorder = *it->second.as_map();
  platform::Value& paths = recorder[std::string(kCreatedPaths)];
  if (!paths.is_list()) paths = platform::Value::NewList();
  paths.as_list()->push_back(platform::Value(path));
  return platform::Ok();
}

Status DCSessionManager::CommitSession(flowchart::flowchart::FlowChart& chart, const std::string& nodeID,
                                       const std::string& holderKey, const std::string& finalPath) {
  const platform::MapPtr table = _getSessions(chart, nodeID);
  if (!table) return platform::Ok();
  auto it = table->find(holderKey);
  if (it == table->end()) return platform::Ok();
  const std::vector<std::string> ancestors = _pathAncestors(finalPath);
  const datacontract::ParamDefinor root = _getParamDefinor(chart);
  for (const std::string& p : createdPaths(it->second)) {
    // With finalPath "data.a.b", recorded "data", "data.a" and "data.a.b" stay while "data.x" is
    // deleted. Matching is on whole paths, so "data.a.bc" would go too.
    const bool keep = p == finalPath || std::find(ancestors.begin(), ancestors.end(), p) != ancestors.end();
    if (!keep && root) _deleteSubPath(chart, root, holderKey, p);
  }
  // The session ends even when there was no root definor and so nothing was deleted.
  table->erase(holderKey);
  return platform::Ok();
}

Status DCSessionManager::CancelSession(flowchart::flowchart::FlowChart& chart, const std::string& nodeID,
                                       const std::string& holderKey) {
  const platform::MapPtr table = _getSessions(chart, nodeID);
  if (!table) return platform::Ok();
  auto it = table->find(holderKey);
  if (it == table->end()) return platform::Ok();
  _clearOrphan(chart, _getParamDefinor(chart), holderKey, it->second);
  table->erase(holderKey);
  return platform::Ok();
}

void DCSessionManager::_clearOrphan(flowchart::flowchart::FlowChart& chart, const datacontract::ParamDefinor& root,
                                    const std::string& holderKey, const platform::Value& recorder) {
  if (!root) return;
  for (const std::string& p : createdPaths(recorder)) _deleteSubPath(chart, root, holderKey, p);
}

void DCSessionManager::_deleteSubPath(flowchart::flowchart::FlowChart& chart, const datacontract::ParamDefinor& root,
                                      const std::string& holderKey, const std::string& path) {
  // Failures (no such key, no such registration) are of no interest here:
  // the goal is only that this holder no longer holds the path.
  const auto dot = path.rfind('.');
  if (dot == std::string::npos) {
    (void)root.DelParam(holderKey, path, datacontract::ParamInputType_ProcessorFilled);
    (void)root.DelParam(holderKey, path, datacontract::ParamInputType_UserInput);
    return;
  }
  // A nested path is removed from its parent: "data.a.b" looks up "data.a" and deletes key "b"
  // there. If the parent no longer resolves, there is nothing to do.
  const auto dc = chart.DataContract();
  if (!dc) return;
  auto parent = dc->ParamDefinorFromPath(path.substr(0, dot));
  if (!parent || !*parent) return;
  const std::string key = path.substr(dot + 1);
  (void)parent->DelParam(holderKey, key, datacontract::ParamInputType_ProcessorFilled);
  (void)parent->DelParam(holderKey, key, datacontract::ParamInputType_UserInput);
}

std::vector<std::string> DCSessionManager::_pathAncestors(const std::string& path) {
  std::vector<std::string> out;
  // Cuts before every dot, so the path itself is never included and a path without dots, such as
  // "data", has no ancestors.
  for (size_t i = path.find('.'); i != std::string::npos; i = path.find('.', i + 1)) out.push_back(path.substr(0, i));
  return out;
}

}  // namespace core
