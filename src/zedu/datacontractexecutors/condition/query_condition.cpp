/*
 * Decides whether the items of a condition list are complete and their operators acceptable, and
 * walks nested lists for the columns they name. An operator is normalised first and then looked up
 * exactly in one table; the checks by field type and by constant also ignore letter case.
 * QueryCondition passes a call on to the kind it holds and a group calls back into its items, so
 * nesting is handled by recursion. Completeness (Validate) and suitability for the column's type
 * (validateOperatorForFieldType, validateConditionValue) are separate answers, and a caller that
 * needs both must ask for both.
 */
#include "zedu/datacontractexecutors/condition/query_condition.h"

#include <array>

#include "datacontract/field_type.h"
#include "platform/ascii.h"
#include "platform/gofmt.h"
#include "zedu/datacontractexecutors/stored_form.h"

namespace zedu::datacontractexecutors::condition {

using platform::Errorf;
using platform::Status;

namespace {

// The words are in upper case only and are matched exactly, so "IN" is found and "in" is not.
constexpr std::array<std::string_view, 11> kOperators = {"=", "!=", "<", ">", "<=", ">=", "IN", "NOT IN", "IS",
                                                         "IS NOT", "LIKE"};

// Only null and empty text count as unset; 0, false and an empty list are values.
bool ValueSet(const platform::Value& v) {
  if (v.is_null()) return false;
  if (const std::string* s = v.if_string()) return !s->empty();
  return true;
}

// The common part of ValidateWide: an empty operator passes.
Status WideOperator(std::string_view op, std::string_view fieldType, bool byType) {
  if (op.empty()) return platform::Ok();
  // The vocabulary comes first because the check by type passes anything for an unknown type and
  // ignores case: "like" would get through it for a string column, but is refused here.
  TRY(validateOperator(op));
  if (byType) TRY(validateOperatorForFieldType(op, fieldType));
  return platform::Ok();
}

}  // namespace

std::string normalizeOperator(std::string_view op) {
  if (op == "\u2260") return "!=";
  if (op == "\u2264") return "<=";
  if (op == "\u2265") return ">=";
  return std::string(op);
}

bool isValidOperator(std::string_view op) {
  const std::string n = normalizeOperator(op);
  for (auto known : kOperators)
    if (n == known) return true;
  return false;
}

Status validateOperator(std::string_view op) {
  if (!isValidOperator(op)) return Errorf("操作符 {} 无效", platform::Quote(op));
  return platform::Ok();
}

namespace {

// One value against the column's type: the conversion every value of a run
// goes through on its way to that column, so a constant accepted here is
// one the runs can bind.
Status ScalarForType(std::string_view column, std::string_view fieldType, const platform::Value& v) {
  // Only success or failure matters here; the converted value is dropped.
  TRY(StoredForm(v, datacontract::FieldTypeFromStr(fieldType), column));
  return platform::Ok();
}

}  // namespace

Status validateConditionValue(std::string_view column, std::string_view fieldType, std::string_view op,
                              const platform::Value& value) {
  if (!ValueSet(value)) return platform::Ok();
  // Upper-casing lets "not in" count as a list operator here, although validateOperator would
  // refuse that spelling.
  const std::string n = platform::AsciiUpper(normalizeOperator(op));
  const bool listOp = n == "IN" || n == "NOT IN";
  // Maps and row sets are refused before the operator is looked at, so they fail even while the
  // operator is still empty.
  if (value.is_map() || value.is_rows())
    return Errorf("字段 {} 的条件值是对象，只能比较单个值（IN、NOT IN 比较列表）", column);
  // An empty operator lets a list through to the element checks below: the choice between IN and a
  // single-value operator is still open.
  if (!listOp && !n.empty() && value.is_list())
    return Errorf("字段 {} 的条件值是列表，操作符 {} 只能比较单个值", column, n);
  if (const platform::List* l = value.if_list()) {
    // The first unsuitable element ends the check. An empty list has none and passes, so a caller
    // that must refuse an empty IN or NOT IN has to do so itself.
    for (const auto& e : *l) {
      if (e.is_list() || e.is_map() || e.is_rows())
        return Errorf("字段 {} 的条件值列表只能包含单个值，不能是 {}", column, platform::GoV(e));
      TRY(ScalarForType(column, fieldType, e));
    }
    return platform::Ok();
  }
  // Reached only by single values: with IN, the constant 5 fails here while the list [5] has
  // already returned above.
  if (listOp) return Errorf("IN 操作符的值必须是切片类型");
  return ScalarForType(column, fieldType, value);
}

Status validateOperatorForFieldType(std::string_view op, std::string_view fieldType) {
  const datacontract::FieldType ft = datacontract::FieldTypeFromStr(fieldType);
  // Without a known type there is nothing to judge by, so even an operator outside the vocabulary
  // passes; validateOperator has to catch that.
  if (fieldType.empty() || ft == datacontract::FieldType_Unknown) return platform::Ok();
  const std::string n = platform::AsciiUpper(normalizeOperator(op));
  if (n == "=" || n == "!=" || n == "IN" || n == "IS" || n == "IS NOT" || n == "NOT IN") return platform::Ok();
  // Ordering is refused for text, ids and booleans: "≥" on a string column becomes ">=" and fails,
  // on an int column it passes.
  if (n == "<" || n == ">" || n == "<=" || n == ">=") {
    if (ft == datacontract::FieldType_Int || ft == datacontract::FieldType_Long ||
        ft == datacontract::FieldType_Float || ft == datacontract::FieldType_Time)
      return platform::Ok();
    return Errorf("操作符 {} 不支持字段类型 {}", n, fieldType);
  }
  if (n == "LIKE") {
    if (ft == datacontract::FieldType_ID || ft == datacontract::FieldType_String) return platform::Ok();
    return Errorf("操作符 LIKE 不支持字段类型 {}", fieldType);
  }
  // Only an operator outside the vocabulary gets this far, and only when the field type is known.
  return Errorf("操作符 {} 无效", platform::Quote(op));
}

bool isValidConnector(std::string_view logic) {
  const std::string u = platform::AsciiUpper(logic);
  return u.empty() || u == "AND" || u == "OR";
}

Status validateConnector(std::string_view logic) {
  if (isValidConnector(logic)) return platform::Ok();
  return Errorf("连接符 {} 无效，只能是 and 或 or", platform::Quote(logic));
}

// Reports the first gap in the order field, operator, value. An empty text under IS is still
// unset, since TestsForNull accepts nothing but a real null; "=" with null is refused the same
// way.
Status FieldToValueCondition::Validate() const {
  if (Field.empty()) return Errorf("字段名未设置");
  if (Operator.empty()) return Errorf("操作符未设置");
  // With IS and IS NOT a null is what the column is compared with.
  if (!ValueSet(Value) && !TestsForNull()) return Errorf("值未设置");
  return validateOperator(Operator);
}

// The operator is compared in its exact spelling, so a null under "is" does not count as a test
// for NULL.
bool FieldToValueCondition::TestsForNull() const {
  if (!Value.is_null()) return false;
  const std::string op = normalizeOperator(Operator);
  return op == "IS" || op == "IS NOT";
}

Status FieldToValueCondition::ValidateWide() const { return WideOperator(Operator, FieldType, true); }

Status FieldToDynamicValueCondition::Validate() const {
  if (Field.empty()) return Errorf("字段名未设置");
  if (Operator.empty()) return Errorf("操作符未设置");
  if (DynamicKey.empty()) return Errorf("动态键未设置");
  return validateOperator(Operator);
}

Status FieldToDynamicValueCondition::ValidateWide() const { return WideOperator(Operator, FieldType, true); }

Status FieldToFieldCondition::Validate() const {
  if (LeftField.empty()) return Errorf("左字段名未设置");
  if (Operator.empty()) return Errorf("操作符未设置");
  if (RightField.empty()) return Errorf("右字段名未设置");
  return validateOperator(Operator);
}

Status FieldToParentFieldCondition::Validate() const {
  if (Field.empty()) return Errorf("字段名未设置");
  if (Operator.empty()) return Errorf("操作符未设置");
  if (ParentField.empty()) return Errorf("父字段名未设置");
  return validateOperator(Operator);
}

// This kind stores no type word, so only the vocabulary is checked.
Status FieldToParentFieldCondition::ValidateWide() const { return WideOperator(Operator, "", false); }

Status ConditionGroup::Validate() const {
  if (Conditions.empty()) return Errorf("条件组不能为空");
  // A nested group comes back into this method through QueryCondition::Validate, so an empty group
  // at any depth fails the outer one.
  for (const auto& c : Conditions) TRY(c.Validate());
  return platform::Ok();
}

int64_t ConditionGroup::MaxSeq() const {
  // Starting from 0 means that negative numbers never show in the result.
  int64_t m = 0;
  for (const auto& c : Conditions) m = std::max(m, c.Seq());
  return m;
}

Status QueryCondition::Validate() const {
  return std::visit([](const auto& c) { return c.Validate(); }, v_);
}

int64_t QueryCondition::Seq() const {
  return std::visit([](const auto& c) { return c.Seq; }, v_);
}

std::vector<TableField> collectConditionFields(const ConditionList& list) {
  std::vector<TableField> out;
  // A lambda cannot name itself, so it receives itself as `self` to descend into groups. For A.x =
  // B.y followed by a group testing A.x, the result is A.x, B.y, A.x.
  auto walk = [&](const ConditionList& l, auto& self) -> void {
    for (const auto& item : l) {
      if (const auto* g = item.As<ConditionGroup>()) {
        self(g->Conditions, self);
      } else if (const auto* f = item.As<FieldToFieldCondition>()) {
        if (!f->LeftTable.empty()) out.push_back({f->LeftTable, f->LeftField});
        if (!f->RightTable.empty()) out.push_back({f->RightTable, f->RightField});
      } else if (const auto* v = item.As<FieldToValueCondition>()) {
        if (!v->Table.empty()) out.push_back({v->Table, v->Field});
      } else if (const auto* d = item.As<FieldToDynamicValueCondition>()) {
        if (!d->Table.empty()) out.push_back({d->Table, d->Field});
      } else if (const auto* p = item.As<FieldToParentFieldCondition>()) {
        // Only the item's own column is listed. ParentField belongs to the parent's table, and a
        // caller that needs it must walk the list itself, as Deleter::ReleaseUsage does.
        if (!p->Table.empty()) out.push_back({p->Table, p->Field});
      }
    }
  };
  walk(list, walk);
  return out;
}

bool hasParentFieldCondition(const ConditionList& list) {
  for (const auto& item : list) {
    if (item.As<FieldToParentFieldCondition>()) return true;
    if (const auto* g = item.As<ConditionGroup>(); g && hasParentFieldCondition(g->Conditions)) return true;
  }
  return false;
}

}  // namespace zedu::datacontractexecutors::condition
