/*
 * Moves data between the caller's data board and a called flow as JSON text. _buildPayload reads
 * the source node and either hands its JSON on untouched or projects it, one object or one row at
 * a time, through _projectObjectNested. That drops anchor entries, reads each value with
 * _getByPath and places it with _setByPath. _applyOutput goes the other way, parsing the result
 * before the board is touched.
 */
#include "flowchart/flowchartexecutors/callsubflowexecutor/call_payload.h"

#include "datacontract/path.h"
#include "platform/trim_space.h"
#include "platform/gofmt.h"
#include "platform/json.h"

namespace flowchart::flowchartexecutors::callsubflowexecutor {

using platform::TrimSpace;
using platform::Errorf;
using platform::Quote;
using platform::Result;
using platform::Status;
using platform::Value;
using platform::Wrapf;

InputMode _inputMode(const InputSpec& in) {
  if (in.Mode == "whole") return InputMode::Whole;
  if (in.Mode == "map") return InputMode::Map;
  return in.FieldMap && !in.FieldMap->empty() ? InputMode::Map : InputMode::Whole;
}

std::vector<FieldMap> _effectiveFieldMap(const std::optional<std::vector<FieldMap>>& entries) {
  std::vector<FieldMap> out;
  if (!entries) return out;
  for (const auto& entry : *entries) {
    // The added dot makes the match respect segments: "a" is dropped when "a.b" exists, but not
    // because of "ab". Two entries with the same target do not drop each other.
    const std::string prefix = std::string(TrimSpace(entry.To)) + ".";
    bool anchorOnly = false;
    for (const auto& other : *entries) {
      if (TrimSpace(other.To).starts_with(prefix)) {
        anchorOnly = true;
        break;
      }
    }
    if (!anchorOnly) out.push_back(entry);
  }
  return out;
}

std::optional<Value> _getByPath(const platform::Map& object, std::string_view path) {
  const platform::Map* current = &object;
  const auto parts = datacontract::SplitDots(TrimSpace(path));
  for (size_t i = 0; i < parts.size(); ++i) {
    // current is null when the previous segment led to something other than an object, so that
    // case is caught here one round later.
    if (!current || parts[i].empty()) return std::nullopt;
    auto it = current->find(parts[i]);
    if (it == current->end()) return std::nullopt;
    // A field that is present but null is returned as a value, which callers can tell from a
    // missing one.
    if (i + 1 == parts.size()) return it->second;
    current = it->second.if_map();
  }
  return std::nullopt;
}

Status _setByPath(platform::Map& object, std::string_view path, const Value& value) {
  const std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty()) return Errorf("目标字段路径不能为空");
  const auto parts = datacontract::SplitDots(trimmed);
  // The whole path is checked before the walk starts, so a malformed path such as "a..b" leaves no
  // half-made objects behind.
  for (auto part : parts) {
    if (part.empty()) return Errorf("目标字段路径 {} 不合法", Quote(trimmed));
  }
  platform::Map* current = &object;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = current->find(parts[i]);
    if (it == current->end()) {
      auto child = platform::MakeRef<platform::Map>();
      (*current)[std::string(parts[i])] = Value(child);
      // The parent map now holds a reference to the child, which keeps this raw pointer valid
      // after the local one goes.
      current = child.get();
    } else if (platform::Map* m = it->second.if_map()) {
      current = m;
    } else {
      return Errorf("目标字段路径 {} 与已有映射冲突", Quote(trimmed));
    }
  }
  (*current)[std::string(parts.back())] = value;
  return platform::Ok();
}

Result<platform::MapPtr> _projectObjectNested(const platform::Map& source,
                                              const std::optional<std::vector<FieldMap>>& fieldMap) {
  auto out = platform::MakeRef<platform::Map>();
  // Source {"a":{"b":1}} with the entry "a.b" to "x.y" gives {"x":{"y":1}}. When two entries share
  // a target the later one wins, and without entries the result is an empty object.
  for (const auto& entry : _effectiveFieldMap(fieldMap)) {
    auto value = _getByPath(source, entry.From);
    if (!value) return Errorf("缺少字段 {}", Quote(entry.From));
    TRY(_setByPath(*out, entry.To, *value));
  }
  return out;
}

Result<std::string> _buildPayload(const datacontract::DataBoard& board, const InputSpec& in) {
  if (TrimSpace(in.SourcePath).empty()) return Errorf("未配置输入源路径");
  auto source = board.GetNodeJSON(in.SourcePath);
  if (!source) return Wrapf(source.error(), "读取输入源 {} 失败：{}", in.SourcePath, source.error());
  // Whole mode returns the text without parsing it, so a source that is neither object nor list is
  // not refused here.
  if (_inputMode(in) == InputMode::Whole) return std::move(*source);

  auto parsed = platform::ParseJson(*source);
  if (!parsed) return Wrapf(parsed.error(), "解析输入源 {} 失败：{}", in.SourcePath, parsed.error());
  if (const platform::Map* object = parsed->if_map()) {
    TRY_ASSIGN(auto projected, _projectObjectNested(*object, in.FieldMap));
    return platform::ToJson(Value(projected));
  }
  // An array node's JSON is the list of its rows.
  const platform::List* list = parsed->if_list();
  if (!list) return Errorf("输入源 {} 不是对象或数组节点", in.SourcePath);
  auto rows = platform::MakeRef<platform::List>();
  rows->reserve(list->size());
  // One bad row fails the entire payload, so rows are never skipped; the message counts them from
  // 1. An empty list gives an empty list.
  for (size_t i = 0; i < list->size(); ++i) {
    const platform::Map* object = (*list)[i].if_map();
    if (!object) return Errorf("输入源 {} 第 {} 项不是对象，无法投影", in.SourcePath, i + 1);
    auto projected = _projectObjectNested(*object, in.FieldMap);
    if (!projected) return Wrapf(projected.error(), "输入源 {} 第 {} 项：{}", in.SourcePath, i + 1, projected.error());
    rows->push_back(Value(*projected));
  }
  return platform::ToJson(Value(rows));
}

Status _applyOutput(datacontract::DataBoard& board, const OutputSpec& out, std::string_view result) {
  const std::string_view container = TrimSpace(out.ContainerPath);
  if (container.empty()) return Errorf("未配置输出容器路径");
  auto value = platform::ParseJson(result);
  if (!value) return Wrapf(value.error(), "返回结果不是合法 JSON：{}", value.error());
  // JSON null parses without error, so it needs its own check to keep it from being written to the
  // container.
  if (value->is_null()) return Errorf("内部流程返回结果为空");
  if (auto st = board.SetNodeData(container, *value); !st) {
    return Wrapf(st.error(), "写入输出容器 {} 失败：{}", container, st.error());
  }
  return platform::Ok();
}

}  // namespace flowchart::flowchartexecutors::callsubflowexecutor
