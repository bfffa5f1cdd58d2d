// The listing of a condition list that the node design APIs send to their
// pages: {"items":[...]}, one flat object per item of the list (nested
// groups count as one item), sorted by "seq".
//
// Each object holds every member of the item's stored JSON form, "_type"
// ("f2v", "f2dv", "f2p", "f2f" or "group") and short aliases: "op" for
// "operator", "key" for "dynamic_key", "parentField" for "parent_field", and
// "condition_count" for the number of a group's direct items. A group's own
// "conditions" stay in their stored tagged form.
#pragma once

#include <string>

#include "zedu/datacontractexecutors/condition/query_condition.h"

namespace zedu::datacontractexecutors::condition {

// The listing as JSON text; never fails ({"items":[]} for an empty list).
std::string SerializeConditions(const ConditionList& list);

}  // namespace zedu::datacontractexecutors::condition
