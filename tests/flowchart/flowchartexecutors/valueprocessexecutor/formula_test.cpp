// Test organization:
//   FormulaTest.Precedence       operators, signs, division and modulo by zero, NaN
//   FormulaTest.FieldResolution  scopes, missing paths, values that are not numbers
//   FormulaTest.StringFormulas   concatenation, fields, conversions, functions
//   FormulaTest.StructureChecks  the structure messages of both formula kinds
//   StoredFormTest               reading and writing the stored form, reference keys
#include <cmath>

#include <gtest/gtest.h>

#include "fixture.h"

namespace flowchart::flowchartexecutors::valueprocessexecutor {
namespace {

using namespace testing;

struct Term {
  // The sign belongs to the operand and the operator joins it to what stands before, so {"*", "-",
  // 3} after 2 reads 2 * (-3).
  const char* op;
  const char* sign;
  double value;
};

// Builds a flat layer of constants in the order given, storing operator and sign unchecked. That
// lets the cases hold operators a formula must refuse, such as "^" or an empty one after the first
// operand.
GroupPtr Layer(std::initializer_list<Term> terms) {
  auto g = NewGroup();
  for (const auto& t : terms) {
    auto c = std::make_unique<OperandConst>();
    c->Op = t.op;
    c->Sign = t.sign;
    c->Const = t.value;
    g->Operands.push_back(std::move(c));
  }
  return g;
}

// Both readers dereference the results without a check, so the JSON of a case has to parse and be
// readable as a layer; a case about reading errors belongs in StoredFormTest. The caller owns the
// layer that is moved out.
GroupPtr LayerJSON(std::string_view json) { return std::move(*ReadGroup(*platform::ParseJson(json))); }
StrGroupPtr StrLayerJSON(std::string_view json) { return std::move(*ReadStrGroup(*platform::ParseJson(json))); }

TEST(FormulaTest, Precedence) {
  struct Case {
    const char* name;
    GroupPtr layer;
    // Holds either the printed number or the error message, so one column covers results and
    // refusals alike.
    std::string want;
  };
  // The operator of the first operand has no effect: "*2 + 3 * 4" is 2 + 12 = 14. Multiplication,
  // division and modulo bind tighter than plus and minus, so 10 - 2 * 3 is 4, and equal ranks go
  // left to right, so 8 / 2 / 2 is 2 and not 8. The result of modulo takes the sign of the
  // dividend: -7 % 3 is -1, while 7 % -3 is 1. A divisor of minus zero is refused like zero.
  Case cases[] = {
      {"first operator ignored", Layer({{"*", "+", 2}, {"+", "+", 3}, {"*", "+", 4}}), "14"},
      {"minus then times", Layer({{"", "+", 10}, {"-", "+", 2}, {"*", "+", 3}}), "4"},
      {"left to right division", Layer({{"", "+", 8}, {"/", "+", 2}, {"/", "+", 2}}), "2"},
      {"times then plus", Layer({{"", "+", 2}, {"*", "+", 3}, {"+", "+", 4}}), "10"},
      {"first op star", Layer({{"*", "+", 5}, {"+", "+", 1}}), "6"},
      {"sign before operator", Layer({{"", "+", 2}, {"*", "-", 3}}), "-6"},
      {"modulo", Layer({{"", "+", 7}, {"%", "+", 3}}), "1"},
      {"modulo negative dividend", Layer({{"", "-", 7}, {"%", "+", 3}}), "-1"},
      {"modulo negative divisor", Layer({{"", "+", 7}, {"%", "-", 3}}), "1"},
      {"division by zero", Layer({{"", "+", 1}, {"/", "+", 0}}), "除数不能为 0"},
      {"division by minus zero", Layer({{"", "+", 1}, {"/", "-", 0}}), "除数不能为 0"},
      {"modulo by zero", Layer({{"", "+", 1}, {"%", "+", 0}}), "取模的除数不能为 0"},
      {"unknown operator", Layer({{"", "+", 1}, {"^", "+", 2}}), "未知的运算符 \"^\""},
      {"empty operator", Layer({{"", "+", 1}, {"", "+", 2}}), "未知的运算符 \"\""},
      {"empty layer", NewGroup(), "算式为空"},
  };
  EvalEnv env;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = _evalGroup(c.layer.get(), env);
    EXPECT_EQ(r ? platform::GoFloat(*r) : r.error().message(), c.want);
  }

