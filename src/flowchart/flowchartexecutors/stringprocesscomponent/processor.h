// Processor: the string-function component (component 4). Twelve pure text
// functions run by name after their arguments are checked against the
// catalogue. It holds no state; any number of runs may call it at once.
//
// Reaching it: the plug-in "stringprocesscomponent"
// (plugin/stringprocesscomponentplugin/stringproc) derives from Processor, so
// the component that the component registry holds under ID 4 is used through
// std::dynamic_pointer_cast<stringprocesscomponent::Processor>(component).
//
// Characters are Unicode code points; in invalid UTF-8 each stray byte is one
// character. Case mapping and white space follow the Unicode character
// database (simple mappings, no locale). Contains, StartsWith and EndsWith
// compare bytes. Text arguments are strict: a number or boolean must be
// turned into text first (the type-conversion component's CallString).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datacontract/field_type.h"
#include "flowchart/flowchartcontract/flowchart_component.h"
#include "platform/error.h"
#include "platform/value.h"

namespace flowchart::flowchartexecutors::stringprocesscomponent {

// The largest text Repeat and Replace build. Larger results are refused so a
// formula cannot exhaust the server's memory.
inline constexpr size_t kMaxResultBytes = size_t{1} << 20;

// One formal parameter. Only the last one may be variadic.
struct ParamInfo {
  std::string Name;
  datacontract::FieldType Type = datacontract::FieldType_Unknown;
  bool Variadic = false;
  std::string Desc;

  friend bool operator==(const ParamInfo&, const ParamInfo&) = default;
};

// One catalogue entry.
struct FuncInfo {
  std::string Name;
  std::vector<ParamInfo> Params;
  datacontract::FieldType Output = datacontract::FieldType_Unknown;
  std::string Desc;

  friend bool operator==(const FuncInfo&, const FuncInfo&) = default;
};

class Processor : public ::flowchart::flowchartcontract::FlowchartComponent {
 public:
  // A fresh copy of the 12 entries in catalogue order.
  std::vector<FuncInfo> Funcs() const;
  // The entry named exactly (letter case counts), or nullopt.
  std::optional<FuncInfo> FindFunc(std::string_view name) const;

  // Looks the function up ("未知的字符串处理函数 %q"), checks the arguments
  // against its parameters (count, text kind, integers) and runs it. The
  // result is text, an int64 (Length) or a bool (Contains, StartsWith,
  // EndsWith).
  platform::Result<platform::Value> Call(std::string_view name, const std::vector<platform::Value>& args) const;

  // The function bodies that Call runs once the arguments are checked.
  std::string Concat(const std::vector<std::string_view>& texts) const;
  // The texts joined with `sep` between each pair.
  std::string Join(std::string_view sep, const std::vector<std::string_view>& texts) const;
  // Characters [start, start+length); length <= 0 or past the end takes the
  // rest. Fails when start is outside [0, character count].
  platform::Result<std::string> Substring(std::string_view text, int64_t start, int64_t length) const;
  std::string Upper(std::string_view text) const;
  std::string Lower(std::string_view text) const;
  std::string Trim(std::string_view text) const;
  // Every non-overlapping occurrence replaced, left to right; an empty `from`
  // inserts `to` at the start and after every character. Fails when the
  // replacements would make the text longer than kMaxResultBytes; a text
  // that does not grow is returned whatever its size.
  platform::Result<std::string> Replace(std::string_view text, std::string_view from, std::string_view to) const;
  // Fails for a negative count and past kMaxResultBytes.
  platform::Result<std::string> Repeat(std::string_view text, int64_t count) const;
  int64_t Length(std::string_view text) const;
  bool Contains(std::string_view text, std::string_view sub) const;
  bool StartsWith(std::string_view text, std::string_view prefix) const;
  bool EndsWith(std::string_view text, std::string_view suffix) const;

  // The component holds no state: "{}", and any stored state is accepted.
  platform::Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  platform::Status UnmarshalJSON(std::string_view) override { return platform::Ok(); }
};

}  // namespace flowchart::flowchartexecutors::stringprocesscomponent
