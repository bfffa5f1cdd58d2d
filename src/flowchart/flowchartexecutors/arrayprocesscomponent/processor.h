// Processor: the array-reducer component (component 5). It reduces a list of
// per-item results to one value with a named reducer (Sum, Avg, Min, Max,
// Count, Join, DistinctCount). It holds no state; any number of runs may call
// it at once.
//
// Reaching it: the plug-in "arrayprocesscomponent"
// (plugin/arrayprocesscomponentplugin/arrayproc) derives from Processor, so
// the component that the component registry holds under ID 5 is used through
// std::dynamic_pointer_cast<arrayprocesscomponent::Processor>(component).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datacontract/field_type.h"
#include "flowchart/flowchartcontract/flowchart_component.h"
#include "platform/error.h"
#include "platform/value.h"

namespace flowchart::flowchartexecutors::arrayprocesscomponent {

// One extra argument of a reducer; a reducer supplies its own default.
struct ExtraInfo {
  std::string Name;
  datacontract::FieldType Type = datacontract::FieldType_Unknown;
  bool Optional = false;

  friend bool operator==(const ExtraInfo&, const ExtraInfo&) = default;
};

// One catalogue entry. Element 0 (unknown) means items of any kind.
struct FuncInfo {
  std::string Name;
  datacontract::FieldType Element = datacontract::FieldType_Unknown;
  std::vector<ExtraInfo> Extra;
  datacontract::FieldType Output = datacontract::FieldType_Unknown;
  std::string Desc;

  friend bool operator==(const FuncInfo&, const FuncInfo&) = default;
};

// The longest text Join gives: the size of the largest request body. Items
// and separator are each at most that, but a long separator repeated between
// many small items would otherwise grow without bound.
inline constexpr size_t kMaxJoinBytes = size_t{32} << 20;

class Processor : public ::flowchart::flowchartcontract::FlowchartComponent {
 public:
  // One entry per reducer, in list order: Sum, Avg, Min, Max, Count, Join,
  // DistinctCount.
  std::vector<FuncInfo> Funcs() const;
  // The reducer named exactly (letter case counts), or nullopt.
  std::optional<FuncInfo> FindFunc(std::string_view name) const;

  // Reduces the items with the named reducer ("未知的规约函数 %q" for another
  // name): the extras are checked first, then each item in order (the first
  // bad item ends the call), then the result is made. Sum, Avg, Min and Max
  // give a double and take integers and doubles only; Count and
  // DistinctCount give an int64; Join gives text and takes text items, and
  // fails once its text would pass kMaxJoinBytes.
  platform::Result<platform::Value> Call(std::string_view name, const std::vector<platform::Value>& items,
                                         const std::vector<platform::Value>& extra = {}) const;

  // The component holds no state: "{}", and any stored state is accepted.
  platform::Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  platform::Status UnmarshalJSON(std::string_view) override { return platform::Ok(); }
};

}  // namespace flowchart::flowchartexecutors::arrayprocesscomponent
