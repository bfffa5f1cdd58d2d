// How deep an executor's settings may nest. The settings are stored inside
// the chart JSON, as the node's "execConfig" object, and every JSON reader of
// the server refuses nesting deeper than platform::json_internal::kMaxDepth:
// settings nested deeper than the chart leaves room for would be stored and
// then never read back. Executors whose settings can grow without bound
// (formulas in formulas, condition groups in groups) refuse such an edit.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/error.h"

namespace flowchart::flowchartcontract {

// The containers of the stored chart around and including a node's
// "execConfig" object: the chart object, its "nodes" list, the node object
// and the execConfig object itself.
inline constexpr size_t kExecConfigDepth = 4;

// The deepest nesting of arrays and objects in a JSON text (0 for a scalar).
size_t JsonNestingDepth(std::string_view json);

// Refuses settings whose JSON, placed `depthAbove` containers deep inside
// the stored chart (the containers around its outermost value), would nest
// deeper than the readers accept: "嵌套层数过深：保存后将达到 N 层（最多 M 层），
// 请减少嵌套".
platform::Status CheckStoredDepth(std::string_view json, size_t depthAbove);

}  // namespace flowchart::flowchartcontract
