/*
 * Checks how contract field type codes map to and from type names, declared types, value kinds and
 * database column types. Each test calls the conversion functions directly and shares no state
 * with the others, so they can run in any order. Codes that no enumerator names are forced in with
 * static_cast, which also fixes the fallback each function gives for them.
 */
#include "datacontract/field_type.h"

#include <gtest/gtest.h>

namespace datacontract {
namespace {

TEST(FieldTypeTest, FromStr) {
  struct Case {
    const char* in;
    FieldType want;
  };
  // Case is ignored and a trailing argument list is dropped, so "VARCHAR(50)" reads the same as
  // "varchar". Integer width matters: "uint32" becomes Int, while "UINT64" and "BigInt" become
  // Long.
  const Case kCases[] = {
      {"id", FieldType_ID},           {"ID", FieldType_ID},
      {"VARCHAR(50)", FieldType_String}, {"varchar", FieldType_String}, {"Varchar", FieldType_String},
      {"text", FieldType_String},     {"mediumtext", FieldType_String},
      {"BigInt", FieldType_Long},     {"UINT64", FieldType_Long},     {"uint32", FieldType_Int},
      {"integer", FieldType_Int},     {"tinyint(1)", FieldType_Int},
      {"DECIMAL(10,2)", FieldType_Float}, {"float64", FieldType_Float}, {"real", FieldType_Float},
      {"Boolean", FieldType_Bool},    {"timestamp", FieldType_Time},  {"date", FieldType_Time},
      // No trimming, no parenthesis cut at the first position, no partial words.
      {" int", FieldType_Unknown},    {"int extra", FieldType_Unknown}, {"(int)", FieldType_Unknown},
      {"", FieldType_Unknown},        {"unknown", FieldType_Unknown},   {"integers", FieldType_Unknown},
      {"(int)(x)", FieldType_Unknown},
  };
  for (const auto& c : kCases) {
    // The rows share one EXPECT line, so the trace is what tells which input failed.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FieldTypeFromStr(c.in), c.want);
  }
}

TEST(FieldTypeTest, StringReadsBackToItsOwnCode) {
  // Every code from 0 to 7 must survive the trip to text and back, so a new name has to be known
  // to both functions.
  for (int code = 0; code <= 7; ++code) {
    auto ft = static_cast<FieldType>(code);
    EXPECT_EQ(FieldTypeFromStr(String(ft)), ft) << code;
  }
  EXPECT_EQ(String(FieldType_Float), "float");
  // Codes just below and just above the range 0 to 7 get a readable name instead of failing.
  EXPECT_EQ(String(static_cast<FieldType>(-1)), "unknown");
  EXPECT_EQ(String(static_cast<FieldType>(8)), "unknown");
}

TEST(FieldTypeTest, FromReflect) {
  EXPECT_EQ(FieldTypeFromReflect(DeclaredType::Int), FieldType_Int);
  // Signedness is lost here, and so is width below 64 bits: Uint and Uint8 both end up as Int.
  EXPECT_EQ(FieldTypeFromReflect(DeclaredType::Uint), FieldType_Int);
  EXPECT_EQ(FieldTypeFromReflect(DeclaredType::Uint8), FieldType_Int);
  EXPECT_EQ(FieldTypeFromReflect(DeclaredType::Int64), FieldType_Long);
  EXPECT_EQ(FieldTypeFromReflect(DeclaredType::Uint64), FieldType_Long);
  // An integer kind by nature, yet it has no field type.
  EXPECT_EQ(FieldTypeFromReflect(DeclaredType::Uintptr), FieldType_Unknown);
  EXPECT_EQ(FieldTypeFromReflect(DeclaredType::Float32), FieldType_Float);
  EXPECT_EQ(FieldTypeFromReflect(DeclaredType::Bool), FieldType_Bool);
  EXPECT_EQ(FieldTypeFromReflect(DeclaredType::String), FieldType_String);
  EXPECT_EQ(FieldTypeFromReflect(DeclaredType::Time), FieldType_Time);
  EXPECT_EQ(FieldTypeFromReflect(DeclaredType::Other), FieldType_Unknown);
}

TEST(FieldTypeTest, ReflectType) {
  using Kind = platform::Value::Kind;
  EXPECT_EQ(ReflectType(FieldType_ID), Kind::kString);
  // Int and Long share one value kind, so the kind alone cannot tell which field type it came
  // from.
  EXPECT_EQ(ReflectType(FieldType_Int), Kind::kInt);
  EXPECT_EQ(ReflectType(FieldType_Long), Kind::kInt);
  EXPECT_EQ(ReflectType(FieldType_Float), Kind::kDouble);
  EXPECT_EQ(ReflectType(FieldType_Bool), Kind::kBool);
  EXPECT_EQ(ReflectType(FieldType_Time), Kind::kTime);
  // No kind is reported as an empty optional, not as a default kind, so the result must be tested
  // before use.
  EXPECT_EQ(ReflectType(FieldType_Unknown), std::nullopt);
  EXPECT_EQ(ReflectType(static_cast<FieldType>(9)), std::nullopt);
}

TEST(FieldTypeTest, ToDBTypeAndIsNumeric) {
  // The length counts only for String and only when positive: 255 gives VARCHAR(255), while 0 and
  // -3 fall back to TEXT. ID ignores its 36 and Int its 10.
  EXPECT_EQ(FieldTypeToDBType(FieldType_String, 0), "TEXT");
  EXPECT_EQ(FieldTypeToDBType(FieldType_String, -3), "TEXT");
  EXPECT_EQ(FieldTypeToDBType(FieldType_String, 255), "VARCHAR(255)");
  EXPECT_EQ(FieldTypeToDBType(FieldType_ID, 36), "TEXT");
  EXPECT_EQ(FieldTypeToDBType(FieldType_Int, 10), "INTEGER");
  EXPECT_EQ(FieldTypeToDBType(FieldType_Long, 0), "BIGINT");
  EXPECT_EQ(FieldTypeToDBType(FieldType_Float, 0), "DOUBLE");
  EXPECT_EQ(FieldTypeToDBType(FieldType_Bool, 0), "BOOLEAN");
  EXPECT_EQ(FieldTypeToDBType(FieldType_Time, 0), "DATETIME");
  // Unlike ReflectType, this function has a fallback for an unnamed code: TEXT.
  EXPECT_EQ(FieldTypeToDBType(static_cast<FieldType>(42), 10), "TEXT");

  // The loop runs one past the last named code to test the upper edge. The numeric types are
  // pinned to codes 3, 4 and 5, so renumbering the enumerators breaks this check.
  for (int code = 0; code <= 8; ++code) {
    EXPECT_EQ(IsNumeric(static_cast<FieldType>(code)), code >= 3 && code <= 5) << code;
  }
}

}  // namespace
}  // namespace datacontract
