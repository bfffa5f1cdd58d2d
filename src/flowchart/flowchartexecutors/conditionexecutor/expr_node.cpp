/*
 * Reads condition trees from JSON, writes them back, evaluates them against a data contract and
 * board, and checks them for mistakes. Reading decodes each object into one wide record, from
 * which a recursive step builds the node that the "type" text asks for. Evaluation fetches field
 * values, coerces them by the recorded type names and compares them, while a group folds its
 * children's results from left to right. Validation returns messages where evaluation returns
 * errors. The test evaluation runs the whole path on a temporary contract and board built from the
 * field paths the tree collects.
 */
#include "flowchart/flowchartexecutors/conditionexecutor/expr_node.h"

#include <algorithm>
#include <unordered_set>

#include "datacontract/field_type.h"
#include "flowchart/flowchartexecutors/conditionexecutor/condition_value.h"
#include "platform/gofmt.h"
#include "platform/request_record.h"

namespace flowchart::flowchartexecutors::conditionexecutor {

using platform::Errorf;
using platform::Quote;
using platform::Result;
using platform::Value;

namespace {

// Every key any node kind may carry; each kind takes its own.
struct exprJSON {
  std::string type, field, fieldType, op;
  Value value;
  // conn belongs to the link between a child and its parent, so fromJSON leaves it in the record
  // and the parent picks it up.
  std::string left, leftType, right, rightType, logic, conn, dcfieldholderKey;
  std::map<std::string, int64_t> fieldRefCount;
  // Children stay as raw text here, because each one is decoded into its own record during the
  // recursion.
  std::vector<platform::RawJson> children;

