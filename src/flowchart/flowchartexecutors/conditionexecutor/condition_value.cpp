#include "flowchart/flowchartexecutors/conditionexecutor/condition_value.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "datacontract/data_board.h"
#include "datacontract/value_node.h"
#include "platform/gofmt.h"
#include "platform/time.h"
#include "platform/utf8.h"

namespace flowchart::flowchartexecutors::conditionexecutor {

using platform::Errorf;
using platform::Result;
using platform::Value;

namespace {

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (lowerASCII(c) >= 'a' && lowerASCII(c) <= 'f'); }

// Reads a decimal float literal: digits with an optional point (at least
// one digit in all), then an optional exponent.
bool readDecimal(std::string_view s, double& out) {
  size_t i = 0, digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && lowerASCII(s[i]) == 'e') {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  if (i != s.size()) return false;
  const std::string text(s);
  errno = 0;
  const double v = std::strtod(text.c_str(), nullptr);
  if (std::isinf(v)) return false;  // out of range
  out = v;
  return true;
}

// Reads a hexadecimal float literal after its "0x": hex digits with an
// optional point, then the binary exponent "p", which the form requires.
// Underscores may stand between digits (and right after the prefix).
bool readHex(std::string_view s, double& out) {
  std::string mantissa;
  size_t i = 0, digits = 0;
  char prev = 'x';  // what came before: 'x' for the prefix, '0' a digit, '_', '.'
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (isHexDigit(c)) {
      mantissa.push_back(c);
      ++digits;
      prev = '0';
    } else if (c == '_') {
      if (prev != '0' && prev != 'x') return false;
      prev = '_';
    } else if (c == '.') {
      if (prev == '_' || mantissa.find('.') != std::string::npos) return false;
      mantissa.push_back('.');
      prev = '.';
    } else {
      break;
    }
  }
  if (digits == 0 || prev == '_' || i >= s.size() || lowerASCII(s[i]) != 'p') return false;
  std::string exponent;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) exponent.push_back(s[i++]);
  size_t expDigits = 0;
  prev = 'p';
  for (; i < s.size(); ++i) {
    if (isDigit(s[i])) {
      exponent.push_back(s[i]);
      ++expDigits;
      prev = '0';
    } else if (s[i] == '_' && prev == '0') {
      prev = '_';
    } else {
      return false;
    }
  }
  if (expDigits == 0 || prev == '_') return false;
  const std::string text = "0x" + mantissa + "p" + exponent;
  const double v = std::strtod(text.c_str(), nullptr);
  if (std::isinf(v)) return false;
  out = v;
  return true;
}

// Text as a 64-bit float, in the syntax of a float literal.
bool parseFloatText(std::string_view s, double& out) {
  if (s.empty()) return false;
  bool negative = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equalFoldASCII(body, "inf") || equalFoldASCII(body, "infinity")) {
    out = negative ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (equalFoldASCII(body, "nan")) {
    out = std::nan("");
    return true;
  }
  double v = 0;
  if (body.size() > 2 && body[0] == '0' && lowerASCII(body[1]) == 'x') {
    if (!readHex(body.substr(2), v)) return false;
  } else if (!readDecimal(body, v)) {
    return false;
  }
  out = negative ? -v : v;
  return true;
}

// --- The board seen as its JSON object ---

// The board's whole data holds nothing (its JSON form would be "{}").
bool boardDataEmpty(const datacontract::ObjectValueNode& root) {
  if (!root.values.empty() && root.values.front().NodeData && !root.values.front().NodeData->empty()) return false;
  for (const auto& [name, child] : root.children) {
    if (child->kind() == datacontract::ValueNode::Kind::Array) return false;
    if (child->kind() == datacontract::ValueNode::Kind::Object &&
        !static_cast<const datacontract::ObjectValueNode&>(*child).values.empty()) {
      return false;
    }
  }
  return true;
}

