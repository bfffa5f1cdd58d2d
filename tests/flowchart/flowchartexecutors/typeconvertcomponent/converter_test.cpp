// Tests of the type-conversion component. Groups:
//   - every numeric conversion through Call: main paths, rounding edges,
//     number syntax, Unicode white space, bad UTF-8, NaN and infinities, the
//     exact failure texts;
//   - every text conversion through CallString;
//   - time conversions with a local zone other than UTC;
//   - names: unknown names, FindFunc, the catalogue copy;
//   - the named conversions with default and error slot.
#include "flowchart/flowchartexecutors/typeconvertcomponent/converter.h"

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "platform/gofmt.h"
#include "support/scoped_tz.h"

namespace flowchart::flowchartexecutors::typeconvertcomponent {
namespace {

using platform::Value;

// NaN compares unequal to itself, so it serves here only as an input, never as a wanted result;
// EXPECT_EQ against it would fail in every case.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinities are refused with the same wording as NaN, not with the out-of-range one: FloatToLong
// of -kInf expects 计算结果不是数值.
constexpr double kInf = std::numeric_limits<double>::infinity();
// 2^63 and the largest double below it.
constexpr double kTwo63 = 9223372036854775808.0;
// Doubles just under 2^63 lie 1024 apart, so this is 9223372036854774784, the largest double that
// still fits a signed 64-bit integer.
const double kBelowTwo63 = std::nextafter(kTwo63, 0.0);

// The offset is in seconds east of UTC and changes only how the time is shown, not the instant:
// timeAt(1700000000, 3600) converts back to 1700000000, while timeAt(0, -5 * 3600) prints as
// 1969-12-31 19:00:00.
platform::Time timeAt(int64_t unixSeconds, int32_t offset) {
  return platform::Time{platform::Time::Nanos(std::chrono::seconds(unixSeconds)), offset, ""};
}

// One row of the numeric table. An empty err marks a row that must succeed; a row with a text must
// fail, and its want is a 0 that nothing reads.
struct NumericCase {
  const char* func;
  // The C++ type of the literal decides the type held, and with it the outcome: for BoolToInt,
  // int64_t{2} is non-zero and gives 1, while the text "2" is refused. The failure texts name this
  // type too.
  Value in;
  // Call gives a double for the int and long functions as well, so whole numbers are compared as
  // doubles, which are exact up to 2^53.
  double want;           // when err is empty
  std::string err = {};  // the whole failure text
};

// The limits are checked on the double, not on the digits. "9223372036854775807" becomes 2^63 when
// read as a double and is out of range, whereas "-9223372036854775808" is exactly -2^63 and
// passes.
TEST(ConverterTest, NumericConversionsThroughCall) {
  // Some rows pin down a way of computing. 0.49999999999999994 must give 0, though adding 0.5 to
  // it in doubles yields 1. TimeMillisToLong of 2.7 gives 2000, because the number is cut to whole
  // seconds before it is scaled. A time text half a second before 1970 gives -1 in seconds but
  // -500 in milliseconds.
  const NumericCase cases[] = {
      // StringToInt: trimming, rounding half away from zero, literal syntax.
      {"StringToInt", " 42 ", 42},
      {"StringToInt", "\u3000 7\u00a0\n", 7},  // ideographic and no-break space
      {"StringToInt", "2.5", 3},
      {"StringToInt", "-2.5", -3},
      {"StringToInt", "0.5", 1},
      {"StringToInt", "-0.5", -1},
      {"StringToInt", "0.49999999999999994", 0},
      {"StringToInt", "1e3", 1000},
      {"StringToInt", "1_000", 1000},
      {"StringToInt", "+.5e1", 5},
      {"StringToInt", "0x1p4", 16},
      {"StringToInt", "0x_1.8p1", 3},
      {"StringToInt", "0x10", 0, "无法把值转换为数值（值=0x10，类型=string）"},
      {"StringToInt", "1__0", 0, "无法把值转换为数值（值=1__0，类型=string）"},
      {"StringToInt", "_1", 0, "无法把值转换为数值（值=_1，类型=string）"},
      {"StringToInt", "1_", 0, "无法把值转换为数值（值=1_，类型=string）"},
      {"StringToInt", "1_.5", 0, "无法把值转换为数值（值=1_.5，类型=string）"},
      {"StringToInt", "1e", 0, "无法把值转换为数值（值=1e，类型=string）"},
      {"StringToInt", "abc", 0, "无法把值转换为数值（值=abc，类型=string）"},
      {"StringToInt", "４２", 0, "无法把值转换为数值（值=４２，类型=string）"},  // full-width digits
      {"StringToInt", "\xff" "5", 0, "无法把值转换为数值（值=\xff" "5，类型=string）"},
      {"StringToInt", "9223372036854775807", 0, "数值超出 int 表示范围（值=9223372036854775807，类型=string）"},
      {"StringToInt", "-9223372036854775808", -kTwo63},
      {"StringToInt", kBelowTwo63, kBelowTwo63},
      {"StringToInt", true, 0, "无法把值转换为数值（值=true，类型=bool）"},
      {"StringToInt", Value(), 0, "无法把值转换为数值（值=<nil>，类型=<nil>）"},
      {"StringToInt", kNaN, 0, "无法把值转换为数值（值=NaN，类型=float64）"},
      {"StringToLong", "9223372036854775807", 0, "数值超出 long 表示范围（值=9223372036854775807，类型=string）"},
      {"StringToLong", uint64_t{18446744073709551615u}, 0,
       "数值超出 long 表示范围（值=18446744073709551615，类型=uint64）"},
      {"StringToLong", int64_t{-12}, -12},
      // StringToFloat: no words, nothing beyond the double range.
      {"StringToFloat", "0.1", 0.1},
      {"StringToFloat", "-0x1.8p1", -3},
      {"StringToFloat", "1e-400", 0},
      {"StringToFloat", "NaN", 0, "无法把值转换为数值（值=NaN，类型=string）"},
      {"StringToFloat", "-Inf", 0, "无法把值转换为数值（值=-Inf，类型=string）"},
      {"StringToFloat", "infinity", 0, "无法把值转换为数值（值=infinity，类型=string）"},
      {"StringToFloat", "1e400", 0, "无法把值转换为数值（值=1e400，类型=string）"},
      {"StringToFloat", "", 0, "无法把值转换为数值（值=，类型=string）"},
      {"StringToFloat", kInf, 0, "无法把值转换为数值（值=+Inf，类型=float64）"},
      // Times: layouts, Unix seconds, numbers truncated toward zero.
      {"TimeToInt", "2024-01-02", 1704153600},
      {"TimeToInt", " 2024-01-02 00:00:00 ", 1704153600},
      {"TimeToInt", "2024-01-02T08:00:00+08:00", 1704153600},
      {"TimeToInt", "2024-01-02T3:04:05Z", 1704164645},
      {"TimeToInt", "1700000000", 1700000000},
      {"TimeToInt", "-5", -5},
      {"TimeToInt", 1.9, 1},
      {"TimeToInt", -1.9, -1},
      {"TimeToInt", "1969-12-31T23:59:59.5Z", -1},  // whole seconds round down
      {"TimeToInt", Value(timeAt(1700000000, 3600)), 1700000000},
      {"TimeToInt", "1.5e9", 0, "无法把值解析为时间（值=1.5e9，类型=string）"},
      {"TimeToInt", "2024-02-30", 0, "无法把值解析为时间（值=2024-02-30，类型=string）"},
      {"TimeToInt", "99999999999999", 0, "无法把值解析为时间（值=99999999999999，类型=string）"},
      {"TimeToInt", 1e300, 0, "无法把值解析为时间（值=1e+300，类型=float64）"},
      {"TimeToInt", kNaN, 0, "无法把值解析为时间（值=NaN，类型=float64）"},
      {"TimeToInt", false, 0, "无法把值解析为时间（值=false，类型=bool）"},
      {"TimeToLong", "2024-01-02T00:00:00Z", 1704153600},
      {"TimeToFloat", "2024-01-02T00:00:00.9Z", 1704153600},
      {"TimeMillisToInt", "1700000000", 1700000000000},
      {"TimeMillisToInt", "2024-01-02T00:00:00.1239Z", 1704153600123},
      {"TimeMillisToInt", "1969-12-31T23:59:59.5Z", -500},
      // Past the years 64-bit nanoseconds reach (1677 to 2262).
      {"TimeMillisToInt", "9999-12-31T23:59:59Z", 253402300799000},
      {"TimeMillisToInt", "0001-01-01T00:00:00Z", -62135596800000},
      {"TimeMillisToLong", 2.7, 2000},
      {"TimeMillisToFloat", "2024-01-02 00:00:00,5", 1704153600500},
      {"TimeMillisToFloat", "soon", 0, "无法把值解析为时间（值=soon，类型=string）"},
      // Booleans: words in any case, numbers as non-zero, never text digits
      // beyond 0 and 1.
      {"BoolToInt", " YES ", 1},
      {"BoolToInt", "off", 0},
      {"BoolToInt", "\u3000True", 1},
      {"BoolToInt", int64_t{2}, 1},
      {"BoolToInt", 0.0, 0},
      {"BoolToInt", "2", 0, "无法把值解析为布尔（值=2，类型=string）"},
      {"BoolToInt", kNaN, 0, "无法把值解析为布尔（值=NaN，类型=float64）"},
      {"BoolToLong", "On", 1},
      {"BoolToFloat", "n", 0},
      {"BoolToFloat", Value(), 0, "无法把值解析为布尔（值=<nil>，类型=<nil>）"},
      // FloatToInt / FloatToLong: the wording for computed results.
      {"FloatToInt", 2.5, 3},
      {"FloatToInt", -0.5, -1},
      {"FloatToInt", "12.4", 12},
      {"FloatToInt", 9.3e18, 0, "计算结果超出 int 表示范围（值=9.3e+18，类型=float64）"},
      {"FloatToInt", kNaN, 0, "计算结果不是数值（值=NaN，类型=float64）"},
      {"FloatToLong", kTwo63, 0, "计算结果超出 long 表示范围（值=9.223372036854776e+18，类型=float64）"},
      {"FloatToLong", -kTwo63, -kTwo63},
      {"FloatToLong", -kInf, 0, "计算结果不是数值（值=-Inf，类型=float64）"},
  };
  const Converter c;
  for (const NumericCase& k : cases) {
    // The checks below sit on the same lines for every row, so the function name and the input are
    // what tell a failing row from the others.
    SCOPED_TRACE(std::string(k.func) + " of " + platform::GoV(k.in));
    const platform::Result<double> got = c.Call(k.func, k.in);
    if (k.err.empty()) {
      // ASSERT rather than EXPECT, since the next lines read the value, which a failure does not
      // have. It leaves the whole test, so the rows after such a mismatch do not run.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, k.want);
      // -0.0 == 0 holds, so the comparison above would accept a negative zero. This line demands a
      // plain 0 where 0 is wanted and ignores the sign of other results. FloatToString differs: it
      // keeps the sign and prints "-0".
      EXPECT_FALSE(std::signbit(*got) && k.want == 0);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      // The whole text is compared, including the value and type printed in it, so a change of
      // wording or of number formatting shows up here.
      EXPECT_EQ(got.error().message(), k.err);
    }
  }
}

// The same scheme as NumericCase with a text as the result: err alone decides whether the row must
// succeed, and want is not read in a failing row.
struct TextCase {
  const char* func;
  Value in;
  std::string want;      // when err is empty
  std::string err = {};  // the whole failure text
};

// 9007199254740993 is 2^53 + 1, which no double holds, so it comes out as 9007199254740992. Times
// print the clock of their own offset: 08:30 at +08:00 and 08:30 at UTC give the same text. The
// row for int64_t{0} wants midnight and so relies on a local zone of UTC.
TEST(ConverterTest, TextConversionsThroughCallString) {
  const TextCase cases[] = {
      {"IntToString", 2.5, "3"},
      {"IntToString", -2.5, "-3"},
      {"IntToString", " -17 ", "-17"},
      {"IntToString", "x", "", "无法把值转换为整数（值=x，类型=string）"},
      {"IntToString", 1e19, "", "数值超出 int 表示范围（值=1e+19，类型=float64）"},
      {"LongToString", "9007199254740993", "9007199254740992"},  // read as a double first
      {"LongToString", -kTwo63, "-9223372036854775808"},
      {"LongToString", kTwo63, "", "数值超出 long 表示范围（值=9.223372036854776e+18，类型=float64）"},
      {"LongToString", kInf, "", "无法把值转换为整数（值=+Inf，类型=float64）"},
      {"FloatToString", 0.1, "0.1"},
      {"FloatToString", 100.0, "100"},
      {"FloatToString", 1e21, "1000000000000000000000"},
      {"FloatToString", 1e-7, "0.0000001"},
      {"FloatToString", -0.0, "-0"},
      {"FloatToString", "0x1p-2", "0.25"},
      {"FloatToString", int64_t{-3}, "-3"},
      {"FloatToString", kNaN, "", "无法把值转换为数值（值=NaN，类型=float64）"},
      {"BoolToString", "TRUE", "true"},
      {"BoolToString", int64_t{0}, "false"},
      {"BoolToString", "maybe", "", "无法把值解析为布尔（值=maybe，类型=string）"},
      {"TimeToString", "2024-01-02T08:30:00+08:00", "2024-01-02 08:30:00"},
      {"TimeToString", "2024-01-02T08:30:00Z", "2024-01-02 08:30:00"},
      {"TimeToString", "2024-01-02T08:30:00.25", "2024-01-02 08:30:00"},
      {"TimeToString", "2024-01-02", "2024-01-02 00:00:00"},
      {"TimeToString", int64_t{0}, "1970-01-01 00:00:00"},
      {"TimeToString", Value(timeAt(0, -5 * 3600)), "1969-12-31 19:00:00"},
      {"TimeToString", "\xe4\xb8", "", "无法把值解析为时间（值=\xe4\xb8，类型=string）"},
  };
  const Converter c;
  for (const TextCase& k : cases) {
    SCOPED_TRACE(std::string(k.func) + " of " + platform::GoV(k.in));
    // CallString has its own set of names; the numeric functions are reached through Call, and
    // neither accepts the other's names.
    const platform::Result<std::string> got = c.CallString(k.func, k.in);
    if (k.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, k.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), k.err);
    }
  }
}