  // The list holds pointers into this record, so the record must not move while the decoder fills
  // it.
  platform::Fields JsonFields() {
    return {{"type", &type},           {"field", &field},
            {"fieldType", &fieldType}, {"op", &op},
            {"value", &value},         {"left", &left},
            {"leftType", &leftType},   {"right", &right},
            {"rightType", &rightType}, {"logic", &logic},
            {"conn", &conn},           {"dcfieldholderKey", &dcfieldholderKey},
            {"fieldRefCount", &fieldRefCount}, {"children", &children}};
  }
};

// Moves the texts out of j, so apart from conn the record is spent afterwards. Keys that the
// chosen kind does not use are dropped without an error. A failure in any nested child fails the
// whole tree.
Result<exprPtr> fromJSON(exprJSON& j) {
  if (j.type == "f2f") {
    auto n = std::make_shared<f2fNode>();
    n->Left = std::move(j.left);
    n->LeftType = std::move(j.leftType);
    n->Op = std::move(j.op);
    n->Right = std::move(j.right);
    n->RightType = std::move(j.rightType);
    return n;
  }
  if (j.type == "f2v") {
    auto n = std::make_shared<f2vNode>();
    n->Field = std::move(j.field);
    n->FieldType = std::move(j.fieldType);
    n->Op = std::move(j.op);
    n->Value = std::move(j.value);
    return n;
  }
  if (j.type == "group") {
    auto g = std::make_shared<groupNode>();
    g->Logic = std::move(j.logic);
    g->DcfieldholderKey = std::move(j.dcfieldholderKey);
    // The two maps differ in their comparator type, so the entries are copied one by one instead
    // of moving the map.
    for (auto& [path, count] : j.fieldRefCount) g->FieldRefCount.emplace(path, count);
    g->Children.reserve(j.children.size());
    for (const platform::RawJson& raw : j.children) {
      exprJSON child;
      TRY(platform::DecodeJson(raw.text, child));
      TRY_ASSIGN(exprPtr expr, fromJSON(child));
      g->Children.push_back(childNode{std::move(expr), std::move(child.conn)});
    }
    return g;
  }
  return Errorf("未知的表达式类型：{}", Quote(j.type));
}

// A root passes null and gets no "conn" key. Each writeJSON calls this exactly where "conn" falls
// in alphabetical order, which keeps the keys sorted: first in f2v and f2f, after "children" in a
// group.
void maybeConn(platform::JsonWriter& w, const std::string* conn) {
  if (conn) w.Key("conn").String(*conn);
}

std::string typeName(datacontract::FieldType ft) { return datacontract::String(ft); }

// The type a side's type text names, else the contract's.
datacontract::FieldType sideType(std::string_view path, std::string_view typeStr,
                                 const datacontract::DataContract* contract) {
  // A type text that is not recognised is no error here; the contract decides instead.
  // _validateSingleField does report such a text.
  if (!typeStr.empty()) {
    const auto ft = datacontract::FieldTypeFromStr(typeStr);
    if (ft != datacontract::FieldType_Unknown) return ft;
  }
  return _resolveFieldType(path, contract);
}

}  // namespace

Result<std::string> exprNode::exprMarshalJSON() const {
  platform::JsonWriter w;
  writeJSON(w, nullptr);
  // writeJSON returns nothing, so a write error stays in the writer and is looked at once, after
  // the whole tree has been written.
  if (const platform::Error* err = w.error()) return std::unexpected(*err);
  return w.Take();
}

// --- f2v ---

Result<bool> f2vNode::Evaluate(const datacontract::DataContract* contract, const datacontract::DataBoard* board) const {
  auto actual = resolveFieldValue(contract, board, Field);
  if (!actual) return platform::Wrapf(actual.error(), "字段 {} 取值失败：{}", Quote(Field), actual.error());
  // The constant goes through the same coercion as the field value, so both sides are brought to
  // the recorded FieldType before they are compared.
  return compareValues(_coerceValue(*actual, FieldType), Op, _coerceValue(Value, FieldType));
}

std::vector<std::string> f2vNode::Validate(const datacontract::DataContract* contract, bool strict) const {
  // The empty last argument makes the check take the type from the contract, not from the recorded
  // FieldType.
  auto msgs = _validateSingleField(Field, Op, contract, strict, "");
  const std::string* text = Value.if_string();
  // This also applies in lenient mode. A new f2v segment from AddSegment has no field and the
  // value "", so lenient mode gives this one message and strict mode gives two.
  if (Value.is_null() || (text && text->empty())) msgs.push_back("比较值未设置");
  return msgs;
}

void f2vNode::writeJSON(platform::JsonWriter& w, const std::string* conn) const {
  w.BeginObject();
  maybeConn(w, conn);
  w.Key("field").String(Field);
  w.Key("fieldType").String(FieldType);
  w.Key("op").String(Op);
  w.Key("type").String("f2v");
  w.Key("value").Write(Value);
  w.EndObject();
}

// --- f2f ---

Result<bool> f2fNode::Evaluate(const datacontract::DataContract* contract, const datacontract::DataBoard* board) const {
  auto left = resolveFieldValue(contract, board, Left);
  if (!left) return platform::Wrapf(left.error(), "左字段 {} 取值失败：{}", Quote(Left), left.error());
  auto right = resolveFieldValue(contract, board, Right);
  if (!right) return platform::Wrapf(right.error(), "右字段 {} 取值失败：{}", Quote(Right), right.error());
  return compareValues(_coerceValue(*left, LeftType), Op, _coerceValue(*right, RightType));
}

std::vector<std::string> f2fNode::Validate(const datacontract::DataContract* contract, bool strict) const {
  // While editing, a pair with one side unset is not checked at all, not even its filled side or
  // its operator.
  if (!strict && (Left.empty() || Right.empty())) return {};
  auto msgs = _validateSingleField(Left, Op, contract, strict, "");
  auto right = _validateSingleField(Right, Op, contract, strict, "");
  msgs.insert(msgs.end(), right.begin(), right.end());
  // Types are compared only once both sides have passed, because both must be known. The empty
  // type texts again leave the answer to the contract.
  if (msgs.empty()) msgs = _checkF2FTypeConsistency(Left, Right, Op, contract, "", "");
  return msgs;
}

void f2fNode::writeJSON(platform::JsonWriter& w, const std::string* conn) const {
  w.BeginObject();
  maybeConn(w, conn);
  w.Key("left").String(Left);
  w.Key("leftType").String(LeftType);
  w.Key("op").String(Op);
  w.Key("right").String(Right);
  w.Key("rightType").String(RightType);
  w.Key("type").String("f2f");
  w.EndObject();
}

// --- group ---

std::vector<std::string> groupNode::CollectFields() const {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& child : Children) {
    // An unset field yields an empty path, which is kept like any other, so callers must cope with
    // it.
    for (auto& path : child.Expr->CollectFields()) {
      // insert copies the path into the set first; only then may the original be moved into the
      // result.
      if (seen.insert(path).second) out.push_back(std::move(path));
    }
  }
  return out;
}

