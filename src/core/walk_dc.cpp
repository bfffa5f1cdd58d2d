/*
 * Builds the picker tree by recursion, one call for each contract level, with the dotted path
 * handed down.
 */
#include "core/walk_dc.h"

#include "datacontract/node.h"

namespace core {

std::vector<plugincontract::DataTreeNode> walkDC(const datacontract::ParamDefinor& definor, const std::string& path) {
  std::vector<plugincontract::DataTreeNode> out;
  if (!definor) return out;
  for (const auto& [key, item] : definor.GetChildren()) {
    plugincontract::DataTreeNode n;
    n.Key = key;
    n.Label = key;
    // At the root the key stands alone, without a leading dot: "user", then "user.name" one level
    // down.
    n.Path = path.empty() ? key : path + "." + key;
    if (item->type() == datacontract::NodeType::Field) {
      n.Type = static_cast<int>(static_cast<const datacontract::FieldNode&>(*item).GetFieldType());
      n.IsLeaf = true;
    } else {
      n.Type = item->type() == datacontract::NodeType::Object ? 0 : (item->type() == datacontract::NodeType::Array ? 1 : 2);
      n.IsLeaf = false;
      auto sub = definor.GetSubDefinor(key);
      // A branch without a usable sub-definor is still listed, with no children.
      if (sub && *sub) n.Children = walkDC(*sub, n.Path);
    }
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace core
