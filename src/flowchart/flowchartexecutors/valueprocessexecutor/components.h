// What the compute executor needs of the three data-processing components
// (type conversion 3, string functions 4, array reducers 5): one interface
// each, with exactly the operations the executor uses, and the catalogue
// entries they describe functions with.
//
// The executor holds each component through its interface, injected once
// after the executor is made; a missing one is reported where it is needed.
// Components are stateless, so runs call them without locking.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datacontract/field_type.h"
#include "flowchart/flowchartcontract/flowchart_component.h"
#include "platform/error.h"
#include "platform/value.h"

namespace flowchart::flowchartexecutors::valueprocessexecutor {

using datacontract::FieldType;

// One conversion of the type-conversion component.
struct ConvFuncInfo {
  std::string Name;
  FieldType Input = datacontract::FieldType_Unknown;
  FieldType Output = datacontract::FieldType_Unknown;
};

// One formal parameter of a string function.
struct StrParamInfo {
  std::string Name;
  FieldType Type = datacontract::FieldType_Unknown;
  bool Variadic = false;
  std::string Desc;
};

// One string function.
struct StrFuncInfo {
  std::string Name;
  std::vector<StrParamInfo> Params;
  FieldType Output = datacontract::FieldType_Unknown;
  std::string Desc;
};

// One extra argument of a reducer.
struct AggExtraInfo {
  std::string Name;
  FieldType Type = datacontract::FieldType_Unknown;
  bool Optional = false;
};

// One reducer; Element 0 takes items of any kind.
struct AggFuncInfo {
  std::string Name;
  FieldType Element = datacontract::FieldType_Unknown;
  std::vector<AggExtraInfo> Extra;
  FieldType Output = datacontract::FieldType_Unknown;
  std::string Desc;
};

class TypeConverter {
 public:
  virtual ~TypeConverter() = default;
  virtual platform::Result<double> Call(std::string_view fn, const platform::Value& v) const = 0;
  virtual platform::Result<std::string> CallString(std::string_view fn, const platform::Value& v) const = 0;
  virtual std::optional<ConvFuncInfo> FindFunc(std::string_view name) const = 0;
  // Round half away from zero with the range check; on failure `def`, and
  // the error goes into `slot` when one is given.
  virtual int64_t FloatToInt(const platform::Value& v, int64_t def, std::optional<platform::Error>* slot) const = 0;
  virtual int64_t FloatToLong(const platform::Value& v, int64_t def, std::optional<platform::Error>* slot) const = 0;
  virtual std::vector<ConvFuncInfo> Funcs() const = 0;
};

class StringProcessor {
 public:
  virtual ~StringProcessor() = default;
  virtual platform::Result<platform::Value> Call(std::string_view fn, const std::vector<platform::Value>& args) const = 0;
  virtual std::optional<StrFuncInfo> FindFunc(std::string_view name) const = 0;
  virtual std::vector<StrFuncInfo> Funcs() const = 0;
};

class ArrayProcessor {
 public:
  virtual ~ArrayProcessor() = default;
  virtual platform::Result<platform::Value> Call(std::string_view fn, const std::vector<platform::Value>& items,
                                                 const std::vector<platform::Value>& extra) const = 0;
  virtual std::optional<AggFuncInfo> FindFunc(std::string_view name) const = 0;
  virtual std::vector<AggFuncInfo> Funcs() const = 0;
};

// The shipped catalogues, read directly where the executor must work
// without an injected component: adjusting string-function arguments when a
// configuration is loaded, and telling counting-only steps and fitting
// reducers apart.
const std::vector<StrFuncInfo>& _stringFuncCatalog();
const std::vector<AggFuncInfo>& _reducerCatalog();
std::optional<StrFuncInfo> _findCatalogStringFunc(std::string_view name);
std::optional<AggFuncInfo> _findCatalogReducer(std::string_view name);

// The injected component seen through the executor's interface: the
// component itself when it implements it, an adapter around a shipped
// component, or nullptr for a component of another kind.
std::shared_ptr<TypeConverter> _adaptConverter(const std::shared_ptr<::flowchart::flowchartcontract::FlowchartComponent>& c);
std::shared_ptr<StringProcessor> _adaptStringProcessor(
    const std::shared_ptr<::flowchart::flowchartcontract::FlowchartComponent>& c);
std::shared_ptr<ArrayProcessor> _adaptArrayProcessor(
    const std::shared_ptr<::flowchart::flowchartcontract::FlowchartComponent>& c);

}  // namespace flowchart::flowchartexecutors::valueprocessexecutor
