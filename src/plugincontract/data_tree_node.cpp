/*
 * Writes a data-picker tree as nested JSON, depth first, one recursive call per child.
 */
#include "plugincontract/data_tree_node.h"

namespace plugincontract {

void WriteJSON(platform::JsonWriter& w, const DataTreeNode& node) {
  w.BeginObject();
  w.Key("key").String(node.Key);
  w.Key("label").String(node.Label);
  w.Key("type").Int(node.Type);
  if (!node.Children.empty()) {
    w.Key("children").BeginArray();
    for (const auto& c : node.Children) WriteJSON(w, c);
    w.EndArray();
  }
  // Written as stored, not derived from Children, so whoever builds the node keeps the two
  // consistent.
  w.Key("isLeaf").Bool(node.IsLeaf);
  if (!node.Path.empty()) w.Key("path").String(node.Path);
  w.EndObject();
}

}  // namespace plugincontract
