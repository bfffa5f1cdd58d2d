// What a tree's runs read from the request through the data contract,
// proven against the contract as it stands: the chart check asks it of
// every querier, saver and deleter node.
//
// An item can outlive what it reads. A saver field written from the request
// and a condition that compares a column with a dynamic key read their
// names from the contract; an edit keeps a field there while a use of the
// member still reads it, but a design stored by an earlier version may name
// one the contract lost, and every run then fails with "字段 ... 没有提供值"
// or "动态值键 ... 未找到". Likewise a level below reads values its parent's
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

// Saver: every field a level writes from its records and every dynamic key
// of its WHERE list is a field of that level's node that the runs read;
// each value a sub-saver is passed comes from a field of its parent that
// has a column, and each column it writes with a passed value names the
// alias that carries it ("父字段名未设置").
platform::Status CheckRunInputs(const Saver& s);

// Deleter: every dynamic key of a WHERE list, at any level, is a field of the
// input node that the runs read.
platform::Status CheckRunInputs(const Deleter& d);

}  // namespace zedu::datacontractexecutors
