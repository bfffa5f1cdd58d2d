// The chart JSON: building the export record from a live chart, writing it,
// and rebuilding a live chart from it with its executors re-created through
// the executor registry.
#include <optional>

#include "flowchart/flowchart/chart_backend.h"
#include "flowchart/flowchart/chart_export.h"
#include "flowchart/flowchart/condition_id_provider.h"
#include "flowchart/flowchart/flow_chart.h"
#include "platform/gofmt.h"
#include "platform/json_scan.h"
#include "platform/log.h"

namespace flowchart::flowchart {

using platform::Errorf;
using platform::Quote;
using platform::Result;
using platform::Status;
using platform::Wrapf;

namespace {

// --- reading ---

struct calledFlowDTO {
  std::string CallID;
  std::string TargetHandlerID;

  platform::Fields JsonFields() { return {{"callId", &CallID}, {"targetHandlerId", &TargetHandlerID}}; }
};

// Read-side form of NodeExport. The two maps are optional here, so an absent key stays distinct
// from an empty object until toMapPtr turns them into pointers.
struct nodeDTO {
  std::string ID, Label, ExecName, NodeKind, PluginName, PluginDisplayMode;
  std::optional<platform::Map> ExecConfig;
  std::optional<NextNodeExport> NextNode;
  std::vector<NextNodeExport> NextNodes;
  std::vector<calledFlowDTO> CalledFlows;
  std::optional<platform::Map> Meta;

  platform::Fields JsonFields() {
    return {{"id", &ID},
            {"label", &Label},
            {"execName", &ExecName},
            {"nodeKind", &NodeKind},
            {"pluginName", &PluginName},
            {"pluginDisplayMode", &PluginDisplayMode},
            {"execConfig", &ExecConfig},
            {"nextNode", &NextNode},
            {"nextNodes", &NextNodes},
            {"calledFlows", &CalledFlows},
            {"meta", &Meta}};
  }
};

// The contract is kept as raw text, so its content is not interpreted here;
// FlowChart::UnmarshalJSON later hands that text to the contract's own reader.
struct chartDTO {
  std::string Name, Description;
  platform::RawJson DataContract;
  std::vector<nodeDTO> Nodes;

