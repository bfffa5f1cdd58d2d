// Tests of the string-function component. Groups:
//   - every function through Call: main paths, Unicode (CJK, combining marks,
//     U+3000, U+00A0, bad UTF-8), the exact failure texts of the argument
//     check and of the functions;
//   - the result-size limit of Repeat and Replace;
//   - the catalogue: order, parameters, exact names.
#include "flowchart/flowchartexecutors/stringprocesscomponent/processor.h"

#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gofmt.h"

namespace flowchart::flowchartexecutors::stringprocesscomponent {
namespace {

using platform::Value;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();

std::string describe(const std::vector<Value>& args) {
  std::string out;
  for (const Value& v : args) out += platform::Quote(platform::GoV(v)) + " ";
  return out;
}

struct Case {
  const char* func;
  std::vector<Value> args;
  Value want;            // when err is empty
  std::string err = {};  // the whole failure text
};

TEST(StringProcessorTest, EveryFunctionThroughCall) {
  const std::string big(3, 'x');
  const Case cases[] = {
      // Concat and Join: variadic, at least one text.
      {"Concat", {"a", "", "中文"}, "a中文"},
      {"Concat", {}, "", "函数 Concat 至少需要 1 个实参，实际 0 个"},
      {"Concat", {"a", 1.0}, "", "函数 Concat 的第 2 个实参（文本） 要求字符串，实际类型 float64"},
      {"Join", {"-", "a", "b", "c"}, "a-b-c"},
      {"Join", {"、", "一"}, "一"},
      {"Join", {","}, "", "函数 Join 至少需要 2 个实参，实际 1 个"},
      {"Join", {Value(), "a"}, "", "函数 Join 的第 1 个实参（分隔符） 要求字符串，实际类型 <nil>"},
      // Substring: characters, not bytes; a stray byte is one character.
      {"Substring", {"一二三四五", int64_t{1}, int64_t{3}}, "二三四"},
      {"Substring", {"abcde", 1.0, "3"}, "bcd"},
      {"Substring", {"abcde", int64_t{5}, int64_t{1}}, ""},
      {"Substring", {"abcde", int64_t{2}, int64_t{0}}, "cde"},
      {"Substring", {"abcde", int64_t{2}, int64_t{-4}}, "cde"},
      {"Substring", {"abcde", int64_t{2}, int64_t{99}}, "cde"},
      {"Substring", {"abcde", int64_t{2}, kMaxInt}, "cde"},
      {"Substring", {"e\u0301x", int64_t{1}, int64_t{1}}, "\u0301"},  // a combining mark is its own character
      {"Substring", {"a\xff" "b", int64_t{1}, int64_t{2}}, "\uFFFD" "b"},
      {"Substring", {"abcde", int64_t{-1}, int64_t{1}}, "", "截取起始位置 -1 超出范围（文本共 5 个字符）"},
      {"Substring", {"一二", int64_t{3}, int64_t{1}}, "", "截取起始位置 3 超出范围（文本共 2 个字符）"},
      {"Substring", {"abc", 2.5, int64_t{1}}, "", "函数 Substring 的第 2 个实参（起始） 要求整数：不是整数：2.5"},
      {"Substring", {"abc", int64_t{0}}, "", "函数 Substring 需要 3 个实参，实际 2 个"},
      // Upper and Lower: simple mappings, one character for one.
      {"Upper", {"abc ß ǆ é"}, "ABC ß Ǆ É"},
      {"Upper", {"e\u0301 中"}, "E\u0301 中"},
      {"Upper", {"a\xff"}, "A\uFFFD"},
      {"Upper", {"a", "b"}, "", "函数 Upper 需要 1 个实参，实际 2 个"},
      {"Upper", {int64_t{5}}, "", "函数 Upper 的第 1 个实参（文本） 要求字符串，实际类型 int64"},
      {"Upper", {5.0}, "", "函数 Upper 的第 1 个实参（文本） 要求字符串，实际类型 float64"},
      {"Lower", {"ÀΣİ"}, "àσi"},  // simple mapping: İ gives one character
      {"Lower", {true}, "", "函数 Lower 的第 1 个实参（文本） 要求字符串，实际类型 bool"},
      // Trim: Unicode white space, not stray bytes.
      {"Trim", {"\u3000\u00a0 \t中 文\r\n\u2028"}, "中 文"},
      {"Trim", {" \xff "}, "\xff"},
      {"Trim", {"\u3000"}, ""},
      // Replace: non-overlapping, left to right; empty old inserts around
      // every character.
      {"Replace", {"aaa", "aa", "b"}, "ba"},
      {"Replace", {"一二一", "一", "三"}, "三二三"},
      {"Replace", {"ab", "", "-"}, "-a-b-"},
      {"Replace", {"中\xff", "", "|"}, "|中|\xff|"},
      {"Replace", {"abc", "x", "y"}, "abc"},
      // Repeat: integers from integral floats and trimmed text.
      {"Repeat", {"ab", 2.0}, "abab"},
      {"Repeat", {"中", " 3 "}, "中中中"},
      {"Repeat", {"ab", int64_t{0}}, ""},
      {"Repeat", {"", kMaxInt}, ""},
      {"Repeat", {"ab", int64_t{-1}}, "", "重复次数 -1 不能为负数"},
      {"Repeat", {"ab", 2.5}, "", "函数 Repeat 的第 2 个实参（次数） 要求整数：不是整数：2.5"},
      {"Repeat", {"ab", kNaN}, "", "函数 Repeat 的第 2 个实参（次数） 要求整数：不是整数：NaN"},
      {"Repeat", {"ab", 9.3e18}, "", "函数 Repeat 的第 2 个实参（次数） 要求整数：不是整数：9.3e+18"},
      {"Repeat", {"ab", "3x"}, "", "函数 Repeat 的第 2 个实参（次数） 要求整数：不是整数：\"3x\""},
      {"Repeat", {"ab", "\u3000"}, "", "函数 Repeat 的第 2 个实参（次数） 要求整数：不是整数：\"\\u3000\""},
      {"Repeat", {"ab", "99999999999999999999"}, "",
       "函数 Repeat 的第 2 个实参（次数） 要求整数：不是整数：\"99999999999999999999\""},
      {"Repeat", {"ab", uint64_t{18446744073709551615u}}, "",
       "函数 Repeat 的第 2 个实参（次数） 要求整数：不是整数：18446744073709551615"},
      {"Repeat", {"ab", Value()}, "", "函数 Repeat 的第 2 个实参（次数） 要求整数：不是整数（实际类型 <nil>）"},
      // Length: code points; a stray byte is one.
      {"Length", {"中文字"}, int64_t{3}},
      {"Length", {"e\u0301"}, int64_t{2}},
      {"Length", {"a\xff\xfe"}, int64_t{3}},
      {"Length", {""}, int64_t{0}},
      // Contains, StartsWith, EndsWith: bytes; empty needles always match.
      {"Contains", {"中文", "文"}, true},
      {"Contains", {"abc", ""}, true},
      {"Contains", {"abc", "d"}, false},
      {"StartsWith", {"中文", "中"}, true},
      {"StartsWith", {"abc", ""}, true},
      {"StartsWith", {"\xe4\xb8\xad", "\xe4"}, true},  // a prefix of bytes, not of characters
      {"EndsWith", {"abc", "bc"}, true},
      {"EndsWith", {"abc", "ab"}, false},
      {"EndsWith", {"abc", int64_t{1}}, "", "函数 EndsWith 的第 2 个实参（后缀） 要求字符串，实际类型 int64"},
      // Names are exact.
      {"upper", {"a"}, "", "未知的字符串处理函数 \"upper\""},
  };
  const Processor p;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.func) + "(" + describe(k.args) + ")");
    const platform::Result<Value> got = p.Call(k.func, k.args);
    if (k.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, k.want) << platform::GoV(*got);
    } else {
      ASSERT_FALSE(got.has_value()) << platform::GoV(*got);
      EXPECT_EQ(got.error().message(), k.err);
    }
  }
}

