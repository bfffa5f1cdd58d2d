// The items of a condition list, the WHERE of a querier, saver or deleter and
// the ON of a querier join: four comparisons of one column (with a constant,
// with a value of the node's input data, with another column, with a value of
// the parent operation's row) and a group holding a list of its own.
//
// Items are plain values: a list holds copies, and an edit replaces the item
// at its place. This file also holds the operator vocabulary with its rules
// by field type, the stored JSON form of a list (an array of {"type","data"}
// entries) and of a condition builder ({"conditions","next_seq"}).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "platform/value.h"

namespace zedu::datacontractexecutors::condition {

class QueryCondition;

// A column compared with a constant. The constant is text, a number, a
// boolean, a list for IN / NOT IN, or null for IS / IS NOT (the column's test
// for NULL).
struct FieldToValueCondition {
  int64_t Seq = 0;        // "seq", left out when 0
  std::string Logic;      // "logic", left out when empty: connector before the item
  std::string Table;      // "table", left out when empty: empty = the default table
  std::string Field;      // "field"
  std::string FieldType;  // "field_type", left out when empty: the column's type word
  std::string Operator;   // "operator", stored as given
  platform::Value Value;  // "value"

  platform::Status Validate() const;
  // The operator check alone (for partly edited items).
  platform::Status ValidateWide() const;
  // Whether the item tests the column for NULL: IS or IS NOT with a null.
  bool TestsForNull() const;
};

// A column compared with a value read from the node's input data at run time.
struct FieldToDynamicValueCondition {
  int64_t Seq = 0;          // "seq", left out when 0
  std::string Logic;        // "logic", left out when empty
  std::string Table;        // "table", left out when empty
  std::string Field;        // "field"
  std::string Operator;     // "operator"
  std::string DynamicKey;   // "dynamic_key": the input field read at run time
  std::string FieldType;    // "field_type", left out when empty

  platform::Status Validate() const;
  platform::Status ValidateWide() const;
};

// A column compared with another column (querier only).
struct FieldToFieldCondition {
  std::string Logic;       // "logic", left out when empty
  std::string LeftTable;   // "left_table", left out when empty
  std::string LeftField;   // "left_field"
  std::string Operator;    // "operator"
  std::string RightTable;  // "right_table", left out when empty
  std::string RightField;  // "right_field"
  int64_t Seq = 0;         // "seq", left out when 0

  platform::Status Validate() const;
};

// A column compared with a value of the parent operation's current row.
struct FieldToParentFieldCondition {
  std::string Logic;        // "logic", left out when empty
  std::string Table;        // "table", left out when empty
  std::string Field;        // "field"
  std::string Operator;     // "operator"
  std::string ParentField;  // "parent_field": the name the parent row's value comes under
  int64_t Seq = 0;          // "seq", left out when 0

  platform::Status Validate() const;
  platform::Status ValidateWide() const;
};

// A nested list. Its key finds the group's own builder.
struct ConditionGroup {
  int64_t Seq = 0;                         // "seq", left out when 0
  std::string DcfieldholderKey;            // "dcfieldholder_key", left out when empty
  std::vector<QueryCondition> Conditions;  // "conditions": always written
  std::string LogicOp;                     // "logic_op": connector between the items

  // "条件组不能为空" for no items; else the first failing item's error as is.
  platform::Status Validate() const;
  // {"seq","dcfieldholder_key","conditions","logic_op"}.
  platform::Result<std::string> MarshalJSON() const;
  platform::Status UnmarshalJSON(std::string_view data);
  // The largest Seq among the group's own items (nested groups' items are
  // not looked at); 0 for none.
  int64_t MaxSeq() const;
};

// One item of a condition list: exactly one of the five kinds.
class QueryCondition {
 public:
  using Variant = std::variant<FieldToValueCondition, FieldToDynamicValueCondition, FieldToFieldCondition,
                               FieldToParentFieldCondition, ConditionGroup>;