// The sign in a POSIX zone text is reversed: "CST-8" is eight hours ahead of UTC, so second 0
// shows as 08:00:00 and 1700000000, 22:13:20 UTC on 14 November, falls on the 15th.
TEST(ConverterTest, UnixSecondsShowTheLocalZoneAndOffsetsTheirOwn) {
  // Must come before the first conversion, and needs a name: an unnamed temporary would be
  // destroyed at the end of this statement.
  const testsupport::ScopedTZ tz("CST-8");
  const Converter c;
  EXPECT_EQ(c.CallString("TimeToString", int64_t{0}).value(), "1970-01-01 08:00:00");
  EXPECT_EQ(c.CallString("TimeToString", "1700000000").value(), "2023-11-15 06:13:20");
  // The fraction is dropped before the zone is applied: 1.9 becomes second 1.
  EXPECT_EQ(c.CallString("TimeToString", 1.9).value(), "1970-01-01 08:00:01");
  // Text keeps its own offset or reads as UTC, whatever the local zone.
  EXPECT_EQ(c.CallString("TimeToString", "2024-01-02T08:30:00-05:00").value(), "2024-01-02 08:30:00");
  EXPECT_EQ(c.CallString("TimeToString", "2024-01-02 08:30:00").value(), "2024-01-02 08:30:00");
  // The instant does not depend on the zone it is shown in.
  EXPECT_EQ(c.Call("TimeToInt", "1700000000").value(), 1700000000);
  // A date without an offset means midnight UTC. Read in the local zone it would be 28800 seconds
  // less, 1704124800.
  EXPECT_EQ(c.Call("TimeToInt", "2024-01-02").value(), 1704153600);
}

