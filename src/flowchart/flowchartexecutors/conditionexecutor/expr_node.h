// The expression tree of a condition: a field compared with a constant
// (f2v), a field compared with another field (f2f), and a group of
// sub-expressions joined left to right by and/or. Trees are stored inside the
// condition node's configuration and exchanged with its design API in the
// JSON form written here.
//
// A tree is a plain value: evaluation and validation read it; only the
// branch and segment editing operations change it (under the application's
// exclusive lock, so never while a run reads it).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datacontract/data_board.h"
#include "datacontract/data_contract.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/value.h"

namespace flowchart::flowchartexecutors::conditionexecutor {

class exprNode {
 public:
  virtual ~exprNode() = default;

  // The field paths the node reads (a group's without repeats, first kept).
  virtual std::vector<std::string> CollectFields() const = 0;
  virtual platform::Result<bool> Evaluate(const datacontract::DataContract* contract,
                                          const datacontract::DataBoard* board) const = 0;
  // Messages; empty means valid. Strict checks a finished configuration,
  // lenient one being edited.
  virtual std::vector<std::string> Validate(const datacontract::DataContract* contract, bool strict) const = 0;
  // The node's JSON object.
  platform::Result<std::string> exprMarshalJSON() const;
  // Writes the node's object; `conn`, when given, is added as "conn" (the
  // form of a group's child). Keys come out sorted.
  virtual void writeJSON(platform::JsonWriter& w, const std::string* conn) const = 0;
};

using exprPtr = std::shared_ptr<exprNode>;

class f2vNode final : public exprNode {
 public:
  std::string Field;
  std::string FieldType;  // the type name recorded when the field was chosen
  std::string Op;
  platform::Value Value;  // null when unset

  std::vector<std::string> CollectFields() const override { return {Field}; }
  platform::Result<bool> Evaluate(const datacontract::DataContract* contract,
                                  const datacontract::DataBoard* board) const override;
  std::vector<std::string> Validate(const datacontract::DataContract* contract, bool strict) const override;
  void writeJSON(platform::JsonWriter& w, const std::string* conn) const override;
};

class f2fNode final : public exprNode {
 public:
  std::string Left;
  std::string LeftType;
  std::string Op;
  std::string Right;
  std::string RightType;

  std::vector<std::string> CollectFields() const override { return {Left, Right}; }
  platform::Result<bool> Evaluate(const datacontract::DataContract* contract,
                                  const datacontract::DataBoard* board) const override;
  std::vector<std::string> Validate(const datacontract::DataContract* contract, bool strict) const override;
  void writeJSON(platform::JsonWriter& w, const std::string* conn) const override;
};

// One child of a group: the expression and the connector joining it to the
// result of the children before it (only exactly "or" means or).
struct childNode {
  exprPtr Expr;
  std::string Conn;
};

class groupNode final : public exprNode {
 public:
  std::string Logic;  // stored and returned, never evaluated
  std::vector<childNode> Children;
  std::string DcfieldholderKey;
  std::map<std::string, int64_t, std::less<>> FieldRefCount;

  std::vector<std::string> CollectFields() const override;
  // True without children; otherwise left to right, every child evaluated,
  // the first failing child's error returned unchanged.
  platform::Result<bool> Evaluate(const datacontract::DataContract* contract,
                                  const datacontract::DataBoard* board) const override;
  std::vector<std::string> Validate(const datacontract::DataContract* contract, bool strict) const override;
  void writeJSON(platform::JsonWriter& w, const std::string* conn) const override;
};

using groupPtr = std::shared_ptr<groupNode>;

// Reads one node of any kind from JSON ("未知的表达式类型：%q" for another
// "type"; the JSON reader's error for malformed JSON or a wrong kind).
platform::Result<exprPtr> unmarshalExprNode(std::string_view data);

// Evaluates an expression against flat test data (field name -> value)
// with a throw-away contract holding data.<name> for each field the
// expression reads directly under data.
platform::Result<bool> EvaluateJSON(std::string_view rootJSON, const platform::Map& testData);

// One field's check (at most one message): path set (strict only), operator
// set, container present, type known (from fieldTypeStr, else the
// contract), operator fitting the type.
std::vector<std::string> _validateSingleField(std::string_view path, std::string_view op,
                                              const datacontract::DataContract* contract, bool strict,
                                              std::string_view fieldTypeStr);
// Whether two fields' types can be compared by the operator (at most one
// message; none unless both paths are set).
std::vector<std::string> _checkF2FTypeConsistency(std::string_view left, std::string_view right, std::string_view op,
                                                  const datacontract::DataContract* contract,
                                                  std::string_view leftTypeStr, std::string_view rightTypeStr);

}  // namespace flowchart::flowchartexecutors::conditionexecutor
