// What a tree's runs read from the request through the data contract,
// proven against the contract as it stands: the chart check asks it of
// every querier, saver and deleter node.
//
// An item can outlive what it reads. A condition that compares a column with
// a dynamic key reads the key from the contract, but the key's field may be
// there only because a saver field of the same name registered it: removing
// that field takes the field out of the contract, and every run then fails
// with "动态值键 ... 未找到". Likewise a level below reads values its parent's
// rows pass down, named after the parent's fields, which an edit of the
// parent can rename or clear. So each name a run will look up is looked for
// where the run will look, and the first one that is not there refuses the
// design, naming the part of the tree and the name.
#pragma once

#include "platform/error.h"
#include "zedu/datacontractexecutors/deleter.h"
#include "zedu/datacontractexecutors/querier.h"
#include "zedu/datacontractexecutors/saver.h"

namespace zedu::datacontractexecutors {

// Querier: every dynamic key of a WHERE or ON list, at any level, is a field
// of the input node that the node's runs read; a sub-querier's parent-passed
// fields are columns its parent selects under those names, and its
// parent-field conditions read a passed field or a dynamic key.
platform::Status CheckRunInputs(const Querier& q);

// Saver: every dynamic key of a level's WHERE list is a field of that
// level's node that the runs read (or, below the top, a value passed down to
// it); each value a sub-saver is passed comes from a field of its parent
// that has a column.
platform::Status CheckRunInputs(const Saver& s);

// Deleter: every dynamic key of a WHERE list, at any level, is a field of the
// input node that the runs read.
platform::Status CheckRunInputs(const Deleter& d);

}  // namespace zedu::datacontractexecutors
