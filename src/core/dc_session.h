// Data-contract editing sessions: while a node's configuration page is open
// it may create containers in the handler's contract; a session remembers
// every path created for one executor part (node ID and holder key), so that
// the page's close keeps what was finally chosen and removes the rest.
//
// Sessions live in the node's metadata under "dc_sessions" (holder key ->
// {"created_paths": [...]}) and so are saved with the chart. Only tables made
// by this manager count as open sessions: a value restored from stored JSON
// is plain data, so sessions end with the process.
//
// Callers hold the App's lock exclusively (designer routes).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "datacontract/param_definor.h"
#include "platform/error.h"
#include "platform/value.h"

namespace flowchart::flowchart {
class FlowChart;
}

namespace core {

class App;

class DCSessionManager {
 public:
  explicit DCSessionManager(App* app) : app_(app) {}

  // Opens a fresh session, first removing the paths of an open session of
  // the same holder. Never fails.
  platform::Status BeginSession(flowchart::flowchart::FlowChart& chart, const std::string& nodeID,
                                const std::string& holderKey);
  // Records one created path in the open session.
  platform::Status AddPath(flowchart::flowchart::FlowChart& chart, const std::string& nodeID,
                           const std::string& holderKey, const std::string& path);
  // Ends the session, keeping the final path and its ancestors and removing
  // every other recorded path. Never fails.
  platform::Status CommitSession(flowchart::flowchart::FlowChart& chart, const std::string& nodeID,
                                 const std::string& holderKey, const std::string& finalPath);
  // Ends the session, removing every recorded path. Never fails.
  platform::Status CancelSession(flowchart::flowchart::FlowChart& chart, const std::string& nodeID,
                                 const std::string& holderKey);

  // data.a.b -> [data, data.a].
  static std::vector<std::string> _pathAncestors(const std::string& path);

  // How many session tables the manager keeps (tests).
  size_t TEST_KeptTables() const { return tables_.size(); }

 private:
  platform::MapPtr _getSessions(flowchart::flowchart::FlowChart& chart, const std::string& nodeID);
  platform::MapPtr _ensureSessions(flowchart::flowchart::FlowChart& chart, const std::string& nodeID);
  void _clearOrphan(flowchart::flowchart::FlowChart& chart, const datacontract::ParamDefinor& root,
                    const std::string& holderKey, const platform::Value& recorder);
  void _deleteSubPath(flowchart::flowchart::FlowChart& chart, const datacontract::ParamDefinor& root,
                      const std::string& holderKey, const std::string& path);
  static datacontract::ParamDefinor _getParamDefinor(flowchart::flowchart::FlowChart& chart);

  App* app_;
  // The session tables this manager made; only those count as live. A table
  // held here alone is gone from its chart and is dropped at the next look.
  std::vector<platform::MapPtr> tables_;
};

}  // namespace core
