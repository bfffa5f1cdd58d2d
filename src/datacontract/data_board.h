// DataBoard: the values of one run of a handler, a tree of value nodes shaped
// like the handler's data contract when the board was made.
//
// The engine makes one board per run; the start executor loads the request
// body into it (where the contract's registrations decide which request
// fields are required and their types are tested); executors read and write
// it through data providers; the end executor reads a subtree back as JSON.
// A board belongs to one run and is not synchronised: the executors of a run
// use it one after another.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "datacontract/data_contract.h"
#include "datacontract/value_node.h"
#include "platform/error.h"
#include "platform/value.h"

namespace datacontract {

class DataProvider;

class DataBoard : public std::enable_shared_from_this<DataBoard> {
  struct Private {};

 public:
  // Made by DataContract::NewDataBoard only.
  DataBoard(Private, std::shared_ptr<DataContract> dc, RequiredFields requiredFields);
  DataBoard(const DataBoard&) = delete;
  DataBoard& operator=(const DataBoard&) = delete;

  // Decodes `jsonStr` as a JSON object ("null" loads as an empty object) and
  // loads it into the tree. Stops at the first failure, leaving what was
  // loaded before it.
  platform::Status LoadData(std::string_view jsonStr);
  // As LoadData, using up `jsonStr`: a large text is given back to the
  // system as it is read (see platform::ParseJsonFreeing).
  platform::Status LoadOwnedData(std::string&& jsonStr);

  // The whole board as JSON object text. Fails with "数据板中没有数据被加载"
  // when nothing is there.
  platform::Result<std::string> GetData() const;

  // The JSON text of the value at an object or array path.
  platform::Result<std::string> GetNodeJSON(std::string_view path) const;

  // Writes a value at an object path (a map), an array path (a list of maps)
  // or a field path; an object or array that already holds data refuses.
  platform::Status SetNodeData(std::string_view path, const platform::Value& value);

  // A provider on the value node at `pd`'s path.
  platform::Result<DataProvider> GetDataProvider(const ParamDefinor& pd);

  const std::shared_ptr<DataContract>& dc() const { return dc_; }
  const std::shared_ptr<ObjectValueNode>& dataRoot() const { return dataRoot_; }
  const RequiredFields& requiredFields() const { return *requiredFields_; }

 private:
  friend class DataContract;

  platform::Status loadParsed(platform::Result<platform::Value> parsed);

  platform::Status loadObject(ObjectValueNode& o, const platform::Value& d, const platform::MapPtr& parentRow,
                              bool isRoot);
  platform::Status loadArray(ArrayValueNode& a, const platform::Value& l, const platform::MapPtr& parentRow);
  bool skipChild(const std::string& parentPath, const std::string& key, const NodeItem& child) const;
  // The entry of the field `key` of the node at `parentPath` among the
  // required fields, or end().
  RequiredFields::const_iterator requiredEntry(std::string_view parentPath, std::string_view key) const;
  bool hasRequiredFieldBelow(const ComplexNode& node) const;
  // Every field the caller may send below `node` is one the chart writes
  // for itself (listed as not required), and there is one.
  bool writtenByChartBelow(const ComplexNode& node) const;

  std::shared_ptr<DataContract> dc_;
  std::shared_ptr<ObjectValueNode> dataRoot_;
  RequiredFields ownRequiredFields_;
  // ownRequiredFields_, or the run's own map for a borrowing board.
  const RequiredFields* requiredFields_;
  // No field of requiredFields_ is required: the caller's whole input is
  // loaded, but for what the chart writes for itself.
  bool nothingRequired_ = true;
  bool borrowing_ = false;  // made by BorrowDataBoard
};

// The value node at a contract path ("data", "data.order.items"), stepping
// through object and array value nodes alike; nullptr when there is none.
std::shared_ptr<ValueNode> navigateValueNode(const std::shared_ptr<ObjectValueNode>& root, std::string_view path);

// The type test of a field value: null always passes; ids take anything;
// strings need text, numbers any number, bools a boolean; a time field takes
// a time value or time text in one of the four accepted layouts; unknown
// fields refuse. `name` is the field's name for the unknown-type message.
platform::Status _validateFieldTypeValue(FieldType ft, const platform::Value& value, std::string_view name);

// The data of an object value node as one new map: its first row's entries,
// each array child as all its rows, each object child as objectNodeValue
// states it.
platform::MapPtr collectDataFromNode(const ObjectValueNode& node);

// An object value node as an answer states it: its first row, with what its
// children hold laid over it as collectDataFromNode lays them (a row kept as
// it is when it has no children); none when neither it nor an object below
// it holds a row.
std::optional<platform::Value> objectNodeValue(const ObjectValueNode& node);

}  // namespace datacontract
