// One node of a data-picker tree (built by the core).
#pragma once

#include <string>
#include <vector>

#include "platform/json.h"

namespace plugincontract {

struct DataTreeNode {
  std::string Key;                     // "key"
  std::string Label;                   // "label"
  int Type = 0;                        // "type": a field type code
  std::vector<DataTreeNode> Children;  // "children", left out when empty
  bool IsLeaf = false;                 // "isLeaf"
  std::string Path;                    // "path", left out when empty
};

void WriteJSON(platform::JsonWriter& w, const DataTreeNode& node);

}  // namespace plugincontract
