/*
 * Turns field paths into a nested map of type names that follows the data contract.
 * BuildInputSchema validates the chart, has AnalyzeFlowchartInputs find the paths, and passes the
 * needed ones to BuildSchemaForPaths, which looks up each type and writes it into one common tree.
 * The first failure ends the build with an error and no partial schema.
 */
#include "flowchart/flowchart/input_schema.h"

#include <span>
#include <string_view>

#include "datacontract/path.h"
#include "flowchart/flowchart/analyzer.h"
#include "flowchart/flowchart/flow_chart.h"
#include "platform/gofmt.h"

namespace flowchart::flowchart {

using platform::Errorf;
using platform::Quote;
using platform::Result;
using platform::Value;
using platform::Wrapf;

namespace {

// The type name of the field at a full path.
Result<std::string> _lookupFieldType(const datacontract::DataContract& dc, std::string_view path) {
  const size_t lastDot = path.rfind('.');
  if (lastDot == std::string_view::npos) return Errorf("无效的字段路径：{}", Quote(path));
  // For "data.user.name" the parent is "data.user" and the field is "name".
  auto parent = dc.ParamDefinorFromPath(path.substr(0, lastDot));
  if (!parent) return Wrapf(parent.error(), "获取父定义器失败：{}", parent.error());
  auto field = parent->GetParam(path.substr(lastDot + 1));
  if (!field) return Wrapf(field.error(), "获取字段节点失败：{}", field.error());
  return datacontract::String((*field)->GetFieldType());
}

bool isArrayNode(const datacontract::DataContract& dc, const std::string& path) {
  auto d = dc.ParamDefinorFromPath(path);
  return d && *d && d->GetDefinorType() == datacontract::ParamDefinorType_Array;
}

// Writes the type name at `parts` below `tree`, making the maps (and, for
// array nodes, the one-element lists) on the way. A path that runs into a
// type name already written adds nothing.
void _setNestedMap(platform::Map& tree, std::span<const std::string_view> parts, const std::string& typeName,
                   const datacontract::DataContract& dc, std::string parentPath) {
  platform::Map* current = &tree;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string key(parts[i]);
    // Grows from "data" back to the full path, such as "data.user", because isArrayNode looks
    // nodes up by full path while the parts come without that prefix.
    parentPath += ".";
    parentPath += key;
    const bool isArray = isArrayNode(dc, parentPath);
    auto it = current->find(key);
    if (it == current->end()) {
      auto child = platform::MakeRef<platform::Map>();
      (*current)[key] = isArray ? Value(platform::MakeList({Value(child)})) : Value(child);
      current = child.get();
      continue;
    }
    // Paths below one array share its single element: "data.items.a" and "data.items.b" both end
    // up in the first map of the list under "items".
    if (isArray) {
      const platform::List* list = it->second.if_list();
      if (!list || list->empty() || !list->front().is_map()) return;
      current = list->front().if_map();
    } else {
      current = it->second.if_map();
      // Null when "data.user" was already written as a type name and "data.user.name" follows. In
      // the reverse order the final assignment replaces the nested map with the type name.
      if (!current) return;
    }
  }
  (*current)[std::string(parts.back())] = Value(typeName);
}

}  // namespace

Result<platform::MapPtr> BuildSchemaForPaths(const FlowChart& chart, const std::vector<std::string>& paths) {
  auto schema = platform::MakeRef<platform::Map>();
  const auto& dc = chart.DataContract();
  for (const auto& path : paths) {
    // A null contract becomes an error here, so the dereference of dc further down is reached only
    // with a contract.
    auto typeName = dc ? _lookupFieldType(*dc, path) : Errorf("数据合约为空");
    if (!typeName) return Wrapf(typeName.error(), "查找字段 {} 类型失败：{}", Quote(path), typeName.error());
    std::string_view rest = path;
    if (rest.starts_with("data.")) rest.remove_prefix(5);
    const auto parts = datacontract::SplitDots(rest);
    _setNestedMap(*schema, parts, *typeName, *dc, "data");
  }
  return schema;
}

Result<platform::MapPtr> BuildInputSchema(const FlowChart& chart) {
  if (auto st = chart.Validate(); !st) return Wrapf(st.error(), "流程图校验失败：{}", st.error());
  auto required = AnalyzeFlowchartInputs(chart);
  if (!required) return Wrapf(required.error(), "数据流分析失败：{}", required.error());
  std::vector<std::string> paths;
  paths.reserve(required->size());
  for (const auto& [path, need] : *required) {
    if (need) paths.push_back(path);
  }
  return BuildSchemaForPaths(chart, paths);
}

}  // namespace flowchart::flowchart