  platform::Fields JsonFields() {
    return {{"name", &Name}, {"description", &Description}, {"dataContract", &DataContract}, {"nodes", &Nodes}};
  }
};

// Moves the map out of `m`, so call it once per field. An absent map gives nullptr, while a
// present but empty one gives a pointer to an empty map; hasEntries treats both as nothing to
// write.
platform::MapPtr toMapPtr(std::optional<platform::Map>& m) {
  return m ? platform::MakeRef<platform::Map>(std::move(*m)) : nullptr;
}

// --- writing ---

bool hasEntries(const platform::MapPtr& m) { return m && !m->empty(); }

// The target is written even when empty, while an empty condition ID is left out. A default branch
// without target thus becomes {"targetNodeId":""}.
void writeNextNode(platform::JsonWriter& w, const NextNodeExport& n) {
  w.BeginObject();
  w.Key("targetNodeId").String(n.TargetNodeID);
  if (!n.ConditionID.empty()) w.Key("conditionId").String(n.ConditionID);
  w.EndObject();
}

// The export of the fields every node kind has.
NodeExport exportNode(const flowNode& node, const std::vector<std::string>& metaKeys) {
  NodeExport out;
  out.ID = node.ID();
  out.Label = node.Label();
  out.NodeKind = fcc::String(node.NodeKind());
  out.PluginName = node.GetPluginName();
  // A node without executor still exports its plugin name, but leaves the executor's name empty
  // and its configuration null.
  if (auto executor = node.GetExecutor()) {
    out.ExecName = executor->Name();
    out.ExecConfig = executor->Config();
  }
  const auto& meta = node.getMeta();
  // An empty key list means all metadata. The filter is only asked when there are keys to select
  // and metadata to select from.
  out.Meta = metaKeys.empty() || !meta ? meta : node.getMetaKeys(metaKeys);
  return out;
}

// Makes one node's executor from its stored settings, components injected.
Result<std::shared_ptr<fcc::Executor>> restoreExecutor(const std::string& pluginName, const platform::MapPtr& config,
                                                       const fcc::ExecutorRegistry* registry,
                                                       std::shared_ptr<fcc::NodeBackend> backend,
                                                       const fcc::ComponentRegistry* components) {
  // Restoring is refused here, before the backend is moved away, as nothing can create an executor
  // without a registry. The error goes to restoreOnto, which logs it.
  if (!registry) return Errorf("无法恢复执行器 {}：registry 为 nil", Quote(pluginName));
  TRY_ASSIGN(auto executor, registry->Create(pluginName, config, std::move(backend)));
  // Creation may succeed and still hand back a null executor; that must be caught before the
  // dereference in the next statement.
  if (!executor) return Errorf("无法恢复执行器 {}：插件未返回执行器", Quote(pluginName));
  injectComponents(*executor, components);
  return executor;
}

}  // namespace

void WriteJSON(platform::JsonWriter& w, const NodeExport& node) {
  w.BeginObject();
  w.Key("id").String(node.ID);
  w.Key("label").String(node.Label);
  w.Key("execName").String(node.ExecName);
  w.Key("nodeKind").String(node.NodeKind);
  if (!node.PluginName.empty()) w.Key("pluginName").String(node.PluginName);
  if (!node.PluginDisplayMode.empty()) w.Key("pluginDisplayMode").String(node.PluginDisplayMode);
  // An empty configuration is dropped just like a null one, so after writing and reading back both
  // are nullptr.
  if (hasEntries(node.ExecConfig)) w.Key("execConfig").Write(platform::Value(node.ExecConfig));
  if (node.NextNode) {
    w.Key("nextNode");
    writeNextNode(w, *node.NextNode);
  }
  if (!node.NextNodes.empty()) {
    w.Key("nextNodes").BeginArray();
    for (const auto& n : node.NextNodes) writeNextNode(w, n);
    w.EndArray();
  }
  if (!node.CalledFlows.empty()) {
    w.Key("calledFlows").BeginArray();
    for (const auto& f : node.CalledFlows) fcc::WriteJSON(w, f);
    w.EndArray();
  }
  if (hasEntries(node.Meta)) w.Key("meta").Write(platform::Value(node.Meta));
  w.EndObject();
}

void WriteJSON(platform::JsonWriter& w, const ChartExport& doc) {
  w.BeginObject();
  w.Key("name").String(doc.Name);
  w.Key("description").String(doc.Description);
  // The text goes in without quoting or escaping, so DataContract must already be one complete
  // JSON value, or the whole document becomes unreadable.
  if (!doc.DataContract.empty()) w.Key("dataContract").Raw(doc.DataContract);
  w.Key("nodes").BeginArray();
  for (const auto& node : doc.Nodes) WriteJSON(w, node);
  w.EndArray();
  w.EndObject();
}

Result<std::string> MarshalJSON(const ChartExport& doc) {
  platform::JsonWriter w;
  WriteJSON(w, doc);
  // The writer remembers a failure, so the write functions return nothing and one check at the end
  // is enough. It must come before Take, or a broken document would be returned as a success.
  if (const platform::Error* err = w.error()) return std::unexpected(*err);
  return w.Take();
}

Result<ChartExport> ParseChartExport(std::string_view text) {
  // The whole text must be valid; the record reader alone would stop after
  // the first value.
  if (std::string syntax = platform::json_internal::SyntaxError(text, platform::json_internal::ScanMode::kWholeText);
      !syntax.empty()) {
    return std::unexpected(platform::Error(std::move(syntax)));
  }
  chartDTO dto;
  // The syntax has been checked by now, so a failure here concerns how the values fit the record,
  // such as a number given for "label".
  TRY(platform::DecodeJson(text, dto));
  ChartExport doc;
  doc.Name = std::move(dto.Name);
  doc.Description = std::move(dto.Description);
  doc.DataContract = std::move(dto.DataContract.text);
  doc.Nodes.reserve(dto.Nodes.size());
  for (auto& n : dto.Nodes) {
    NodeExport node;
    node.ID = std::move(n.ID);
    node.Label = std::move(n.Label);
    node.ExecName = std::move(n.ExecName);
    node.NodeKind = std::move(n.NodeKind);
    node.PluginName = std::move(n.PluginName);
    node.PluginDisplayMode = std::move(n.PluginDisplayMode);
    node.ExecConfig = toMapPtr(n.ExecConfig);
    node.NextNode = std::move(n.NextNode);
    node.NextNodes = std::move(n.NextNodes);
    for (auto& f : n.CalledFlows) {
      node.CalledFlows.push_back(fcc::CalledFlow{std::move(f.CallID), std::move(f.TargetHandlerID)});
    }
    node.Meta = toMapPtr(n.Meta);
    doc.Nodes.push_back(std::move(node));
  }
  return doc;
}

ChartExport FlowChart::ToExport(const std::vector<std::string>& metaKeys) const {
  ChartExport doc;
  doc.Name = Name;
  doc.Description = Description;
  if (dataContract_) doc.DataContract = dataContract_->MarshalJSON();
  // Room for the start and end node, which are held outside nodes_.
  doc.Nodes.reserve(nodes_.size() + 2);
  // A chart left without start or end node by a failed restore exports the
  // nodes it has.
  if (startNode_) {
    NodeExport start = exportNode(*startNode_, metaKeys);
    if (auto next = startNode_->Next()) start.NextNode = NextNodeExport{next->ID(), ""};
    doc.Nodes.push_back(std::move(start));
  }
  if (endNode_) doc.Nodes.push_back(exportNode(*endNode_, metaKeys));
  for (const auto& [_, node] : nodes_) {
    NodeExport out = exportNode(*node, metaKeys);
    // The three casts are tried one after another and not as an else chain, so an internal call
    // node that is also linear exports both its successor and its called flows.
    if (const auto* linear = dynamic_cast<const linearNode*>(node.get())) {
      if (auto next = linear->Next()) out.NextNode = NextNodeExport{next->ID(), ""};
    }
    if (const auto* call = dynamic_cast<const InternalCallNode*>(node.get())) out.CalledFlows = call->GetCalledFlows();
    if (const auto* cond = dynamic_cast<const ConditionNode*>(node.get())) {
      for (const auto& entry : cond->NextNodes()) {
        // Branches hold their targets weakly. If the target of branch "yes" is gone, the branch is
        // still exported, with an empty target and condition ID "yes", and a restore accepts it as
        // a branch without target.
        auto target = entry.Node.lock();
        out.NextNodes.push_back(NextNodeExport{target ? target->ID() : "", entry.ConditionID});
      }
    }
    doc.Nodes.push_back(std::move(out));
  }
  return doc;
}

// The full qualification is needed: inside the class, the plain name would find this member and
// not the free function.
Result<std::string> FlowChart::MarshalJSON() const { return ::flowchart::flowchart::MarshalJSON(ToExport()); }

// Works in passes: parse, clear, contract, start and end node, other nodes, links, condition IDs.
// A parse failure leaves the chart untouched; a later error returns with the chart partly rebuilt.
// The chart must already be owned by a shared_ptr, because shared_from_this throws otherwise.
Status FlowChart::UnmarshalJSON(std::string_view text) {
  auto parsed = ParseChartExport(text);
  if (!parsed) return Wrapf(parsed.error(), "解析流程图 JSON 失败：{}", parsed.error());
  ChartExport& doc = *parsed;

  Name = doc.Name;
  Description = doc.Description;
  nodes_.clear();
  startNode_.reset();
  endNode_.reset();

  // The contract is restored into the object the chart already has. Without contract text in the
  // document, that object stays as it is.
  if (!doc.DataContract.empty() && dataContract_) {
    if (auto st = dataContract_->UnmarshalJSON(doc.DataContract); !st) {
      return Wrapf(st.error(), "恢复 DataContract 失败：{}", st.error());
    }
  }

  // These pointers refer into doc.Nodes, so that vector must not change until the links are made.
  const NodeExport* startEntry = nullptr;
  const NodeExport* endEntry = nullptr;
  std::vector<const NodeExport*> others;
  for (const auto& entry : doc.Nodes) {
    if (entry.NodeKind == "Start") {
      // If several entries are of kind "Start", the last one counts; the same goes for "End".
      startEntry = &entry;
    } else if (entry.NodeKind == "End") {
      endEntry = &entry;
    } else {
      others.push_back(&entry);
    }
  }
  if (!startEntry) return Errorf("流程图中缺少 Start 节点");
  if (!endEntry) return Errorf("流程图中缺少 End 节点");

  auto self = shared_from_this();
  // Gives a node its executor. A failure is logged and not returned, so one unavailable plugin
  // doesn't stop the restore: the node remains, with its links, but without executor. False covers
  // both this case and an entry that names no plugin.
  auto restoreOnto = [&](flowNode& node, const NodeExport& entry, std::shared_ptr<fcc::NodeBackend> backend,
                         std::string_view what) -> bool {
    if (entry.PluginName.empty()) return false;
    auto executor = restoreExecutor(entry.PluginName, entry.ExecConfig, executorRegistry_.get(), std::move(backend),
                                    componentRegistry_.get());
    if (!executor) {
      platform::Logf("[FlowChart] 恢复{}节点 {} 执行器失败（已跳过）：{}", what, Quote(entry.ID), executor.error());
      return false;
    }
    node.setExecutor(std::move(*executor), entry.PluginName);
    return true;
  };

  auto start = std::make_shared<StartNode>(startEntry->ID, startEntry->Label);
  start->setMeta(startEntry->Meta);
  // The node has its metadata and its place in the chart before its executor is created.
  setStartNode(start);
  restoreOnto(*start, *startEntry, std::make_shared<chartBackend>(self, start->ID()), " Start ");

  auto end = std::make_shared<EndNode>(endEntry->ID, endEntry->Label);
  end->setMeta(endEntry->Meta);
  setEndNode(end);
  restoreOnto(*end, *endEntry, std::make_shared<chartBackend>(self, end->ID()), " End ");

  // The node each entry of `others` made, or nullptr when it was not registered.
  std::vector<std::shared_ptr<flowNode>> made(others.size());
  // `made` runs parallel to `others`, so the link pass can pair each entry with its node by index.
  for (size_t i = 0; i < others.size(); ++i) {
    const NodeExport& entry = *others[i];
    std::shared_ptr<flowNode> node;
    if (entry.NodeKind == "Condition") {
      node = std::make_shared<ConditionNode>(entry.ID, entry.Label);
    } else if (entry.NodeKind == "InternalCall") {
      auto call = std::make_shared<InternalCallNode>(entry.ID, entry.Label);
      call->SetCalledFlows(entry.CalledFlows);
      node = std::move(call);
    } else {
      // Any other kind, including an empty or unknown one, becomes a process node and is not
      // rejected.
      node = std::make_shared<ProcessNode>(entry.ID, entry.Label);
    }
    node->setMeta(entry.Meta);
    registerNode(node);
    // Success is judged by whether the map now holds this very node. If two entries share ID "n1"
    // and the map keeps the first, the lookup finds a different pointer, the second is logged and
    // skipped, and its slot in `made` stays null.
    if (auto it = nodes_.find(entry.ID); it == nodes_.end() || it->second != node) {
      platform::Logf("[FlowChart] 节点 {} 注册失败（已跳过）：{}", Quote(entry.ID),
                     err_ ? err_->message() : std::string("<nil>"));
      continue;
    }
    restoreOnto(*node, entry, node->NewBackend(), "");
    made[i] = std::move(node);
  }

  // Links, once every node exists. A target is a node of the map or the end
  // node; the start node never is one.
  auto resolve = [&](const std::string& id) -> std::shared_ptr<flowNode> {
    // The map is searched first, so a node there wins over an end node with the same ID. A link to
    // the start node normally finds nothing and fails the restore.
    if (auto it = nodes_.find(id); it != nodes_.end()) return it->second;
    if (id == end->ID()) return end;
    return nullptr;
  };
  // A missing "nextNode" leaves the start node unlinked without an error, but one that names an
  // unknown node ends the restore.
  if (startEntry->NextNode) {
    const std::string& target = startEntry->NextNode->TargetNodeID;
    auto next = resolve(target);
    if (!next) return Errorf("Start 节点的后继 {} 不存在", Quote(target));
    start->setNext(next);
  }
  for (size_t i = 0; i < others.size(); ++i) {
    const auto& node = made[i];
    // Links of an entry whose node was not registered are dropped; another node with that ID keeps
    // its own.
    if (!node) continue;
    const NodeExport& entry = *others[i];
    if (auto* linear = dynamic_cast<linearNode*>(node.get())) {
      if (!entry.NextNode) continue;
      auto next = resolve(entry.NextNode->TargetNodeID);
      if (!next) return Errorf("节点 {} 的后继 {} 不存在", Quote(entry.ID), Quote(entry.NextNode->TargetNodeID));
      linear->setNext(next);
    } else if (auto* cond = dynamic_cast<ConditionNode*>(node.get())) {
      std::vector<NextNode> branches;
      branches.reserve(entry.NextNodes.size());
      for (const auto& item : entry.NextNodes) {
        std::shared_ptr<flowNode> target;
        // Only condition branches may have an empty target. An ID that is given must exist.
        if (!item.TargetNodeID.empty()) {
          target = resolve(item.TargetNodeID);
          if (!target) return Errorf("节点 {} 的后继 {} 不存在", Quote(entry.ID), Quote(item.TargetNodeID));
        }
        // Document order is kept, since the engine takes the first branch whose condition ID
        // matches.
        branches.push_back(NextNode{target, item.ConditionID});
      }
      cond->setNextNodes(std::move(branches));
    }
  }

  // Every condition node has a default entry; its executor's branches are
  // registered again (an ID the document already holds keeps its target).
  for (const auto& [_, node] : nodes_) {
    auto* cond = dynamic_cast<ConditionNode*>(node.get());
    if (!cond) continue;
    bool hasDefault = false;
    for (const auto& entry : cond->NextNodes()) hasDefault = hasDefault || entry.ConditionID.empty();
    // Runs after setNextNodes, which supplies the list checked here. With branches "yes" and "no"
    // in the document and an executor that also keeps "maybe", the first two keep their targets,
    // while the default and "maybe" are registered without one.
    if (!hasDefault) (void)cond->RegisterConditionID("");
    // The local share keeps the executor alive while `provider` points into it. A null executor or
    // one without the interface makes the cast yield null, and the document's branches stand
    // alone.
    auto executor = cond->GetExecutor();
    if (const auto* provider = dynamic_cast<const conditionIDProvider*>(executor.get())) {
      // A refusal means the document already holds the ID.
      for (const auto& id : provider->ConditionIDs()) (void)cond->RegisterConditionID(id);
    }
  }
  return platform::Ok();
}

}  // namespace flowchart::flowchart
