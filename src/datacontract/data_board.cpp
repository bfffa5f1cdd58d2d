/*
 * Builds a tree of value nodes from a data contract, loads a JSON request into it and reads it
 * back. Loading runs from loadParsed into loadObject and loadArray, which recurse along the
 * contract and ask skipChild at each child whether the request must supply it. Object nodes keep
 * the maps of the parsed JSON themselves, while array nodes get rows built anew. Reading goes
 * through collectDataFromNode, which lays what the child nodes hold over a node's first row.
 * navigateValueNode finds the value node of a contract path for JSON output and data providers.
 */
#include "datacontract/data_board.h"

#include <algorithm>

#include "datacontract/data_provider.h"
#include "platform/trim_space.h"
#include "platform/gofmt.h"
#include "platform/json.h"
#include "platform/time.h"

namespace datacontract {

using platform::Errorf;
using platform::MapPtr;
using platform::Result;
using platform::Status;
using platform::TypeName;
using platform::Value;
using platform::Wrapf;

namespace {

// A value node's handle on its contract node: borrowed on a borrowing board.
ParamDefinor handleOf(ComplexNode& node, bool borrow) {
  return borrow ? ParamDefinor::Borrow(node) : node.GetParamDefinor();
}

// Builds the value tree below a complex contract node, mirroring it as it is
// now: object children give object value nodes, arrays array value nodes,
// fields leaves.
void buildChildren(const ComplexNode& node, ValueChildren& out, bool borrow) {
  // The contract's children come in the order the map keeps: each goes last.
  out.reserve(node.children().size());
  // Each contract node gets one value node, however many rows it will later hold; rows below an
  // array are told apart by their parent row, not by separate nodes.
  for (const auto& [key, child] : node.children()) {
    switch (child->type()) {
      case NodeType::Object: {
        auto& cn = static_cast<ComplexNode&>(*child);
        auto v = std::make_shared<ObjectValueNode>(handleOf(cn, borrow));
        buildChildren(cn, v->children, borrow);
        out.emplace_hint(out.end(), key, std::move(v));
        break;
      }
      case NodeType::Array: {
        auto& cn = static_cast<ComplexNode&>(*child);
        auto v = std::make_shared<ArrayValueNode>(handleOf(cn, borrow));
        buildChildren(cn, v->children, borrow);
        out.emplace_hint(out.end(), key, std::move(v));
        break;
      }
      case NodeType::Field: {
        // Leaves hold nothing (values live in their rows): every board
        // shares one, owned by none and never destroyed, so that a run
        // allocates nothing for its fields.
        static FieldValueNode* const leaf = new FieldValueNode();
        // The aliasing constructor with an empty owner: get() gives the leaf, while copies touch
        // no count and the last one deletes nothing.
        out.emplace_hint(out.end(), key, std::shared_ptr<ValueNode>(std::shared_ptr<void>(), leaf));
        break;
      }
    }
  }
}

// Some registration of the field reads it from the request.
bool readByARegistration(const NodeItem& field) {
  const auto& regs = field.Registrations();
  return std::any_of(regs.begin(), regs.end(), [](const auto& r) { return IsUserInput(r.InputType); });
}

// A field anywhere below `node` with a user-input registration in any
// position.
bool hasUserInputDescendant(const ComplexNode& node) {
  // Depth first, stopping at the first hit. Only the registrations of fields count here; those of
  // the objects and arrays on the way are not looked at.
  for (const auto& [_, child] : node.children()) {
    if (child->type() == NodeType::Field) {
      if (readByARegistration(*child)) return true;
    } else if (hasUserInputDescendant(static_cast<const ComplexNode&>(*child))) {
      return true;
    }
  }
  return false;
}

bool noneRequired(const RequiredFields& fields) {
  // An empty map counts as nothing required, just like one whose entries are all false.
  return std::none_of(fields.begin(), fields.end(), [](const auto& f) { return f.second; });
}

const Value* Find(const platform::Map& m, std::string_view key) {
  auto it = m.find(key);
  // Null means the key is absent. A key present with a JSON null gives a pointer to a null value,
  // which callers treat differently.
  return it == m.end() ? nullptr : &it->second;
}

// The value node of a complex contract child, when the value tree has one of
// the same kind. The tree is built from the contract, so they match unless
// the contract was edited after the board was made.
template <class T>
T* valueChild(const ValueChildren& children, const std::string& key, ValueNode::Kind kind) {
  auto it = children.find(key);
  // The static_cast below checks nothing, so the kind has to match before it.
  if (it == children.end() || it->second->kind() != kind) return nullptr;
  return static_cast<T*>(it->second.get());
}

}  // namespace

// Needs a contract owned by a shared_ptr, since the board takes a share of it through
// shared_from_this. The board also keeps its own copy of the required fields, so it depends on
// nothing of the caller's.
std::shared_ptr<DataBoard> DataContract::NewDataBoard(RequiredFields requiredFields) {
  auto board = std::make_shared<DataBoard>(DataBoard::Private{}, shared_from_this(), std::move(requiredFields));
  board->dataRoot_ = std::make_shared<ObjectValueNode>(handleOf(*paramRoot_, false));
  buildChildren(*paramRoot_, board->dataRoot_->children, false);
  return board;
}

// The board made here owns neither the contract nor the required fields: both must outlive it and
// whatever is still using it.
std::shared_ptr<DataBoard> DataContract::BorrowDataBoard(const RequiredFields& requiredFields) {
  // An alias without an owner: the board counts nothing on the contract.
  std::shared_ptr<DataContract> self(std::shared_ptr<void>(), this);
  auto board = std::make_shared<DataBoard>(DataBoard::Private{}, std::move(self), RequiredFields{});
  board->requiredFields_ = &requiredFields;
  // The constructor saw only the empty map passed to it and so set this to true; it has to be
  // worked out again once the pointer leads to the caller's map.
  board->nothingRequired_ = noneRequired(requiredFields);
  board->borrowing_ = true;
  board->dataRoot_ = std::make_shared<ObjectValueNode>(handleOf(*paramRoot_, true));
  buildChildren(*paramRoot_, board->dataRoot_->children, true);
  return board;
}

// The pointer leads into the board itself, so a member-wise copy would still point into the board
// it was copied from. The body reads through the pointer because the parameter has been moved
// from.
DataBoard::DataBoard(Private, std::shared_ptr<DataContract> dc, RequiredFields requiredFields)
    : dc_(std::move(dc)), ownRequiredFields_(std::move(requiredFields)), requiredFields_(&ownRequiredFields_) {
  nothingRequired_ = noneRequired(*requiredFields_);
}

Status _validateFieldTypeValue(FieldType ft, const Value& value, std::string_view name) {
  // Tested before the type, so null passes even for a field of unknown type.
  if (value.is_null()) return platform::Ok();
  switch (ft) {
    case FieldType_Unknown:
      return Errorf("节点 {} 不能是未知类型，请检查", name);
    case FieldType_ID:
      return platform::Ok();
    case FieldType_String:
      if (value.is_string()) return platform::Ok();
      return Errorf("期望 string 类型，但得到 {}", TypeName(value));
    case FieldType_Int:
    case FieldType_Long:
    case FieldType_Float:
      // There is no test for whole numbers or range: 1.5 passes for an Int field.
      if (value.is_number()) return platform::Ok();
      return Errorf("期望数字类型，但得到 {}", TypeName(value));
    case FieldType_Bool:
      if (value.is_bool()) return platform::Ok();
      return Errorf("期望 bool 类型，但得到 {}", TypeName(value));
    case FieldType_Time:
      if (value.is_time()) return platform::Ok();
      if (const std::string* s = value.if_string()) {
        // The text is only tested, not converted: the row keeps the string as it was sent.
        if (platform::ParseTimeText(*s)) return platform::Ok();
        return Errorf("期望 time 类型，但得到 string（无法识别的时间文本 {}）", platform::Quote(*s));
      }
      return Errorf("期望 time 类型，但得到 {}", TypeName(value));
    default:
      return platform::Ok();
  }
}

RequiredFields::const_iterator DataBoard::requiredEntry(std::string_view parentPath, std::string_view key) const {
  // Asked for every field of every row loaded: the path is put together
  // in a buffer that keeps its room.
  thread_local std::string path;
  // Parent data.order and key id give data.order.id. The buffer is overwritten by the next call on
  // the same thread, but the returned iterator refers to the map and not to the buffer.
  path.assign(parentPath).append(1, '.').append(key);
  return requiredFields_->find(path);
}

bool DataBoard::hasRequiredFieldBelow(const ComplexNode& node) const {
  for (const auto& [_, child] : node.children()) {
    if (child->type() == NodeType::Field) {
      // A field that GetInputType does not place in the request cannot make its parent load, even
      // when it is listed as required; skipChild would pass over it as well.
      if (!IsUserInput(child->GetInputType())) continue;
      auto it = requiredEntry(node.namepath(), child->GetName());
      if (it != requiredFields_->end() && it->second) return true;
    } else if (hasRequiredFieldBelow(static_cast<const ComplexNode&>(*child))) {
      return true;
    }
  }
  return false;
}

// True when loading leaves the child alone; any child not skipped must be present in the request.
// Take user-input fields a and b below data. With {data.a: true}, a is demanded and b is skipped.
// With {data.a: false} nothing is required, so a is skipped as written by the chart and b is
// demanded.
bool DataBoard::skipChild(const std::string& parentPath, const std::string& key, const NodeItem& child) const {
  bool isField = child.type() == NodeType::Field;
  if (!IsUserInput(child.GetInputType()) &&
      (isField || !hasUserInputDescendant(static_cast<const ComplexNode&>(child)))) {
    return true;
  }
  auto it = requiredEntry(parentPath, key);
  if (it != requiredFields_->end() && it->second) return false;
  if (nothingRequired_) {
    // Nothing was found to be asked of the caller: everything it may send is
    // loaded (and required), but for what the chart writes for itself.
    if (isField) return it != requiredFields_->end();
    return writtenByChartBelow(static_cast<const ComplexNode&>(child));
  }
  // Something is required somewhere, so only required fields and the objects and arrays leading to
  // them are loaded.
  return isField || !hasRequiredFieldBelow(static_cast<const ComplexNode&>(child));
}

bool DataBoard::writtenByChartBelow(const ComplexNode& node) const {
  bool any = false;
  for (const auto& [_, child] : node.children()) {
    if (child->type() == NodeType::Field) {
      if (!readByARegistration(*child)) continue;
      auto it = requiredEntry(node.namepath(), child->GetName());
      // One field that is unlisted, or listed as required, is enough to make the caller
      // responsible for the whole branch.
      if (it == requiredFields_->end() || it->second) return false;
      any = true;
    } else {
      const auto& inner = static_cast<const ComplexNode&>(*child);
      // A branch without any user-input field decides nothing either way.
      if (!hasUserInputDescendant(inner)) continue;
      if (!writtenByChartBelow(inner)) return false;
      any = true;
    }
  }
  // Stays false when no user-input field was met, so an object or array that is itself user input
  // but has no such field below it is still loaded.
  return any;
}

Status DataBoard::loadObject(ObjectValueNode& o, const Value& d, const MapPtr& parentRow, bool isRoot) {
  const auto& node = o.definor.node();
  const std::string& name = node->GetName();
  if (!d.is_map()) return Errorf("节点 {} 期望对象类型数据，但得到 {}", name, TypeName(d));
  // The parsed map itself becomes the row, so members the contract does not know, and skipped
  // ones, stay in it. Rows of arrays differ: loadArray copies only what it loads.
  MapPtr row = d.as_map();
  if (!isRoot && parentRow) (*parentRow)[name] = row;
  // Recorded before the children are loaded, so the row stays when one of them fails. An object
  // below an array gets one entry for each element.
  o.values.push_back({parentRow, row});

  const std::string& path = node->namepath();
  for (const auto& [key, child] : node->children()) {
    if (skipChild(path, key, *child)) continue;
    const Value* v = Find(*row, key);
    if (!v) return Errorf("节点 {} 缺少必需字段：{}", name, key);
    switch (child->type()) {
      case NodeType::Field: {
        auto st = _validateFieldTypeValue(static_cast<const FieldNode&>(*child).GetFieldType(), *v, child->GetName());
        if (!st) return Wrapf(st.error(), "节点 {} 的子节点 {} 的值类型不匹配：{}", name, child->GetName(), st.error());
        break;
      }
      case NodeType::Array: {
        // A null that is present passes as a field value but is refused here, and likewise for an
        // object child.
        if (!v->is_list()) {
          return Errorf("节点 {} 的子节点 {} 期望数组类型数据，但得到 {}", name, child->GetName(), TypeName(*v));
        }
        auto* a = valueChild<ArrayValueNode>(o.children, key, ValueNode::Kind::Array);
        if (!a) return Errorf("数据板与数据合约不一致：找不到 {}.{} 的数组值节点", path, key);
        Value list = *v;  // the row's entry is replaced while loading
        auto st = loadArray(*a, list, row);
        if (!st) return Wrapf(st.error(), "节点 {} 的子节点 {} 加载失败：{}", name, child->GetName(), st.error());
        break;
      }
      case NodeType::Object: {
        if (!v->is_map()) {
          return Errorf("节点 {} 的子节点 {} 期望对象类型数据，但得到 {}", name, child->GetName(), TypeName(*v));
        }
        auto* c = valueChild<ObjectValueNode>(o.children, key, ValueNode::Kind::Object);
        if (!c) return Errorf("数据板与数据合约不一致：找不到 {}.{} 的对象值节点", path, key);
        // Copied for the same reason as the list above: loadObject assigns to the parent row's
        // entry, which v points at.
        Value map = *v;
        auto st = loadObject(*c, map, row, false);
        if (!st) return Wrapf(st.error(), "节点 {} 的子节点 {} 加载失败：{}", name, child->GetName(), st.error());
        break;
      }
    }
  }
  if (!isRoot && parentRow) (*parentRow)[name] = row;
  return platform::Ok();
}

// Checks each element of the list and rebuilds it as a new row, then stores the rows both in the
// value node and in the parent row. The list is read through a pointer into `l`, so the caller
// must pass a value that stays alive when the parent row's entry is replaced.
Status DataBoard::loadArray(ArrayValueNode& a, const Value& l, const MapPtr& parentRow) {
  const auto& node = a.definor.node();
  const std::string& name = node->GetName();
  const platform::List* list = l.if_list();
  if (!list) return Errorf("节点 {} 期望数组类型数据，但得到 {}", name, TypeName(l));

  const std::string& path = node->namepath();
  platform::Rows rows;
  rows.reserve(list->size());
  for (const Value& e : *list) {
    const MapPtr* elem = e.is_map() ? &e.as_map() : nullptr;
    if (!elem) return Errorf("节点 {} 的子节点期望对象类型数据，但得到 {}", name, TypeName(e));
    // Holds only the children that are loaded. For an element {id: 1, x: 2} where the contract
    // knows only id, the row becomes {id: 1}.
    auto newRow = platform::MakeRef<platform::Map>();
    for (const auto& [key, child] : node->children()) {
      if (skipChild(path, key, *child)) continue;
      const Value* v = Find(**elem, key);
      if (!v) return Errorf("节点 {} 缺少必需字段：{}", name, key);
      switch (child->type()) {
        case NodeType::Field: {
          auto st = _validateFieldTypeValue(static_cast<const FieldNode&>(*child).GetFieldType(), *v, child->GetName());
          if (!st) return Wrapf(st.error(), "节点 {} 的子节点 {} 的值类型不匹配：{}", name, child->GetName(), st.error());
          (*newRow)[key] = *v;
          break;
        }
        case NodeType::Array: {
          if (!v->is_list()) {
            return Errorf("节点 {} 的子节点 {} 期望数组类型数据，但得到 {}", name, child->GetName(), TypeName(*v));
          }
          auto* c = valueChild<ArrayValueNode>(a.children, key, ValueNode::Kind::Array);
          if (!c) return Errorf("数据板与数据合约不一致：找不到 {}.{} 的数组值节点", path, key);
          Value inner = *v;
          // The element serves as the parent row, so the inner load puts its rebuilt rows into the
          // parsed element, and the step after this one takes them from there into the new row.
          auto st = loadArray(*c, inner, *elem);
          if (!st) return Wrapf(st.error(), "节点 {} 的子节点 {} 加载失败：{}", name, child->GetName(), st.error());
          // Looked up afresh, because the load has replaced the entry that v was found at.
          if (const Value* set = Find(**elem, key)) (*newRow)[key] = *set;
          break;
        }
        case NodeType::Object: {
          if (!v->is_map()) {
            return Errorf("节点 {} 的子节点 {} 期望对象类型数据，但得到 {}", name, child->GetName(), TypeName(*v));
          }
          auto* c = valueChild<ObjectValueNode>(a.children, key, ValueNode::Kind::Object);
          if (!c) return Errorf("数据板与数据合约不一致：找不到 {}.{} 的对象值节点", path, key);
          Value inner = *v;
          auto st = loadObject(*c, inner, *elem, false);
          if (!st) return Wrapf(st.error(), "节点 {} 的子节点 {} 加载失败：{}", name, child->GetName(), st.error());
          // The object's map is shared with the element, so the new row sees what was rebuilt
          // inside it.
          if (const Value* set = Find(**elem, key)) (*newRow)[key] = *set;
          break;
        }
      }
    }
    rows.push_back(std::move(newRow));
  }
  // One group for each parent row: two orders with 2 and 3 items leave two groups in the items
  // node. This runs only after every element has loaded, so a failing one leaves no group here,
  // though nodes further down may already hold rows. The rows are copied here and must not be
  // moved before this line; both lists refer to the same row maps.
  a.values->push_back({parentRow, rows});
  if (node->GetParent() && parentRow) (*parentRow)[name] = Value(platform::MakeRef<platform::Rows>(std::move(rows)));
  return platform::Ok();
}

Status DataBoard::LoadData(std::string_view jsonStr) { return loadParsed(platform::ParseJson(jsonStr)); }

Status DataBoard::LoadOwnedData(std::string&& jsonStr) {
  return loadParsed(platform::ParseJsonFreeing(std::move(jsonStr)));
}

Status DataBoard::loadParsed(platform::Result<Value> parsed) {
  if (!parsed) return Wrapf(parsed.error(), "解析 JSON 数据失败：{}", parsed.error());
  Value data = *parsed;
  if (data.is_null()) {
    // An empty object goes through the same checks, so "null" still fails when the contract
    // demands a field.
    data = Value::NewMap();
  } else if (!data.is_map()) {
    const char* kind = data.is_list() ? "array" : data.is_string() ? "string" : data.is_bool() ? "bool" : "number";
    // The doubled braces are the formatter's escape for single ones: for a list the text reads
    // "json: cannot unmarshal array into value of type map[string]interface {}".
    platform::Error cause(fmt::format("json: cannot unmarshal {} into value of type map[string]interface {{}}", kind));
    return Wrapf(cause, "解析 JSON 数据失败：{}", cause);
  }
  return loadObject(*dataRoot_, data, nullptr, true);
}

namespace {

// Whether an object node, or an object node below it, holds a row: a node
// may be written below objects the request left out.
bool holdsRow(const ObjectValueNode& node) {
  if (!node.values.empty()) return true;
  // Only object children are followed; rows held by an array child do not count.
  for (const auto& [name, child] : node.children)
    if (child->kind() == ValueNode::Kind::Object && holdsRow(static_cast<const ObjectValueNode&>(*child))) return true;
  return false;
}

}  // namespace

std::optional<Value> objectNodeValue(const ObjectValueNode& node) {
  const bool own = !node.values.empty();
  // Without children there is nothing to lay over the row, so the stored map is shared instead of
  // copied. A row without a map is stated as null.
  if (own && node.children.empty()) return node.values.front().NodeData ? Value(node.values.front().NodeData) : Value();
  // Its row is what was loaded: what has been written below it since is
  // laid over it, as at the top.
  bool below = false;
  for (const auto& [name, child] : node.children)
    below = below || (child->kind() == ValueNode::Kind::Object && holdsRow(static_cast<const ObjectValueNode&>(*child)));
  // Two cases are kept apart: no row at all gives no value, so the caller writes no entry for it,
  // while a row without a map gives an explicit null.
  if (!below && (!own || !node.values.front().NodeData)) {
    if (!own) return std::nullopt;
    return Value();
  }
  return Value(collectDataFromNode(node));
}

MapPtr collectDataFromNode(const ObjectValueNode& node) {
  auto out = platform::MakeRef<platform::Map>();
  // The entries are copied into a new map, so laying the children over them leaves the stored row
  // as it was. The copy is shallow: nested maps and lists are still shared.
  if (!node.values.empty() && node.values.front().NodeData) *out = *node.values.front().NodeData;
  // Field children add nothing here, as their values come with the row copied above.
  for (const auto& [name, child] : node.children) {
    if (child->kind() == ValueNode::Kind::Array) {
      auto rows = platform::MakeRef<platform::Rows>();
      // The groups of all parent rows are joined in the order they were stored: groups of 2 and 3
      // rows give one list of 5. With no group the entry is an empty list.
      for (const auto& group : *static_cast<const ArrayValueNode&>(*child).values) {
        rows->insert(rows->end(), group.NodeDatas.begin(), group.NodeDatas.end());
      }
      (*out)[name] = Value(std::move(rows));
    } else if (child->kind() == ValueNode::Kind::Object) {
      // When the child has no value, an entry the row already has under this name is left
      // standing.
      if (auto value = objectNodeValue(static_cast<const ObjectValueNode&>(*child))) (*out)[name] = std::move(*value);
    }
  }
  return out;
}

Result<std::string> DataBoard::GetData() const {
  if (!dataRoot_) return Errorf("数据板中没有数据");
  auto data = collectDataFromNode(*dataRoot_);
  if (data->empty()) return Errorf("数据板中没有数据被加载");
  return platform::MarshalJson(Value(data));
}

// Follows the path one segment at a time: data.order.items loses its prefix, then order and items
// are looked up in turn. The prefix is optional, so order.items leads to the same node.
std::shared_ptr<ValueNode> navigateValueNode(const std::shared_ptr<ObjectValueNode>& root, std::string_view path) {
  if (!root) return nullptr;
  if (path == "data") return root;
  if (path.starts_with("data.")) path.remove_prefix(5);
  std::shared_ptr<ValueNode> current = root;
  while (true) {
    size_t dot = path.find('.');
    // Without a further dot the count is npos, and substr then gives the whole rest of the path.
    std::string_view segment = path.substr(0, dot);
    const ValueChildren* children = nullptr;
    if (current->kind() == ValueNode::Kind::Object) {
      children = &static_cast<ObjectValueNode&>(*current).children;
    } else if (current->kind() == ValueNode::Kind::Array) {
      children = &static_cast<ArrayValueNode&>(*current).children;
    }
    // A field has no children, so a path that goes on past one finds nothing.
    if (!children) return nullptr;
    auto it = children->find(segment);
    if (it == children->end()) return nullptr;
    current = it->second;
    if (dot == std::string_view::npos) return current;
    path.remove_prefix(dot + 1);
  }
}

Result<std::string> DataBoard::GetNodeJSON(std::string_view path) const {
  if (!dataRoot_) return Errorf("数据板中没有数据");
  if (platform::TrimSpace(path).empty()) return Errorf("输出节点路径不能为空");
  // The contract resolves the path first, and the node's own full path is then used to walk the
  // value tree.
  TRY_ASSIGN(auto pd, dc_->BorrowDefinorFromPath(path));
  auto node = navigateValueNode(dataRoot_, pd.node()->namepath());
  if (!node) return Errorf("数据树中找不到路径 {}", path);
  if (node->kind() == ValueNode::Kind::Array) {
    auto rows = platform::MakeRef<platform::Rows>();
    for (const auto& group : *static_cast<const ArrayValueNode&>(*node).values) {
      rows->insert(rows->end(), group.NodeDatas.begin(), group.NodeDatas.end());
    }
    return platform::MarshalJson(Value(std::move(rows)));
  }
  if (node->kind() == ValueNode::Kind::Object) {
    // Calls collectDataFromNode directly and not objectNodeValue, so an object without a row is
    // answered as an object and not as null.
    return platform::MarshalJson(Value(collectDataFromNode(static_cast<const ObjectValueNode&>(*node))));
  }
  return Errorf("路径 {} 不是对象或数组节点", path);
}

Result<DataProvider> DataBoard::GetDataProvider(const ParamDefinor& pd) {
  // Stands in for the path of an empty handle. It is static so that the reference below binds to a
  // lasting string in both cases.
  static const std::string kNoPath;
  const std::string& path = pd ? pd.node()->namepath() : kNoPath;
  auto node = navigateValueNode(dataRoot_, path);
  if (!node) return Errorf("数据树中找不到路径 {}", path);
  // A borrowing board's providers borrow the handle as well: copying an
  // executor's own handle would count on the node for every run.
  return DataProvider(borrowing_ && pd ? ParamDefinor::Borrow(*pd.node()) : pd, std::move(node), shared_from_this());
}

Status DataBoard::SetNodeData(std::string_view path, const Value& value) {
  if (!dc_) return Errorf("数据板未初始化");
  // An object or array path is written as a whole. When the contract gives no handle for the path,
  // that error is dropped and the path is tried as a field of its parent.
  if (auto pd = dc_->BorrowDefinorFromPath(path)) {
    TRY_ASSIGN(auto provider, GetDataProvider(*pd));
    switch (pd->GetDefinorType()) {
      case ParamDefinorType_Object:
        if (!value.is_map()) return Errorf("路径 {} 期望对象数据，但得到 {}", path, TypeName(value));
        return provider.SetFullDataTree(value.as_map());
      case ParamDefinorType_Array:
        if (!value.is_list()) return Errorf("路径 {} 期望数组数据，但得到 {}", path, TypeName(value));
        return provider.SetArrayData(*value.as_list());
      default:
        return Errorf("路径 {} 不是对象或数组节点", path);
    }
  }
  // data.order.id splits into the parent data.order and the name id. A path without a dot, or with
  // its only dot at the start, has no parent to write to.
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return Errorf("路径 {} 无效", path);
  std::string_view parentPath = path.substr(0, dot);
  std::string name(path.substr(dot + 1));
  TRY_ASSIGN(auto parent, dc_->BorrowDefinorFromPath(parentPath));
  TRY_ASSIGN(auto provider, GetDataProvider(parent));
  // The type test applies only when the contract has a field of this name; other names go to the
  // provider without one.
  if (auto field = parent.node()->GetSubNode(name); field && field->type() == NodeType::Field) {
    auto st = _validateFieldTypeValue(static_cast<const FieldNode&>(*field).GetFieldType(), value, name);
    if (!st) return Wrapf(st.error(), "节点 {} 的值类型不匹配：{}", name, st.error());
  }
  // The value travels as a map of one entry, {id: 7} for data.order.id, to be merged into the
  // parent's data.
  return provider.MergeToNodeData(platform::MakeMap({{name, value}}));
}

}  // namespace datacontract
