// Flow signatures and data-contract schemas: how the core describes a
// handler's contract to the designer's data tree and to the internal-call
// plug-in, and how that plug-in grafts generated containers into a contract.
#include <algorithm>
#include <fmt/format.h>

#include "core/app.h"
#include "core/walk_dc.h"
#include "datacontract/data_contract.h"
#include "datacontract/field_type.h"
#include "flowchart/flowchart/analyzer.h"
#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchart/input_schema.h"
#include "flowchart/flowchartcontract/output_path_provider.h"
#include "platform/gofmt.h"
#include "platform/json.h"
#include "platform/trim_space.h"

namespace core {

using platform::Errorf;
using platform::Map;
using platform::MapPtr;
using platform::Quote;
using platform::Result;
using platform::Status;
using platform::Value;

namespace {

// The decoded spec tree given to GenerateDCFromSpec.
struct _specNode {
  std::string Name;
  std::string Kind;
  std::string FieldType;
  // The key, not the child's own Name, is what a generated node is called. A JSON null stays here
  // as nullopt, and the later walks skip it.
  std::map<std::string, std::optional<_specNode>> Children;
};

// Folds the ASCII letters only; any other byte must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member of an object that a record field of this name receives: the
// exact key, or failing that one that differs only in letter case.
const Value* memberOf(const Map& m, std::string_view name) {
  if (auto it = m.find(name); it != m.end()) return &it->second;
  // When several keys differ from the name only in case, the first one in the map's order is
  // taken.
  for (const auto& [k, v] : m) {
    if (equalFold(k, name)) return &v;
  }
  return nullptr;
}

// A missing key and a JSON null both give "", so the caller sees no difference between them; a
// value of another type is an error.
Result<std::string> specText(const Map& m, std::string_view name) {
  const Value* v = memberOf(m, name);
  if (!v || v->is_null()) return std::string();
  if (const std::string* s = v->if_string()) return *s;
  return Errorf("json: cannot unmarshal {} into Go struct field _specNode.{} of type string",
                platform::TypeName(*v), name);
}

// Decodes a node and, by recursion, everything below it; the first error ends the whole decoding.
// A null at the top gives an empty node, whose empty kind GenerateDCFromSpec then refuses.
Result<_specNode> decodeSpec(const Value& v) {
  _specNode n;
  if (v.is_null()) return n;
  const Map* m = v.if_map();
  if (!m) return Errorf("json: cannot unmarshal {} into Go value of type core._specNode", platform::TypeName(v));
  TRY_ASSIGN(n.Name, specText(*m, "name"));
  TRY_ASSIGN(n.Kind, specText(*m, "kind"));
  TRY_ASSIGN(n.FieldType, specText(*m, "fieldType"));
  if (const Value* c = memberOf(*m, "children"); c && !c->is_null()) {
    const Map* cm = c->if_map();
    if (!cm) {
      return Errorf("json: cannot unmarshal {} into Go struct field _specNode.children of type map[string]*core._specNode",
                    platform::TypeName(*c));
    }
    for (const auto& [key, child] : *cm) {
      if (child.is_null()) {
        // Kept apart from an empty node: that one would have the kind "" and make
        // _generateSpecFields fail, while nullopt is passed over.
        n.Children[key] = std::nullopt;
        continue;
      }
      TRY_ASSIGN(n.Children[key], decodeSpec(child));
    }
  }
  return n;
}

// Builds an object or array node. "children" is present even when there are none, as an empty
// object.
Value specNodeValue(std::string name, std::string kind, const MapPtr& children) {
  auto m = platform::MakeMap({{"name", Value(std::move(name))}, {"kind", Value(std::move(kind))}});
  (*m)["children"] = Value(children ? children : platform::MakeRef<Map>());
  return Value(m);
}

// Declared ahead because this function and _specFromSchemaValue call each other, going one level
// down the schema each round.
MapPtr _specFromSchemaMap(const std::string& name, const std::string& kind, const Map& schema);

// Turns one schema value into a spec node: a map becomes an "object", a list an "array", and
// anything else a "field" whose type is the string found there.
Value _specFromSchemaValue(const std::string& name, const Value& v) {
  if (const Map* m = v.if_map()) return Value(_specFromSchemaMap(name, "object", *m));
  if (const platform::List* l = v.if_list()) {
    // The first element stands for the whole array, and its members hang directly below the array
    // node. {"items": [{"id": "int"}]} gives items of kind "array" with the child id, without a
    // node for the element between them.
    if (!l->empty() && (*l)[0].is_map()) return Value(_specFromSchemaMap(name, "array", *(*l)[0].as_map()));
    // An empty list, or one whose first element is no map, becomes an array without children; the
    // type of its elements is not carried over.
    return Value(_specFromSchemaMap(name, "array", Map{}));
  }
  auto m = platform::MakeMap({{"name", Value(name)}, {"kind", Value("field")}});
  // A value that is no string leaves the node without a "fieldType".
  if (const std::string* s = v.if_string()) (*m)["fieldType"] = Value(*s);
  return Value(m);
}

// Stores each child under the same key as its "name", in the form that decodeSpec reads.
MapPtr _specFromSchemaMap(const std::string& name, const std::string& kind, const Map& schema) {
  auto children = platform::MakeRef<Map>();
  for (const auto& [k, v] : schema) (*children)[k] = _specFromSchemaValue(k, v);
  return specNodeValue(name, kind, children).as_map();
}

// The output path of a chart: its end executor's, trimmed; "data" when
// there is none or it is blank.
std::string _outputPathOf(const flowchart::flowchart::FlowChart& chart) {
  const auto end = chart.End();
  const auto executor = end ? end->GetExecutor() : nullptr;
  // The cast gives null for a null pointer as well as for an executor of another kind, so a chart
  // without an end, an end without an executor and an executor without an output path all reach
  // the default.
  if (const auto* provider = dynamic_cast<const flowchart::flowchartcontract::OutputPathProvider*>(executor.get())) {
    const std::string path(platform::TrimSpace(provider->OutputPath()));
    if (!path.empty()) return path;
  }
  return "data";
}

// Tests every prefix of the path, the mounting node itself included: for "data.orders.items" these
// are "data", "data.orders" and "data.orders.items". The error names the first array met from the
// top.
Status _checkNoArrayOnPath(const datacontract::DataContract& dc, const std::string& parentPath) {
  const std::string trimmed(platform::TrimSpace(parentPath));
  size_t pos = 0;
  while (true) {
    const size_t dot = trimmed.find('.', pos);
    // At the last part `dot` is npos, and substr then takes the whole path.
    const std::string prefix = trimmed.substr(0, dot);
    auto d = dc.ParamDefinorFromPath(prefix);
    // A prefix that does not resolve ends the test without an error, since only arrays are
    // reported here. GenerateDCFromSpec has resolved the full path before it calls this.
    if (!d || !*d) return platform::Ok();
    if (d->GetDefinorType() == datacontract::ParamDefinorType_Array) {
      return Errorf("挂载节点 {} 的路径上不能有数组节点（{}）", Quote(parentPath), Quote(prefix));
    }
    if (dot == std::string::npos) return platform::Ok();
    pos = dot + 1;
  }
}

// Both halves must match: a registration by the same executor under another holder key does not
// count.
bool _hasRegistration(const datacontract::ParamDefinor& d, const std::string& executorID, const std::string& holderKey) {
  for (const auto& r : d.GetRegistrations()) {
    if (r.ExecutorID == executorID && r.DcfieldholderKey == holderKey) return true;
  }
  return false;
}

// The levels of a spec tree, itself included.
size_t specLevels(const _specNode& n) {
  // A node without children counts 1, and an object holding one field counts 2. Null children add
  // nothing, as no node is created for them.
  size_t deepest = 0;
  for (const auto& [name, child] : n.Children)
    if (child) deepest = std::max(deepest, specLevels(*child));
  return 1 + deepest;
}

// The first name in a spec tree that holds a dot, or null. A dot separates
// the parts of a path, so a node of that name could never be reached again.
const std::string* specDottedName(const _specNode& n) {
  for (const auto& [name, child] : n.Children) {
    if (!child) continue;
    // The pointer leads to the key inside the tree, so it is good only as long as the tree is.
    if (name.find('.') != std::string::npos) return &name;
    if (const std::string* inner = specDottedName(*child)) return inner;
  }
  return nullptr;
}

// Adds the children below `definor`, each container before its own content, since the recursion
// needs the new node as parent. Every node is registered under the same executor and holder key,
// the pair DeleteDCByHolder removes by. An error ends the walk where it stands; nodes added before
// it are not taken back here.
Status _generateSpecFields(const datacontract::ParamDefinor& definor,
                           const std::map<std::string, std::optional<_specNode>>& children,
                           const std::string& executorID, const std::string& holderKey) {
  for (const auto& [name, child] : children) {
    if (!child) continue;
    if (child->Kind == "object" || child->Kind == "array") {
      const auto type = child->Kind == "array" ? datacontract::ParamDefinorType_Array
                                               : datacontract::ParamDefinorType_Object;
      auto sub = definor.AddSubDefinor(executorID, holderKey, name, type, datacontract::ParamInputType_ProcessorFilled);
      if (!sub) return platform::Wrapf(sub.error(), "登记节点 {} 失败：{}", Quote(name), sub.error());
      TRY(_generateSpecFields(*sub, child->Children, executorID, holderKey));
    } else if (child->Kind == "field") {
      const auto ft = datacontract::FieldTypeFromStr(child->FieldType);
      if (ft == datacontract::FieldType_Unknown) {
        return Errorf("字段 {} 的类型 {} 无法识别", Quote(name), Quote(child->FieldType));
      }
      auto f = definor.AddParam(executorID, holderKey, name, ft, datacontract::ParamInputType_ProcessorFilled);
      if (!f) return platform::Wrapf(f.error(), "登记字段 {} 失败：{}", Quote(name), f.error());
    } else {
      return Errorf("字段 {} 的类型 {} 不支持", Quote(name), Quote(child->Kind));
    }
  }
  return platform::Ok();
}

}  // namespace

Result<std::vector<plugincontract::DataTreeNode>> App::GetDataTree(const std::string& handlerID) const {
  const HandlerPtr h = GetHandler(handlerID);
  if (!h) return Errorf("Handler {} 不存在", Quote(handlerID));
  if (!h->Chart) return Errorf("流程图未就绪");
  const auto dc = h->Chart->DataContract();
  // A chart without a contract gives an empty tree here, while GetDataContractSchema reports an
  // error for it.
  if (!dc) return std::vector<plugincontract::DataTreeNode>{};
  TRY_ASSIGN(const datacontract::ParamDefinor root, dc->ParamDefinorFromPath("data"));
  return walkDC(root, "data");
}

// Joins two sources: the output side is the contract's structure at the path the end executor
// names, and the input side comes from an analysis of the chart's data flow. Only internal flows
// have a signature.
Result<flowchart::flowchartcontract::FlowSignature> App::GetFlowSignature(const std::string& handlerID) const {
  const HandlerPtr h = GetHandler(handlerID);
  if (!h) return Errorf("Handler {} 不存在", Quote(handlerID));
  if (!h->IsInternal) return Errorf("Handler {} 不是内部流程", Quote(handlerID));
  if (!h->Chart) return Errorf("内部流程 {} 的流程图未就绪", Quote(handlerID));
  const auto dc = h->Chart->DataContract();
  if (!dc) return Errorf("内部流程 {} 缺少数据合约", Quote(handlerID));

  const std::string outputPath = _outputPathOf(*h->Chart);
  auto output = dc->ParamDefinorFromPath(outputPath);
  // The path comes from the end executor's settings, or is the default "data", so the contract
  // need not hold a node there.
  if (!output) {
    return platform::Wrapf(output.error(), "内部流程 {} 的输出节点 {} 在数据合约中不存在：{}", Quote(handlerID),
                           outputPath, output.error());
  }
  auto schema = output->SerializeStructure();
  if (!schema) return platform::Wrapf(schema.error(), "序列化内部流程输出结构失败：{}", schema.error());
  auto required = flowchart::flowchart::AnalyzeFlowchartInputs(*h->Chart);
  if (!required) return platform::Wrapf(required.error(), "分析内部流程数据流失败：{}", required.error());

  flowchart::flowchartcontract::FlowSignature sig;
  sig.HandlerID = handlerID;
  sig.ApplicationID = h->ApplicationID;
  sig.OutputPath = outputPath;
  sig.OutputSchema = std::move(*schema);
  for (const auto& [path, need] : *required) {
    // The analysis gives a flag with each path; those flagged false are left out.
    if (need) sig.InputFields.push_back(path);
  }
  return sig;
}

// Lists the data available at one node of the chart: the analysis yields a set of paths per node,
// and the set of this node is built into a schema and then turned into spec form.
Result<MapPtr> App::GetNodeAvailableSchema(const std::string& handlerID, const std::string& nodeID) const {
  if (nodeID.empty()) return Errorf("节点 ID 不能为空");
  const HandlerPtr h = GetHandler(handlerID);
  if (!h) return Errorf("Handler {} 不存在", Quote(handlerID));
  if (!h->Chart) return Errorf("流程图未就绪");
  auto available = flowchart::flowchart::AnalyzeAvailableFields(*h->Chart);
  if (!available) return platform::Wrapf(available.error(), "分析节点可用数据失败：{}", available.error());
  auto it = available->find(nodeID);
  // The result is keyed by node ID, so an unknown ID gets the same error as a node the data flow
  // does not reach.
  if (it == available->end()) return Errorf("节点 {} 在数据流中不可达，暂无可用数据", Quote(nodeID));
  std::vector<std::string> paths(it->second.begin(), it->second.end());
  auto schema = flowchart::flowchart::BuildSchemaForPaths(*h->Chart, paths);
  if (!schema) return platform::Wrapf(schema.error(), "构建可用数据规约失败：{}", schema.error());
  return _specFromSchemaMap("data", "object", **schema);
}

// Uses the same analysis and the same filter as GetFlowSignature, but returns the required paths
// as a spec tree instead of a flat list. A change to what counts as required belongs in both.
Result<MapPtr> App::GetFlowInputSchema(const std::string& handlerID) const {
  const HandlerPtr h = GetHandler(handlerID);
  if (!h) return Errorf("Handler {} 不存在", Quote(handlerID));
  if (!h->IsInternal) return Errorf("Handler {} 不是内部流程", Quote(handlerID));
  if (!h->Chart) return Errorf("内部流程 {} 的流程图未就绪", Quote(handlerID));
  auto required = flowchart::flowchart::AnalyzeFlowchartInputs(*h->Chart);
  if (!required) return platform::Wrapf(required.error(), "分析内部流程数据流失败：{}", required.error());
  std::vector<std::string> paths;
  for (const auto& [path, need] : *required) {
    if (need) paths.push_back(path);
  }
  auto schema = flowchart::flowchart::BuildSchemaForPaths(*h->Chart, paths);
  if (!schema) return platform::Wrapf(schema.error(), "构建输入规约失败：{}", schema.error());
  return _specFromSchemaMap("data", "object", **schema);
}

// Returns the structure as the contract serializes it, not in the name/kind/children form of the
// two methods above, and for the contract's own top definor rather than the node at "data".
Result<MapPtr> App::GetDataContractSchema(const std::string& handlerID) const {
  const HandlerPtr h = GetHandler(handlerID);
  if (!h) return Errorf("Handler {} 不存在", Quote(handlerID));
  if (!h->Chart) return Errorf("流程图未就绪");
  const auto dc = h->Chart->DataContract();
  if (!dc) return Errorf("DataContract 未就绪");
  auto text = dc->ParamDefinor().SerializeStructure();
  if (!text) return platform::Wrapf(text.error(), "序列化数据合约失败：{}", text.error());
  auto v = platform::ParseJson(*text);
  if (!v) return platform::Wrapf(v.error(), "解析数据合约规约失败：{}", v.error());
  // The text may parse as some other JSON value, so its type is tested before as_map.
  if (!v->is_map()) return Errorf("解析数据合约规约失败：json: cannot unmarshal {} into map", platform::TypeName(*v));
  return v->as_map();
}

// Adds the tree described by `specJSON` below `parentPath` and returns the path its fields hang
// from. The arguments, the spec's top kind, the mounting node, the depth and the names are tested
// before the first node is added; the kinds and field types inside the tree are tested only while
// it is being added.
Result<std::string> App::GenerateDCFromSpec(const std::string& handlerID, const std::string& parentPath,
                                            const std::string& name, const std::string& specJSON,
                                            const std::string& executorID, const std::string& dcfieldholderKey) {
  if (platform::TrimSpace(name).empty()) return Errorf("容器名不能为空");
  if (name.find('.') != std::string::npos) return Errorf("容器名 {} 不能包含 .", Quote(name));
  // Each added node is registered under this pair. DeleteDCByHolder refuses an empty half as well,
  // so nodes registered with one could not be removed through it.
  if (executorID.empty() || dcfieldholderKey.empty()) return Errorf("executorID 和 dcfieldholderKey 不能为空");
  const HandlerPtr h = GetHandler(handlerID);
  if (!h) return Errorf("Handler {} 不存在", Quote(handlerID));
  if (!h->Chart) return Errorf("流程图未就绪");
  const auto dc = h->Chart->DataContract();
  if (!dc) return Errorf("DataContract 未就绪");

  auto parsed = platform::ParseJson(specJSON);
  if (!parsed) return platform::Wrapf(parsed.error(), "解析规约失败：{}", parsed.error());
  auto spec = decodeSpec(*parsed);
  if (!spec) return platform::Wrapf(spec.error(), "解析规约失败：{}", spec.error());
  if (spec->Kind != "array" && spec->Kind != "object") {
    return Errorf("规约顶层必须是对象或数组，实际为 {}", Quote(spec->Kind));
  }
  auto parent = dc->ParamDefinorFromPath(parentPath);
  if (!parent) return platform::Wrapf(parent.error(), "挂载节点 {} 无效：{}", Quote(parentPath), parent.error());
  TRY(_checkNoArrayOnPath(*dc, parentPath));

  // Refused as a whole before anything is added: the tree would grow past
  // what a contract may hold.
  const bool ontoParent = name == "data" && spec->Kind == "object";
  // The spec's root goes one level below the parent, so the deepest node lies at the parent's
  // level plus the levels of the spec. With a parent at level 2 and an object holding one field
  // that is 2 + 2 = 4. Merged onto the parent, the root adds no level and the result is 3.
  if (parent->Level() + specLevels(*spec) - (ontoParent ? 1 : 0) > datacontract::kMaxContractLevels) {
    return std::unexpected(datacontract::ContractTooDeepError());
  }
  if (const std::string* dotted = specDottedName(*spec)) return Errorf("字段名 {} 不能包含 .", Quote(*dotted));

  const std::string containerPath = parentPath + "." + name;
  // An object named "data" gets no container of its own: its fields go straight below the mounting
  // node, whose path is returned. An array named "data" still becomes a node, since its fields
  // need the array around them.
  if (ontoParent) {
    TRY(_generateSpecFields(*parent, spec->Children, executorID, dcfieldholderKey));
    return parentPath;
  }
  const auto type =
      spec->Kind == "array" ? datacontract::ParamDefinorType_Array : datacontract::ParamDefinorType_Object;
  // A name already in use is accepted only for a container of the same type that this executor and
  // holder key registered, as when the same spec is generated again. Every other case is refused
  // before the contract changes.
  if (const auto& children = parent->GetChildren(); children.count(name)) {
    const auto& existing = children.find(name)->second;
    if (!existing->is_complex()) {
      return Errorf("挂载节点 {} 下已存在同名字段 {}，请另选挂载节点", Quote(parentPath), Quote(name));
    }
    TRY_ASSIGN(const datacontract::ParamDefinor sub, parent->GetSubDefinor(name));
    // Without this test the generated fields would be mixed into a container registered by others.
    if (!_hasRegistration(sub, executorID, dcfieldholderKey)) {
      return Errorf("挂载节点 {} 下已存在同名节点 {}，请另选挂载节点", Quote(parentPath), Quote(name));
    }
    // For instance, "orders" was registered as an object and the spec now describes an array.
    if (sub.GetDefinorType() != type) {
      return Errorf("挂载节点 {} 下的 {} 类型与返回结构不一致", Quote(parentPath), Quote(name));
    }
  }
  auto container =
      parent->AddSubDefinor(executorID, dcfieldholderKey, name, type, datacontract::ParamInputType_ProcessorFilled);
  if (!container) {
    return platform::Wrapf(container.error(), "新建容器 {} 失败：{}", Quote(containerPath), container.error());
  }
  TRY(_generateSpecFields(*container, spec->Children, executorID, dcfieldholderKey));
  return containerPath;
}

// The counterpart of GenerateDCFromSpec: it needs no path, as the nodes are found by the pair they
// were registered under. It succeeds also when nothing was registered under that pair.
Status App::DeleteDCByHolder(const std::string& handlerID, const std::string& executorID,
                             const std::string& dcfieldholderKey) {
  if (executorID.empty() || dcfieldholderKey.empty()) return Errorf("executorID 和 dcfieldholderKey 不能为空");
  const HandlerPtr h = GetHandler(handlerID);
  if (!h) return Errorf("Handler {} 不存在", Quote(handlerID));
  if (!h->Chart) return Errorf("流程图未就绪");
  const auto dc = h->Chart->DataContract();
  if (!dc) return Errorf("DataContract 未就绪");
  dc->ParamDefinor().DelParamsByHolderKey(executorID, dcfieldholderKey);
  return platform::Ok();
}

}  // namespace core
