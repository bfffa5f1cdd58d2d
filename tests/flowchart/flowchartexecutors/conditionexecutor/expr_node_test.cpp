// Test organization:
//   F2VTable        one comparison against a board: numbers, numeric text,
//                   text, bool, time in its layouts, null and missing fields,
//                   paths, every operator (the three non-ASCII ones too)
//   F2FTable        field against field
//   GroupTable      and/or left to right, nested groups, failing children
//   NumberReader    the condition's reading of text as a number
//   ReadWrite       the JSON form: keys, conn, counts, refusals, round trip
//   Validation      strict and lenient messages, f2f type consistency
//   EvaluateJSON    test evaluation with flat test data
#include "flowchart/flowchartexecutors/conditionexecutor/expr_node.h"

#include <cmath>

#include <gtest/gtest.h>

#include "datacontract/data_board.h"
#include "flowchart/flowchartexecutors/conditionexecutor/condition_value.h"
#include "platform/json.h"

namespace flowchart::flowchartexecutors::conditionexecutor {
namespace {

using datacontract::FieldType_Bool;
using datacontract::FieldType_Float;
using datacontract::FieldType_Int;
using datacontract::FieldType_String;
using datacontract::FieldType_Time;
using datacontract::ParamInputType_ProcessorFilled;

// Declares every key of `m` under `pd` as input: objects as objects, lists
// of objects as arrays (shaped by their first element), anything else as a
// field of the value's kind (null as text).
void Declare(const datacontract::ParamDefinor& pd, const platform::Map& m) {
  const auto In = datacontract::ParamInputType_UserInput;
  for (const auto& [key, v] : m) {
    // An object recurses into its own sub-definor, so a nested path such as order.codes.x is
    // declared level by level before any data is loaded.
    if (v.is_map()) {
      Declare(*pd.AddSubDefinor("t", "t", key, datacontract::ParamDefinorType_Object, In), *v.as_map());
    } else if (v.is_list() && !v.as_list()->empty() && v.as_list()->front().is_map()) {
      // Only the first element's keys are declared: `"items":[{"price":5}]` gives an array `items`
      // with the single field `price`. A key that first appears in a later element would stay
      // undeclared, and an empty list or a list of scalars falls through to the text branch below.
      Declare(*pd.AddSubDefinor("t", "t", key, datacontract::ParamDefinorType_Array, In),
              *v.as_list()->front().as_map());
    } else {
      // Integers are declared as floats too, so `"n":10` becomes a float field. A case that needs
      // an int or time declaration has to build its contract by hand, as the executor-written
      // values test does.
      const auto ft = v.is_bool() ? FieldType_Bool : v.is_number() ? FieldType_Float : FieldType_String;
      EXPECT_TRUE(pd.AddParam("t", "t", key, ft, In)) << key;
    }
  }
}

// The board of one run over a contract declaring exactly what `json` holds.
std::shared_ptr<datacontract::DataBoard> Board(const std::string& json) {
  // `json` must be the text of an object, because the parse result is dereferenced as a map
  // unchecked. The declarations come before LoadData so that the contract already knows each key
  // the text carries.
  auto dc = datacontract::NewDataContract();
  Declare(dc->ParamDefinor(), *platform::ParseJson(json)->as_map());
  auto board = dc->NewDataBoard();
  // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in a
  // function that returns a pointer. After a failed load the test goes on and the case reports its
  // own mismatch as well.
  EXPECT_TRUE(board->LoadData(json)) << json;
  return board;
}

// "true", "false" or the error's message.
std::string Eval(const std::string& expr, const std::string& boardJSON) {
  auto node = unmarshalExprNode(expr);
  // The `read: ` prefix keeps a refused expression apart from a failed evaluation, so a row that
  // expects an evaluation message cannot pass on a parse error with the same wording.
  if (!node) return "read: " + node.error().message();
  // Each call builds its own contract and board, so rows cannot influence one another and may be
  // reordered freely.
  auto board = Board(boardJSON);
  auto r = (*node)->Evaluate(nullptr, board.get());
  if (!r) return r.error().message();
  return *r ? "true" : "false";
}

// `value` is pasted in as raw JSON, so the caller picks its kind: `12` is a number, `R"("12")"` is
// text and `null` is null. The other arguments land between quotes unescaped and must not contain
// quotes or backslashes. Doubled braces are fmt's way of writing literal ones.
std::string F2V(std::string_view field, std::string_view type, std::string_view op, std::string_view value) {
  return fmt::format(R"({{"type":"f2v","field":"{}","fieldType":"{}","op":"{}","value":{}}})", field, type, op, value);
}

// Several rows depend on how these values relate. `d8` is the same instant as `dt`, since 08:00 at
// +08:00 is 00:00 UTC, while their texts differ. `hex` is 1 × 2^4 = 16 and `hexu` is 0x10 = 16.
// `zz` must stay absent, because the missing-field cases of the f2v, f2f and group tables look it
// up.
constexpr const char* kBoard = R"({
  "s12":"12", "s01":"01", "sTRUE":"TRUE", "yes":"yes", "abc":"abc", "s10":"10", "s9":"9", "s0":"0.0", "s2":"2",
  "n":10, "one":1, "b":true, "nul":null, "hex":"0x1p4", "inf":"-Infinity", "nan":"NaN", "plusnan":"+nan",
  "big":"1e400", "und":"1_0", "hexu":"0x_1_0p0",
  "d":"2024-05-01", "dt":"2024-05-01 00:00:00", "d8":"2024-05-01T08:00:00+08:00", "dh":"2024-05-01 7:30:00",
  "dfrac":"2024-05-01T00:00:00.5", "bad":"2024-13-01", "dm":"2024-05-01T10:00",
  "order":{"amount":99.5, "codes":{"x":1}}, "items":[{"price":5}]
})";

