// Test organization:
//   ComputeRunTest     scalar and per-row tasks, output conversion, snapshots,
//                      the run's budget for text, the bound on the arguments
//                      held, a plan dropped during a run
//   ComputeArrayTaskTest      steps per item, aggregations ungrouped and grouped by the
//                      outer array, counting-only steps, extra arguments
//   ComputeLifecycleTest      stored configuration round trip, the older form, Clear,
//                      Validate, the kept run plan
//   ComputeValidationTest     messages and prefixes, the counting-only step with an
//                      item output
#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.h"
#include "flowchart/flowchartexecutors/stringprocesscomponent/processor.h"

namespace flowchart::flowchartexecutors::valueprocessexecutor {
namespace {

using namespace testing;

// A compute task `name` writing `container`.`field` of `type`, its formula
// given as the JSON of its root layer's operands.
std::string TaskJSON(std::string_view container, std::string_view field, std::string_view type,
                     std::string_view operands, std::string_view kind = "compute") {
  const bool str = kind == "string";
  return fmt::format(R"({{"id":"{0}-{1}","kind":"{2}","output":{{"mode":"new","containerPath":"{0}","field":"{1}","fieldType":"{3}"}},"{4}":{{"root":{{"dcfieldholderKey":"k-{1}","operands":{5}}}}}}})",
                     container, field, kind, type, str ? "str" : "formula", operands);
}

std::string F(std::string_view path, std::string_view op = "+", std::string_view sign = "+") {
  return fmt::format(R"({{"op":"{}","sign":"{}","kind":"field","path":"{}"}})", op, sign, path);
}
std::string C(double v, std::string_view op = "+") {
  return fmt::format(R"({{"op":"{}","sign":"+","kind":"const","const":{}}})", op, v);
}

TEST(ComputeRunTest, ScalarTasksAndOutputTypes) {
  auto b = std::make_shared<Backend>();
  AddField(b->dc, "data.a", dcn::FieldType_Float);
  AddField(b->dc, "data.b", dcn::FieldType_Float);
  for (const char* f : {"total", "i", "l"}) AddField(b->dc, std::string("data.r.") + f, dcn::FieldType_Float, false);
  auto e = NewExecutor(b);
  e->SetSpec(SpecOf(fmt::format(
      R"({{"tasks":[{},{},{},{}]}})", TaskJSON("data.r", "total", "float", "[" + F("data.a") + "," + F("data.b", "*") + "]"),
      TaskJSON("data.r", "i", "int", "[" + F("data.a") + "," + C(0.5, "+") + "]"),
      TaskJSON("data.r", "l", "long", "[" + F("data.a", "+", "-") + "," + C(0.5, "-") + "]"),
      // Sees what the first task wrote.
      TaskJSON("data", "twice", "float", "[" + F("data.r.total") + "," + C(2, "*") + "]"))));
  AddField(b->dc, "data.twice", dcn::FieldType_Float, false);
  ASSERT_EQ(e->ValidateDetail(), Messages{});
  EXPECT_EQ(RunOn(*e, b->dc, R"({"a":2,"b":3})"), R"({"a":2,"b":3,"r":{"i":3,"l":-3,"total":6},"twice":12})");
  EXPECT_EQ(RunOn(*e, b->dc, R"({"a":-3,"b":1.5})"), R"({"a":-3,"b":1.5,"r":{"i":-3,"l":3,"total":-4.5},"twice":-9})");
  // Rounding fails out of range; the tasks before keep their writes.
  EXPECT_EQ(RunOn(*e, b->dc, R"({"a":1e300,"b":1})"),
            R"(error: 第 2 个任务执行失败：计算结果超出 int 表示范围 | {"a":1e+300,"b":1,"r":{"total":1e+300}})");
  // Without the converter an int output cannot be written.
  auto bare = NewExecutor(b, false);
  bare->SetSpec(SpecOf(fmt::format(R"({{"tasks":[{}]}})", TaskJSON("data.r", "i", "int", "[" + F("data.a") + "]"))));
  EXPECT_EQ(RunOn(*bare, b->dc, R"({"a":1,"b":1})"),
            R"(error: 第 1 个任务执行失败：类型转换组件未注入，无法把计算结果转换为 int | {"a":1,"b":1})");
}

TEST(ComputeRunTest, PerRowTasks) {
  auto b = std::make_shared<Backend>();
  AddField(b->dc, "data.rate", dcn::FieldType_Float);
  AddField(b->dc, "data.items[].price", dcn::FieldType_Float);
  AddField(b->dc, "data.items[].detail.net", dcn::FieldType_Float, false);
  AddField(b->dc, "data.other[].x", dcn::FieldType_Float);
  auto e = NewExecutor(b);
  e->SetSpec(SpecOf(fmt::format(R"({{"tasks":[{}]}})",
                                TaskJSON("data.items.detail", "net", "float",
                                         "[" + F("data.items.price") + "," + F("data.rate", "*") + "]"))));
  ASSERT_EQ(e->ValidateDetail(), Messages{});
  EXPECT_EQ(RunOn(*e, b->dc, R"({"rate":2,"items":[{"price":1},{"price":3,"detail":"x"}],"other":[]})"),
            R"({"items":[{"detail":{"net":2},"price":1},{"detail":{"net":6},"price":3}],"other":[],"rate":2})");
  EXPECT_EQ(RunOn(*e, b->dc, R"({"rate":2,"items":[],"other":[]})"), R"({"items":[],"other":[],"rate":2})");

  struct Case {
    const char* name;
    std::string task;
    const char* want;
  };
  const Case cases[] = {
      {"scalar reading an array field", TaskJSON("data", "s", "float", "[" + F("data.items.price") + "]"),
       "字段 \"data.items.price\" 位于数组内，但输出为标量，本期不支持「数组 → 标量」"},
      {"other array", TaskJSON("data.items", "q", "float", "[" + F("data.other.x") + "]"),
       "字段 \"data.other.x\" 的数组层级与输出层不一致，本期不支持跨数组引用"},
  };
  AddField(b->dc, "data.items[].lines[].q", dcn::FieldType_Float, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = SpecOf(fmt::format(R"({{"tasks":[{}]}})", c.task));
    auto p = _buildPlan(b->dc.get(), spec->Tasks[0].get(), nullptr);
    EXPECT_EQ(Msg(p), c.want);
  }
  auto nested = SpecOf(fmt::format(R"({{"tasks":[{}]}})", TaskJSON("data.items.lines", "q", "float", "[" + C(1) + "]")));
  EXPECT_EQ(Msg(_buildPlan(b->dc.get(), nested->Tasks[0].get(), nullptr)),
            "输出层路径 \"data.items.lines\" 跨越 2 层数组，本期仅支持 1 层");
}

// items[].tag = Repeat(items[].name, items[].qty) with the shipped string
// component: each call stays under its own bound, and the run's budget stops
// a small body from building a reply of any size.
TEST(ComputeRunTest, StringFunctionsShareOneBudgetPerRun) {
  auto b = std::make_shared<Backend>();
  AddField(b->dc, "data.items[].name", dcn::FieldType_String);
  AddField(b->dc, "data.items[].qty", dcn::FieldType_Float);
  AddField(b->dc, "data.items[].tag", dcn::FieldType_String, false);
  auto e = std::make_shared<ComputeExecutor>(b);
  e->SetComponents(std::make_shared<FakeConverter>(),
                   _adaptStringProcessor(std::make_shared<stringprocesscomponent::Processor>()),
                   std::make_shared<FakeReducers>());
  const std::string repeat =
      R"([{"kind":"func","fn":"Repeat","args":[{"kind":"string","str":{"dcfieldholderKey":"k-a","operands":[{"kind":"field","path":"data.items.name"}]}},)"
      R"({"kind":"number","num":{"dcfieldholderKey":"k-b","operands":[{"op":"+","sign":"+","kind":"field","path":"data.items.qty"}]}}]}])";
  e->SetSpec(SpecOf(fmt::format(R"({{"tasks":[{}]}})", TaskJSON("data.items", "tag", "string", repeat, "string"))));
  ASSERT_EQ(e->ValidateDetail(), Messages{});
  auto body = [](int items) {
    std::string out = R"({"items":[)";
    for (int i = 0; i < items; ++i) out += fmt::format(R"({}{{"name":"{}","qty":1000000}})", i ? "," : "", "abcdefghij"[i % 10]);
    return out + "]}";
  };
  // 33 000 000 bytes fit the budget, run after run: it belongs to the run.
  static_assert(33 * 1000000 <= kMaxRunStringBytes && 34 * 1000000 > kMaxRunStringBytes);
  for (int run = 0; run < 2; ++run) {
    const std::string out = RunOn(*e, b->dc, body(33));
    ASSERT_TRUE(out.starts_with(R"({"items":[{"name":"a","qty":1000000,"tag":"aaaa)")) << out.substr(0, 200);
    EXPECT_GT(out.size(), 33u * 1000000);
  }
  // The body of 100 items: refused at the 34th, with what was written before.
  const std::string out = RunOn(*e, b->dc, body(100));
  EXPECT_TRUE(out.starts_with("error: 第 1 个任务执行失败：第 1 个操作数：字符串运算在本次运行中产生的文本超过 33554432 "
                              "字节的上限 | "))
      << out.substr(0, 300);
  EXPECT_LT(out.size(), 34u * 1000000 + 10000);
}

// An executor over data.s and data.t whose one task is t = s + s.
std::shared_ptr<ComputeExecutor> SelfJoinExecutor(const std::shared_ptr<Backend>& b) {
  AddField(b->dc, "data.s", dcn::FieldType_String);
  AddField(b->dc, "data.t", dcn::FieldType_String, false);
  auto e = NewExecutor(b);
  const std::string join = R"([{"kind":"field","path":"data.s"},{"kind":"field","path":"data.s"}])";
  e->SetSpec(SpecOf(fmt::format(R"({{"tasks":[{}]}})", TaskJSON("data", "t", "string", join, "string"))));
  return e;
}

// data.t = data.s + data.s, run again and again in one run (as a flow that
// loops back over its compute node does): each join spends the run's budget,
// so the loop ends at the bound rather than when memory does.
TEST(ComputeRunTest, JoinsSpendTheRunsBudget) {
  auto b = std::make_shared<Backend>();
  auto e = SelfJoinExecutor(b);
  ASSERT_EQ(e->ValidateDetail(), Messages{});
  fcc::ExecutionContext ctx;
  ctx.DataContract = b->dc;
  ctx.DataBoard = b->dc->NewDataBoard();
  ASSERT_TRUE(ctx.DataBoard->LoadData(R"({"s":")" + std::string(size_t{1} << 20, 'x') + R"("})"));
  int runs = 0;
  platform::Result<std::string> r;
  while (runs < 100 && (r = e->Execute(ctx))) ++runs;
  EXPECT_EQ(runs, 16);  // 16 joins of 2 MiB fill the 32 MiB
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "第 1 个任务执行失败：字符串运算在本次运行中产生的文本超过 33554432 字节的上限");
}

// The same join in runs that another run's node started, one after another
// (as internal calls of one request): they spend the calling run's budget,
// not each a budget of its own.
TEST(ComputeRunTest, CalledRunsSpendTheCallersBudget) {
  auto b = std::make_shared<Backend>();
  auto e = SelfJoinExecutor(b);
  ASSERT_EQ(e->ValidateDetail(), Messages{});
  const std::string body = R"({"s":")" + std::string(size_t{1} << 20, 'x') + R"("})";
  fcc::ExecutionContext caller;
  int runs = 0;
  platform::Result<std::string> r;
  while (runs < 100) {
    fcc::ExecutionContext called;
    called.Caller = &caller;
    called.DataContract = b->dc;
    called.DataBoard = b->dc->NewDataBoard();
    ASSERT_TRUE(called.DataBoard->LoadData(body));
    if (!(r = e->Execute(called))) break;
    ++runs;
  }
  EXPECT_EQ(runs, 16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "第 1 个任务执行失败：字符串运算在本次运行中产生的文本超过 33554432 字节的上限");
}

// s = Concat(big, big, ...) with the shipped string component: every
// argument is a copy of the field, held until the call returns, so a body of
// 1 MiB and a formula of many copies (or calls nested in an argument, on top
// of the copies the outer call holds) is refused once the run holds more than
// 64 MiB of arguments, before making the rest. Two texts of 32 MiB each can
// still be compared, and the count is back to 0 after every call.
TEST(ComputeRunTest, ArgumentsHeldAtOnceAreBounded) {
  auto b = std::make_shared<Backend>();
  for (const char* f : {"data.big", "data.a", "data.b"}) AddField(b->dc, f, dcn::FieldType_String);
  AddField(b->dc, "data.s", dcn::FieldType_String, false);
  AddField(b->dc, "data.n", dcn::FieldType_Float, false);
  int keys = 0;
  auto group = [&](std::string_view operand) {
    return fmt::format(R"({{"dcfieldholderKey":"g{}","operands":[{}]}})", ++keys, operand);
  };
  auto field = [](std::string_view path) { return fmt::format(R"({{"kind":"field","path":"{}"}})", path); };
  // Concat of `copies` copies of data.big, then `last` as one more argument.
  auto concat = [&](int copies, const std::string& last = "") {
    std::string args;
    for (int i = 0; i < copies; ++i) {
      args += fmt::format(R"({}{{"kind":"string","str":{}}})", i ? "," : "", group(field("data.big")));
    }
    if (!last.empty()) args += fmt::format(R"(,{{"kind":"string","str":{}}})", group(last));
    return fmt::format(R"({{"kind":"func","fn":"Concat","args":[{}]}})", args);
  };
  // data.n = fn(args...), each argument a string formula of one operand.
  auto number = [&](std::string_view fn, std::initializer_list<std::string> args) {
    std::string groups;
    for (const std::string& a : args) groups += (groups.empty() ? "" : ",") + group(a);
    return TaskJSON("data", "n", "float",
                    fmt::format(R"([{{"op":"+","sign":"+","kind":"stringfunc","fn":"{}","args":[{}]}}])", fn, groups));
  };
  auto text = [](const std::string& operand) { return TaskJSON("data", "s", "string", "[" + operand + "]", "string"); };
  const std::string oneMiB = R"({"a":"","b":"","big":")" + std::string(size_t{1} << 20, 'x') + R"("})";
  const std::string y32 = std::string(size_t{32} << 20, 'y');
  const std::string twoOf32MiB = R"({"a":")" + y32 + R"(","b":")" + y32 + R"(","big":""})";
  static_assert(kMaxHeldArgumentBytes == size_t{64} << 20);
  const std::string held = "字符串函数在本次运行中同时持有的实参超过 67108864 字节的上限";
  struct Case {
    const char* name;
    std::string task;
    const std::string* body;
    bool fails;
    std::string want;  // the run's error, or a part of the board
  };
  const Case cases[] = {
      {"20 copies", text(concat(20)), &oneMiB, false, R"("s":"xxxx)"},
      {"65 copies", text(concat(65)), &oneMiB, true, "第 1 个任务执行失败：第 1 个操作数：" + held},
      {"40 copies around a call of 25", text(concat(40, concat(25))), &oneMiB, true,
       "第 1 个任务执行失败：第 1 个操作数：函数 \"Concat\" 的第 41 个实参求值失败：第 1 个操作数：" + held},
      {"300 copies in Length", number("Length", {concat(300)}), &oneMiB, true,
       "第 1 个任务执行失败：函数 \"Length\" 的第 1 个实参求值失败：第 1 个操作数：" + held},
      {"two texts of 32 MiB compared", number("Contains", {field("data.a"), field("data.b")}), &twoOf32MiB, false,
       R"("n":1)"},
      {"the length of a text of 32 MiB", number("Length", {field("data.a")}), &twoOf32MiB, false, R"("n":33554432)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = std::make_shared<ComputeExecutor>(b);
    e->SetComponents(std::make_shared<FakeConverter>(),
                     _adaptStringProcessor(std::make_shared<stringprocesscomponent::Processor>()),
                     std::make_shared<FakeReducers>());
    e->SetSpec(SpecOf(fmt::format(R"({{"tasks":[{}]}})", c.task)));
    ASSERT_EQ(e->ValidateDetail(), Messages{});
    fcc::ExecutionContext ctx;
    ctx.DataContract = b->dc;
    ctx.DataBoard = b->dc->NewDataBoard();
    ASSERT_TRUE(ctx.DataBoard->LoadData(*c.body));
    auto r = e->Execute(ctx);
    EXPECT_EQ(ctx.HeldArgumentBytes, 0u);
    if (c.fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    auto data = ctx.DataBoard->GetData();
    ASSERT_TRUE(data);
    EXPECT_NE(data->find(c.want), std::string::npos) << data->substr(0, 200);
  }
}

// n = Sum over items of (Sum over items of (Sum over items of 1)) and
// s = Join over items of (Join over items of name): an aggregate in another's
// per-item formula reads the whole array, so it is the same for every item
// and is reduced once per reduction of the outer one, not once per item.
TEST(ComputeRunTest, NestedAggregatesAreReducedOncePerOuterReduction) {
  struct CountingReducers : FakeReducers {
    mutable int calls = 0;
    platform::Result<Value> Call(std::string_view fn, const std::vector<Value>& items,
                                 const std::vector<Value>& extra) const override {
      ++calls;
      return FakeReducers::Call(fn, items, extra);
    }
  };
  auto b = std::make_shared<Backend>();
  AddField(b->dc, "data.items[].name", dcn::FieldType_String);
  AddField(b->dc, "data.n", dcn::FieldType_Float, false);
  AddField(b->dc, "data.s", dcn::FieldType_String, false);
  auto reducers = std::make_shared<CountingReducers>();
  auto e = std::make_shared<ComputeExecutor>(b);
  e->SetComponents(std::make_shared<FakeConverter>(), std::make_shared<FakeStrings>(), reducers);
  std::string sum = C(1);
  for (int i = 0; i < 3; ++i) {
    sum = fmt::format(
        R"({{"op":"+","sign":"+","kind":"aggregate","arrayPath":"data.items","fn":"Sum","formula":{{"root":{{"dcfieldholderKey":"s{}","operands":[{}]}}}}}})",
        i, sum);
  }
  const std::string join =
      R"({"kind":"aggregate","arrayPath":"data.items","fn":"Join","str":{"root":{"dcfieldholderKey":"j1","operands":[)"
      R"({"kind":"aggregate","arrayPath":"data.items","fn":"Join","str":{"root":{"dcfieldholderKey":"j2","operands":[)"
      R"({"kind":"field","path":"data.items.name"}]}}}]}}})";
  e->SetSpec(SpecOf(fmt::format(R"({{"tasks":[{},{}]}})", TaskJSON("data", "n", "float", "[" + sum + "]"),
                                TaskJSON("data", "s", "string", "[" + join + "]", "string"))));
  ASSERT_EQ(e->ValidateDetail(), Messages{});
  std::string body = R"({"items":[)";
  std::string names;
  for (int i = 0; i < 10; ++i) {
    body += fmt::format(R"({}{{"name":"{}"}})", i ? "," : "", i);
    names += std::to_string(i);
  }
  std::string joined;
  for (int i = 0; i < 10; ++i) joined += names;
  const std::string out = RunOn(*e, b->dc, body + "]}");
  EXPECT_TRUE(out.ends_with(R"(],"n":1000,"s":")" + joined + R"("})")) << out;
  EXPECT_EQ(reducers->calls, 5);  // 3 + 2 reductions; per item, 111 + 11
}

// A check of the chart drops the executor's plan, and needs no edit lock:
// a run reading the plan at that moment goes on with it, and the next run
// makes a new one.
TEST(ComputeRunTest, APlanDroppedDuringARunLastsUntilTheRunEnds) {
  // Upper, whose first call waits until the test lets it go.
  struct PausingStrings : FakeStrings {
    mutable std::latch entered{1};
    mutable std::latch release{1};
    mutable std::atomic<bool> first{true};
    platform::Result<Value> Call(std::string_view fn, const std::vector<Value>& args) const override {
      if (first.exchange(false)) {
        entered.count_down();
        release.wait();
      }
      return FakeStrings::Call(fn, args);
    }
  };
  auto b = std::make_shared<Backend>();
  AddField(b->dc, "data.s", dcn::FieldType_String);
  AddField(b->dc, "data.u", dcn::FieldType_String, false);
  AddField(b->dc, "data.v", dcn::FieldType_String, false);
  auto strings = std::make_shared<PausingStrings>();
  auto e = std::make_shared<ComputeExecutor>(b);
  e->SetComponents(std::make_shared<FakeConverter>(), strings, std::make_shared<FakeReducers>());
  const std::string upper =
      R"([{"kind":"func","fn":"Upper","args":[{"kind":"string","str":{"dcfieldholderKey":"k-s","operands":[{"kind":"field","path":"data.s"}]}}]}])";
  e->SetSpec(SpecOf(fmt::format(R"({{"tasks":[{},{}]}})", TaskJSON("data", "u", "string", upper, "string"),
                                TaskJSON("data", "v", "string", upper, "string"))));
  ASSERT_EQ(e->ValidateDetail(), Messages{});

  std::string during;
  std::thread run([&] { during = RunOn(*e, b->dc, R"({"s":"ab"})"); });
  strings->entered.wait();
  EXPECT_TRUE(e->Validate());
  strings->release.count_down();
  run.join();
  EXPECT_EQ(during, R"({"s":"ab","u":"AB","v":"AB"})");
  EXPECT_EQ(RunOn(*e, b->dc, R"({"s":"cd"})"), R"({"s":"cd","u":"CD","v":"CD"})");
}

std::string ArraySpec(std::string_view arrayPath, std::string_view steps) {
  return fmt::format(R"({{"tasks":[{{"id":"arr","kind":"array","arrayPath":"{}","steps":{}}}]}})", arrayPath, steps);
}

TEST(ComputeArrayTaskTest, StepsAndAggregations) {
  auto b = std::make_shared<Backend>();
  AddField(b->dc, "data.items[].price", dcn::FieldType_Float);
  AddField(b->dc, "data.items[].qty", dcn::FieldType_Float);
  AddField(b->dc, "data.items[].name", dcn::FieldType_String);
  AddField(b->dc, "data.items[].amount", dcn::FieldType_Float, false);
  AddField(b->dc, "data.items[].twice", dcn::FieldType_Float, false);
  AddField(b->dc, "data.sep", dcn::FieldType_String);
  for (const char* f : {"sum", "avg", "min", "max", "count", "distinct"}) {
    AddField(b->dc, std::string("data.") + f, dcn::FieldType_Float, false);
  }
  AddField(b->dc, "data.names", dcn::FieldType_String, false);
  auto out = [](const char* field, const char* type = "float") {
    return fmt::format(R"({{"mode":"new","containerPath":"data","field":"{}","fieldType":"{}"}})", field, type);
  };
  auto agg = [&](const char* fn, const char* field, const char* type = "float", std::string arg = "") {
    return fmt::format(R"({{"id":"{}","fn":"{}",{}"output":{}}})", field, fn, arg.empty() ? "" : "\"arg\":" + arg + ",",
                       out(field, type));
  };
  const std::string amount = fmt::format(
      R"({{"id":"s1","kind":"compute","output":{{"mode":"new","containerPath":"data.items","field":"amount","fieldType":"float"}},"formula":{{"root":{{"dcfieldholderKey":"k1","operands":[{},{}]}}}},"aggs":[{},{},{},{}]}})",
      F("data.items.price"), F("data.items.qty", "*"), agg("Sum", "sum"), agg("Avg", "avg"), agg("Min", "min"),
      agg("Max", "max"));
  // Reads what the first step wrote into the same item.
  const std::string twice = fmt::format(
      R"({{"id":"s2","kind":"compute","output":{{"mode":"new","containerPath":"data.items","field":"twice","fieldType":"float"}},"formula":{{"root":{{"dcfieldholderKey":"k2","operands":[{},{}]}}}}}})",
      F("data.items.amount"), C(2, "*"));
  const std::string names = fmt::format(
      R"({{"id":"s3","kind":"string","str":{{"root":{{"dcfieldholderKey":"k3","operands":[{{"kind":"field","path":"data.items.name"}}]}}}},"aggs":[{},{}]}})",
      agg("Join", "names", "string", R"({"kind":"field","path":"data.sep"})"), agg("DistinctCount", "distinct", "int"));
  const std::string count = fmt::format(R"({{"id":"s4","kind":"compute","formula":{{"root":{{"dcfieldholderKey":"k4","operands":null}}}},"aggs":[{}]}})",
                                        agg("Count", "count", "int"));
  auto e = NewExecutor(b);
  e->SetSpec(SpecOf(ArraySpec("data.items", fmt::format("[{},{},{},{}]", amount, twice, names, count))));
  ASSERT_EQ(e->ValidateDetail(), Messages{});
  EXPECT_EQ(RunOn(*e, b->dc,
                R"({"sep":"/","items":[{"price":2,"qty":3,"name":"a"},{"price":1,"qty":1,"name":"b"},{"price":4,"qty":0.5,"name":"a"}]})"),
            R"({"avg":3,"count":3,"distinct":2,"items":[{"amount":6,"name":"a","price":2,"qty":3,"twice":12},)"
            R"({"amount":1,"name":"b","price":1,"qty":1,"twice":2},{"amount":2,"name":"a","price":4,"qty":0.5,"twice":4}],"max":6,"min":1,"names":"a/b/a","sep":"/","sum":9})");
  // An empty array still runs the aggregations; Avg refuses an empty list.
  EXPECT_EQ(RunOn(*e, b->dc, R"({"sep":"/","items":[]})"),
            R"(error: 第 1 个任务执行失败：汇聚 Avg 失败：数组为空，无法计算 | {"items":[],"sep":"/","sum":0})");
}

TEST(ComputeArrayTaskTest, GroupedByOuterArray) {
  auto b = std::make_shared<Backend>();
  AddField(b->dc, "data.orders[].no", dcn::FieldType_String);
  AddField(b->dc, "data.orders[].items[].price", dcn::FieldType_Float);
  AddField(b->dc, "data.orders[].total", dcn::FieldType_Float, false);
  AddField(b->dc, "data.orders[].n", dcn::FieldType_Int, false);
  AddField(b->dc, "data.orders[].tag", dcn::FieldType_String, false);
  const std::string step = fmt::format(
      R"({{"id":"s1","kind":"compute","formula":{{"root":{{"dcfieldholderKey":"k1","operands":[{}]}}}},"aggs":[)"
      R"({{"id":"g1","fn":"Sum","output":{{"mode":"new","containerPath":"data.orders","field":"total","fieldType":"float"}}}},)"
      R"({{"id":"g2","fn":"Count","output":{{"mode":"new","containerPath":"data.orders","field":"n","fieldType":"int"}}}}]}})",
      F("data.orders.items.price"));
  const std::string tag =
      R"({"id":"s2","kind":"string","str":{"root":{"dcfieldholderKey":"k2","operands":[{"kind":"const","const":"x"}]}},"aggs":[)"
      R"({"id":"g3","fn":"Join","arg":{"kind":"field","path":"data.orders.no"},"output":{"mode":"new","containerPath":"data.orders","field":"tag","fieldType":"string"}}]})";
  auto e = NewExecutor(b);
  e->SetSpec(SpecOf(ArraySpec("data.orders.items", "[" + step + "," + tag + "]")));
  ASSERT_EQ(e->ValidateDetail(), Messages{});
  EXPECT_EQ(RunOn(*e, b->dc, R"({"orders":[{"no":"-","items":[{"price":1},{"price":2}]},{"no":"+","items":[]}]})"),
            R"({"orders":[{"items":[{"price":1},{"price":2}],"n":2,"no":"-","tag":"x-x","total":3},)"
            R"({"items":[],"n":0,"no":"+","tag":"","total":0}]})");

  // A container above the outer array crosses it.
  EXPECT_EQ(Msg(_checkAggOutputContainer(b->dc.get(), "data.orders.items", "data")),
            "汇聚落点 \"data\" 跨越了上层数组（\"data.orders\"），分组模式下只能写回该数组所在层");
  EXPECT_EQ(Msg(_checkAggOutputContainer(b->dc.get(), "data.orders.items", "data.orders")), "ok");
  EXPECT_EQ(Msg(_boundaryRefScope(b->dc.get(), "data.orders.items", "data.orders.no")), "ok");
}

// A root text taken once per row, by a step of an array task and by a
// per-row task: each row makes one more copy of it, so a body of one large
// text and many small rows spends the run's budget rather than memory.
TEST(ComputeArrayTaskTest, RootTextCopiedPerRowSpendsTheRunsBudget) {
  auto b = std::make_shared<Backend>();
  AddField(b->dc, "data.big", dcn::FieldType_String);
  AddField(b->dc, "data.items[].k", dcn::FieldType_Float);
  AddField(b->dc, "data.items[].copy", dcn::FieldType_String, false);
  AddField(b->dc, "data.n", dcn::FieldType_Int, false);
  const std::string big = R"([{"kind":"field","path":"data.big"}])";
  const std::string step =
      R"({"id":"s1","kind":"string","str":{"root":{"dcfieldholderKey":"k1","operands":)" + big +
      R"(}},"aggs":[{"id":"g1","fn":"DistinctCount","output":{"mode":"new","containerPath":"data","field":"n","fieldType":"int"}}]})";
  struct Case {
    const char* name;
    std::string spec;
    const char* fits;
  };
  const Case cases[] = {
      {"array step", ArraySpec("data.items", "[" + step + "]"), R"("n":1)"},
      {"per-row task", fmt::format(R"({{"tasks":[{}]}})", TaskJSON("data.items", "copy", "string", big, "string")),
       R"("copy":"xxxx)"},
  };
  auto body = [](int items) {
    std::string out = R"({"big":")" + std::string(size_t{1} << 20, 'x') + R"(","items":[)";
    for (int i = 0; i < items; ++i) out += i ? R"(,{"k":1})" : R"({"k":1})";
    return out + "]}";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = NewExecutor(b);
    e->SetSpec(SpecOf(c.spec));
    ASSERT_EQ(e->ValidateDetail(), Messages{});
    // 31 copies of 1 MiB fit; 40 do not, and the run stops at the bound.
    const std::string fits = RunOn(*e, b->dc, body(31));
    EXPECT_FALSE(fits.starts_with("error:")) << fits.substr(0, 200);
    EXPECT_NE(fits.find(c.fits), std::string::npos) << fits.substr(0, 200);
    const std::string refused = RunOn(*e, b->dc, body(40));
    EXPECT_TRUE(refused.starts_with("error: 第 1 个任务执行失败：")) << refused.substr(0, 300);
    EXPECT_NE(refused.find("字符串运算在本次运行中产生的文本超过 33554432 字节的上限"), std::string::npos)
        << refused.substr(0, 300);
  }
  // A copy that a row does not keep (the argument of Length) spends nothing.
  AddField(b->dc, "data.items[].len", dcn::FieldType_Float, false);
  auto e = NewExecutor(b);
  e->SetSpec(SpecOf(fmt::format(
      R"({{"tasks":[{}]}})",
      TaskJSON("data.items", "len", "float",
               R"([{"op":"+","sign":"+","kind":"stringfunc","fn":"Length","args":[{"operands":[{"kind":"field","path":"data.big"}]}]}])"))));
  ASSERT_EQ(e->ValidateDetail(), Messages{});
  const std::string lengths = RunOn(*e, b->dc, body(40));
  EXPECT_NE(lengths.find(R"({"k":1,"len":1048576})"), std::string::npos) << lengths.substr(0, 200);
}

// Each order joins its two items with a root separator of 1 MiB: every
// joined text is new and spends the run's budget, so many small orders
// cannot each carry a copy of the separator.
TEST(ComputeArrayTaskTest, JoinedTextsPerGroupSpendTheRunsBudget) {
  auto b = std::make_shared<Backend>();
  AddField(b->dc, "data.sep", dcn::FieldType_String);
  AddField(b->dc, "data.orders[].items[].k", dcn::FieldType_Float);
  AddField(b->dc, "data.orders[].tag", dcn::FieldType_String, false);
  const std::string step =
      R"({"id":"s1","kind":"string","str":{"root":{"dcfieldholderKey":"k1","operands":[{"kind":"const","const":"x"}]}},"aggs":[)"
      R"({"id":"g1","fn":"Join","arg":{"kind":"field","path":"data.sep"},"output":{"mode":"new","containerPath":"data.orders","field":"tag","fieldType":"string"}}]})";
  auto e = NewExecutor(b);
  e->SetSpec(SpecOf(ArraySpec("data.orders.items", "[" + step + "]")));
  ASSERT_EQ(e->ValidateDetail(), Messages{});
  auto body = [](int orders) {
    std::string out = R"({"sep":")" + std::string(size_t{1} << 20, '-') + R"(","orders":[)";
    for (int i = 0; i < orders; ++i) out += std::string(i ? "," : "") + R"({"items":[{"k":1},{"k":2}]})";
    return out + "]}";
  };
  const std::string fits = RunOn(*e, b->dc, body(31));
  EXPECT_NE(fits.find(R"("tag":"x---)"), std::string::npos) << fits.substr(0, 200);
  const std::string refused = RunOn(*e, b->dc, body(40));
  EXPECT_TRUE(refused.starts_with("error: 第 1 个任务执行失败：汇聚 Join 失败：字符串运算在本次运行中产生的文本超过 "
                                  "33554432 字节的上限"))
      << refused.substr(0, 300);
}

TEST(ComputeLifecycleTest, StoredConfiguration) {
  auto b = std::make_shared<Backend>();
  ComputeExecutorFactory factory;
  auto load = [&](std::string_view json) -> std::shared_ptr<ComputeExecutor> {
    auto v = platform::ParseJson(json);
    auto e = factory.Create(v->as_map(), b);
    if (!e) return nullptr;
    return std::dynamic_pointer_cast<ComputeExecutor>(*e);
  };
  for (const char* json : {R"({"value":null})", R"({"value":{"tasks":[]}})"}) {
    SCOPED_TRACE(json);
    auto e = load(json);
    ASSERT_TRUE(e && e->Spec());
    ASSERT_EQ(e->Spec()->Tasks.size(), 1u);
    EXPECT_EQ(e->Spec()->Tasks[0]->Kind, "compute");
    EXPECT_EQ(e->Spec()->Tasks[0]->OnError, "fail");
  }
  // Neither key: no value spec at all.
  auto none = load("{}");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Config(), nullptr);
  EXPECT_EQ(none->ValidateDetail(), Messages{"值处理节点未配置任务"});
  EXPECT_EQ(Msg(none->Validate()), "值处理节点未配置任务");
  EXPECT_EQ(RunOn(*none, b->dc, R"({"a":1})"), R"({"a":1})");

  auto bad = factory.Create(platform::ParseJson(R"({"value":{"tasks":[{"kind":1}]}})")->as_map(), b);
  EXPECT_EQ(Msg(bad), "反序列化值处理配置失败：json: cannot unmarshal number into Go struct field Task.kind of type string");

  // The older single-formula form, restored and written in today's form.
  AddField(b->dc, "data.a", dcn::FieldType_Float);
  AddField(b->dc, "data.out", dcn::FieldType_Float, false);
  auto legacy = load(R"({"compute":{"formula":{"root":{"dcfieldholderKey":"r","operands":[)"
                     R"({"op":"+","sign":"+","kind":"field","path":"data.a"},{"op":"*","sign":"+","kind":"const","const":10}]}},)"
                     R"("output":{"mode":"new","containerPath":"data","field":"out","fieldType":"float"}}})");
  ASSERT_TRUE(legacy);
  ASSERT_EQ(legacy->Spec()->Tasks.size(), 1u);
  const Task& t = *legacy->Spec()->Tasks[0];
  EXPECT_EQ(t.OnError, "fail");
  EXPECT_EQ(t.ID.size(), 36u);
  EXPECT_EQ(RunOn(*legacy, b->dc, R"({"a":1.5})"), R"({"a":1.5,"out":15})");
  const std::string stored = platform::ToJson(Value(legacy->Config()));
  EXPECT_EQ(stored, fmt::format(R"({{"value":{{"tasks":[{{"formula":{{"root":{{"dcfieldholderKey":"r","operands":[)"
                                R"({{"kind":"field","op":"+","path":"data.a","sign":"+"}},{{"const":10,"kind":"const","op":"*","sign":"+"}}]}}}},)"
                                R"("id":"{}","kind":"compute","onError":"fail","output":{{"containerPath":"data","field":"out","fieldType":"float","mode":"new"}}}}]}}}})",
                                t.ID));
  // Round trip: what Config gives loads back to the same text.
  auto again = factory.Create(legacy->Config(), b);
  ASSERT_TRUE(again);
  EXPECT_EQ(platform::ToJson(Value((*again)->Config())), stored);
  // When "value" is there, "compute" is ignored.
  auto both = load(R"({"value":{"tasks":[{"id":"x","kind":"string"}]},"compute":{}})");
  EXPECT_EQ(both->Spec()->Tasks[0]->ID, "x");
  ASSERT_TRUE(both->Spec()->Tasks[0]->Str);
}

TEST(ComputeLifecycleTest, ClearAndKeptPlan) {
  auto b = std::make_shared<Backend>();
  AddField(b->dc, "data.a", dcn::FieldType_Float);
  auto e = NewExecutor(b);
  e->SetSpec(NewValueSpec());
  const std::string task = e->Spec()->Tasks[0]->ID;
  const std::string root = e->Spec()->Tasks[0]->_rootGroupKey();
  ASSERT_TRUE(e->AddOperand(root, -1, OperandKind_Field, ""));
  ASSERT_EQ(Msg(e->SetOperandField(root, 0, "data.a")), "ok");
  ASSERT_EQ(Msg(e->SetOutput(task, "data", "x", "float")), "ok");
  EXPECT_EQ(RunOn(*e, b->dc, R"({"a":4})"), R"({"a":4,"x":4})");
  // An edit drops the kept plan: the next run uses the new formula.
  ASSERT_TRUE(e->AddOperand(root, -1, OperandKind_Const, "*"));
  ASSERT_EQ(Msg(e->SetOperandConst(root, 1, 3)), "ok");
  EXPECT_EQ(RunOn(*e, b->dc, R"({"a":4})"), R"({"a":4,"x":12})");
  // So does a contract change, which validation of the chart sees first.
  AddField(b->dc, "data.b", dcn::FieldType_String);
  auto a = b->dc->ParamDefinor();
  (void)a.DelParam(root, "a", dcn::ParamInputType_UserInput);
  (void)a.DelParam("sys", "a", dcn::ParamInputType_UserInput);
  EXPECT_EQ(Msg(e->Validate()), "第 1 个任务：字段 \"data.a\" 未在数据契约中定义");
  EXPECT_EQ(RunOn(*e, b->dc, R"({"a":4,"b":"x"})"),
            "error: 第 1 个任务配置非法：字段 \"data.a\" 未在数据契约中定义 | {\"a\":4,\"b\":\"x\"}");
  // Clear removes this node's registrations and leaves the others'.
  ASSERT_EQ(Msg(e->SetOperandField(root, 0, "data.b")), "字段 \"data.b\" 类型为 string，不是可计算类型（int/long/float）");
  e->Clear();
  EXPECT_EQ(e->Config(), nullptr);
  EXPECT_FALSE(b->dc->ParamDefinor().GetParam("x"));
  EXPECT_TRUE(b->dc->ParamDefinor().GetParam("b"));
}

TEST(ComputeValidationTest, MessagesAndPrefixes) {
  auto b = std::make_shared<Backend>();
  AddField(b->dc, "data.items[].price", dcn::FieldType_Float);
  AddField(b->dc, "data.items[].n", dcn::FieldType_Int, false);
  AddField(b->dc, "data.flag", dcn::FieldType_Bool);
  AddField(b->dc, "data.x", dcn::FieldType_Float, false);
  auto e = NewExecutor(b);
  const std::string countWithItemOutput =
      R"({"id":"s1","kind":"compute","formula":{"root":{"dcfieldholderKey":"k1","operands":null}},)"
      R"("output":{"mode":"new","containerPath":"data.items","field":"n","fieldType":"int"},)"
      R"("aggs":[{"id":"g1","fn":"Count","output":{"mode":"new","containerPath":"data","field":"x","fieldType":"float"}}]})";
  const std::string sumOnEmpty =
      R"({"id":"s2","kind":"string","str":{"root":{"dcfieldholderKey":"k2","operands":[{"kind":"const","const":"a"}]}},)"
      R"("aggs":[{"id":"g3","fn":"Sum","output":{"mode":"new","containerPath":"data","field":"x","fieldType":"float"}},)"
      R"({"id":"g2","fn":"Nope","output":null}]})";
  e->SetSpec(SpecOf(fmt::format(
      R"({{"tasks":[{},{{"id":"arr","kind":"array","arrayPath":"data.items","steps":[{},{}]}},{}]}})",
      TaskJSON("data", "x", "bool", "[" + F("data.flag") + "]"), countWithItemOutput, sumOnEmpty,
      R"({"id":"t3","name":"合计","kind":"compute","formula":{"root":{"dcfieldholderKey":"k9","operands":[]}},"aggs":[{"id":"g9","fn":"Sum"}]})")));
  EXPECT_EQ(e->ValidateDetail(), (Messages{
                                     "第 1 个任务：字段 \"data.flag\" 类型为 bool，不是可计算类型（int/long/float）",
                                     "第 1 个任务：数值任务的输出字段类型 \"bool\" 不是可计算类型（int/long/float）",
                                     "第 2 个任务：子任务 1：子任务算式为空、只做计数时不能配置「项内输出」",
                                     "第 2 个任务：子任务 2：汇聚结果 1：字符串子任务只能使用文本类规约函数，\"Sum\" 要求逐项结果为 float",
                                     "第 2 个任务：子任务 2：汇聚结果 2的规约函数 \"Nope\" 不存在",
                                     "任务「合计」：顶层算式不能为空",
                                     "任务「合计」：汇聚结果只能出现在数组任务的子任务里（当前任务没有数组上下文）",
                                     "任务「合计」：输出目标未设置",
                                 }));
  // Execute validates each task just before it runs.
  EXPECT_EQ(RunOn(*e, b->dc, R"({"flag":true,"items":[]})"),
            "error: 第 1 个任务配置非法：字段 \"data.flag\" 类型为 bool，不是可计算类型（int/long/float）；"
            "数值任务的输出字段类型 \"bool\" 不是可计算类型（int/long/float） | {\"flag\":true,\"items\":[]}");
  // Without the reducer component an array task never starts.
  auto bare = NewExecutor(b, false);
  bare->SetSpec(SpecOf(ArraySpec("data.items", "[" + countWithItemOutput + "]")));
  EXPECT_EQ(bare->ValidateDetail().front(), "第 1 个任务：数组计算组件未注入，无法执行数组计算");
}

}  // namespace
}  // namespace flowchart::flowchartexecutors::valueprocessexecutor
