// DataProvider: a cursor on the value node of one object or array path of a
// data board. It reads the node's rows flat or grouped by parent row, and
// writes rows that it also hangs into the matching rows of the parent node,
// so that the board's JSON shows nested results.
//
// A provider holds no state of its own; every change goes into the value
// node's rows. It shares the board, so it stays usable as long as it lives.
// Not synchronised: a board's providers are used by one run at a time.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "datacontract/param_definor.h"
#include "datacontract/value_node.h"
#include "platform/error.h"
#include "platform/value.h"

namespace datacontract {

class DataBoard;

class DataProvider {
 public:
  DataProvider(ParamDefinor definor, std::shared_ptr<ValueNode> data, std::shared_ptr<DataBoard> dboard);

  const ParamDefinor& definor() const { return definor_; }
  const std::shared_ptr<ValueNode>& data() const { return data_; }

  // Array: the rows of the first group as a new generic list (the key is not
  // used). Object: the first row's value of `key`; a list of row maps comes
  // back as a new generic list of the same maps.
  platform::Result<platform::Value> GetValueOrFirst(std::string_view key) const;
  // Every row with its parent row: an array's rows group by group, or a copy
  // of an object's rows. The row maps are the board's own.
  platform::Result<std::vector<DataWithParent>> GetDataInFlatMode() const;
  // An array's group list itself (shared), or for an object one new group per
  // row.
  platform::Result<std::shared_ptr<std::vector<DatasWithParent>>> GetDatasWithParent() const;

  // Adds `mapRowData` under the parent row identified by the matched parent
  // fields (nullptr or empty matches every row), and hangs it into the
  // matching rows of the parent node. An object node takes one row only.
  platform::Status AddRowDataWithParentFieldMatched(const platform::MapPtr& mapRowData,
                                                    const platform::MapPtr& mapParentFieldsMatched) const;
  // A row and the parent fields it is filed under.
  struct MatchedRow {
    platform::MapPtr row;
    platform::MapPtr matched;
  };
  // AddRowDataWithParentFieldMatched for each row in turn, stopping at the
  // first refusal (the rows before it stay). What the rows are compared with
  // (the groups, their rows, the parent's rows and the lists in them) is
  // indexed once for the whole call: n rows cost O(n), not O(n²).
  platform::Status AddRowsWithParentFieldMatched(const std::vector<MatchedRow>& rows) const;
  // Object: copies the fields into its first row (made when missing). Array:
  // adds the fields map itself as a new group of one row.
  platform::Status MergeToNodeData(const platform::MapPtr& fields) const;
  // Copies the fields into row `index` of an array's first group.
  platform::Status MergeNodeDataByIndex(int index, const platform::MapPtr& fields) const;
  // Sets an object's one row to `data` and fills its nested objects and
  // arrays from the same map (their refusals are ignored).
  platform::Status SetFullDataTree(const platform::MapPtr& data) const;
  // Sets an array's rows, one group per element, and fills nested objects and
  // arrays from the elements (their refusals are ignored). A non-map element
  // fails, keeping the groups of the elements before it.
  platform::Status SetArrayData(const platform::List& dataList) const;

 private:
  // The value node of the parent path, or nullptr (no parent, or none on
  // the board).
  std::shared_ptr<ValueNode> parentNode() const;
  void spreadIntoChildren(const ValueChildren& children, const platform::Map& data) const;
  std::string path() const { return definor_.GetParamNamePath(); }

  ParamDefinor definor_;
  std::shared_ptr<ValueNode> data_;
  std::shared_ptr<DataBoard> dboard_;
};

// Equal maps: the same number of entries, and every key of `a` in `b` with a
// value of the same kind that is equal. nullptr counts as an empty map.
bool mapsEqual(const platform::MapPtr& a, const platform::MapPtr& b);
bool mapsEqual(const platform::Map* a, const platform::Map* b);

// A row matches the parent fields `matched` when, for every entry, the row
// holds an equal value of the same kind (a null entry also matches a row that
// lacks the key). nullptr or an empty map matches every row.
bool rowMatches(const platform::MapPtr& row, const platform::MapPtr& matched);
bool rowMatches(const platform::Map* row, const platform::Map* matched);

}  // namespace datacontract
