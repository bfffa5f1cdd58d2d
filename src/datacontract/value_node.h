// The value tree of a data board: one value node per contract node, holding
// the rows of its path.
//
// Rows are maps shared by reference (platform::MapPtr): a row usually is the
// very map that the request or a writer supplied, so one map serves both as a
// node's row and as a value inside its parent's row.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/container/flat_map.hpp>

#include "datacontract/param_definor.h"
#include "platform/value.h"

namespace datacontract {

// One row of an object node: the parent's row (nullptr at the root) and the
// node's own row.
struct DataWithParent {
  platform::MapPtr ParentData;
  platform::MapPtr NodeData;
};

// One group of rows of an array node: the parent's row and the element rows.
struct DatasWithParent {
  platform::MapPtr ParentData;
  platform::Rows NodeDatas;
};

class ValueNode;
// A node's children by name, in one block: a board is built for every run.
using ValueChildren = boost::container::flat_map<std::string, std::shared_ptr<ValueNode>, std::less<>>;

class ValueNode {
 public:
  enum class Kind { Object, Array, Field };

  ValueNode(const ValueNode&) = delete;
  ValueNode& operator=(const ValueNode&) = delete;
  virtual ~ValueNode() = default;

  Kind kind() const { return kind_; }
  // The node's type name, as messages print it.
  virtual const char* TypeName() const = 0;

 protected:
  explicit ValueNode(Kind kind) : kind_(kind) {}

 private:
  const Kind kind_;
};

// The value node of an object: one row per record of its parent (one row in
// all when no array lies above it).
class ObjectValueNode final : public ValueNode {
 public:
  explicit ObjectValueNode(ParamDefinor d) : ValueNode(Kind::Object), definor(std::move(d)) {}
  const char* TypeName() const override { return "*datacontract.ObjectValueNode"; }

  ParamDefinor definor;
  std::vector<DataWithParent> values;
  ValueChildren children;
};

// The value node of an array: one group of element rows per row of its
// parent. The group list is shared with callers of GetDatasWithParent.
class ArrayValueNode final : public ValueNode {
 public:
  explicit ArrayValueNode(ParamDefinor d)
      : ValueNode(Kind::Array), definor(std::move(d)), values(std::make_shared<std::vector<DatasWithParent>>()) {}
  const char* TypeName() const override { return "*datacontract.ArrayValueNode"; }

  ParamDefinor definor;
  std::shared_ptr<std::vector<DatasWithParent>> values;
  ValueChildren children;
};

// A field's leaf. Field values live in the rows of the enclosing object or
// array node: a leaf holds nothing, and readers treat it as contributing
// nothing (boards share one).
class FieldValueNode final : public ValueNode {
 public:
  FieldValueNode() : ValueNode(Kind::Field) {}
  const char* TypeName() const override { return "*datacontract.FieldValueNode"; }
};

}  // namespace datacontract
