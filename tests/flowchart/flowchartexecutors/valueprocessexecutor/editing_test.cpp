// Test organization (the shipped components, seen through their adapters):
//   TaskEditingTest      tasks, names, moves, outputs and their registrations,
//                        a refused output leaving the previous one in place
//   StepEditingTest      steps, aggregations, reducer fit, aggregation outputs
//   OperandEditingTest   numeric operands, conversions, string functions
//   StrOperandEditingTest string operands, function arguments, aggregates
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "fixture.h"
#include "flowchart/flowchartcontract/stored_depth.h"
#include "flowchart/flowchartexecutors/arrayprocesscomponent/processor.h"
#include "flowchart/flowchartexecutors/stringprocesscomponent/processor.h"
#include "flowchart/flowchartexecutors/typeconvertcomponent/converter.h"

namespace flowchart::flowchartexecutors::valueprocessexecutor {
namespace {

using namespace testing;

std::shared_ptr<ComputeExecutor> WithShippedComponents(const std::shared_ptr<Backend>& b) {
  auto e = std::make_shared<ComputeExecutor>(b);
  auto req = e->GetComponents();
  EXPECT_EQ(req.IDs, (std::vector<int>{3, 4, 5}));
  req.Inject({std::make_shared<typeconvertcomponent::Converter>(), std::make_shared<stringprocesscomponent::Processor>(),
              std::make_shared<arrayprocesscomponent::Processor>()});
  return e;
}

// The registrations of the field or node at `path` as "executor/holder/type".
std::vector<std::string> Regs(const std::shared_ptr<dcn::DataContract>& dc, std::string_view path) {
  auto [container, name] = _splitDefinorAndField(path);
  auto pd = dc->ParamDefinorFromPath(container);
  if (!pd) return {"missing"};
  auto node = pd->node()->GetSubNode(name);
  if (!node) return {"missing"};
  std::vector<std::string> out;
  for (const auto& r : node->Registrations()) {
    out.push_back(fmt::format("{}/{}/{}", r.ExecutorID, r.DcfieldholderKey, static_cast<int>(r.InputType)));
  }
  return out;
}

TEST(TaskEditingTest, TasksAndOutputs) {
  auto b = std::make_shared<Backend>();
  AddField(b->dc, "data.a", dcn::FieldType_Float);
  AddField(b->dc, "data.total", dcn::FieldType_String, false);
  auto e = WithShippedComponents(b);
  // A new executor has one compute task as soon as it is edited.
  EXPECT_EQ(Msg(e->RemoveTask("nope")), "至少要保留一个任务");
  ASSERT_EQ(e->GetTasks().size(), 1u);
  const std::string first = e->GetTasks()[0]->ID;
  EXPECT_EQ(Msg(e->AddTask("array")), "未知的任务类型 \"array\"");
  const std::string second = *e->AddTask("compute");
  const std::string third = *e->AddTask("string");
  EXPECT_EQ((*e->GetTaskSpec(third))->Name, "任务 3");
  ASSERT_EQ(Msg(e->RemoveTask(second)), "ok");
  EXPECT_EQ((*e->GetTaskSpec(*e->AddTask("compute")))->Name, "任务 3");
  // Moves exchange places, out-of-range moves do nothing.
  ASSERT_EQ(Msg(e->MoveTask(first, -1)), "ok");
  ASSERT_EQ(Msg(e->MoveTask(first, 2)), "ok");
  EXPECT_EQ(e->GetTasks()[2]->ID, first);
  EXPECT_EQ(e->GetTasks()[0]->Name, "任务 3");
  // A move as far as int64 reaches, either way, is out of range too.
  for (const int64_t delta : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    ASSERT_EQ(Msg(e->MoveTask(first, delta)), "ok");
    EXPECT_EQ(e->GetTasks()[2]->ID, first) << delta;
  }

  // Outputs: type words without regard to case, canonical names stored,
  // registrations under the root layer key, the previous one removed.
  const Task* t = *e->GetTaskSpec(first);
  const std::string root = t->_rootGroupKey();
  EXPECT_EQ(Msg(e->SetOutput(first, "data", "x", "string")),
            "数值任务的输出字段类型必须是可计算类型（int/long/float），实际为 \"string\"");
  EXPECT_EQ(Msg(e->SetOutput(first, "data.a", "x", "float")),
            "输出容器 \"data.a\" 是字段而非对象节点，不能作为输出目标的容器，请改选其所在的对象节点");
  EXPECT_EQ(Msg(e->SetOutput(first, "data", "x.y", "float")), "输出字段名 \"x.y\" 不能包含 .");
  ASSERT_EQ(Msg(e->SetOutput(first, "data.res", "x", "FLOAT")), "ok");
  EXPECT_EQ(t->Output->FieldType, "float");
  EXPECT_EQ(t->Output->Mode, "new");
  EXPECT_EQ(Regs(b->dc, "data.res"), (std::vector<std::string>{"n1/" + root + "/1"}));
  EXPECT_EQ(Regs(b->dc, "data.res.x"), (std::vector<std::string>{"n1/" + root + "/2"}));
  ASSERT_EQ(Msg(e->SetOutput(first, "data", "a", "double")), "ok");
  EXPECT_EQ(t->Output->Mode, "existing");
  EXPECT_EQ(Regs(b->dc, "data.res"), std::vector<std::string>{"missing"});
  EXPECT_EQ(Regs(b->dc, "data.a"), (std::vector<std::string>{"other/sys/1", "n1/" + root + "/2"}));

  // A refused registration (the field exists with another type) leaves the
  // previous output stored and registered.
  EXPECT_EQ(Msg(e->SetOutput(first, "data", "total", "int")),
            "登记输出字段失败：字段 data.total 已经存在，类型为 string，与要创建的类型 int 不一致，添加出错");
  EXPECT_EQ(t->Output->Field, "a");
  EXPECT_EQ(t->Output->FieldType, "float");
  EXPECT_EQ(Regs(b->dc, "data.a"), (std::vector<std::string>{"other/sys/1", "n1/" + root + "/2"}));
  EXPECT_EQ(Regs(b->dc, "data.total"), (std::vector<std::string>{"other/sys/2"}));

  // A field this task alone holds takes the new type with its output, also
  // while the task reads it; once another task of the node writes it too, it
  // keeps its type.
  auto sumType = [&] { return (*(*b->dc->ParamDefinorFromPath("data")).GetParam("sum"))->GetFieldType(); };
  ASSERT_EQ(Msg(e->SetOutput(first, "data", "sum", "float")), "ok");
  ASSERT_EQ(Msg(e->SetOutput(first, "data", "sum", "int")), "ok");
  EXPECT_EQ(t->Output->FieldType, "int");
  EXPECT_EQ(sumType(), dcn::FieldType_Int);
  EXPECT_EQ(Regs(b->dc, "data.sum"), (std::vector<std::string>{"n1/" + root + "/2"}));
  ASSERT_EQ(Msg(e->AddOperand(root, -1, OperandKind_Field, "")), "ok");
  ASSERT_EQ(Msg(e->SetOperandField(root, 0, "data.sum")), "ok");
  ASSERT_EQ(Msg(e->SetOutput(first, "data", "sum", "long")), "ok");
  EXPECT_EQ(sumType(), dcn::FieldType_Long);
  EXPECT_EQ(Regs(b->dc, "data.sum"), (std::vector<std::string>{"n1/" + root + "/1", "n1/" + root + "/2"}));
  const std::string otherTask = e->GetTasks()[0]->ID;
  ASSERT_EQ(Msg(e->SetOutput(otherTask, "data", "sum", "long")), "ok");
  EXPECT_EQ(Msg(e->SetOutput(first, "data", "sum", "int")),
            "登记输出字段失败：字段 data.sum 已经存在，类型为 long，与要创建的类型 int 不一致，添加出错");
  EXPECT_EQ(t->Output->FieldType, "long");
  EXPECT_EQ(sumType(), dcn::FieldType_Long);
}

TEST(StepEditingTest, StepsAndAggregations) {
  auto b = std::make_shared<Backend>();
  AddField(b->dc, "data.items[].price", dcn::FieldType_Float);
  AddField(b->dc, "data.sep", dcn::FieldType_String);
  AddField(b->dc, "data.label", dcn::FieldType_String, false);
  auto e = WithShippedComponents(b);
  const std::string arr = *e->AddArrayTask();
  EXPECT_EQ((*e->GetTaskSpec(arr))->Name, "数组任务 2");
  EXPECT_EQ(Msg(e->SetArrayPath(arr, "data.sep")), "输入数组路径 \"data.sep\" 在数据契约中不存在");
  ASSERT_EQ(Msg(e->SetArrayPath(arr, "data.items")), "ok");
  const std::string step = *e->AddStep(arr, "compute");
  EXPECT_EQ((*e->GetTaskSpec(step))->Name, "子任务 1");
  // A step moved down stays moved; removing the other leaves it alone.
  const std::string other = *e->AddStep(arr, "string");
  ASSERT_EQ(Msg(e->MoveStep(arr, step, 1)), "ok");
  EXPECT_EQ((*e->GetTaskSpec(arr))->Steps[1]->ID, step);
  ASSERT_EQ(Msg(e->MoveStep(arr, step, std::numeric_limits<int64_t>::max())), "ok");
  ASSERT_EQ(Msg(e->MoveStep(arr, step, std::numeric_limits<int64_t>::min())), "ok");
  EXPECT_EQ((*e->GetTaskSpec(arr))->Steps[1]->ID, step);
  ASSERT_EQ(Msg(e->RemoveStep(arr, other)), "ok");
  EXPECT_EQ(Msg(e->RemoveStep(arr, other)), "子任务 \"" + other + "\" 不存在");
  EXPECT_EQ(Msg(e->RemoveTask(step)), "任务 \"" + step + "\" 不是顶层任务（子任务请使用 RemoveStep）");
  EXPECT_EQ(Msg(e->MoveTask(step, 1)), "任务 \"" + step + "\" 不存在");
  EXPECT_EQ(Msg(e->SetOutput(arr, "data", "x", "float")), "数组任务本身不能设置输出目标（请在它的子任务上设置项内输出）");
  EXPECT_EQ(Msg(e->SetOutput(step, "data", "x", "float")), "项内落点 \"data\" 不在锚定数组 \"data.items\" 之内");
  EXPECT_EQ(Msg(e->SetOutput(step, "data.items", "x", "float")), "ok");
  // The step's own item output takes another type; a value another node
  // passes down into every item takes no second writer.
  EXPECT_EQ(Msg(e->SetOutput(step, "data.items", "x", "int")), "ok");
  EXPECT_EQ((*(*b->dc->ParamDefinorFromPath("data.items")).GetParam("x"))->GetFieldType(), dcn::FieldType_Int);
  ASSERT_TRUE((*b->dc->ParamDefinorFromPath("data.items"))
                  .AddParam("saver", "sub", "orderId", dcn::FieldType_ID,
                            static_cast<dcn::ParamInputType>(dcn::ParamInputType_ProcessorFilled |
                                                             dcn::ParamInputType_PassedDown)));
  EXPECT_EQ(Msg(e->SetOutput(step, "data.items", "orderId", "float")),
            "登记输出字段失败：字段 data.items.orderId 由节点 \"saver\" 作为父记录传下的值写入每条记录，节点 \"n1\" 的"
            "子任务 \"子任务 1\" 再写它会被传下的值盖过，请换一个字段名");
  EXPECT_EQ((*e->GetTaskSpec(step))->Output->Field, "x");

  const std::string agg = *e->AddAgg(arr, step, "");
  EXPECT_EQ(Msg(e->SetAggFn(arr, step, agg, "Join")),
            "数值子任务只能使用数值类规约函数，\"Join\" 要求逐项结果为 string");
  EXPECT_EQ(Msg(e->SetAggFn(arr, step, agg, "Sum")), "子任务算式为空时只能使用 Count");
  EXPECT_EQ(Msg(e->SetAggFn(arr, step, agg, "Count")), "ok");
  std::vector<std::string> names;
  for (const auto& f : e->GetAggFuncs("string")) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Count", "Join", "DistinctCount"}));
  EXPECT_EQ(e->GetAggFuncs("").size(), 7u);

  EXPECT_EQ(Msg(e->SetAggOutput(arr, step, agg, "data.items", "n", "int")),
            "汇聚落点 \"data.items\" 不能是锚定数组本身");
  EXPECT_EQ(Msg(e->SetAggOutput(arr, step, agg, "data", "n", "string")),
            "汇聚函数 \"Count\" 输出数值，落点字段类型必须是可计算类型（int/long/float），实际为 \"string\"");
  ASSERT_EQ(Msg(e->SetAggOutput(arr, step, agg, "data", "n", "float")), "ok");
  ASSERT_EQ(Msg(e->SetAggOutput(arr, step, agg, "data", "n", "int")), "ok");  // its own output, retyped
  // A refused registration keeps the previous aggregation output.
  EXPECT_EQ(Msg(e->SetAggOutput(arr, step, agg, "data", "label", "int")),
            "登记汇聚落点失败：字段 data.label 已经存在，类型为 string，与要创建的类型 int 不一致，添加出错");
  EXPECT_EQ((*e->GetTaskSpec(step))->Aggs[0]->Output->Field, "n");
  EXPECT_EQ(Regs(b->dc, "data.n"), (std::vector<std::string>{"n1/" + agg + "/2"}));

  // The argument's field is held by the aggregation; removing the
  // aggregation removes both registrations.
  auto arg = _unmarshalStrOperand(*platform::ParseJson(R"({"kind":"field","path":"data.sep"})"));
  ASSERT_EQ(Msg(e->SetAggArg(arr, step, agg, std::move(*arg))), "ok");
  EXPECT_EQ(Regs(b->dc, "data.sep"), (std::vector<std::string>{"other/sys/1", "n1/" + agg + "/1"}));
  ASSERT_EQ(Msg(e->RemoveAgg(arr, step, agg)), "ok");
  EXPECT_EQ(Regs(b->dc, "data.sep"), (std::vector<std::string>{"other/sys/1"}));
  EXPECT_EQ(Regs(b->dc, "data.n"), std::vector<std::string>{"missing"});

  // The empty key names the first layer in flattened order: here the first
  // top-level task's root; after a move, the first step's.
  ASSERT_EQ(Msg(e->MoveTask(arr, -1)), "ok");
  EXPECT_EQ(e->GetGroup("")->TaskID, step);
}

TEST(OperandEditingTest, NumericOperands) {
  auto b = std::make_shared<Backend>();
  AddField(b->dc, "data.n", dcn::FieldType_Int);
  AddField(b->dc, "data.s", dcn::FieldType_String);
  AddField(b->dc, "data.items[].v", dcn::FieldType_Float);
  auto e = WithShippedComponents(b);
  const std::string task = e->GetTasks()[0]->ID;
  const std::string root = e->GetTasks()[0]->_rootGroupKey();
  EXPECT_EQ(Msg(e->AddOperand("unknown", -1, OperandKind_Const, "^")), "运算符 \"^\" 非法，应为 + - * / % 之一");
  ASSERT_EQ(*e->AddOperand(root, -1, OperandKind_Const, ""), "");
  const std::string sub = *e->AddOperand(root, 0, OperandKind_Group, "*");
  ASSERT_EQ(sub.size(), 36u);
  EXPECT_EQ(e->GetGroup(sub)->ParentGroupKey, root);
  EXPECT_EQ(Msg(e->AddOperand(sub, -1, OperandKind_Field, "")), "ok");
  ASSERT_EQ(Msg(e->SetOperandField(sub, 0, "data.n")), "ok");
  EXPECT_EQ(Regs(b->dc, "data.n"), (std::vector<std::string>{"other/sys/1", "n1/" + sub + "/1"}));
  ASSERT_EQ(Msg(e->SetOperandSign(root, 0, "-")), "ok");
  // Replacing the sub-formula keeps operator and sign and drops its reads.
  ASSERT_EQ(Msg(e->SetOperandConst(root, 0, 2)), "ok");
  EXPECT_EQ(ToJsonText(*e->Spec()->Tasks[0]->Formula->Root->Operands[0]),
            R"({"op":"*","sign":"-","kind":"const","const":2})");
  EXPECT_EQ(Regs(b->dc, "data.n"), (std::vector<std::string>{"other/sys/1"}));

  struct Case {
    const char* name;
    std::function<platform::Status()> call;
    const char* want;
  };
  const Case cases[] = {
      {"string field", [&] { return e->SetOperandField(root, 0, "data.s"); },
       "字段 \"data.s\" 类型为 string，不是可计算类型（int/long/float）"},
      {"missing container before index", [&] { return e->SetOperandField(root, 9, "data.x.y"); },
       "字段路径 \"data.x.y\" 在数据契约中不存在"},
      {"index", [&] { return e->SetOperandConst(root, 5, 1); }, "操作数索引 5 越界"},
      {"conversion input", [&] { return e->SetOperandConvert(root, 0, "StringToInt", "data.n"); },
       "字段 \"data.n\" 类型为 int，与转换函数 \"StringToInt\" 要求的输入类型 string 不匹配"},
      {"conversion to text", [&] { return e->SetOperandConvert(root, 0, "IntToString", "data.n"); },
       "转换函数 \"IntToString\" 的输出类型 string 不是可计算类型"},
      {"not a conversion", [&] { return e->SetOperandConvertFn(root, 0, "StringToInt"); },
       "第 1 个操作数不是转换操作数（当前类型 常量）"},
      {"text function", [&] { return e->SetOperandStringFunc(root, 0, "Upper"); },
       "字符串处理函数 \"Upper\" 的输出类型 string 不能参与数值运算"},
      {"sign", [&] { return e->SetOperandSign(root, 0, "*"); }, "符号 \"*\" 非法，应为 + 或 -"},
      {"empty sign", [&] { return e->SetOperandSign(root, 0, ""); }, "符号不能为空，应为 + 或 -"},
      {"empty op", [&] { return e->SetOperandOp(root, 0, ""); }, "运算符不能为空，应为 + - * / % 之一"},
      {"string layer", [&] { return e->AddStrOperand(root, -1, StrOperandKind_Const); },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.want) {
      EXPECT_EQ(Msg(c.call()), fmt::format("算式层 \"{}\" 是数值算式层，请使用数值操作数接口", root));
      continue;
    }
    EXPECT_EQ(Msg(c.call()), c.want);
  }

  // A string function in a numeric formula: arguments follow its parameters.
  ASSERT_TRUE(e->AddOperand(root, -1, OperandKind_StringFunc, "+"));
  ASSERT_EQ(Msg(e->SetOperandStringFunc(root, 2, "Contains")), "ok");
  const auto* fn = static_cast<const OperandStringFunc*>(e->Spec()->Tasks[0]->Formula->Root->Operands[2].get());
  ASSERT_EQ(fn->Args.size(), 2u);
  const std::string argKey = fn->Args[0]->DcfieldholderKey;
  ASSERT_EQ(Msg(e->SetOperandStringFunc(root, 2, "Contains")), "ok");
  EXPECT_EQ(fn->Args[0]->DcfieldholderKey, argKey);
  auto view = e->GetGroup(argKey);
  EXPECT_EQ(view->Kind, "string");
  EXPECT_EQ(view->Connector, "+");
  EXPECT_EQ(view->ParentGroupKey, root);
  EXPECT_EQ(Msg(e->AddOperand(argKey, -1, OperandKind_Const, "")),
            fmt::format("算式层 \"{}\" 是字符串算式层，请使用字符串操作数接口", argKey));

  // Aggregates: anywhere in a top-level task, never in a step.
  const std::string perItem = *e->AddOperand(root, -1, OperandKind_Aggregate, "+");
  EXPECT_EQ(e->GetGroup(perItem)->ParentGroupKey, root);
  EXPECT_EQ(Msg(e->SetOperandAggregateFn(root, 3, "Join")),
            "规约函数 \"Join\" 的输出类型 string 不是可计算类型（int/long/float），不能用于数值算式里的聚合操作数");
  EXPECT_EQ(Msg(e->SetOperandAggregateFn(root, 3, "Count")), "ok");
  EXPECT_EQ(Msg(e->SetOperandAggregateArray(root, 3, "data.n")), "聚合操作数的数组 \"data.n\" 在数据契约中不存在");
  EXPECT_EQ(Msg(e->SetOperandAggregateArray(root, 3, "data.items")), "ok");
  const std::string arr = *e->AddArrayTask();
  ASSERT_EQ(Msg(e->SetArrayPath(arr, "data.items")), "ok");
  const std::string step = *e->AddStep(arr, "compute");
  EXPECT_EQ(Msg(e->AddOperand((*e->GetTaskSpec(step))->_rootGroupKey(), -1, OperandKind_Aggregate, "")),
            "聚合操作数仅支持标量上下文（当前任务锚定在数组 \"data.items\" 上）");
  (void)task;
}

// Input fields made while picking an operand: held by the reading layer like
// the fields its operands read, so removing the operand releases them.
TEST(OperandEditingTest, InputFieldsMadeForALayer) {
  auto b = std::make_shared<Backend>();
  AddField(b->dc, "data.items[].v", dcn::FieldType_Float);
  auto e = WithShippedComponents(b);
  const std::string root = e->GetTasks()[0]->_rootGroupKey();
  struct Case {
    const char* name;
    std::string group, container, field, type;
    const char* want;
  };
  const Case refused[] = {
      {"unknown layer", "x", "data", "n", "int", "算式层 \"x\" 不存在"},
      {"unknown type", root, "data", "n", "nonsense", "不支持的字段类型: nonsense"},
      {"no name", root, "data", "", "int", "containerPath/field 不能为空"},
      {"data inside", root, "data.data", "n", "int", "字段路径 \"data.data.n\" 非法：\"data\" 只能作为数据合约根名出现在首段"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Msg(e->AddInputField(c.group, c.container, c.field, c.type)), c.want);
  }
  // A field inside an array and one under a new object, each then read.
  EXPECT_EQ(*e->AddInputField(root, "data.items", "price", "int"), "data.items.price");
  EXPECT_EQ(*e->AddInputField(root, "data.order", "qty", "long"), "data.order.qty");
  EXPECT_EQ(Regs(b->dc, "data.items.price"), (std::vector<std::string>{"n1/" + root + "/1"}));
  ASSERT_TRUE(e->AddOperand(root, -1, OperandKind_Field, ""));
  ASSERT_EQ(Msg(e->SetOperandField(root, 0, "data.order.qty")), "ok");
  EXPECT_EQ(Regs(b->dc, "data.order.qty"), (std::vector<std::string>{"n1/" + root + "/1"}));
  ASSERT_EQ(Msg(e->RemoveOperand(root, 0)), "ok");
  EXPECT_EQ(Regs(b->dc, "data.order.qty"), (std::vector<std::string>{"missing"}));
  EXPECT_EQ(Regs(b->dc, "data.order"), (std::vector<std::string>{"missing"}));
  // A name taken by a field of another type is refused.
  EXPECT_EQ(Msg(e->AddInputField(root, "data.items", "v", "int")).rfind("新建字段 \"v\" 失败：", 0), 0u);
}

// Sub-formulas and string-function arguments nest only as deep as the chart
// storing them can be read back: the edit that would go past it is refused
// and undone, and the deepest settings allowed survive their stored form.
TEST(OperandEditingTest, NestingStopsWhereTheStoredChartCouldNotBeRead) {
  struct Case {
    const char* name;
    const char* kind;
    // Nests one level below `key`: the new layer's key, or the refusal.
    std::function<platform::Result<std::string>(ComputeExecutor&, const std::string& key)> nest;
  };
  const Case cases[] = {
      {"groups", "compute",
       [](ComputeExecutor& e, const std::string& key) { return e.AddOperand(key, -1, OperandKind_Group, "+"); }},
      {"string arguments", "string",
       [](ComputeExecutor& e, const std::string& key) -> platform::Result<std::string> {
         TRY(e.AddStrOperand(key, -1, StrOperandKind_Func));
         TRY(e.SetStrFunc(key, 0, "Concat"));
         // The key of the function's first argument, from the layer's view.
         TRY_ASSIGN(const GroupView view, e.GetGroup(key));
         const std::string& op = view.Operands.at(0);
         const std::string_view marker = R"("dcfieldholderKey":")";
         const size_t at = op.find(marker);
         if (at == std::string::npos) return platform::Errorf("no argument layer in {}", op);
         return op.substr(at + marker.size(), 36);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto b = std::make_shared<Backend>();
    auto e = WithShippedComponents(b);
    const std::string task = *e->AddTask(k.kind);
    std::string key = (*e->GetTaskSpec(task))->_rootGroupKey();
    platform::Result<std::string> nested;
    int levels = 0;
    while ((nested = k.nest(*e, key))) {
      key = *nested;
      ASSERT_LT(++levels, 1000);
    }
    EXPECT_TRUE(nested.error().message().starts_with("嵌套层数过深：")) << nested.error().message();
    EXPECT_GT(levels, 100);
    // Nothing of the refused level stayed: the last layer is as it was made
    // (a string layer keeps the function operand, without its arguments).
    const std::string text = ToJsonText(*e->Spec());
    const size_t depth = fcc::kExecConfigDepth + fcc::JsonNestingDepth(text);
    EXPECT_LE(depth, 1000u);
    EXPECT_GT(depth, 994u);
    // Stored as the chart stores it, and read back whole.
    auto config = e->Config();
    ASSERT_TRUE(config);
    auto again = std::make_shared<ComputeExecutor>(std::make_shared<Backend>());
    ASSERT_TRUE(again->LoadConfig(config));
    EXPECT_EQ(ToJsonText(*again->Spec()), text);
  }
}

TEST(StrOperandEditingTest, StringOperandsAndArguments) {
  auto b = std::make_shared<Backend>();
  AddField(b->dc, "data.code", dcn::FieldType_ID);
  AddField(b->dc, "data.n", dcn::FieldType_Int);
  AddField(b->dc, "data.big", dcn::FieldType_Long);
  AddField(b->dc, "data.sep", dcn::FieldType_String);
  AddField(b->dc, "data.items[].name", dcn::FieldType_String);
  auto e = WithShippedComponents(b);
  const std::string task = *e->AddTask("string");
  const std::string root = (*e->GetTaskSpec(task))->_rootGroupKey();
  ASSERT_EQ(Msg(e->AddStrOperand(root, -1, StrOperandKind_Field)), "ok");
  EXPECT_EQ(Msg(e->SetStrField(root, 0, "data.code")), "ok");
  EXPECT_EQ(Msg(e->SetStrField(root, 0, "data.n")),
            "字段 \"data.n\" 类型为 int，不是字符串类型（string/id），请改用「转换」并挂一个转字符串函数");
  EXPECT_EQ(Msg(e->SetStrConvert(root, 0, "IntToString", "data.big")),
            "字段 \"data.big\" 类型为 long，与转换函数 \"IntToString\" 要求的输入类型 int 不匹配");
  EXPECT_EQ(Msg(e->SetStrConvert(root, 0, "StringToInt", "data.code")),
            "转换函数 \"StringToInt\" 的输出类型 int 不是字符串");
  EXPECT_EQ(Msg(e->SetStrFunc(root, 0, "Concat")), "第 1 个操作数不是字符串函数操作数（当前类型 字段）");

  ASSERT_EQ(Msg(e->AddStrOperand(root, -1, StrOperandKind_Func)), "ok");
  EXPECT_EQ(Msg(e->SetStrFunc(root, 1, "Length")),
            "函数 \"Length\" 的输出类型 int 不是字符串，不能在字符串任务里作为操作数");
  ASSERT_EQ(Msg(e->SetStrFunc(root, 1, "Repeat")), "ok");
  const auto* f = static_cast<const StrOperandFunc*>((*e->GetTaskSpec(task))->Str->Root->Operands[1].get());
  ASSERT_EQ(f->Args.size(), 2u);
  EXPECT_EQ(f->Args[0]->Kind, StrArgKind_String);
  EXPECT_EQ(f->Args[1]->Kind, StrArgKind_Number);
  // The number argument is a numeric layer with numeric editing.
  EXPECT_EQ(Msg(e->AddOperand(f->Args[1]->Num->DcfieldholderKey, -1, OperandKind_Const, "")), "ok");
  EXPECT_EQ(e->GetGroup(f->Args[1]->Num->DcfieldholderKey)->Kind, "string");
  EXPECT_EQ(Msg(e->AddStrFuncArg(root, 1, -1)), "函数 \"Repeat\" 的形参个数固定（2 个），不能增加实参");
  ASSERT_EQ(Msg(e->SetStrFunc(root, 1, "Concat")), "ok");
  EXPECT_EQ(Msg(e->RemoveStrFuncArg(root, 1, 0)), "函数 \"Concat\" 至少需要 1 个实参");
  ASSERT_EQ(Msg(e->AddStrFuncArg(root, 1, -1)), "ok");
  EXPECT_EQ(f->Args.size(), 2u);
  EXPECT_EQ(f->Args[1]->Kind, StrArgKind_String);
  EXPECT_EQ(Msg(e->RemoveStrFuncArg(root, 1, 5)), "实参索引 5 越界");
  EXPECT_EQ(Msg(e->RemoveStrFuncArg(root, 1, 0)), "ok");

  // A string aggregate's extra argument is held by the layer holding it.
  ASSERT_EQ(Msg(e->AddStrOperand(root, -1, StrOperandKind_Aggregate)), "ok");
  EXPECT_EQ(Msg(e->SetStrAggregateFn(root, 2, "Count")),
            "规约函数 \"Count\" 的输出类型 int 不是字符串，不能用于字符串算式里的聚合操作数");
  EXPECT_EQ(Msg(e->SetStrAggregateFn(root, 2, "Join")), "ok");
  EXPECT_EQ(Msg(e->SetStrAggregateArray(root, 2, "data.items")), "ok");
  auto arg = _unmarshalStrOperand(*platform::ParseJson(R"({"kind":"field","path":"data.sep"})"));
  ASSERT_EQ(Msg(e->SetStrAggregateArg(root, 2, std::move(*arg))), "ok");
  EXPECT_EQ(Regs(b->dc, "data.sep"), (std::vector<std::string>{"other/sys/1", "n1/" + root + "/1"}));
  ASSERT_EQ(Msg(e->SetStrAggregateArg(root, 2, nullptr)), "ok");
  EXPECT_EQ(Regs(b->dc, "data.sep"), (std::vector<std::string>{"other/sys/1"}));

  // Reading a field that does not exist yet creates the objects on the way.
  ASSERT_EQ(Msg(e->AddStrOperand(root, -1, StrOperandKind_Const)), "ok");
  e->_registerRef(_refKey("data.order.amount", root));
  EXPECT_EQ(Regs(b->dc, "data.order"), (std::vector<std::string>{"n1/" + root + "/1"}));
  EXPECT_EQ(Regs(b->dc, "data.order.amount"), (std::vector<std::string>{"n1/" + root + "/1"}));
  e->_unregisterRef(_refKey("data.order.amount", root));
  EXPECT_EQ(Regs(b->dc, "data.order"), std::vector<std::string>{"missing"});
  e->_registerRef(_refKey("data..x", root));
  e->_registerRef(_refKey("data.a.data.x", root));
  EXPECT_EQ(Regs(b->dc, "data.a"), std::vector<std::string>{"missing"});
}

}  // namespace
}  // namespace flowchart::flowchartexecutors::valueprocessexecutor
