// Input schemas: a small nested map that tells, for each of a set of
// contract paths, the type of the field at its end, shaped like the JSON
// that would carry those fields. Keys are node names below "data"; a field
// maps to its type name ("string", ..., "unknown"), an object to a map, an
// array to a list holding one map that describes an element.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"

namespace flowchart::flowchart {

class FlowChart;

// The schema of the fields a run of the chart requires: validates and
// analyses the chart first ("流程图校验失败：%w", "数据流分析失败：%w").
platform::Result<platform::MapPtr> BuildInputSchema(const FlowChart& chart);

// The schema of the given full paths ("data.a.b"), in the given order. A
// failure gives no schema at all.
platform::Result<platform::MapPtr> BuildSchemaForPaths(const FlowChart& chart, const std::vector<std::string>& paths);

}  // namespace flowchart::flowchart