TEST(ConverterTest, NamesAreExactAndKeptToTheirEntryPoint) {
  const Converter c;
  EXPECT_EQ(c.Call("IntToString", int64_t{1}).error().message(), R"(未知的类型转换函数 "IntToString")");
  EXPECT_EQ(c.CallString("StringToInt", "1").error().message(), R"(未知的转字符串函数 "StringToInt")");
  // The name is quoted with escapes, so a quote or line break in it stays visible in the message.
  // The raw string holds those backslashes literally.
  EXPECT_EQ(c.Call("a\"b\n", int64_t{1}).error().message(), R"(未知的类型转换函数 "a\"b\n")");
  EXPECT_EQ(c.Call("stringtoint", "1").error().message(), R"(未知的类型转换函数 "stringtoint")");
  EXPECT_FALSE(c.FindFunc("stringtoint").has_value());
  // FindFunc covers the text functions as well as the numeric ones. An empty result is unequal to
  // any FuncInfo, so this also checks that the name was found.
  EXPECT_EQ(c.FindFunc("TimeToString"),
            (FuncInfo{"TimeToString", datacontract::FieldType_Time, datacontract::FieldType_String}));

  std::vector<FuncInfo> funcs = c.Funcs();
  // Order matters: indexes 0 to 13 are the functions of Call, 14 to 18 those of CallString. A new
  // function needs its name here at the same position.
  const char* const names[] = {"StringToInt",     "StringToLong",      "StringToFloat", "TimeToInt",
                               "TimeToLong",      "TimeToFloat",       "TimeMillisToInt", "TimeMillisToLong",
                               "TimeMillisToFloat", "BoolToInt",       "BoolToLong",    "BoolToFloat",
                               "FloatToInt",      "FloatToLong",       "IntToString",   "LongToString",
                               "FloatToString",   "BoolToString",      "TimeToString"};
  // Has to stop the test on a mismatch, because the loop runs to funcs.size() and would read past
  // the end of names.
  ASSERT_EQ(funcs.size(), std::size(names));
  for (size_t i = 0; i < funcs.size(); ++i) EXPECT_EQ(funcs[i].Name, names[i]);
  EXPECT_EQ(funcs[0], (FuncInfo{"StringToInt", datacontract::FieldType_String, datacontract::FieldType_Int}));
  EXPECT_EQ(funcs[13], (FuncInfo{"FloatToLong", datacontract::FieldType_Float, datacontract::FieldType_Long}));
  // The list is a copy.
  funcs[0].Name = "changed";
  EXPECT_EQ(c.Funcs()[0].Name, "StringToInt");
}

