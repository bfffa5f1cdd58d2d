// Building an internal call's input from the caller's data board, and
// writing the called flow's result back into it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datacontract/data_board.h"
#include "flowchart/flowchartexecutors/callsubflowexecutor/call_config.h"
#include "platform/error.h"
#include "platform/value.h"

namespace flowchart::flowchartexecutors::callsubflowexecutor {

enum class InputMode { Whole, Map };

// "whole" and "map" as written; any other text is "map" when the field map
// has entries and "whole" otherwise (case matters).
InputMode _inputMode(const InputSpec& in);

// The entries that assign: an entry is dropped when another entry's target
// lies below its own (it only anchors the designer's choice). Order and the
// untrimmed texts are kept.
std::vector<FieldMap> _effectiveFieldMap(const std::optional<std::vector<FieldMap>>& entries);

// The value at a dotted path of nested objects; nullopt when a segment is
// empty or missing, or the walk meets anything but an object.
std::optional<platform::Value> _getByPath(const platform::Map& object, std::string_view path);

// Sets the value at a dotted path, making the objects on the way.
platform::Status _setByPath(platform::Map& object, std::string_view path, const platform::Value& value);

// A new object with each effective entry's `from` value at its `to`.
platform::Result<platform::MapPtr> _projectObjectNested(const platform::Map& source,
                                                        const std::optional<std::vector<FieldMap>>& fieldMap);

// The input JSON of one call: the source node's JSON as it is ("whole"), or
// a projection of the object, or of each object of the list ("map").
platform::Result<std::string> _buildPayload(const datacontract::DataBoard& board, const InputSpec& in);

// Writes the called flow's result (JSON text) at the container path.
platform::Status _applyOutput(datacontract::DataBoard& board, const OutputSpec& out, std::string_view result);

}  // namespace flowchart::flowchartexecutors::callsubflowexecutor
