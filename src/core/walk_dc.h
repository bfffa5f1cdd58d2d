// The designer's data-picker tree of a data contract.
#pragma once

#include <string>
#include <vector>

#include "datacontract/param_definor.h"
#include "plugincontract/data_tree_node.h"

namespace core {

// The tree nodes of the children of `definor` (whose path is `path`), sorted
// by key: fields as leaves with their type code, objects (type 0) and arrays
// (type 1) as branches holding the same walk one level down.
std::vector<plugincontract::DataTreeNode> walkDC(const datacontract::ParamDefinor& definor, const std::string& path);

}  // namespace core