// The entry `key` of the board's whole data, as the board's JSON form holds
// it: an array child as all its rows, an object child with a row as its
// first row, else the root row's own entry.
std::optional<Value> boardDataEntry(const datacontract::ObjectValueNode& root, std::string_view key) {
  if (auto it = root.children.find(key); it != root.children.end()) {
    const auto& child = *it->second;
    if (child.kind() == datacontract::ValueNode::Kind::Array) {
      auto rows = platform::MakeRef<platform::Rows>();
      for (const auto& group : *static_cast<const datacontract::ArrayValueNode&>(child).values) {
        rows->insert(rows->end(), group.NodeDatas.begin(), group.NodeDatas.end());
      }
      return Value(std::move(rows));
    }
    if (child.kind() == datacontract::ValueNode::Kind::Object) {
      if (auto value = datacontract::objectNodeValue(static_cast<const datacontract::ObjectValueNode&>(child)))
        return value;
    }
  }
  if (!root.values.empty() && root.values.front().NodeData) {
    const auto& row = *root.values.front().NodeData;
    if (auto it = row.find(key); it != row.end()) return it->second;
  }
  return std::nullopt;
}

// Text with each invalid UTF-8 byte replaced by U+FFFD, as JSON writing does.
std::string validUTF8(const std::string& s) {
  bool valid = true;
  for (size_t i = 0; i < s.size();) {
    const auto r = platform::DecodeRune(s, i);
    if (r.rune == platform::kRuneError && r.size == 1) {
      valid = false;
      break;
    }
    i += r.size;
  }
  if (valid) return s;
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto r = platform::DecodeRune(s, i);
    if (r.rune == platform::kRuneError && r.size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s, i, r.size);
    }
    i += r.size;
  }
  return out;
}

// Writing the board as JSON fails on a number JSON has no form for (±Inf,
// NaN): a lookup that reaches one fails as reading the board back would,
// naming the value.
platform::Status writableAsJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kDouble:
      if (!std::isfinite(v.as_double())) {
        platform::Error cause(fmt::format("json: unsupported value: {}", platform::GoV(v)));
        return platform::Wrapf(cause, "获取 DataBoard 数据失败：{}", cause);
      }
      return platform::Ok();
    case Value::Kind::kList:
      for (const auto& item : *v.as_list()) TRY(writableAsJson(item));
      return platform::Ok();
    case Value::Kind::kRows:
      for (const auto& row : *v.as_rows())
        if (row) TRY(writableAsJson(Value(row)));
      return platform::Ok();
    case Value::Kind::kMap:
      for (const auto& [_, item] : *v.as_map()) TRY(writableAsJson(item));
      return platform::Ok();
    default: return platform::Ok();
  }
}

// A value as writing it to JSON and reading it back gives it (writable, see
// writableAsJson): numbers as doubles, times as RFC 3339 text, row lists as
// lists of maps.
Value jsonValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt: return static_cast<double>(v.as_int());
    case Value::Kind::kUint: return static_cast<double>(v.as_uint());
    case Value::Kind::kDouble: return v.as_double() == 0 ? Value(0.0) : v;
    case Value::Kind::kString: return validUTF8(v.as_string());
    case Value::Kind::kTime: return platform::FormatRFC3339Nano(v.as_time());
    case Value::Kind::kList: {
      auto out = platform::MakeRef<platform::List>();
      out->reserve(v.as_list()->size());
      for (const auto& item : *v.as_list()) out->push_back(jsonValue(item));
      return Value(std::move(out));
    }
    case Value::Kind::kRows: {
      auto out = platform::MakeRef<platform::List>();
      out->reserve(v.as_rows()->size());
      for (const auto& row : *v.as_rows()) out->push_back(row ? jsonValue(Value(row)) : Value());
      return Value(std::move(out));
    }
    case Value::Kind::kMap: {
      auto out = platform::MakeRef<platform::Map>();
      for (const auto& [k, item] : *v.as_map()) (*out)[validUTF8(k)] = jsonValue(item);
      return Value(std::move(out));
    }
    default: return v;
  }
}

// The type name of a value once it went through JSON.
std::string jsonTypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
    case Value::Kind::kUint: return "float64";
    case Value::Kind::kDouble: return "float64";
    case Value::Kind::kTime: return "string";
    case Value::Kind::kRows: return "[]interface {}";
    default: return platform::TypeName(v);
  }
}