  QueryCondition(FieldToValueCondition c) : v_(std::move(c)) {}
  QueryCondition(FieldToDynamicValueCondition c) : v_(std::move(c)) {}
  QueryCondition(FieldToFieldCondition c) : v_(std::move(c)) {}
  QueryCondition(FieldToParentFieldCondition c) : v_(std::move(c)) {}
  QueryCondition(ConditionGroup c) : v_(std::move(c)) {}

  bool IsGroup() const { return std::holds_alternative<ConditionGroup>(v_); }
  // Whether the item is complete and its operator valid.
  platform::Status Validate() const;
  // The item's number in its list.
  int64_t Seq() const;

  template <class T>
  T* As() {
    return std::get_if<T>(&v_);
  }
  template <class T>
  const T* As() const {
    return std::get_if<T>(&v_);
  }
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

using ConditionList = std::vector<QueryCondition>;

// The stored form of a condition builder. An empty list is left out, so an
// empty builder is stored as {"next_seq":N}.
struct ConditionBuilderConfig {
  ConditionList Conditions;  // "conditions"
  int64_t NextSeq = 0;       // "next_seq": the last number handed out

  platform::Result<std::string> MarshalJSON() const;
  // Sets NextSeq; reads "conditions" only when present and not empty (an
  // absent one leaves the list as it was).
  platform::Status UnmarshalJSON(std::string_view data);
  // The same from an already parsed value (a stored configuration's member).
  platform::Status FromValue(const platform::Value& v);
};

// --- Operators ---

// The three single-character aliases (U+2260, U+2264, U+2265) read as "!=",
// "<=", ">="; anything else, spaces included, stays as it is.
std::string normalizeOperator(std::string_view op);
// Whether the operator (after normalisation) is one of the vocabulary,
// compared exactly: "=", "!=", "<", ">", "<=", ">=", "IN", "NOT IN", "IS",
// "IS NOT", "LIKE".
bool isValidOperator(std::string_view op);
// The check every run makes of an operator (Validate of each item): one of
// the vocabulary, or "操作符 %q 无效" naming it as given.
platform::Status validateOperator(std::string_view op);
// The operator check by field type word: anything goes for an empty or
// unknown type; otherwise ordering operators need int, long, float or time
// and LIKE needs id or string.
platform::Status validateOperatorForFieldType(std::string_view op, std::string_view fieldType);
// Whether a field-to-value item's constant can be compared with its column
// `column` of type word `fieldType` under `op`, as the runs write it: IN and
// NOT IN take a list, every other operator one value (an item without an
// operator yet takes either); a map never. Each value must suit the type: no
// boolean for id and string, a number (or text that reads as one) for int,
// long and float, a boolean for bool; time and unknown types take any value.
// An unset value (null or empty text) passes: the item is then incomplete.
platform::Status validateConditionValue(std::string_view column, std::string_view fieldType, std::string_view op,
                                        const platform::Value& value);
// The connector rule: empty, "and" or "or" in any letter case.
bool isValidConnector(std::string_view logic);
// The refusal of a connector that breaks the rule.
platform::Status validateConnector(std::string_view logic);

// --- Stored form of a list ---

// The entry list of `list`; a list that is absent gives "null", an empty one
// "[]".
platform::Result<std::string> MarshalConditions(const ConditionList* list);
// Writes the entry list into `w` (used inside larger documents).
void WriteConditions(platform::JsonWriter& w, const ConditionList& list);
// Reads an entry list; "null" gives no list (nullopt) and no error.
platform::Result<std::optional<ConditionList>> UnmarshalConditions(std::string_view data);
// The same from an already parsed value.
platform::Result<std::optional<ConditionList>> ConditionsFromValue(const platform::Value& v);

// One column named by a condition list.
struct TableField {
  std::string Table;
  std::string Field;
  friend bool operator==(const TableField&, const TableField&) = default;
};
// The (table, column) pairs of the items that name a table, depth first and
// in list order, duplicates kept.
std::vector<TableField> collectConditionFields(const ConditionList& list);
// Whether the list holds a parent-field item, at any depth.
bool hasParentFieldCondition(const ConditionList& list);

}  // namespace zedu::datacontractexecutors::condition