Result<bool> groupNode::Evaluate(const datacontract::DataContract* contract,
                                 const datacontract::DataBoard* board) const {
  if (Children.empty()) return true;
  bool result = false;
  for (size_t i = 0; i < Children.size(); ++i) {
    // The child runs before its connector is looked at, so nothing is short-circuited: an error in
    // a later child fails the group even when the result is already settled.
    TRY_ASSIGN(const bool value, Children[i].Expr->Evaluate(contract, board));
    // The first child's connector is ignored. And does not bind tighter than or: true, or true,
    // and false gives (true or true) and false, which is false.
    if (i == 0) {
      result = value;
    } else if (Children[i].Conn == "or") {
      result = result || value;
    } else {
      result = result && value;
    }
  }
  return result;
}

std::vector<std::string> groupNode::Validate(const datacontract::DataContract* contract, bool strict) const {
  // An empty group is reported in both modes, although Evaluate treats it as true.
  if (Children.empty()) return {"条件组不能为空"};
  std::vector<std::string> msgs;
  for (const auto& child : Children) {
    auto more = child.Expr->Validate(contract, strict);
    msgs.insert(msgs.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return msgs;
}

void groupNode::writeJSON(platform::JsonWriter& w, const std::string* conn) const {
  w.BeginObject();
  w.Key("children").BeginArray();
  // The address of Conn is never null, so a child gets a "conn" key even when its connector is
  // empty.
  for (const auto& child : Children) child.Expr->writeJSON(w, &child.Conn);
  w.EndArray();
  maybeConn(w, conn);
  w.Key("dcfieldholderKey").String(DcfieldholderKey);
  // An empty count map is left out, whereas an empty dcfieldholderKey is still written.
  if (!FieldRefCount.empty()) {
    w.Key("fieldRefCount").BeginObject();
    for (const auto& [path, count] : FieldRefCount) w.Key(path).Int(count);
    w.EndObject();
  }
  w.Key("logic").String(Logic);
  w.Key("type").String("group");
  w.EndObject();
}

// --- reading, test evaluation, validation helpers ---

Result<exprPtr> unmarshalExprNode(std::string_view data) {
  exprJSON j;
  TRY(platform::DecodeJson(data, j));
  // A "conn" on the root is read but not kept, since only a childNode stores one.
  return fromJSON(j);
}

Result<bool> EvaluateJSON(std::string_view rootJSON, const platform::Map& testData) {
  auto root = unmarshalExprNode(rootJSON);
  if (!root) return platform::Wrapf(root.error(), "解析表达式失败：{}", root.error());
  auto contract = datacontract::NewDataContract();
  for (const std::string& path : (*root)->CollectFields()) {
    auto [container, name] = splitPath(path);
    auto definor = contract->ParamDefinorFromPath(container);
    // Paths without a container, or whose container the fresh contract lacks, are not declared;
    // what reading them gives is left to Evaluate.
    if (container.empty() || !definor) continue;
    // The type follows the test value: an integer 20 declares an int field and 20.5 a float. A
    // name missing from the data, or a value of another kind, stays a string.
    datacontract::FieldType ft = datacontract::FieldType_String;
    if (auto it = testData.find(name); it != testData.end()) {
      if (it->second.is_bool()) {
        ft = datacontract::FieldType_Bool;
      } else if (it->second.is_int() || it->second.is_uint()) {
        ft = datacontract::FieldType_Int;
      } else if (it->second.is_double()) {
        ft = datacontract::FieldType_Float;
      }
    }
    // A name taken already (a repeated or clashing path) keeps its first
    // field; the lookup then reads whatever the data holds.
    (void)definor->AddParam("_test_", "_test_", name, ft, datacontract::ParamInputType_UserInput);
  }
  auto board = contract->NewDataBoard();
  auto data = platform::MakeRef<platform::Map>(testData);
  // The test data reaches the board as JSON text, after the fields have been declared.
  if (auto st = board->LoadData(platform::ToJson(Value(data))); !st) {
    return platform::Wrapf(st.error(), "加载测试数据失败：{}", st.error());
  }
  return (*root)->Evaluate(contract.get(), board.get());
}

std::vector<std::string> _validateSingleField(std::string_view path, std::string_view op,
                                              const datacontract::DataContract* contract, bool strict,
                                              std::string_view fieldTypeStr) {
  // An unset path returns before the operator is checked, so a half-filled segment gives no
  // message in lenient mode.
  if (path.empty()) {
    if (strict) return {"字段路径未设置"};
    return {};
  }
  if (op.empty()) return {"操作符未设置"};
  auto [container, name] = _splitDefinorAndField(path);
  if (container.empty()) return {fmt::format("字段路径 {} 格式无效，缺少容器路径", Quote(path))};
  datacontract::FieldType ft = datacontract::FieldType_Unknown;
  // A given type text takes the place of the contract lookup, so the path need not exist in the
  // contract; only its container part must be present.
  if (!fieldTypeStr.empty()) {
    ft = datacontract::FieldTypeFromStr(fieldTypeStr);
    if (ft == datacontract::FieldType_Unknown) return {fmt::format("不支持的字段类型: {}", fieldTypeStr)};
  } else {
    // A null contract is turned into a failed lookup, so it ends in the same message as an unknown
    // container.
    auto definor = contract ? contract->ParamDefinorFromPath(container)
                            : platform::Result<datacontract::ParamDefinor>(Errorf("数据合约为空"));
    if (!definor) return {fmt::format("字段路径 {} 在数据契约中不存在", Quote(path))};
    auto field = definor->GetParam(name);
    if (!field) return {fmt::format("字段 {} 未在数据契约中定义", Quote(path))};
    ft = (*field)->GetFieldType();
  }
  if (!opCompatible(op, ft)) {
    return {fmt::format("操作符 {} 不适用于字段 {}（类型={}）", Quote(op), Quote(path), typeName(ft))};
  }
  return {};
}

std::vector<std::string> _checkF2FTypeConsistency(std::string_view left, std::string_view right, std::string_view op,
                                                  const datacontract::DataContract* contract,
                                                  std::string_view leftTypeStr, std::string_view rightTypeStr) {
  if (left.empty() || right.empty()) return {};
  const auto lt = sideType(left, leftTypeStr, contract);
  const auto rt = sideType(right, rightTypeStr, contract);
  const bool leftNumeric = datacontract::IsNumeric(lt);
  const bool rightNumeric = datacontract::IsNumeric(rt);
  // An ordering operator rejects a numeric side paired with a non-numeric one; two different
  // numeric types pass.
  if (isOrderingOp(op)) {
    if (leftNumeric != rightNumeric || (lt == datacontract::FieldType_Time && rt != datacontract::FieldType_Time)) {
      return {fmt::format("左字段类型 {} 与右字段类型 {} 不一致，{} 比较可能失败", typeName(lt), typeName(rt), op)};
    }
    return {};
  }
  // Other operators need equal types, with any two numeric types counting as equal.
  if (lt != rt && !(leftNumeric && rightNumeric)) {
    return {fmt::format("左字段类型 {} 与右字段类型 {} 不一致，可能导致比较结果不符合预期", typeName(lt), typeName(rt))};
  }
  return {};
}

}  // namespace flowchart::flowchartexecutors::conditionexecutor