TEST(F2VTable, ComparesCoercedValues) {
  struct Case {
    const char* name;
    std::string expr;
    // Either `true`, `false` or the complete error message. Messages are compared whole, so a
    // change of wording, including the type name printed for a value, breaks the row.
    const char* want;
  };
  // Values are chosen so that a wrong comparison gives a different answer. "10" > "9" is true by
  // value but false as text, because '1' sorts before '9'. `sTRUE` equals true only with the field
  // type `bool`; without a type the text and the bool differ. For `d8` against midnight both ≥ and
  // ≤ hold while = does not, so with times = cannot be inferred from the two orderings.
  const Case cases[] = {
      // Numbers and numeric text compare by value.
      {"int text = number", F2V("data.s12", "int", "=", "12"), "true"},
      {"string 01 = 1, both numeric", F2V("data.s01", "string", "=", R"("1")"), "true"},
      {"number = text 1.0", F2V("data.one", "", "=", R"("1.0")"), "true"},
      {"bool true = number 1", F2V("data.b", "", "=", "1"), "true"},
      {"text true = bool true", F2V("data.sTRUE", "", "=", "true"), "false"},
      {"≠ of equal numbers", F2V("data.one", "", "≠", R"("01")"), "false"},
      {"≠ of different text", F2V("data.abc", "", "≠", R"("abd")"), "true"},
      {"text 10 > text 9", F2V("data.s10", "", ">", R"("9")"), "true"},
      {"≥ equal", F2V("data.n", "float", "≥", "10"), "true"},
      {"< on numbers", F2V("data.n", "long", "<", "10"), "false"},
      {"≤ on numbers", F2V("data.n", "int", "≤", "10.5"), "true"},
      {"bool orders as 1", F2V("data.b", "", ">", "0"), "true"},
      {"hex float text", F2V("data.hex", "", "=", "16"), "true"},
      {"-Infinity text", F2V("data.inf", "", "<", "-1e308"), "true"},
      {"NaN equals nothing", F2V("data.nan", "", "=", R"("NaN")"), "false"},
      {"signed NaN reads as a number", F2V("data.plusnan", "", "≠", R"("+nan")"), "true"},
      {"out of range text is no number", F2V("data.big", "", ">", "1"),
       "字段值 1e400（类型=string）不是数值类型"},
      {"underscores only in hex form", F2V("data.und", "", ">", "1"), "字段值 1_0（类型=string）不是数值类型"},
      {"hex with underscores", F2V("data.hexu", "", "=", "16"), "true"},
      // bool coercion
      {"bool TRUE text", F2V("data.sTRUE", "bool", "=", "true"), "true"},
      {"bool yes stays text", F2V("data.yes", "bool", "=", "true"), "false"},
      {"bool numeric text 2", F2V("data.s2", "bool", "=", "true"), "true"},
      {"bool text 0.0", F2V("data.s0", "bool", "=", "false"), "true"},
      {"bool number 10", F2V("data.n", "boolean", "=", R"("true")"), "true"},
      // string coercion writes numbers as text
      {"string of a number", F2V("data.n", "varchar(10)", "=", R"("10")"), "true"},
      {"string of a bool", F2V("data.b", "string", "=", R"("true")"), "true"},
      // time: equality compares text forms, ordering instants
      {"date = midnight", F2V("data.d", "time", "=", R"("2024-05-01 00:00:00")"), "true"},
      {"T form = space form", F2V("data.dt", "datetime", "=", R"("2024-05-01T00:00:00")"), "true"},
      {"offset: = false", F2V("data.d8", "time", "=", R"("2024-05-01 00:00:00")"), "false"},
      {"offset: ≥ true", F2V("data.d8", "time", "≥", R"("2024-05-01 00:00:00")"), "true"},
      {"offset: ≤ true", F2V("data.d8", "time", "≤", R"("2024-05-01 00:00:00")"), "true"},
      {"offset: > false", F2V("data.d8", "time", ">", R"("2024-05-01 00:00:00")"), "false"},
      {"one-digit hour", F2V("data.dh", "time", "<", R"("2024-05-01T07:30:01Z")"), "true"},
      {"fraction", F2V("data.dfrac", "time", ">", R"("2024-05-01")"), "true"},
      {"minutes only, T form", F2V("data.dt", "time", "=", R"("2024-05-01T00:00")"), "true"},
      {"minutes only, space form", F2V("data.dh", "time", ">", R"("2024-05-01 7:29")"), "true"},
      {"minutes only on the board", F2V("data.dm", "time", "<", R"("2024-05-01T10:00:01")"), "true"},
      {"minutes with an offset stays text", F2V("data.d", "time", "<", R"("2024-05-01T10:00+08:00")"),
       "字段值 2024-05-01 00:00:00 +0000 UTC（类型=time.Time）不是数值类型"},
      {"bad date stays text", F2V("data.bad", "time", ">", R"("2024-05-01")"),
       "字段值 2024-13-01（类型=string）不是数值类型"},
      {"time against number", F2V("data.d", "time", ">", "1"),
       "字段值 2024-05-01 00:00:00 +0000 UTC（类型=time.Time）不是数值类型"},
      // null and errors
      {"null = null", F2V("data.nul", "", "=", "null"), "true"},
      {"null typed int = null", F2V("data.nul", "int", "=", "null"), "true"},
      {"null ≠ empty text", F2V("data.nul", "", "≠", R"("")"), "true"},
      {"expected not numeric", F2V("data.n", "", "<", R"("x")"), "期望值 x（类型=string）不是数值类型"},
      {"int > abc", F2V("data.abc", "int", ">", "1"), "字段值 abc（类型=string）不是数值类型"},
      {"ASCII >=", F2V("data.n", "int", ">=", "1"), "未知的比较运算符：\">=\""},
      {"ASCII !=", F2V("data.n", "int", "!=", "1"), "未知的比较运算符：\"!=\""},
      {"empty op", F2V("data.n", "int", "", "1"), "未知的比较运算符：\"\""},
      // paths
      {"without data prefix", F2V("order.amount", "", "=", "99.5"), "true"},
      {"nested object", F2V("data.order.amount", "float", ">", "99"), "true"},
      {"array element", F2V("data.items.0.price", "", "=", "5"), "true"},
      {"empty path", F2V("", "", "=", "1"), "字段 \"\" 取值失败：字段路径不能为空"},
      {"data alone", F2V("data", "", "=", "1"), "字段 \"data\" 取值失败：字段路径为空"},
      {"missing field", F2V("data.zz", "", "=", "1"), "字段 \"data.zz\" 取值失败：路径段 \"zz\" 不存在"},
      {"index past the end", F2V("data.items.1.price", "", "=", "1"),
       "字段 \"data.items.1.price\" 取值失败：数组索引 1 越界（长度=1）"},
      {"negative index", F2V("data.items.-1.price", "", "=", "1"),
       "字段 \"data.items.-1.price\" 取值失败：数组索引 -1 越界（长度=1）"},
      {"digits always index", F2V("data.order.codes.007", "", "=", "1"),
       "字段 \"data.order.codes.007\" 取值失败：期望数组类型用于索引 7，但得到 map[string]interface {}"},
      {"key into a number", F2V("data.n.x", "", "=", "1"),
       "字段 \"data.n.x\" 取值失败：期望对象类型用于路径段 \"x\"，但得到 float64"},
      {"index at the root", F2V("data.0", "", "=", "1"),
       "字段 \"data.0\" 取值失败：期望数组类型用于索引 0，但得到 map[string]interface {}"},
  };
  for (const auto& c : cases) {
    // The trace lives for one iteration and adds the row's name to a failure, which would
    // otherwise show only the shared EXPECT line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Eval(c.expr, kBoard), c.want);
  }
}

