// Tests of the message formatting helpers: quoting, type names, default text.
#include "platform/gofmt.h"

#include <cmath>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(QuoteTest, Escapes) {
  struct Case {
    std::string in;
    const char* want;
  } const cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c'", R"("a\"b\\c'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"中文 é 😀 ☃", "\"中文 é 😀 ☃\""},
      {"a\xff" "b\xe4\xb8", R"("a\xffb\xe4\xb8")"},
      {"\u00a0|\u3000|\u00ad|\u200b|\ufeff|\u2028", R"("\u00a0|\u3000|\u00ad|\u200b|\ufeff|\u2028")"},
      {"\u0085", R"("\u0085")"},
      {"\ue000", R"("\ue000")"},
      {"\U000F0000", R"("\U000f0000")"},
      {"\ufffd", "\"\ufffd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(TypeNameTest, GoNames) {
  EXPECT_EQ(TypeName(Value()), "<nil>");
  EXPECT_EQ(TypeName(true), "bool");
  // A plain int literal is held as int64; unsigned values keep a type of their own.
  EXPECT_EQ(TypeName(1), "int64");
  EXPECT_EQ(TypeName(uint64_t{1}), "uint64");
  EXPECT_EQ(TypeName(1.5), "float64");
  EXPECT_EQ(TypeName("x"), "string");
  EXPECT_EQ(TypeName(Time{}), "time.Time");
  EXPECT_EQ(TypeName(Value::NewList()), "[]interface {}");
  EXPECT_EQ(TypeName(Value::NewMap()), "map[string]interface {}");
  EXPECT_EQ(TypeName(Value::NewRows()), "[]map[string]interface {}");
}

// The cases pin both switches to exponent form: 100000 stays positional but 1e6 does not, and
// 0.0001 stays but 1e-5 does not. Exponents have at least two digits, and negative zero keeps its
// sign.
TEST(GoFloatTest, ShortestGForm) {
  struct Case {
    double in;
    const char* want;
  } const cases[] = {
      {1e6, "1e+06"},       {3.5, "3.5"},       {1e-5, "1e-05"},   {0.0001, "0.0001"},
      {100000, "100000"},   {123456789, "1.23456789e+08"},         {-0.0, "-0"},
      {0, "0"},             {1e21, "1e+21"},    {0.1, "0.1"},      {-2.5e-7, "-2.5e-07"},
      {NAN, "NaN"},         {INFINITY, "+Inf"}, {-INFINITY, "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(GoFloat(c.in), c.want);
  }
  EXPECT_EQ(GoFloatPositional(1e21), "1000000000000000000000");
  EXPECT_EQ(GoFloatPositional(1e-7), "0.0000001");
  EXPECT_EQ(GoFloatPositional(-0.0), "-0");
  EXPECT_EQ(GoFloatPositional(123.456), "123.456");
  // The shortest digits that identify this double are 12345678901234567; zeros fill the remaining
  // three places, not the double's exact value.
  EXPECT_EQ(GoFloatPositional(12345678901234567890.0), "12345678901234567000");
}

TEST(GoVTest, DefaultText) {
  EXPECT_EQ(GoV(Value()), "<nil>");
  EXPECT_EQ(GoV(true), "true");
  EXPECT_EQ(GoV(-12), "-12");
  // The largest uint64; passing through a signed type would print it as -1.
  EXPECT_EQ(GoV(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(GoV(1e6), "1e+06");
  EXPECT_EQ(GoV("abc"), "abc");
  EXPECT_EQ(GoV(MakeList({"a", "b", 1.5, nullptr})), "[a b 1.5 <nil>]");
  // Keys print in sorted order, not in the order given, and the nested 1.0 prints as 1.
  EXPECT_EQ(GoV(MakeMap({{"b", 2.0}, {"a", MakeList({1.0})}, {"c", MakeMap()}})), "map[a:[1] b:2 c:map[]]");
  Value rows = Value::NewRows();
  rows.if_rows()->push_back(MakeMap({{"x", "y"}}));
  // A null row prints as an empty map, whereas a null in a plain list prints as <nil>.
  rows.if_rows()->push_back(nullptr);
  EXPECT_EQ(GoV(rows), "[map[x:y] map[]]");
  EXPECT_EQ(GoV(Time{Time::Nanos(std::chrono::seconds(0)), 0, "UTC"}), "1970-01-01 00:00:00 +0000 UTC");
}

}  // namespace
}  // namespace platform
