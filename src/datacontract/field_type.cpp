/*
 * Converts value types between the forms they take in the system: type words, declared C++ types,
 * FieldType codes, Value kinds and SQL column types. The FieldType code is the hub:
 * FieldTypeFromStr and FieldTypeFromReflect lead into it, while String, ReflectType and
 * FieldTypeToDBType lead out of it. IsNumeric and FieldTypesCompatible answer questions about
 * codes alone. Nothing here fails with an error, and the one shared piece of data is a constant
 * table, so the functions depend on no order of calls.
 */
#include "datacontract/field_type.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace datacontract {

namespace {

struct TypeWord {
  std::string_view word;
  FieldType type;
};

// The first equal word wins, so a word belongs here once, in lower case, because the key is
// lower-cased before the comparison. The array size has to follow the number of entries: one entry
// too many does not compile. The names String gives for codes 1 to 7 must stay in the table, or a
// written type would not read back.
constexpr std::array<TypeWord, 41> _typeWords{{
    {"id", FieldType_ID},
    {"str", FieldType_String},       {"text", FieldType_String},     {"char", FieldType_String},
    {"string", FieldType_String},    {"varchar", FieldType_String},  {"tinytext", FieldType_String},
    {"longtext", FieldType_String},  {"mediumtext", FieldType_String},
    {"int", FieldType_Int},          {"uint", FieldType_Int},        {"int8", FieldType_Int},
    {"int16", FieldType_Int},        {"int32", FieldType_Int},       {"uint8", FieldType_Int},
    {"uint16", FieldType_Int},       {"uint32", FieldType_Int},      {"tinyint", FieldType_Int},
    {"smallint", FieldType_Int},     {"mediumint", FieldType_Int},   {"integer", FieldType_Int},
    {"lng", FieldType_Long},         {"long", FieldType_Long},       {"int64", FieldType_Long},
    {"uint64", FieldType_Long},      {"bigint", FieldType_Long},
    {"dbl", FieldType_Float},        {"flt", FieldType_Float},       {"real", FieldType_Float},
    {"float", FieldType_Float},      {"double", FieldType_Float},    {"numeric", FieldType_Float},
    {"decimal", FieldType_Float},    {"float32", FieldType_Float},   {"float64", FieldType_Float},
    {"bool", FieldType_Bool},        {"boolean", FieldType_Bool},
    {"time", FieldType_Time},        {"date", FieldType_Time},       {"datetime", FieldType_Time},
    {"timestamp", FieldType_Time},
}};

}  // namespace

FieldType FieldTypeFromStr(std::string_view key) {
  // Only ASCII letters can take part in a match, so ASCII lower-casing is
  // enough: any other character leaves the word unmatched either way.
  std::string s(key);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // "decimal(10,2)" is cut to "decimal" and gives FieldType_Float. Blanks are not trimmed, so "int
  // (11)" becomes "int " and matches nothing.
  if (auto paren = s.find('('); paren != std::string::npos && paren > 0) s.resize(paren);
  for (const auto& tw : _typeWords) {
    if (tw.word == s) return tw.type;
  }
  return FieldType_Unknown;
}

FieldType FieldTypeFromReflect(DeclaredType t) {
  switch (t) {
    case DeclaredType::Bool:
      return FieldType_Bool;
    case DeclaredType::Int8:
    case DeclaredType::Int16:
    case DeclaredType::Int32:
    case DeclaredType::Int:
    case DeclaredType::Uint8:
    case DeclaredType::Uint16:
    case DeclaredType::Uint32:
    case DeclaredType::Uint:
      return FieldType_Int;
    case DeclaredType::Int64:
    case DeclaredType::Uint64:
      return FieldType_Long;
    case DeclaredType::Float32:
    case DeclaredType::Float64:
      return FieldType_Float;
    case DeclaredType::String:
      return FieldType_String;
    case DeclaredType::Time:
      return FieldType_Time;
    // These have their own cases instead of a default, so a compiler that checks enum switches can
    // point out a newly added enumerator.
    case DeclaredType::Uintptr:
    case DeclaredType::Other:
      return FieldType_Unknown;
  }
  // Reached for a value that is no enumerator of DeclaredType.
  return FieldType_Unknown;
}

std::string String(FieldType ft) {
  switch (ft) {
    case FieldType_ID: return "id";
    case FieldType_String: return "string";
    case FieldType_Int: return "int";
    case FieldType_Long: return "long";
    case FieldType_Float: return "float";
    case FieldType_Bool: return "bool";
    case FieldType_Time: return "time";
    default: return "unknown";
  }
}

std::optional<platform::Value::Kind> ReflectType(FieldType ft) {
  using Kind = platform::Value::Kind;
  switch (ft) {
    case FieldType_ID:
    case FieldType_String: return Kind::kString;
    case FieldType_Int:
    case FieldType_Long: return Kind::kInt;
    case FieldType_Float: return Kind::kDouble;
    case FieldType_Bool: return Kind::kBool;
    case FieldType_Time: return Kind::kTime;
    default: return std::nullopt;
  }
}

// Apart from FieldType_ID, the SQL types of the known codes lead back to the same code through
// FieldTypeFromStr. An id column becomes TEXT and reads back as FieldType_String, which
// FieldTypesCompatible accepts.
std::string FieldTypeToDBType(FieldType ft, int maxLength) {
  switch (ft) {
    case FieldType_String:
      return maxLength > 0 ? fmt::format("VARCHAR({})", maxLength) : "TEXT";
    case FieldType_ID: return "TEXT";
    case FieldType_Int: return "INTEGER";
    case FieldType_Long: return "BIGINT";
    case FieldType_Float: return "DOUBLE";
    case FieldType_Bool: return "BOOLEAN";
    case FieldType_Time: return "DATETIME";
    default: return "TEXT";
  }
}

bool IsNumeric(FieldType ft) {
  return ft == FieldType_Int || ft == FieldType_Long || ft == FieldType_Float;
}

bool FieldTypesCompatible(FieldType a, FieldType b) {
  // Equal codes pass whatever they are, two FieldType_Unknown included. Int and long differ here,
  // although ReflectType gives both the same kind.
  if (a == b) return true;
  auto text = [](FieldType t) { return t == FieldType_ID || t == FieldType_String; };
  return text(a) && text(b);
}

}  // namespace datacontract