TEST(F2VTable, EmptyBoardAndValuesWrittenByExecutors) {
  auto node = *unmarshalExprNode(F2V("data.x", "", "=", "1"));
  auto dc = datacontract::NewDataContract();
  // This board never gets a LoadData call, which is a different state from having no board at all:
  // the two expectations below differ in the tail of their messages.
  auto empty = dc->NewDataBoard();
  EXPECT_EQ((*node).Evaluate(nullptr, empty.get()).error().message(),
            "字段 \"data.x\" 取值失败：获取 DataBoard 数据失败：数据板中没有数据被加载");
  EXPECT_EQ((*node).Evaluate(nullptr, nullptr).error().message(),
            "字段 \"data.x\" 取值失败：获取 DataBoard 数据失败：数据板中没有数据");

  // Values an executor wrote keep their C++ kinds on the board; a condition
  // sees them as their JSON would read back.
  auto root = dc->ParamDefinor();
  // With both fields declared as processor-filled, loading `{}` below is accepted although neither
  // has a value yet. The SetNodeData calls then supply them.
  ASSERT_TRUE(root.AddParam("p", "k", "x", FieldType_Int, ParamInputType_ProcessorFilled));
  ASSERT_TRUE(root.AddParam("p", "k", "when", FieldType_Time, ParamInputType_ProcessorFilled));
  auto board = dc->NewDataBoard();
  ASSERT_TRUE(board->LoadData("{}"));
  // The board now holds an int64_t, whereas a number loaded from JSON is reported as float64 in
  // the path errors of the table above. The comparison with 7 further down has to hold all the
  // same.
  ASSERT_TRUE(board->SetNodeData("data.x", int64_t{7}));
  ASSERT_TRUE(board->SetNodeData("data.when", *platform::ParseTimeText("2024-05-01T08:00:00+08:00")));
  // The board is captured by reference, so values set after this point are seen by later calls.
  // The parse result is dereferenced unchecked, so the expression must be readable.
  const auto at = [&](const std::string& expr) {
    auto r = (*unmarshalExprNode(expr))->Evaluate(nullptr, board.get());
    return r ? std::string(*r ? "true" : "false") : r.error().message();
  };
  EXPECT_EQ(at(F2V("data.x", "", "=", "7")), "true");
  // Without a field type the time is compared as the text it reads back as, offset included. The
  // two checks after it use the type `time` against midnight without an offset: equality fails on
  // the differing forms, while ≥ holds because both are the same instant.
  EXPECT_EQ(at(F2V("data.when", "", "=", R"("2024-05-01T08:00:00+08:00")")), "true");
  EXPECT_EQ(at(F2V("data.when", "time", "=", R"("2024-05-01 00:00:00")")), "false");
  EXPECT_EQ(at(F2V("data.when", "time", "≥", R"("2024-05-01 00:00:00")")), "true");

  // A number JSON cannot write (a compute's overflow) is named where a
  // lookup reaches it, as writing the board would fail on it; it is never
  // read as a null.
  ASSERT_TRUE(root.AddParam("p", "k", "total", FieldType_Float, ParamInputType_ProcessorFilled));
  // Both fields are declared after the board was created and loaded, and setting them still
  // succeeds, so a board follows later additions to its contract.
  ASSERT_TRUE(root.AddParam("p", "k", "ratio", FieldType_Float, ParamInputType_ProcessorFilled));
  ASSERT_TRUE(board->SetNodeData("data.total", HUGE_VAL));
  ASSERT_TRUE(board->SetNodeData("data.ratio", std::nan("")));
  EXPECT_EQ(at(F2V("data.total", "float", ">", "0")),
            "字段 \"data.total\" 取值失败：获取 DataBoard 数据失败：json: unsupported value: +Inf");
  // Comparing with null is what makes this check telling: were NaN turned into null on the way,
  // the condition would hold, just as `null = null` does in the table above.
  EXPECT_EQ(at(F2V("data.ratio", "", "=", "null")),
            "字段 \"data.ratio\" 取值失败：获取 DataBoard 数据失败：json: unsupported value: NaN");
  // The lookup stops at `total` itself, so the unsupported value is reported and not the
  // expected-an-object error that `data.n.x` gives for an ordinary number.
  EXPECT_EQ(at(F2V("data.total.x", "", "=", "1")),
            "字段 \"data.total.x\" 取值失败：获取 DataBoard 数据失败：json: unsupported value: +Inf");
  EXPECT_EQ(at(F2V("data.x", "", "=", "7")), "true");  // other fields read as before
}

