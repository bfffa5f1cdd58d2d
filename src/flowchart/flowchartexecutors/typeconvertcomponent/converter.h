// Converter: the type-conversion component (component 3). It turns one dynamic
// value into a 64-bit integer, a 64-bit float or text by a named conversion.
// It holds no state and needs no configuration; any number of runs may call
// it at once.
//
// Reaching it: the plug-in "typeconvertcomponent"
// (plugin/typeconvertcomponentplugin/typeconvcomp) derives from Converter, so
// the component that the component registry holds under ID 3 converts with
// std::dynamic_pointer_cast<typeconvertcomponent::Converter>(component).
//
// Every conversion accepts any value and decides by the value's own kind:
//   numbers   integers (exact up to 2^53), finite doubles, and text that is in
//             full a decimal or hexadecimal floating-point literal after
//             trimming Unicode white space ("1e3", "1_000", "0x1p4"; not
//             "inf", "nan", "0x10", nor literals beyond the double range);
//   integers  numbers rounded half away from zero into [-2^63, 2^63);
//   times     time values; text in the four time layouts (RFC 3339 keeps its
//             offset, the others read as UTC); text of a base-10 integer and
//             other numbers as Unix seconds (numbers truncated toward zero)
//             shown in the process's local zone;
//   booleans  booleans; text "1 y on yes true" / "0 n no off false" (trimmed,
//             any letter case); numbers as non-zero.
// A failure reports "<reason>（值=<value>，类型=<kind>）" and gives the
// caller's default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datacontract/field_type.h"
#include "flowchart/flowchartcontract/flowchart_component.h"
#include "platform/error.h"
#include "platform/value.h"

namespace flowchart::flowchartexecutors::typeconvertcomponent {

// One catalogue entry: the conversion's name and the field types it is meant
// for (Input only labels the conversion; every conversion reads any value).
struct FuncInfo {
  std::string Name;
  datacontract::FieldType Input = datacontract::FieldType_Unknown;
  datacontract::FieldType Output = datacontract::FieldType_Unknown;

  friend bool operator==(const FuncInfo&, const FuncInfo&) = default;
};

// Where a named conversion puts its error: nullptr for none. A successful
// conversion leaves the slot as it was.
using ErrSlot = std::optional<platform::Error>*;

class Converter : public ::flowchart::flowchartcontract::FlowchartComponent {
 public:
  // A fresh copy of the 19 entries in catalogue order.
  std::vector<FuncInfo> Funcs() const;
  // The entry named exactly (letter case counts), or nullopt.
  std::optional<FuncInfo> FindFunc(std::string_view name) const;

  // Runs one of the 14 numeric conversions (StringToInt ... FloatToLong); an
  // integer result becomes the nearest double. Another name fails with
  // "未知的类型转换函数 %q" before the value is read.
  platform::Result<double> Call(std::string_view name, const platform::Value& v) const;
  // Runs one of the 5 conversions to text (IntToString ... TimeToString);
  // another name fails with "未知的转字符串函数 %q".
  platform::Result<std::string> CallString(std::string_view name, const platform::Value& v) const;

  // The conversions: the result, or `def` with the error put into `err`.
  int64_t StringToInt(const platform::Value& v, int64_t def = 0, ErrSlot err = nullptr) const;
  int64_t StringToLong(const platform::Value& v, int64_t def = 0, ErrSlot err = nullptr) const;
  double StringToFloat(const platform::Value& v, double def = 0, ErrSlot err = nullptr) const;
  // Whole seconds since 1970-01-01 00:00:00 UTC, rounded toward -infinity.
  int64_t TimeToInt(const platform::Value& v, int64_t def = 0, ErrSlot err = nullptr) const;
  int64_t TimeToLong(const platform::Value& v, int64_t def = 0, ErrSlot err = nullptr) const;
  double TimeToFloat(const platform::Value& v, double def = 0, ErrSlot err = nullptr) const;
  // Those seconds × 1000 plus the whole milliseconds of the second.
  int64_t TimeMillisToInt(const platform::Value& v, int64_t def = 0, ErrSlot err = nullptr) const;
  int64_t TimeMillisToLong(const platform::Value& v, int64_t def = 0, ErrSlot err = nullptr) const;
  double TimeMillisToFloat(const platform::Value& v, double def = 0, ErrSlot err = nullptr) const;
  int64_t BoolToInt(const platform::Value& v, int64_t def = 0, ErrSlot err = nullptr) const;
  int64_t BoolToLong(const platform::Value& v, int64_t def = 0, ErrSlot err = nullptr) const;
  double BoolToFloat(const platform::Value& v, double def = 0, ErrSlot err = nullptr) const;
  // A computed number rounded for an int or long field.
  int64_t FloatToInt(const platform::Value& v, int64_t def = 0, ErrSlot err = nullptr) const;
  int64_t FloatToLong(const platform::Value& v, int64_t def = 0, ErrSlot err = nullptr) const;
  std::string IntToString(const platform::Value& v, std::string def = {}, ErrSlot err = nullptr) const;
  std::string LongToString(const platform::Value& v, std::string def = {}, ErrSlot err = nullptr) const;
  // The shortest text that reads back, always positional (1e21 is "1" and 21
  // zeros, -0 is "-0").
  std::string FloatToString(const platform::Value& v, std::string def = {}, ErrSlot err = nullptr) const;
  std::string BoolToString(const platform::Value& v, std::string def = {}, ErrSlot err = nullptr) const;
  // "YYYY-MM-DD HH:MM:SS" of the wall clock in the time's own zone.
  std::string TimeToString(const platform::Value& v, std::string def = {}, ErrSlot err = nullptr) const;

  // The component holds no state: "{}", and any stored state is accepted.
  platform::Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  platform::Status UnmarshalJSON(std::string_view) override { return platform::Ok(); }
};

}  // namespace flowchart::flowchartexecutors::typeconvertcomponent
