// Test organization:
//   EndExecutorTest   settings (defaults, loading, setting), validation of
//                     the output path against the contract, running
#include "flowchart/flowchartexecutors/endexecutor/end_executor.h"

#include <gtest/gtest.h>

#include "datacontract/data_board.h"
#include "platform/json.h"

namespace flowchart::flowchartexecutors::endexecutor {
namespace {

// Stands in for the node that owns the executor. dc starts null and can be assigned after the
// executor is built, so one executor can be tested without a contract and then with one.
struct Backend : fcc::NodeBackend {
  std::shared_ptr<datacontract::DataContract> dc;
  std::shared_ptr<datacontract::DataContract> DataContract() const override { return dc; }
  std::string NodeID() const override { return "__end__"; }
  int64_t Version() const override { return 0; }
};

// Folds success into "ok", so passing and failing cases share one table and one comparison.
std::string Msg(const platform::Status& s) { return s ? std::string("ok") : s.error().message(); }

TEST(EndExecutorTest, Settings) {
  EndExecutorFactory factory;
  auto fresh = std::dynamic_pointer_cast<EndExecutor>(*factory.NewDefault(nullptr));
  EXPECT_EQ(fresh->OutputPath(), "data");
  EXPECT_EQ(platform::ToJson(platform::Value(fresh->Config())), R"({"outputPath":"data"})");
  EXPECT_EQ(fresh->Name(), "webapiendexecutorplugin");

  struct Case {
    const char* name;
    platform::MapPtr config;
    const char* want;
  };
  // Loading never fails on these settings: a missing, blank or non-text path falls back to "data".
  // The trimmed case ends in U+00A0, so trimming has to cover the no-break space as well as ASCII
  // blanks.
  const Case kCases[] = {
      {"none", nullptr, "data"},
      {"trimmed", platform::MakeMap({{"outputPath", " \tdata.order\u00a0"}}), "data.order"},
      {"blank", platform::MakeMap({{"outputPath", "   "}}), "data"},
      {"not text", platform::MakeMap({{"outputPath", 3}}), "data"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto e = std::dynamic_pointer_cast<EndExecutor>(*factory.Create(c.config, nullptr));
    EXPECT_EQ(e->OutputPath(), c.want);
  }

  // Unlike loading, setting a blank path is an error, and the path held before must survive it.
  EXPECT_EQ(Msg(fresh->SetOutputPath("  ")), "输出节点路径不能为空");
  EXPECT_EQ(fresh->OutputPath(), "data");
  EXPECT_EQ(Msg(fresh->SetOutputPath(" data.x ")), "ok");
  EXPECT_EQ(fresh->OutputPath(), "data.x");
  // The path is "data.x" at this point, so reading "data" afterwards proves a reset and not just
  // an untouched default.
  fresh->Clear();
  EXPECT_EQ(fresh->OutputPath(), "data");
}

TEST(EndExecutorTest, Validate) {
  auto backend = std::make_shared<Backend>();
  EndExecutor e(backend);
  // The same executor validates against a contract further down, so the contract must be fetched
  // from the backend on each call, not kept from construction.
  EXPECT_EQ(Msg(e.Validate()), "结束节点执行器缺少数据合约上下文");

  // data.items[] {row {v}}, data.order {}
  backend->dc = datacontract::NewDataContract();
  auto root = backend->dc->ParamDefinor();
  auto items = *root.AddSubDefinor("n", "h", "items", datacontract::ParamDefinorType_Array,
                                   datacontract::ParamInputType_ProcessorFilled);
  auto row = *items.AddSubDefinor("n", "h", "row", datacontract::ParamDefinorType_Object,
                                  datacontract::ParamInputType_ProcessorFilled);
  ASSERT_TRUE(row.AddParam("n", "h", "v", datacontract::FieldType_Int, datacontract::ParamInputType_ProcessorFilled));
  ASSERT_TRUE(root.AddParam("n", "h", "name", datacontract::FieldType_String,
                            datacontract::ParamInputType_ProcessorFilled));

  struct Case {
    const char* path;
    const char* want;
  };
  // Only the levels above the output node may not be arrays: "data.items" ends at the array and
  // passes, while "data.items.row" has to pass through it and is refused. "data.name" is declared,
  // but as a plain field it gets the same outer message as a missing node, with the lookup's own
  // reason after it.
  const Case kCases[] = {
      {"data", "ok"},
      {"data.items", "ok"},
      {"data.items.row", "输出节点 \"data.items.row\" 的上级路径中不能包含数组"},
      {"data.nope", "输出节点 \"data.nope\" 在数据合约中不存在：节点不存在：data.nope"},
      {"data.name", "输出节点 \"data.name\" 在数据合约中不存在：节点 data.name 不是对象或数组节点，不具备参数定义能力"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    // Setting checks only for blank text, so even "data.nope" is accepted here and is refused
    // later by Validate.
    ASSERT_TRUE(e.SetOutputPath(c.path));
    EXPECT_EQ(Msg(e.Validate()), c.want);
  }
}

TEST(EndExecutorTest, Execute) {
  auto backend = std::make_shared<Backend>();
  backend->dc = datacontract::NewDataContract();
  auto order = *backend->dc->ParamDefinor().AddSubDefinor("n", "h", "order", datacontract::ParamDefinorType_Object,
                                                           datacontract::ParamInputType_UserInput);
  ASSERT_TRUE(order.AddParam("n", "h", "id", datacontract::FieldType_Float, datacontract::ParamInputType_UserInput));
  EndExecutor e(backend);
  fcc::ExecutionContext ctx;
  // The context has neither contract nor board yet, which must come back as an error.
  EXPECT_EQ(e.Execute(ctx).error().message(), "执行上下文或数据板为空");

  ctx.DataContract = backend->dc;
  ctx.DataBoard = backend->dc->NewDataBoard();
  // "other" is not declared in the contract, yet output from "data" still carries it.
  ASSERT_TRUE(ctx.DataBoard->LoadData(R"({"order":{"id":7},"other":1})"));
  ASSERT_TRUE(e.Execute(ctx));
  EXPECT_EQ(ctx.Output, R"({"order":{"id":7},"other":1})");
  // The board is not reloaded: the second run reads the same data, and its narrower result
  // replaces ctx.Output.
  ASSERT_TRUE(e.SetOutputPath("data.order"));
  ASSERT_TRUE(e.Execute(ctx));
  EXPECT_EQ(ctx.Output, R"({"id":7})");
}

}  // namespace
}  // namespace flowchart::flowchartexecutors::endexecutor
