// DataContract: a handler's typed field tree, rooted at the object node
// "data" and addressed by dotted paths that begin with "data".
//
// Executors do not own fields; they register their use of a field through a
// ParamDefinor (see param_definor.h). A contract is shared by the designer's
// edits and by every run of its handler: edits must not overlap each other or
// a run (the application core's lock sees to that); runs only read it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "datacontract/node.h"
#include "datacontract/param_definor.h"
#include "platform/error.h"

namespace datacontract {

class DataBoard;

// Contract path (data.a.b, no element indices) -> required. A path is
// required when it maps to true.
using RequiredFields = std::map<std::string, bool, std::less<>>;

class DataContract : public std::enable_shared_from_this<DataContract> {
  struct Private {};

 public:
  explicit DataContract(Private);
  DataContract(const DataContract&) = delete;
  DataContract& operator=(const DataContract&) = delete;

  friend std::shared_ptr<DataContract> NewDataContract();

  // The root's handle (path "data").
  datacontract::ParamDefinor ParamDefinor() const;

  // The handle of the object or array node at a dotted path.
  platform::Result<datacontract::ParamDefinor> ParamDefinorFromPath(std::string_view path) const;
  // The same as a borrowed handle (see ParamDefinor::Borrow): for a run,
  // which holds the App's lock, and nothing that outlives it.
  platform::Result<datacontract::ParamDefinor> BorrowDefinorFromPath(std::string_view path) const;

  // The contract's JSON form: the root node with its whole subtree.
  std::string MarshalJSON() const;
  // Rebuilds the tree from its JSON form; on success it replaces the current
  // tree, on failure the contract is unchanged.
  platform::Status UnmarshalJSON(std::string_view json);

  // A new, empty data board shaped like the contract as it is now, loading
  // only the required fields when `requiredFields` is not empty.
  std::shared_ptr<DataBoard> NewDataBoard(RequiredFields requiredFields = {});
  // A board for one run that ends before the contract may change (the run
  // holds the App's lock): it takes no share of the contract or of its
  // nodes, and reads `requiredFields` in place, so both must outlive it.
  std::shared_ptr<DataBoard> BorrowDataBoard(const RequiredFields& requiredFields);

 private:
  platform::Result<ComplexNode*> nodeAtPath(std::string_view path) const;

  std::shared_ptr<ObjectNode> paramRoot_;
};

// A contract whose root "data" carries one registration: holder key "system",
// executor ID "system", input type ParamInputType_ProcessorFilled.
std::shared_ptr<DataContract> NewDataContract();

}  // namespace datacontract
