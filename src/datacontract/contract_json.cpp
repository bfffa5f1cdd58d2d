#include "datacontract/contract_json.h"

#include <cmath>
#include <limits>

#include "datacontract/param_definor.h"
#include "platform/gofmt.h"

namespace datacontract {

using platform::Errorf;
using platform::Result;
using platform::Status;
using platform::Value;

namespace {

// The JSON type word of a parsed value, for decoding messages.
const char* JsonKind(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kString: return "string";
    case Value::Kind::kList:
    case Value::Kind::kRows: return "array";
    case Value::Kind::kMap: return "object";
    default: return "number";
  }
}

std::unexpected<platform::Error> WrongType(std::string_view record, std::string_view member, const Value& v,
                                           std::string_view want) {
  return Errorf("JSON 值类型错误：{}.{} 期望 {}，但得到 {}", record, member, want, JsonKind(v));
}

Status DecodeString(const Value* v, std::string_view record, std::string_view member, std::string& out) {
  if (!v || v->is_null()) return platform::Ok();
  if (!v->is_string()) return WrongType(record, member, *v, "string");
  out = v->as_string();
  return platform::Ok();
}

const Value* Member(const platform::Map& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

Result<dcRegDTO> DecodeRegDTO(const Value& v) {
  dcRegDTO reg;
  if (v.is_null()) return reg;
  const platform::Map* m = v.if_map();
  if (!m) return Errorf("JSON 值类型错误：registrations 的元素期望 object，但得到 {}", JsonKind(v));
  TRY(DecodeString(Member(*m, "dcfieldholderKey"), "dcRegDTO", "dcfieldholderKey", reg.DcfieldholderKey));
  TRY(DecodeString(Member(*m, "executorId"), "dcRegDTO", "executorId", reg.ExecutorID));
  if (const Value* t = Member(*m, "inputType"); t && !t->is_null()) {
    if (!t->is_number()) return WrongType("dcRegDTO", "inputType", *t, "integer");
    double d = t->ToDouble();
    if (d != std::trunc(d) || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max()) {
      return Errorf("JSON 值类型错误：dcRegDTO.inputType 期望 integer，但得到 number {}", platform::GoV(*t));
    }
    reg.InputType = static_cast<int>(d);
  }
  return reg;
}

}  // namespace

Result<dcNodeDTO> _decodeNodeDTO(const Value& v) {
  dcNodeDTO dto;
  if (v.is_null()) return dto;
  const platform::Map* m = v.if_map();
  if (!m) return Errorf("JSON 值类型错误：dcNodeDTO 期望 object，但得到 {}", JsonKind(v));
  TRY(DecodeString(Member(*m, "name"), "dcNodeDTO", "name", dto.Name));
  TRY(DecodeString(Member(*m, "kind"), "dcNodeDTO", "kind", dto.Kind));
  TRY(DecodeString(Member(*m, "fieldType"), "dcNodeDTO", "fieldType", dto.FieldType));
  if (const Value* regs = Member(*m, "registrations"); regs && !regs->is_null()) {
    const platform::List* list = regs->if_list();
    if (!list) return WrongType("dcNodeDTO", "registrations", *regs, "array");
    for (const Value& r : *list) {
      TRY_ASSIGN(auto reg, DecodeRegDTO(r));
      dto.Registrations.push_back(std::move(reg));
    }
  }
  if (const Value* children = Member(*m, "children"); children && !children->is_null()) {
    const platform::Map* cm = children->if_map();
    if (!cm) return WrongType("dcNodeDTO", "children", *children, "object");
    for (const auto& [key, child] : *cm) {
      TRY_ASSIGN(auto c, _decodeNodeDTO(child));
      dto.Children.emplace_back(key, std::move(c));
    }
  }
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
  auto regs = node.Registrations();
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
    std::string path = parentPath.empty() ? dto.Name : std::string(parentPath) + "." + dto.Name;
    std::shared_ptr<ComplexNode> node;
    if (dto.Kind == "object") {
      node = ObjectNode::Make(parent, dto.Name, std::move(regs), std::move(path));
    } else {
      node = ArrayNode::Make(parent, dto.Name, std::move(regs), std::move(path));
    }
    Children& children = ContractJsonAccess::children(*node);
    for (const auto& [key, childDTO] : dto.Children) {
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
  if (!thisNode_->is_complex()) {
    return Errorf("节点 {} 不是对象或数组节点，无法序列化结构", GetParamNamePath());
  }
  // Writing a node cannot fail, so "序列化节点 %s 结构失败" never arises.
  platform::JsonWriter w;
  _serializeNode(w, *thisNode_);
  return w.Take();
}

}  // namespace datacontract