TEST(StringProcessorTest, RepeatAndReplaceRefuseResultsOverTheLimit) {
  const Processor p;
  const std::string limitText = "字符串处理结果超过 1048576 字节的上限";
  // Exactly at the limit is fine; one byte more is not.
  EXPECT_EQ(p.Repeat("ab", kMaxResultBytes / 2).value().size(), kMaxResultBytes);
  EXPECT_EQ(p.Call("Repeat", {"ab", int64_t{kMaxResultBytes / 2 + 1}}).error().message(), limitText);
  EXPECT_EQ(p.Call("Repeat", {"x", kMaxInt}).error().message(), limitText);
  const std::string thousand(1000, 'a');
  EXPECT_EQ(p.Call("Replace", {thousand, "", std::string(2000, 'b')}).error().message(), limitText);
  EXPECT_EQ(p.Call("Replace", {thousand, "a", std::string(1100, 'b')}).error().message(), limitText);
  // A text that does not grow is never refused, whatever its size: shrunk,
  // nothing found, or nothing inserted. Growing it past the limit is.
  const std::string large(kMaxResultBytes + 10, 'a');
  EXPECT_EQ(p.Call("Replace", {large, "aa", "b"}).value().as_string().size(), (kMaxResultBytes + 10) / 2);
  EXPECT_EQ(p.Call("Replace", {large, "x", "longer"}).value().as_string(), large);
  EXPECT_EQ(p.Call("Replace", {large, "", ""}).value().as_string(), large);
  EXPECT_EQ(p.Call("Replace", {large, "a", "a"}).value().as_string(), large);
  EXPECT_EQ(p.Call("Replace", {large + "x", "x", "yy"}).error().message(), limitText);
}

TEST(StringProcessorTest, CatalogueListsTwelveFunctionsWithTheirParameters) {
  const Processor p;
  const std::vector<FuncInfo> funcs = p.Funcs();
  const char* const names[] = {"Concat",  "Join",   "Substring", "Upper",    "Lower",      "Trim",
                               "Replace", "Repeat", "Length",    "Contains", "StartsWith", "EndsWith"};
  ASSERT_EQ(funcs.size(), std::size(names));
  for (size_t i = 0; i < funcs.size(); ++i) EXPECT_EQ(funcs[i].Name, names[i]);

  const ParamInfo variadic{"文本", datacontract::FieldType_String, true, "至少一个字符串"};
  EXPECT_EQ(funcs[0], (FuncInfo{"Concat", {variadic}, datacontract::FieldType_String, "按顺序拼接多个字符串"}));
  EXPECT_EQ(funcs[1].Params.back(), variadic);
  EXPECT_EQ(funcs[2].Params[1], (ParamInfo{"起始", datacontract::FieldType_Int, false, ""}));
  EXPECT_EQ(funcs[8].Output, datacontract::FieldType_Int);
  EXPECT_EQ(funcs[11].Output, datacontract::FieldType_Bool);
  EXPECT_EQ(p.FindFunc("Repeat")->Desc, "把文本重复指定次数");
  EXPECT_FALSE(p.FindFunc("upper").has_value());
  EXPECT_EQ(p.MarshalJSON().value(), "{}");
}

}  // namespace
}  // namespace flowchart::flowchartexecutors::stringprocesscomponent