// One navigation step from `current` by `segment`.
Result<Value> stepInto(const Value& current, std::string_view segment) {
  int64_t index = 0;
  if (parseIndex(segment, index)) {
    size_t size = 0;
    if (const auto* list = current.if_list()) {
      size = list->size();
    } else if (const auto* rows = current.if_rows()) {
      size = rows->size();
    } else {
      return Errorf("期望数组类型用于索引 {}，但得到 {}", index, jsonTypeName(current));
    }
    if (index < 0 || static_cast<uint64_t>(index) >= size) return Errorf("数组索引 {} 越界（长度={}）", index, size);
    if (const auto* list = current.if_list()) return (*list)[static_cast<size_t>(index)];
    const auto& row = (*current.if_rows())[static_cast<size_t>(index)];
    return row ? Value(row) : Value();
  }
  const auto* map = current.if_map();
  if (!map) return Errorf("期望对象类型用于路径段 {}，但得到 {}", platform::Quote(segment), jsonTypeName(current));
  auto it = map->find(segment);
  if (it == map->end()) return Errorf("路径段 {} 不存在", platform::Quote(segment));
  return it->second;
}

// The path's segments at every "." (empty ones kept).
std::vector<std::string_view> splitDots(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool reachedByFirst(std::string_view op) { return op == kOpGt || op == kOpGte || op == kOpLt || op == kOpLte; }

// Applies an ordering operator to a three-way result.
template <class T>
bool ordered(const T& a, std::string_view op, const T& b) {
  if (op == kOpGt) return a > b;
  if (op == kOpGte) return a >= b;
  if (op == kOpLt) return a < b;
  return a <= b;
}

}  // namespace

bool isOrderingOp(std::string_view op) { return reachedByFirst(op); }

bool parseIndex(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  std::string_view digits = s;
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) return false;
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  const char* last = s.data() + s.size();
  const auto res = std::from_chars(first, last, out);
  return res.ec == std::errc() && res.ptr == last;
}

Result<Value> navigateMapFromParts(const Value& data, std::span<const std::string_view> parts) {
  Value current = data;
  for (std::string_view segment : parts) {
    if (current.is_double()) TRY(writableAsJson(current));
    TRY_ASSIGN(current, stepInto(current, segment));
  }
  TRY(writableAsJson(current));
  return jsonValue(current);
}

Result<Value> resolveFieldValue(const datacontract::DataContract*, const datacontract::DataBoard* board,
                                std::string_view path) {
  if (path.empty()) return Errorf("字段路径不能为空");
  // The board is read as its JSON object would read back. Rather than write
  // and parse that text for every lookup, the lookup walks the board's rows
  // and converts only the value it reaches.
  const datacontract::ObjectValueNode* root = board ? board->dataRoot().get() : nullptr;
  if (!root) {
    platform::Error cause("数据板中没有数据");
    return platform::Wrapf(cause, "获取 DataBoard 数据失败：{}", cause);
  }
  if (boardDataEmpty(*root)) {
    platform::Error cause("数据板中没有数据被加载");
    return platform::Wrapf(cause, "获取 DataBoard 数据失败：{}", cause);
  }
  std::vector<std::string_view> parts = splitDots(path);
  size_t first = (parts.front() == "data") ? 1 : 0;
  if (first >= parts.size()) return Errorf("字段路径为空");
  const std::string_view head = parts[first];
  int64_t index = 0;
  if (parseIndex(head, index)) return Errorf("期望数组类型用于索引 {}，但得到 map[string]interface {{}}", index);
  std::optional<Value> entry = boardDataEntry(*root, head);
  if (!entry) return Errorf("路径段 {} 不存在", platform::Quote(head));
  return navigateMapFromParts(*entry, std::span<const std::string_view>(parts).subspan(first + 1));
}

std::pair<std::string, std::string> splitPath(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {std::string(), std::string(path)};
  return {std::string(path.substr(0, dot)), std::string(path.substr(dot + 1))};
}

std::pair<std::string, std::string> _splitDefinorAndField(std::string_view path) {
  std::vector<std::string_view> kept;
  for (std::string_view part : splitDots(path)) {
    int64_t index = 0;
    if (!parseIndex(part, index)) kept.push_back(part);
  }
  if (kept.size() < 2) return {};
  std::string container(kept[0]);
  for (size_t i = 1; i + 1 < kept.size(); ++i) {
    container += '.';
    container += kept[i];
  }
  return {std::move(container), std::string(kept.back())};
}

datacontract::FieldType _resolveFieldType(std::string_view path, const datacontract::DataContract* contract) {
  auto [container, name] = _splitDefinorAndField(path);
  if (container.empty() || !contract) return datacontract::FieldType_Unknown;
  auto definor = contract->ParamDefinorFromPath(container);
  if (!definor) return datacontract::FieldType_Unknown;
  auto field = definor->GetParam(name);
  if (!field) return datacontract::FieldType_Unknown;
  return (*field)->GetFieldType();
}

