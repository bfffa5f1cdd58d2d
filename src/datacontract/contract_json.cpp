/*
 * Turns contract nodes into JSON text and back. Reading takes two steps: _decodeNodeDTO parses the
 * text into a plain tree of records, then _deserializeNode builds the nodes from it, parents
 * before children. Writing walks the live nodes straight into a JsonWriter, with no record tree
 * between. An unknown kind is noticed only in the second step.
 */
#include "datacontract/contract_json.h"

#include "datacontract/param_definor.h"

namespace datacontract {

using platform::Errorf;
using platform::Result;
using platform::Status;

Status dcChildrenDTO::DecodeJson(std::string_view json) {
  std::map<std::string, dcNodeDTO> children;
  TRY(platform::DecodeJson(json, children));
  // Passing through a std::map sorts the entries by key. Its keys are const, so they are copied
  // while the decoded nodes are moved.
  entries.assign(std::make_move_iterator(children.begin()), std::make_move_iterator(children.end()));
  return platform::Ok();
}

Result<dcNodeDTO> _decodeNodeDTO(std::string_view json) {
  // The whole text must be one JSON value; the record decoder reads the
  // first value only.
  TRY(platform::ParseJson(json));
  dcNodeDTO dto;
  TRY(platform::DecodeJson(json, dto));
  return dto;
}

void _serializeNode(platform::JsonWriter& w, const NodeItem& node) {
  w.BeginObject();
  w.Key("name").String(node.GetName());
  switch (node.type()) {
    case NodeType::Object: w.Key("kind").String("object"); break;
    case NodeType::Array: w.Key("kind").String("array"); break;
    case NodeType::Field:
      w.Key("kind").String("field");
      w.Key("fieldType").String(String(static_cast<const FieldNode&>(node).GetFieldType()));
      break;
  }
  const auto& regs = node.Registrations();
  if (!regs.empty()) {
    w.Key("registrations").BeginArray();
    for (const auto& r : regs) {
      w.BeginObject();
      w.Key("dcfieldholderKey").String(r.DcfieldholderKey);
      w.Key("executorId").String(r.ExecutorID);
      w.Key("inputType").Int(r.InputType);
      w.EndObject();
    }
    w.EndArray();
  }
  if (node.is_complex()) {
    const auto& children = static_cast<const ComplexNode&>(node).children();
    if (!children.empty()) {
      w.Key("children").BeginObject();
      for (const auto& [key, child] : children) {
        // The key is the child's place in the map; the child writes its own name inside its
        // object, and the two may differ.
        w.Key(key);
        _serializeNode(w, *child);
      }
      w.EndObject();
    }
  }
  w.EndObject();
}

// Lets the reader fill a new node's children map, which is otherwise only
// reachable through the node's handle.
struct ContractJsonAccess {
  static Children& children(ComplexNode& n) { return n.children_; }
};

Result<std::shared_ptr<NodeItem>> _deserializeNode(const std::shared_ptr<ComplexNode>& parent,
                                                   std::string_view parentPath, const dcNodeDTO& dto) {
  std::vector<ParamRegistration> regs;
  regs.reserve(dto.Registrations.size());
  for (const auto& r : dto.Registrations) {
    regs.push_back({r.DcfieldholderKey, r.ExecutorID, static_cast<ParamInputType>(r.InputType)});
  }
  if (dto.Kind == "object" || dto.Kind == "array") {
    // The root's path is its bare name; a child named id below data.order gets data.order.id.
    std::string path = parentPath.empty() ? dto.Name : std::string(parentPath) + "." + dto.Name;
    std::shared_ptr<ComplexNode> node;
    if (dto.Kind == "object") {
      node = ObjectNode::Make(parent, dto.Name, std::move(regs), std::move(path));
    } else {
      node = ArrayNode::Make(parent, dto.Name, std::move(regs), std::move(path));
    }
    Children& children = ContractJsonAccess::children(*node);
    for (const auto& [key, childDTO] : dto.Children.entries) {
      // The node must exist before its children, as each takes it as parent. The path is read back
      // from the node because the local one was moved into it.
      TRY_ASSIGN(auto child, _deserializeNode(node, node->namepath(), childDTO));
      children.insert_or_assign(key, std::move(child));
    }
    return std::shared_ptr<NodeItem>(node);
  }
  if (dto.Kind == "field") {
    return std::shared_ptr<NodeItem>(FieldNode::Make(parent, dto.Name, std::move(regs), FieldTypeFromStr(dto.FieldType)));
  }
  return Errorf("未知的节点类型：{}", dto.Kind);
}

Result<std::string> ParamDefinor::SerializeStructure() const {
  if (!thisNode_) return Errorf("参数定义器为空，无法序列化结构");
  // Only the top node is tested; fields further down are written by the recursion.
  if (!thisNode_->is_complex()) {
    return Errorf("节点 {} 不是对象或数组节点，无法序列化结构", GetParamNamePath());
  }
  // Writing a node cannot fail, so "序列化节点 %s 结构失败" never arises.
  platform::JsonWriter w;
  _serializeNode(w, *thisNode_);
  return w.Take();
}

}  // namespace datacontract
