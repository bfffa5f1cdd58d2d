// The one value-type code of the whole system, shared by data contracts,
// table columns, conditions, formulas and the designer pages, with the
// conversions the rest of the system uses.
//
// A type is written by its name in the data-contract JSON and by its code in
// the table model and in stored data-operation configurations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"

namespace datacontract {

// Codes outside 0..7 are produced by no conversion here; String gives
// "unknown" for them.
enum FieldType : int {
  FieldType_Unknown = 0,
  FieldType_ID = 1,
  FieldType_String = 2,
  FieldType_Int = 3,
  FieldType_Long = 4,
  FieldType_Float = 5,
  FieldType_Bool = 6,
  FieldType_Time = 7,
};

// The declared C++ type of a model field, as the storage layer's static model
// tables tag it. `Int` and `Uint` are the word-size integers (long / unsigned
// long); `Uintptr` is the pointer-sized unsigned integer.
enum class DeclaredType {
  Bool,
  Int8, Int16, Int32, Int64, Int,
  Uint8, Uint16, Uint32, Uint64, Uint,
  Uintptr,
  Float32, Float64,
  String,
  Time,
  Other,  // lists, maps, records, pointers, complex numbers, ...
};

// A type word to its code: lower-cased, cut at the first "(" when that is not
// the first character ("VARCHAR(255)" -> "varchar"), then compared exactly
// with the known words. Anything else, "unknown" included, gives
// FieldType_Unknown; never fails.
FieldType FieldTypeFromStr(std::string_view key);

// The code of a model field's declared type. Word-size integers count as
// FieldType_Int; only the explicitly 64-bit ones give FieldType_Long.
FieldType FieldTypeFromReflect(DeclaredType t);

// The type's name: "id", "string", "int", "long", "float", "bool", "time";
// "unknown" for 0 and every code outside 1..7.
std::string String(FieldType ft);

// The kind of Value that holds values of the type (text for id and string,
// int64 for int and long, double, bool, time); nullopt for 0 and every code
// outside 1..7.
std::optional<platform::Value::Kind> ReflectType(FieldType ft);

// The SQL column type for a column of the type. `maxLength` (0 or less for
// none) matters only for FieldType_String: "VARCHAR(n)" instead of "TEXT".
std::string FieldTypeToDBType(FieldType ft, int maxLength);

// True exactly for int, long and float.
bool IsNumeric(FieldType ft);

// Whether a value of one type can stand where the other is expected: the
// same type, or id and string, which both hold text. Every check that sets a
// column against a data-contract field, a dynamic value, a parent field or a
// referenced column goes through this.
bool FieldTypesCompatible(FieldType a, FieldType b);

}  // namespace datacontract
