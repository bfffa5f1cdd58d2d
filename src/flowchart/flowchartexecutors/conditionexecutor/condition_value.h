// How a condition reads and compares values: finding a field's value on a
// run's data board, coercing it by the type name the condition recorded,
// and comparing two values with one of the six condition operators.
//
// Values are seen in their JSON kinds (null, bool, double, text, list, map),
// as the board writes them out: an integer reads as a double, a time value as
// its RFC 3339 text. Coercion may turn text into a time value.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "datacontract/data_board.h"
#include "datacontract/data_contract.h"
#include "datacontract/field_type.h"
#include "platform/error.h"
#include "platform/value.h"

namespace flowchart::flowchartexecutors::conditionexecutor {

// The six operators. "≠", "≥" and "≤" are single characters (U+2260,
// U+2265, U+2264); the ASCII spellings "!=", ">=" and "<=" are no operators.
inline constexpr std::string_view kOpEq = "=";
inline constexpr std::string_view kOpNe = "\u2260";
inline constexpr std::string_view kOpGt = ">";
inline constexpr std::string_view kOpGte = "\u2265";
inline constexpr std::string_view kOpLt = "<";
inline constexpr std::string_view kOpLte = "\u2264";

// The four ordering operators.
inline constexpr std::array<std::string_view, 4> GtGteLtLteOps = {kOpGt, kOpGte, kOpLt, kOpLte};
bool isOrderingOp(std::string_view op);

// The value at a dotted path of the board ("data.order.amount", or the same
// without the leading "data"); digit segments index arrays. The contract is
// not consulted. Fails with "字段路径不能为空", "字段路径为空", "获取 DataBoard
// 数据失败：%w", or a navigation error.
platform::Result<platform::Value> resolveFieldValue(const datacontract::DataContract* contract,
                                                    const datacontract::DataBoard* board, std::string_view path);

// Steps from `data` through the segments (digit segments index arrays,
// others are object keys).
platform::Result<platform::Value> navigateMapFromParts(const platform::Value& data,
                                                       std::span<const std::string_view> parts);

// Splits at the last "." into (container path, name); without a "." the
// container is empty and the name the whole path.
std::pair<std::string, std::string> splitPath(std::string_view path);

// Drops array-index segments, then splits into (container path, field name);
// both empty when fewer than two segments are left.
std::pair<std::string, std::string> _splitDefinorAndField(std::string_view path);

// The contract's type of the value field at `path`; unknown when there is
// none.
datacontract::FieldType _resolveFieldType(std::string_view path, const datacontract::DataContract* contract);

// The value coerced by a recorded type name (see the .cpp for the rules).
platform::Value _coerceValue(const platform::Value& value, std::string_view fieldTypeStr);

// Compares by operator; an unknown operator fails with "未知的比较运算符：%q".
platform::Result<bool> compareValues(const platform::Value& actual, std::string_view op,
                                     const platform::Value& expected);
bool valuesEqual(const platform::Value& a, const platform::Value& b);
platform::Result<bool> compareNumeric(const platform::Value& actual, std::string_view op,
                                      const platform::Value& expected);

// The condition's number reader: a boolean is 1 or 0, any number its value,
// text that parses as a 64-bit float in the full syntax of a float literal
// (decimal with exponent, hexadecimal float, Inf, Infinity and NaN in any
// case, optionally signed) its value. Text out of range, null, containers
// and times do not read. Not the type converter's reader, which refuses
// Inf, NaN and hexadecimal forms.
bool toFloat64(const platform::Value& v, double& out);

// Whether the text is a whole, optionally signed decimal integer that fits
// 64 bits (an array index).
bool parseIndex(std::string_view s, int64_t& out);

// "=" and "≠" fit every type, the ordering operators int, long, float and
// time, anything else nothing.
bool opCompatible(std::string_view op, datacontract::FieldType ft);

}  // namespace flowchart::flowchartexecutors::conditionexecutor