// The named conversions return a plain value, so a failure looks like the default; only the
// optional slot tells the two apart.
TEST(ConverterTest, NamedConversionsGiveTheDefaultAndFillTheSlotOnlyOnFailure) {
  const Converter c;
  EXPECT_EQ(c.StringToInt("abc", 7), 7);  // no slot: only the default
  std::optional<platform::Error> slot;
  EXPECT_EQ(c.FloatToLong(Value(kNaN), -1, &slot), -1);
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->message(), "计算结果不是数值（值=NaN，类型=float64）");
  // A success leaves an earlier error where it was.
  EXPECT_EQ(c.FloatToInt(Value(2.5), 0, &slot), 3);
  // A caller that reuses one slot therefore has to reset it before a call if it wants to know
  // whether that call failed.
  EXPECT_EQ(slot->message(), "计算结果不是数值（值=NaN，类型=float64）");
  EXPECT_EQ(c.TimeToString(Value(true), "none"), "none");
  EXPECT_EQ(c.MarshalJSON().value(), "{}");
  Converter restored;
  // Restoring must succeed even on text that is not JSON, so the input must not be parsed
  // strictly.
  EXPECT_TRUE(restored.UnmarshalJSON("not json at all").has_value());
}

}  // namespace
}  // namespace flowchart::flowchartexecutors::typeconvertcomponent
