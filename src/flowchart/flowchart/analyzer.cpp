#include "flowchart/flowchart/analyzer.h"

#include <deque>
#include <optional>
#include <vector>

#include "flowchart/flowchart/flow_chart.h"

namespace flowchart::flowchart {

using platform::Errorf;
using platform::Result;

namespace {

using FieldSet = std::set<std::string>;

struct nodeState {
  std::optional<FieldSet> available;  // absent until the first arrival
  int pending = 0;                    // arrivals so far
};

// The successors the analysis follows: every connected link except those
// into the end node, one per link (two branches to one node are two edges).
std::vector<std::shared_ptr<flowNode>> flowSuccessors(const FlowChart& chart, const flowNode& node) {
  auto out = chart.GetSuccessors(node);
  std::erase_if(out, [](const std::shared_ptr<flowNode>& n) { return n->NodeKind() == fcc::End; });
  return out;
}

void walkDefinorForFields(const datacontract::ComplexNode& node, fieldInfo& info) {
  for (const auto& [name, child] : node.children()) {
    if (child->is_complex()) {
      walkDefinorForFields(static_cast<const datacontract::ComplexNode&>(*child), info);
      continue;
    }
    const std::string path = node.namepath() + "." + name;
    for (const auto& reg : child->Registrations()) {
      if (reg.ExecutorID.empty()) continue;
      if (datacontract::IsUserInput(reg.InputType)) info.reads[reg.ExecutorID].insert(path);
      if (datacontract::IsProcessorFilled(reg.InputType)) info.writes[reg.ExecutorID].insert(path);
    }
  }
}

std::map<std::string, int, std::less<>> computeInDegree(const FlowChart& chart) {
  std::map<std::string, int, std::less<>> inDegree;
  auto count = [&](const flowNode& node) {
    for (const auto& next : flowSuccessors(chart, node)) ++inDegree[next->ID()];
  };
  if (chart.Start()) count(*chart.Start());
  for (const auto& [_, node] : chart.nodes()) count(*node);
  return inDegree;
}

const FieldSet* lookup(const fieldsByExecutor& m, std::string_view id) {
  auto it = m.find(id);
  return it == m.end() ? nullptr : &it->second;
}

struct propagation {
  FieldSet required;
  FieldSet written;  // read by a node and written before it by another
  AvailableFields available;
};

// Walks the chart from the start node. A node becomes ready once every edge
// into it has delivered what is available on it; what arrives on several
// edges is intersected. A ready node's reads that are not available are
// required. Nodes behind a loop never become ready and require nothing.
Result<propagation> forwardPropagate(const FlowChart& chart, const fieldInfo& info,
                                     const std::map<std::string, int, std::less<>>& inDegree) {
  propagation out;
  const auto& start = chart.Start();
  if (!start) return out;
  std::map<std::string, nodeState, std::less<>> states;
  states[start->ID()].available = FieldSet{};
  for (const auto& [id, _] : chart.nodes()) states[id];

  std::deque<std::string> queue{start->ID()};
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    FieldSet outSet = states[id].available.value_or(FieldSet{});
    if (const FieldSet* writes = lookup(info.writes, id)) outSet.insert(writes->begin(), writes->end());

    auto node = chart.GetNode(id);
    if (!node) return Errorf("节点 {} 不存在", id);
    for (const auto& next : flowSuccessors(chart, *node)) {
      nodeState& state = states[next->ID()];
      if (state.pending == 0) {
        state.available = outSet;
      } else {
        FieldSet both;
        for (const auto& f : *state.available) {
          if (outSet.contains(f)) both.insert(f);
        }
        state.available = std::move(both);
      }
      ++state.pending;
      auto degree = inDegree.find(next->ID());
      if (degree == inDegree.end() || state.pending != degree->second) continue;
      if (const FieldSet* reads = lookup(info.reads, next->ID())) {
        for (const auto& f : *reads) {
          (state.available->contains(f) ? out.written : out.required).insert(f);
        }
      }
      queue.push_back(next->ID());
    }
  }

  for (auto& [id, state] : states) {
    if (!state.available) continue;
    FieldSet fields = *state.available;
    fields.insert(out.required.begin(), out.required.end());
    out.available.emplace(id, std::move(fields));
  }
  return out;
}

Result<propagation> analyze(const FlowChart& chart) {
  fieldInfo info;
  if (const auto& dc = chart.DataContract()) info = collectFieldInfo(*dc);
  auto result = forwardPropagate(chart, info, computeInDegree(chart));
  if (!result) return platform::Wrapf(result.error(), "数据流传播失败：{}", result.error());
  return result;
}

}  // namespace

fieldInfo collectFieldInfo(const datacontract::DataContract& dc) {
  fieldInfo info;
  const datacontract::ParamDefinor root = dc.ParamDefinor();
  if (root.node()) walkDefinorForFields(*root.node(), info);
  return info;
}

Result<datacontract::RequiredFields> AnalyzeFlowchartInputs(const FlowChart& chart) {
  TRY_ASSIGN(auto result, analyze(chart));
  datacontract::RequiredFields required;
  for (auto& f : result.required) required.emplace(f, true);
  // What the chart writes for its own readers is not asked of the caller:
  // listed as not required, unless another reader needs it from the request.
  for (auto& f : result.written) required.emplace(f, false);
  return required;
}

Result<AvailableFields> AnalyzeAvailableFields(const FlowChart& chart) {
  TRY_ASSIGN(auto result, analyze(chart));
  return std::move(result.available);
}

}  // namespace flowchart::flowchart
