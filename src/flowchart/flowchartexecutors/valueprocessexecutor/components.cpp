/*
 * Looks up a string function or reducer in the shipped catalogues by exact name, letter case
 * included, returning a copy of the first match or nullopt.
 */
#include "flowchart/flowchartexecutors/valueprocessexecutor/components.h"

namespace flowchart::flowchartexecutors::valueprocessexecutor {

std::optional<StrFuncInfo> _findCatalogStringFunc(std::string_view name) {
  for (const auto& f : _stringFuncCatalog()) {
    if (f.Name == name) return f;
  }
  return std::nullopt;
}

std::optional<AggFuncInfo> _findCatalogReducer(std::string_view name) {
  for (const auto& f : _reducerCatalog()) {
    if (f.Name == name) return f;
  }
  return std::nullopt;
}

}  // namespace flowchart::flowchartexecutors::valueprocessexecutor
