// Test organization:
//   StartExecutorTest     loading the run's input, identity and settings
//   EndpointHandlerTest   the endpoint's replies: output forms, failures
#include "flowchart/flowchartexecutors/startexecutor/start_executor.h"

#include <gtest/gtest.h>

#include "datacontract/data_board.h"
#include "flowchart/flowchart/engine.h"
#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchartexecutors/endexecutor/end_executor.h"

namespace flowchart::flowchartexecutors::startexecutor {
namespace {

TEST(StartExecutorTest, LoadsTheRunsInput) {
  StartExecutor start;
  EXPECT_EQ(start.Name(), "__start__");
  EXPECT_EQ(start.NodeKind(), fcc::Start);
  EXPECT_TRUE(start.Config()->empty());
  EXPECT_TRUE(start.Validate());

  fcc::ExecutionContext ctx;
  EXPECT_EQ(start.Execute(ctx).error().message(), "DataBoard 未就绪");

  auto dc = datacontract::NewDataContract();
  ctx.DataContract = dc;
  ctx.DataBoard = dc->NewDataBoard();
  ctx.Input = R"({"a":[1,"x"]})";
  ASSERT_EQ(*start.Execute(ctx), "");
  EXPECT_EQ(*ctx.DataBoard->GetData(), R"({"a":[1,"x"]})");

  // An empty body loads as "{}"; a body that is no object is refused.
  ctx.DataBoard = dc->NewDataBoard();
  ctx.Input.clear();
  EXPECT_TRUE(start.Execute(ctx));
  ctx.DataBoard = dc->NewDataBoard();
  ctx.Input = "[1]";
  EXPECT_FALSE(start.Execute(ctx));
}

struct Reply {
  int status;
  std::string contentType;
  std::string body;
};

Reply Serve(fcc::ExecuteChart run, std::string body, bool bodyFailed = false) {
  StartExecutor start;
  auto handler = *start.BuildHandler(std::move(run));
  platform::Request req;
  req.method = "POST";
  req.path = "/app/h";
  req.body = std::move(body);
  if (bodyFailed) req.body_error = platform::Error("too large");
  platform::Response resp;
  handler(req, resp);
  return {resp.status, std::string(resp.headers.Get("Content-Type")), resp.body};
}

fcc::ExecuteChart Output(std::string out) {
  return [out](std::string_view) -> platform::Result<std::string> { return out; };
}

TEST(EndpointHandlerTest, Outputs) {
  struct Case {
    const char* name;
    const char* output;
    const char* want;
  };
  const Case kCases[] = {
      {"object", R"({"a":"\u003c\u0026\u003e","b":1.5})", R"({"a":"\u003c\u0026\u003e","b":1.5})" "\n"},
      {"list", "[1,2]", "[1,2]\n"},
      {"null", "null", "null\n"},
      {"empty", "", "{}\n"},
      {"not JSON", "oops", "{}\n"},
      {"cut off", R"({"a":)", "{}\n"},
      {"invalid UTF-8", "\"\xff\"", "{}\n"},
      // Outputs come from the server's JSON writer and are sent as they are:
      // an integer the board holds exactly stays exact.
      {"big integer", "12345678901234567891", "12345678901234567891\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reply r = Serve(Output(c.output), "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(r.body, c.want);
  }
}

TEST(EndpointHandlerTest, Failures) {
  std::string seen;
  auto echo = [&seen](std::string_view body) -> platform::Result<std::string> {
    seen = body;
    return std::string(body);
  };
  Reply ok = Serve(echo, R"({"x":1})");
  EXPECT_EQ(seen, R"({"x":1})");
  EXPECT_EQ(ok.body, "{\"x\":1}\n");

  Reply unread = Serve(echo, "", /*bodyFailed=*/true);
  EXPECT_EQ(unread.status, 400);
  EXPECT_EQ(unread.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(unread.body, "读取请求体失败\n");

  Reply failed = Serve([](std::string_view) -> platform::Result<std::string> { return platform::Errorf("坏了"); }, "{}");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(failed.body, "执行失败：坏了\n");
}

TEST(EndpointHandlerTest, RepliesInTheServersOwnForm) {
  // start -> end with the built-in executors: whatever the body's layout,
  // the reply is compact JSON with sorted keys and escaped text, and numbers
  // read from the body are doubles.
  auto registry = fcc::NewExecutorRegistry();
  ASSERT_TRUE(registry->Register(std::make_shared<StartExecutorFactory>(), "start"));
  ASSERT_TRUE(registry->Register(std::make_shared<endexecutor::EndExecutorFactory>(), "end"));
  auto chart = ::flowchart::flowchart::NewFlowChart("c", registry, fcc::NewComponentRegistry());
  ASSERT_TRUE(chart->Start()->CreateExecutor("start"));
  ASSERT_TRUE(chart->End()->CreateExecutor("end"));
  chart->Start()->ConnectTo("__end__");
  auto plan = *::flowchart::flowchart::NewEnginePlan(chart);
  auto run = [plan](std::string_view body) -> platform::Result<std::string> {
    ::flowchart::flowchart::FlowEngine engine(plan);
    engine.SetInput(std::string(body));
    TRY(engine.Execute());
    return std::string(engine.OutputJSON().value_or("{}"));
  };
  // An integer a double cannot hold comes back exactly as it was sent.
  Reply r = Serve(run, "{ \"b\": 1.50,\n \"a\": \"<&>\", \"n\": 12345678901234567891 }");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"a\":\"\\u003c\\u0026\\u003e\",\"b\":1.5,\"n\":12345678901234567891}\n");
  EXPECT_EQ(Serve(run, "").body, "{}\n");
  EXPECT_EQ(Serve(run, "[1]").body.rfind("执行失败：", 0), 0u);
}

}  // namespace
}  // namespace flowchart::flowchartexecutors::startexecutor