// Coercion by type name:
//   null value or empty/unknown type: unchanged;
//   id, string: text stays, anything else becomes its default text;
//   int, long, float: what reads as a number becomes that double;
//   bool: booleans stay, numbers are (n != 0), text "1"/"true"/"0"/"false"
//     (any case), other numeric text (n != 0);
//   time: times stay, text in one of the four layouts becomes a time, and
//     so does a date with hours:minutes (no seconds).
// Anything that does not fit stays as it is.
Value _coerceValue(const Value& value, std::string_view fieldTypeStr) {
  if (value.is_null() || fieldTypeStr.empty()) return value;
  switch (datacontract::FieldTypeFromStr(fieldTypeStr)) {
    case datacontract::FieldType_ID:
    case datacontract::FieldType_String:
      if (value.is_string()) return value;
      return platform::GoV(value);
    case datacontract::FieldType_Int:
    case datacontract::FieldType_Long:
    case datacontract::FieldType_Float: {
      double d = 0;
      if (toFloat64(value, d)) return d;
      return value;
    }
    case datacontract::FieldType_Bool: {
      if (value.is_bool()) return value;
      if (value.is_number()) return value.ToDouble() != 0;
      if (const auto* s = value.if_string()) {
        std::string lower(*s);
        std::transform(lower.begin(), lower.end(), lower.begin(), lowerASCII);
        if (lower == "1" || lower == "true") return true;
        if (lower == "0" || lower == "false") return false;
      }
      double d = 0;
      if (toFloat64(value, d)) return d != 0;
      return value;
    }
    case datacontract::FieldType_Time: {
      if (value.is_time()) return value;
      if (const auto* s = value.if_string()) {
        if (auto t = platform::ParseTimeText(*s)) return Value(std::move(*t));
        // A date and time to the minute, as a datetime-local input gives it,
        // is read with zero seconds.
        if (std::count(s->begin(), s->end(), ':') == 1) {
          if (auto t = platform::ParseTimeText(*s + ":00")) return Value(std::move(*t));
        }
      }
      return value;
    }
    default: return value;
  }
}

bool toFloat64(const Value& v, double& out) {
  switch (v.kind()) {
    case Value::Kind::kBool: out = v.as_bool() ? 1 : 0; return true;
    case Value::Kind::kInt: out = static_cast<double>(v.as_int()); return true;
    case Value::Kind::kUint: out = static_cast<double>(v.as_uint()); return true;
    case Value::Kind::kDouble: out = v.as_double(); return true;
    case Value::Kind::kString: return parseFloatText(v.as_string(), out);
    default: return false;
  }
}

bool valuesEqual(const Value& a, const Value& b) {
  double x = 0, y = 0;
  if (toFloat64(a, x) && toFloat64(b, y)) return x == y;
  if (a.is_string() && b.is_string()) return a.as_string() == b.as_string();
  return platform::GoV(a) == platform::GoV(b);
}

Result<bool> compareNumeric(const Value& actual, std::string_view op, const Value& expected) {
  if (actual.is_time() && expected.is_time()) return ordered(actual.as_time(), op, expected.as_time());
  double a = 0, b = 0;
  if (!toFloat64(actual, a)) return Errorf("字段值 {}（类型={}）不是数值类型", platform::GoV(actual), platform::TypeName(actual));
  if (!toFloat64(expected, b)) {
    return Errorf("期望值 {}（类型={}）不是数值类型", platform::GoV(expected), platform::TypeName(expected));
  }
  return ordered(a, op, b);
}

Result<bool> compareValues(const Value& actual, std::string_view op, const Value& expected) {
  if (op == kOpEq) return valuesEqual(actual, expected);
  if (op == kOpNe) return !valuesEqual(actual, expected);
  if (isOrderingOp(op)) return compareNumeric(actual, op, expected);
  return Errorf("未知的比较运算符：{}", platform::Quote(op));
}

bool opCompatible(std::string_view op, datacontract::FieldType ft) {
  if (op == kOpEq || op == kOpNe) return true;
  if (!isOrderingOp(op)) return false;
  return ft == datacontract::FieldType_Int || ft == datacontract::FieldType_Long ||
         ft == datacontract::FieldType_Float || ft == datacontract::FieldType_Time;
}

}  // namespace flowchart::flowchartexecutors::conditionexecutor