  // An evaluation error of a later operand is reported before the unknown
  // operator; a constant without value is not zero.
  auto g = Layer({{"", "+", 1}, {"^", "+", 2}});
  // The layer now carries two faults, the "^" of the second operand and the third operand without
  // a value. Seeing the message of the third shows that operands are evaluated before operators
  // are applied.
  g->Operands.push_back(std::make_unique<OperandConst>());
  g->Operands.back()->Op = "+";
  EXPECT_EQ(Msg(_evalGroup(g.get(), env)), "常量未设置取值");

  // A divisor that is not a number passes and gives NaN.
  auto nan = _applyMul("/", 1, std::nan(""));
  // Stops the test here on an error, because the next line dereferences the result. NaN is unequal
  // even to itself, so it has to be tested with isnan instead of being compared.
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(FormulaTest, FieldResolution) {
  // One value of each shape: number, text, boolean, object and list. The text "12" looks like a
  // number on purpose of the data.s case, which expects it to be refused and not converted.
  auto root = platform::MakeMap({{"a", 2.0},
                                 {"s", "12"},
                                 {"t", true},
                                 {"o", Value(platform::MakeMap({{"x", 1.5}}))},
                                 {"l", Value(platform::MakeList({1.0}))}});
  auto row = platform::MakeMap({{"price", 4.0}});
  // Maps the full path written in a formula to the scope it is read from. The first flag selects
  // the current row, the second the outer row, and neither means the root; the segments are then
  // relative to that scope.
  RefScopes refs;
  refs["data.a"] = RefScope{false, false, {"a"}};
  refs["data.s"] = RefScope{false, false, {"s"}};
  refs["data.t"] = RefScope{false, false, {"t"}};
  refs["data.o.x"] = RefScope{false, false, {"o", "x"}};
  refs["data.l.x"] = RefScope{false, false, {"l", "x"}};
  refs["data.nope"] = RefScope{false, false, {"nope"}};
  // Without segments the path stands for the root itself, so resolving succeeds and the refusal
  // comes from the value being an object.
  refs["data"] = RefScope{false, false, {}};
  // The segments start inside the row: "price" is looked up in the row map, not "items" and then
  // "price" in the root.
  refs["data.items.price"] = RefScope{true, false, {"price"}};
  refs["data.orders.no"] = RefScope{false, true, {"no"}};
  // The environment has a root and a current row but no outer row, which is why data.orders.no
  // fails in it. The second one lacks the current row too, so data.items.price fails there,
  // although the same reference gives 4 here.
  EvalEnv env{nullptr, nullptr, nullptr, root, row, nullptr, &refs};
  EvalEnv noRow{nullptr, nullptr, nullptr, root, nullptr, nullptr, &refs};

  struct Case {
    const char* path;
    const EvalEnv* env;
    const char* want;
  };
  // Two kinds of failure are kept apart: a path that can't be resolved names the segment or the
  // missing scope, while a resolved value of the wrong type is shown with its type. The object is
  // printed with sorted keys (a, l, o, s, t), not in the order in which the root was built. An
  // unregistered path fails even before any data is looked at.
  const Case cases[] = {
      {"data.a", &env, "2"},
      {"data.o.x", &env, "1.5"},
      {"data.items.price", &env, "4"},
      {"data.s", &env, "字段 \"data.s\" 的值 12（类型=string）不是数值"},
      {"data.t", &env, "字段 \"data.t\" 的值 true（类型=bool）不是数值"},
      {"data", &env, "字段 \"data\" 的值 map[a:2 l:[1] o:map[x:1.5] s:12 t:true]（类型=map[string]interface {}）不是数值"},
      {"data.nope", &env, "字段 \"data.nope\" 取值失败：路径段 \"nope\" 不存在"},
      {"data.l.x", &env, "字段 \"data.l.x\" 取值失败：路径段 \"x\" 处期望对象，实际为 []interface {}"},
      {"data.unregistered", &env, "字段 \"data.unregistered\" 取值失败：字段 \"data.unregistered\" 未在算式中登记"},
      {"data.items.price", &noRow,
       "字段 \"data.items.price\" 取值失败：字段 \"data.items.price\" 需要行上下文，但当前没有可用的行数据"},
      {"data.orders.no", &env,
       "字段 \"data.orders.no\" 取值失败：字段 \"data.orders.no\" 需要外层行上下文，但当前没有可用的外层行数据"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The operand is evaluated on its own, outside a layer, so only the path matters and no
    // operator or sign is set.
    OperandField f;
    f.Path = c.path;
    auto r = f.Eval(*c.env);
    EXPECT_EQ(r ? platform::GoFloat(*r) : r.error().message(), c.want);
  }
}

TEST(FormulaTest, StringFormulas) {
  auto b = std::make_shared<Backend>();
  auto e = NewExecutor(b);
  // The second executor lacks the type conversion component, as the case "conversion without
  // component" expects. Both are otherwise used with the same data and references.
  auto bare = NewExecutor(b, false);
  auto root = platform::MakeMap({{"name", "ab"}, {"n", 3.0}, {"flag", true}});
  RefScopes refs;
  // Skips the five characters of "data.", so "data.name" is registered with the single segment
  // "name".
  for (const char* p : {"data.name", "data.n", "data.flag"}) refs[p] = RefScope{false, false, {std::string(p + 5)}};
  // The environments hold plain pointers to the executors and to refs, which therefore have to
  // outlive every evaluation below.
  EvalEnv env{e.get(), nullptr, nullptr, root, nullptr, nullptr, &refs};
  EvalEnv bareEnv{bare.get(), nullptr, nullptr, root, nullptr, nullptr, &refs};

  struct Case {
    const char* name;
    const char* layer;
    const EvalEnv* env;
    const char* want;
  };
  // Operands are joined in order, "x" and "ab" giving "xab", and each has to be text: the number 3
  // is refused as a field but accepted through FloatToString. In the Repeat case the number
  // argument is a formula of its own, 3 - 1 = 2, so "ab" is repeated to "abab". A null argument
  // keeps its place, which is how the message can name argument 2. Errors are prefixed with the
  // position of the operand.
  const Case cases[] = {
      {"concatenation", R"({"operands":[{"kind":"const","const":"x"},{"kind":"field","path":"data.name"},{"kind":"const","const":""}]})",
       &env, "xab"},
      {"number field", R"({"operands":[{"kind":"field","path":"data.n"}]})", &env,
       "第 1 个操作数：字段 \"data.n\" 的值 3（类型=float64）不是字符串，请挂一个「转字符串」转换函数"},
      {"conversion", R"({"operands":[{"kind":"convert","fn":"FloatToString","path":"data.n"}]})", &env, "3"},
      {"conversion without component", R"({"operands":[{"kind":"convert","fn":"FloatToString","path":"data.n"}]})",
       &bareEnv, "第 1 个操作数：类型转换组件未注入，无法执行转换函数 \"FloatToString\""},
      {"function with number argument",
       R"({"operands":[{"kind":"func","fn":"Repeat","args":[{"kind":"string","str":{"operands":[{"kind":"field","path":"data.name"}]}},{"kind":"number","num":{"operands":[{"op":"+","sign":"+","kind":"field","path":"data.n"},{"op":"-","sign":"+","kind":"const","const":1}]}}]}]})",
       &env, "abab"},
      {"missing argument", R"({"operands":[{"kind":"func","fn":"Concat","args":[{"kind":"string","str":{"operands":[{"kind":"const","const":"a"}]}},null]}]})",
       &env, "第 1 个操作数：函数 \"Concat\" 的第 2 个实参未配置"},
      {"function giving a number", R"({"operands":[{"kind":"func","fn":"Length","args":[{"kind":"string","str":{"operands":[{"kind":"const","const":"a"}]}}]}]})",
       &env, "第 1 个操作数：函数 \"Length\" 的输出不是字符串"},
      {"empty", R"({"operands":null})", &env, "字符串算式为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The layer is a temporary that lives until the end of this statement, long enough for the
    // evaluation but not for a pointer kept afterwards.
    auto r = _evalStrGroup(StrLayerJSON(c.layer).get(), *c.env);
    EXPECT_EQ(r ? *r : r.error().message(), c.want);
  }

  // String functions inside numeric formulas: a boolean counts 1, text is refused.
  struct NumCase {
    const char* layer;
    const char* want;
  };
  // Contains("ab", "b") is true and counts 1, plus 1 gives 2. Length("ab") is 2 and the minus sign
  // of the operand makes it -2. BoolToInt turns the flag into 1, times 5 is 5. Here the arguments
  // are bare text layers, without the "kind" wrapper that the string formulas above use.
  const NumCase numCases[] = {
      {R"({"operands":[{"op":"","sign":"+","kind":"stringfunc","fn":"Contains","args":[{"operands":[{"kind":"field","path":"data.name"}]},{"operands":[{"kind":"const","const":"b"}]}]},{"op":"+","sign":"+","kind":"const","const":1}]})",
       "2"},
      {R"({"operands":[{"op":"","sign":"-","kind":"stringfunc","fn":"Length","args":[{"operands":[{"kind":"field","path":"data.name"}]}]}]})",
       "-2"},
      {R"({"operands":[{"op":"","sign":"+","kind":"stringfunc","fn":"Upper","args":[{"operands":[{"kind":"const","const":"a"}]}]}]})",
       "字符串处理函数 \"Upper\" 的输出类型 string 不能参与数值运算（只支持 int / long / float / bool）"},
      {R"({"operands":[{"op":"","sign":"+","kind":"stringfunc","fn":"Nope","args":[]}]})", "字符串处理函数 \"Nope\" 不存在"},
      {R"({"operands":[{"op":"","sign":"+","kind":"convert","fn":"BoolToInt","path":"data.flag"},{"op":"*","sign":"+","kind":"const","const":5}]})",
       "5"},
  };
  for (const auto& c : numCases) {
    SCOPED_TRACE(c.layer);
    auto r = _evalGroup(LayerJSON(c.layer).get(), env);
    EXPECT_EQ(r ? platform::GoFloat(*r) : r.error().message(), c.want);
  }
}

TEST(FormulaTest, StructureChecks) {
  // The casts pick the overload; a bare nullptr would fit the check of either formula kind.
  EXPECT_EQ(ValidateStructure(static_cast<const Formula*>(nullptr)), Messages{"算式未设置"});
  EXPECT_EQ(ValidateStructure(static_cast<const StrFormula*>(nullptr)), Messages{"字符串算式未设置"});
  Formula f;
  // The raw strings join into one JSON text. Each operand has its own fault, except the second,
  // which has three: a wrong operator, an empty sign and no value.
  f.Root = LayerJSON(
      R"({"operands":[{"op":"+","sign":"+","kind":"field"},{"op":"x","sign":"","kind":"const"},)"
      R"({"op":"+","sign":"+","kind":"group","group":{"operands":[{"op":"+","sign":"+","kind":"const","const":1},{"sign":"+","kind":"const","const":2}]}},)"
      R"({"op":"+","sign":"+","kind":"stringfunc","fn":"Concat"}]})");
  // The check gathers every fault instead of stopping at the first, so four operands give six
  // messages, in operand order and, within one operand, operator, sign, value. A fault in a nested
  // group carries the path through its parents: third operand, then second operand inside it.
  EXPECT_EQ(ValidateStructure(&f), (Messages{
                                        "顶层算式第 1 个操作数（字段）未设置字段路径",
                                        "顶层算式第 2 个操作数的运算符 \"x\" 非法",
                                        "顶层算式第 2 个操作数的符号未设置",
                                        "顶层算式第 2 个操作数（常量）未设置取值",
                                        "顶层算式第 3 个操作数的算式第 2 个操作数的运算符未设置",
                                        "顶层算式第 4 个操作数（字符串函数 Concat）缺少实参",
                                    }));
  StrFormula s;
  // A null argument and a number argument without a formula are different faults with different
  // messages.
  s.Root = StrLayerJSON(
      R"({"operands":[{"kind":"field"},{"kind":"func","fn":"Repeat","args":[null,{"kind":"number"}]}]})");
  EXPECT_EQ(ValidateStructure(&s), (Messages{
                                        "顶层字符串算式第 1 个操作数（字段）未设置字段路径",
                                        "顶层字符串算式第 2 个操作数（函数 Repeat）的第 1 个实参为空",
                                        "顶层字符串算式第 2 个操作数（函数 Repeat）的第 2 个实参（数值）未配置",
                                    }));
}

TEST(StoredFormTest, ReadingAndWriting) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // Each case gives either the text written back or the error of reading. Kinds are matched with
  // their exact case. A constant without a value stays without one rather than turning into 0, a
  // null aggregate argument is left out when written, and a layer whose operands are null keeps
  // them as null.
  const Case cases[] = {
      {"no kind", R"({"op":"+"})", "未知的操作数类型 0"},
      {"kind in other case", R"({"kind":"Const"})", "解析操作数失败：未知的操作数类型 \"Const\""},
      {"kind not text", R"({"kind":1})",
       "解析操作数失败：操作数类型必须是字符串：json: cannot unmarshal number into Go value of type string"},
      {"const without value", R"({"op":"+","sign":"+","kind":"const"})", R"({"op":"+","sign":"+","kind":"const"})"},
      {"const as text", R"({"kind":"const","const":"1"})",
       "解析操作数失败：json: cannot unmarshal string into Go struct field OperandConst.const of type float64"},
      {"aggregate with null arg", R"({"op":"","sign":"+","kind":"aggregate","arrayPath":"data.a","fn":"Sum","arg":null})",
       R"({"op":"","sign":"+","kind":"aggregate","arrayPath":"data.a","fn":"Sum"})"},
      {"bare-layer argument",
       R"({"op":"","sign":"+","kind":"stringfunc","fn":"Length","args":[{"dcfieldholderKey":"k","operands":null}]})",
       R"({"op":"","sign":"+","kind":"stringfunc","fn":"Length","args":[{"dcfieldholderKey":"k","operands":null}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = _unmarshalOperand(*platform::ParseJson(c.in));
    EXPECT_EQ(r ? ToJsonText(**r) : r.error().message(), c.want);
  }
  // In a string operand a bare layer is accepted as an argument but written back wrapped as a
  // "string" argument. The numeric stringfunc case above keeps the bare form, so the two operand
  // families must not share one writer rule.
  auto s = _unmarshalStrOperand(*platform::ParseJson(
      R"({"kind":"func","fn":"Concat","args":[{"dcfieldholderKey":"k","operands":[{"kind":"const","const":""}]}]})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(ToJsonText(**s),
            R"({"kind":"func","fn":"Concat","args":[{"kind":"string","str":{"dcfieldholderKey":"k","operands":[{"kind":"const","const":""}]}}]})");
}

TEST(StoredFormTest, ReferenceKeys) {
  // The same path is used in several layers and the layers are nested, so the keys depend on which
  // layer a reference stands in: "r" is the root, "g" a group, "p" the formula inside the
  // aggregate, "q" a function argument inside "p".
  auto t = std::move(*ReadTask(*platform::ParseJson(R"({"id":"t","kind":"compute","formula":{"root":
    {"dcfieldholderKey":"r","operands":[
      {"op":"","sign":"+","kind":"field","path":"data.a"},
      {"op":"+","sign":"+","kind":"field","path":"data.a"},
      {"op":"+","sign":"+","kind":"group","group":{"dcfieldholderKey":"g","operands":[{"op":"","sign":"+","kind":"field","path":"data.a"}]}},
      {"op":"+","sign":"+","kind":"aggregate","arrayPath":"data.items","fn":"Join",
       "formula":{"root":{"dcfieldholderKey":"p","operands":[{"op":"","sign":"+","kind":"stringfunc","fn":"Length",
         "args":[{"dcfieldholderKey":"q","operands":[{"kind":"field","path":"data.items.name"}]}]}]}},
       "arg":{"kind":"field","path":"data.sep"}}]}},
    "aggs":[{"id":"agg","fn":"Join","arg":{"kind":"field","path":"data.sep"},"output":null}]})")));
  auto key = [](const char* p, const char* h) { return _refKey(p, h); };
  // The key pairs a path with the layer that holds it. The two uses of data.a in "r" collapse into
  // one key, while the one in "g" gets its own. The separator of the aggregate operand counts for
  // the enclosing layer "r" and comes before the keys of nested layers; the separator of the
  // task's own aggregate uses the id "agg".
  EXPECT_EQ(_refKeys(t.get()), (std::vector<std::string>{key("data.a", "r"), key("data.sep", "r"), key("data.a", "g"),
                                                         key("data.items.name", "q"), key("data.sep", "agg")}));
  // Only the layers inside the aggregate's formula are inner ones; "r", "g" and "agg" stay out.
  EXPECT_EQ(_aggInnerKeys(t.get()), (std::set<std::string>{"p", "q"}));

  auto spec = SpecOf(R"({"tasks":[{"id":"a","kind":"compute"},{"id":"b","kind":"array","steps":[{"id":"s1"},{"id":"s2"},{"id":"s3"}]}]})");
  // Labels count from one: index 0 is task 1, and index 2 among the steps of the second task is
  // subtask 3 of array task 2.
  EXPECT_EQ(_taskLabel(spec.get(), spec->Tasks[0].get()), "第 1 个任务");
  EXPECT_EQ(_taskLabel(spec.get(), spec->Tasks[1]->Steps[2].get()), "数组任务 2 的子任务 3");
  EXPECT_EQ(_refKeys(spec->Tasks[1].get()), std::vector<std::string>{});
  EXPECT_EQ(NewTask("3")->Kind, "compute");
}

}  // namespace
}  // namespace flowchart::flowchartexecutors::valueprocessexecutor