TEST(F2FTable, ComparesTwoFields) {
  const auto f2f = [](std::string_view l, std::string_view lt, std::string_view op, std::string_view r,
                      std::string_view rt) {
    return fmt::format(R"({{"type":"f2f","left":"{}","leftType":"{}","op":"{}","right":"{}","rightType":"{}"}})", l,
                       lt, op, r, rt);
  };
  struct Case {
    const char* name;
    std::string expr;
    const char* want;
  };
  // The two sides carry separate types and the errors say which side failed, 左字段 or 右字段, where f2v
  // says only 字段. `d8` against `dt` repeats the time rule between two fields: the same instant, so
  // ≤ holds, but different text forms, so = does not.
  const Case cases[] = {
      {"numbers", f2f("data.n", "", ">", "data.one", ""), "true"},
      {"numeric text by value", f2f("data.s10", "", ">", "data.s9", ""), "true"},
      {"int text against number", f2f("data.s12", "int", "≥", "data.n", "float"), "true"},
      {"times by instant", f2f("data.d8", "time", "=", "data.dt", "time"), "false"},
      {"times ordered", f2f("data.d8", "time", "≤", "data.dt", "time"), "true"},
      {"left missing", f2f("data.zz", "", "=", "data.n", ""), "左字段 \"data.zz\" 取值失败：路径段 \"zz\" 不存在"},
      {"right missing", f2f("data.n", "", "=", "data.zz", ""), "右字段 \"data.zz\" 取值失败：路径段 \"zz\" 不存在"},
      {"same field", f2f("data.abc", "", "=", "data.abc", ""), "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Eval(c.expr, kBoard), c.want);
  }
}

TEST(GroupTable, JoinsLeftToRight) {
  const std::string T = F2V("data.one", "", "=", "1");
  const std::string F = F2V("data.one", "", "=", "2");
  // A child that fails instead of giving true or false, used to show that errors surface from any
  // position in a group.
  const std::string X = F2V("data.zz", "", "=", "1");
  const auto group = [](std::initializer_list<std::pair<std::string, std::string>> children) {
    // `logic` is fixed to `or` in each group built here. The row joining T and F by `and` expects
    // false, which would be true if `logic` had a say.
    std::string out = R"({"type":"group","logic":"or","children":[)";
    bool first = true;
    for (const auto& [expr, conn] : children) {
      if (!first) out += ",";
      first = false;
      // The child's closing brace is cut off so that `conn` can be added as its last key:
      // `{…,"value":1}` becomes `{…,"value":1,"conn":"or"}`. This requires each child to end
      // exactly in `}` with nothing after it, which holds for F2V and for this function's own
      // result, so groups can nest.
      out += expr.substr(0, expr.size() - 1) + R"(,"conn":")" + conn + R"("})";
    }
    return out + "]}";
  };
  struct Case {
    const char* name;
    std::string expr;
    const char* want;
  };
  // The second row separates left-to-right joining from the usual precedence: (true or false) and
  // false is false, while true or (false and false) would be true. In the row where every child
  // runs, the result is already true after two children, yet the third one's error is still
  // returned, so there is no short-circuit. Only the exact lowercase `or` joins by or; other text,
  // even `OR` or an empty conn, joins by and.
  const Case cases[] = {
      {"no children holds", group({}), "true"},
      {"(true or false) and false", group({{T, ""}, {F, "or"}, {F, "and"}}), "false"},
      {"false or true", group({{F, ""}, {T, "or"}}), "true"},
      {"OR in capitals joins by and", group({{F, ""}, {T, "OR"}}), "false"},
      {"empty conn joins by and", group({{T, ""}, {F, ""}}), "false"},
      {"first conn unused", group({{T, "or"}}), "true"},
      {"logic is not read", group({{T, ""}, {F, "and"}}), "false"},
      {"every child runs", group({{T, ""}, {T, "or"}, {X, "or"}}), "字段 \"data.zz\" 取值失败：路径段 \"zz\" 不存在"},
      {"nested group", group({{F, ""}, {group({{T, ""}, {T, "and"}}), "or"}}), "true"},
      {"nested failure unchanged", group({{T, ""}, {group({{X, ""}}), "and"}}),
       "字段 \"data.zz\" 取值失败：路径段 \"zz\" 不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Eval(c.expr, kBoard), c.want);
  }
}

TEST(NumberReader, TextAsFloat) {
  struct Case {
    const char* text;
    bool reads;
    double want;
  };
  // Hex text needs a binary exponent: `0x1.8p1` is 1.5 × 2 = 3 and `0X10P-4` is 16 / 16 = 1, but
  // `0x10` is refused. The range rule is one-sided: `1e-400` underflows to 0 and reads, `1e400`
  // overflows and is refused, although infinity spelled out as `inf` reads. Surrounding blanks are
  // not trimmed.
  const Case cases[] = {
      {"1", true, 1},        {"-2.5e3", true, -2500}, {".5", true, 0.5},      {"5.", true, 5},
      {"+3", true, 3},       {"0x1.8p1", true, 3},    {"0X10P-4", true, 1},   {"1e-400", true, 0},
      {"inf", true, HUGE_VAL}, {"-INFINITY", true, -HUGE_VAL},
      {"", false, 0},        {" 1", false, 0},        {"1 ", false, 0},       {"1e", false, 0},
      {"0x10", false, 0},    {"infinit", false, 0},   {"1e400", false, 0},    {"1,5", false, 0},
      {".", false, 0},       {"0x_p1", false, 0},     {"1__0", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    double got = 0;
    EXPECT_EQ(toFloat64(platform::Value(c.text), got), c.reads);
    // The output is compared only after a successful read; for refused text `want` is a filler and
    // the test says nothing about what `got` holds.
    if (c.reads) {
      EXPECT_EQ(got, c.want);
    }
  }
  double got = 0;
  // NaN stands outside the table because it is unequal to itself, so the EXPECT_EQ on the value
  // could not pass.
  EXPECT_TRUE(toFloat64(platform::Value("nan"), got));
  EXPECT_TRUE(std::isnan(got));
  // Null and a map are refused, not read as 0, so a caller has to look at the returned bool before
  // using the number.
  EXPECT_FALSE(toFloat64(platform::Value(), got));
  EXPECT_FALSE(toFloat64(platform::Value::NewMap(), got));
}

TEST(ReadWrite, JSONForm) {
  // Keys sorted, every f2v key present, counts only when there are some,
  // each child with its conn.
  auto group = std::make_shared<groupNode>();
  group->Logic = "and";
  // `Value`, `FieldType` and the types left unset on the other nodes are deliberate gaps: the
  // expected text shows them as null or empty strings, not as missing keys.
  auto v = std::make_shared<f2vNode>();
  v->Field = "data.a";
  v->Op = "=";
  auto f = std::make_shared<f2fNode>();
  f->Left = "data.a";
  f->Op = "<";
  f->Right = "data.b";
  f->RightType = "int";
  auto inner = std::make_shared<groupNode>();
  inner->DcfieldholderKey = "k2";
  // Filled in as z before a, while the output lists `data.a` first. The outer group has no counts,
  // so its `fieldRefCount` key is absent altogether.
  inner->FieldRefCount = {{"data.z", 2}, {"data.a", 1}};
  // The conn belongs to the group's entry for a child and not to the child node. That is why each
  // child is written with a `conn` and the root, which has no parent entry, is written without
  // one.
  group->Children = {{v, ""}, {f, "or"}, {inner, "and"}};
  const std::string want =
      R"({"children":[{"conn":"","field":"data.a","fieldType":"","op":"=","type":"f2v","value":null},)"
      R"({"conn":"or","left":"data.a","leftType":"","op":"\u003c","right":"data.b","rightType":"int","type":"f2f"},)"
      R"({"children":[],"conn":"and","dcfieldholderKey":"k2","fieldRefCount":{"data.a":1,"data.z":2},"logic":"","type":"group"}],)"
      R"("dcfieldholderKey":"","logic":"and","type":"group"})";
  EXPECT_EQ(*group->exprMarshalJSON(), want);
  // Reading what was written gives an equal tree.
  auto back = unmarshalExprNode(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(*(*back)->exprMarshalJSON(), want);
  // `data.a` is used by both the f2v and the f2f child but is collected once. The keys of the
  // inner group's `fieldRefCount` are not fields in use, so `data.z` does not appear.
  EXPECT_EQ((*back)->CollectFields(), (std::vector<std::string>{"data.a", "data.b"}));

  struct Case {
    const char* name;
    const char* json;
    const char* want;  // "" when it reads
  };
  const Case cases[] = {
      {"type is case-sensitive", R"({"type":"F2V"})", "未知的表达式类型：\"F2V\""},
      {"missing type", R"({"field":"data.a"})", "未知的表达式类型：\"\""},
      {"child of unknown type", R"({"type":"group","children":[{"type":"x"}]})", "未知的表达式类型：\"x\""},
      {"wrong kind", R"({"type":"f2v","op":1})", "json: cannot unmarshal number into field op of type string"},
      {"malformed", R"({"type":)", "unexpected EOF"},
      {"keys of other kinds ignored", R"({"type":"f2v","left":"x","logic":"or","children":[]})", ""},
      {"counts read", R"({"type":"group","fieldRefCount":{"data.a":3}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = unmarshalExprNode(c.json);
    // A successful read is mapped to an empty string so that it matches the empty `want`; those
    // rows check acceptance only, not the resulting tree.
    EXPECT_EQ(r ? std::string() : r.error().message(), c.want);
  }
  // A nested value of mixed kinds must come through reading and writing unchanged, and keys absent
  // from the input come back as empty strings.
  auto values = unmarshalExprNode(R"({"type":"f2v","value":{"b":[1,"x",true,null]}})");
  EXPECT_EQ(*(*values)->exprMarshalJSON(),
            R"({"field":"","fieldType":"","op":"","type":"f2v","value":{"b":[1,"x",true,null]}})");
}

// A contract with data.age (int), data.name (string), data.when (time),
// data.flag (bool), data.user.city (string), data.items[].price (float).
std::shared_ptr<datacontract::DataContract> Contract() {
  auto dc = datacontract::NewDataContract();
  auto root = dc->ParamDefinor();
  const auto In = datacontract::ParamInputType_UserInput;
  EXPECT_TRUE(root.AddParam("e", "h", "age", FieldType_Int, In));
  EXPECT_TRUE(root.AddParam("e", "h", "name", FieldType_String, In));
  EXPECT_TRUE(root.AddParam("e", "h", "when", FieldType_Time, In));
  EXPECT_TRUE(root.AddParam("e", "h", "flag", FieldType_Bool, In));
  // `user` and `items` are local copies of the returned definors, yet adding to them changes `dc`:
  // the rows on `data.items.0.price` find the field through the contract alone.
  auto user = *root.AddSubDefinor("e", "h", "user", datacontract::ParamDefinorType_Object, In);
  EXPECT_TRUE(user.AddParam("e", "h", "city", FieldType_String, In));
  auto items = *root.AddSubDefinor("e", "h", "items", datacontract::ParamDefinorType_Array, In);
  EXPECT_TRUE(items.AddParam("e", "h", "price", FieldType_Float, In));
  return dc;
}

std::string Messages(const std::vector<std::string>& msgs) {
  std::string out;
  for (const auto& m : msgs) out += (out.empty() ? "" : " | ") + m;
  return out;
}

TEST(Validation, StrictAndLenient) {
  auto dc = Contract();
  struct Case {
    const char* name;
    std::string expr;
    const char* strict;
    const char* lenient;
  };
  // No types are written, so the consistency messages below can only take the types from the
  // contract.
  const auto ff = [&](std::string l, std::string op, std::string r) {
    return fmt::format(R"({{"type":"f2f","left":"{}","op":"{}","right":"{}"}})", l, op, r);
  };
  // Strict and lenient differ only where a field path is unset: strict reports it, lenient leaves
  // it out. A missing value or operator is reported in both, and an empty text counts as an unset
  // value just like null. Int against float passes as both are numeric, whereas int against time
  // is reported, with one wording for ordering and another for equality.
  const Case cases[] = {
      {"valid f2v", F2V("data.age", "", "≥", "18"), "", ""},
      {"empty group", R"({"type":"group"})", "条件组不能为空", "条件组不能为空"},
      {"empty field", F2V("", "", "=", "1"), "字段路径未设置", ""},
      {"empty field, unset value", F2V("", "", "=", R"("")"), "字段路径未设置 | 比较值未设置", "比较值未设置"},
      {"null value", F2V("data.age", "", "=", "null"), "比较值未设置", "比较值未设置"},
      {"no op", F2V("data.age", "", "", "1"), "操作符未设置", "操作符未设置"},
      {"no container", F2V("age", "", "=", "1"), "字段路径 \"age\" 格式无效，缺少容器路径",
       "字段路径 \"age\" 格式无效，缺少容器路径"},
      {"missing container", F2V("data.shop.x", "", "=", "1"), "字段路径 \"data.shop.x\" 在数据契约中不存在",
       "字段路径 \"data.shop.x\" 在数据契约中不存在"},
      {"missing field", F2V("data.zz", "", "=", "1"), "字段 \"data.zz\" 未在数据契约中定义",
       "字段 \"data.zz\" 未在数据契约中定义"},
      {"object is no value field", F2V("data.user", "", "=", "1"), "字段 \"data.user\" 未在数据契约中定义",
       "字段 \"data.user\" 未在数据契约中定义"},
      {"ordering on text", F2V("data.name", "", ">", "1"), "操作符 \">\" 不适用于字段 \"data.name\"（类型=string）",
       "操作符 \">\" 不适用于字段 \"data.name\"（类型=string）"},
      {"ASCII >=", F2V("data.age", "", ">=", "1"), "操作符 \">=\" 不适用于字段 \"data.age\"（类型=int）",
       "操作符 \">=\" 不适用于字段 \"data.age\"（类型=int）"},
      {"array index dropped", F2V("data.items.0.price", "", "≤", "1"), "", ""},
      {"recorded type not used", F2V("data.name", "int", ">", "1"),
       "操作符 \">\" 不适用于字段 \"data.name\"（类型=string）", "操作符 \">\" 不适用于字段 \"data.name\"（类型=string）"},
      {"f2f one side unset", ff("data.age", "=", ""), "字段路径未设置", ""},
      {"f2f int > time", ff("data.age", ">", "data.when"), "左字段类型 int 与右字段类型 time 不一致，> 比较可能失败",
       "左字段类型 int 与右字段类型 time 不一致，> 比较可能失败"},
      {"f2f time < int", ff("data.when", "<", "data.age"), "左字段类型 time 与右字段类型 int 不一致，< 比较可能失败",
       "左字段类型 time 与右字段类型 int 不一致，< 比较可能失败"},
      {"f2f string = time", ff("data.name", "=", "data.when"),
       "左字段类型 string 与右字段类型 time 不一致，可能导致比较结果不符合预期",
       "左字段类型 string 与右字段类型 time 不一致，可能导致比较结果不符合预期"},
      {"f2f int = float", ff("data.age", "=", "data.items.0.price"), "", ""},
      {"f2f side messages first", ff("data.zz", ">", "data.name"),
       "字段 \"data.zz\" 未在数据契约中定义 | 操作符 \">\" 不适用于字段 \"data.name\"（类型=string）",
       "字段 \"data.zz\" 未在数据契约中定义 | 操作符 \">\" 不适用于字段 \"data.name\"（类型=string）"},
      {"group collects children", R"({"type":"group","children":[{"type":"group"},{"type":"f2v","field":"data.age","op":"=","value":1}]})",
       "条件组不能为空", "条件组不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = unmarshalExprNode(c.expr);
    // ASSERT ends the whole test here, because the lines after it dereference the node.
    ASSERT_TRUE(node) << node.error().message();
    EXPECT_EQ(Messages((*node)->Validate(dc.get(), true)), c.strict);
    EXPECT_EQ(Messages((*node)->Validate(dc.get(), false)), c.lenient);
  }
  // With a type text the field need not exist; an unknown word is refused.
  EXPECT_EQ(Messages(_validateSingleField("data.new", "<", dc.get(), false, "decimal")), "");
  EXPECT_EQ(Messages(_validateSingleField("data.new", "<", dc.get(), false, "money")), "不支持的字段类型: money");
  // A time on the right against a left side neither numeric nor time passes.
  EXPECT_EQ(Messages(_checkF2FTypeConsistency("data.name", "data.when", "≥", dc.get(), "", "")), "");
}

TEST(EvaluateJSON, FlatTestData) {
  const std::string adult = F2V("data.age", "int", ">", "18");
  // The data is given without the `data` level: the expression asks for `data.age` and the test
  // data holds just `age`.
  const auto run = [](const std::string& expr, const std::string& data) {
    auto r = EvaluateJSON(expr, *platform::ParseJson(data)->as_map());
    return r ? std::string(*r ? "true" : "false") : r.error().message();
  };
  EXPECT_EQ(run(adult, R"({"age":20})"), "true");
  EXPECT_EQ(run(adult, R"({"age":"20"})"), "true");
  EXPECT_EQ(run(adult, R"({"age":7})"), "false");
  // An absent field is an error from loading the data, so the condition is never evaluated and
  // does not simply come out false.
  EXPECT_EQ(run(adult, R"({})"), "加载测试数据失败：节点 data 缺少必需字段：age");
  // The expected type in the message is string although the expression records `int`, so the
  // recorded type is not what the loader names when it refuses an object.
  EXPECT_EQ(run(adult, R"({"age":{"v":1}})"),
            "加载测试数据失败：节点 data 的子节点 age 的值类型不匹配：期望 string 类型，但得到 map[string]interface {}");
  EXPECT_EQ(run(F2V("data.ok", "", "=", "true"), R"({"ok":true})"), "true");
  EXPECT_EQ(run(R"({"type":"nope"})", "{}"), "解析表达式失败：未知的表达式类型：\"nope\"");
  // An empty group refers to no field, so `{}` loads, and the group holds. Evaluation therefore
  // accepts what Validate reports as 条件组不能为空.
  EXPECT_EQ(run(R"({"type":"group","children":[]})", "{}"), "true");
}

}  // namespace
}  // namespace flowchart::flowchartexecutors::conditionexecutor
