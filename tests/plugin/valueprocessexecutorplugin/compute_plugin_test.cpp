// Test organization:
//   ComputePluginTest   start-up hooks; the route template
//                       (bodies, the back-end, executors of other kinds),
//                       replies of the read routes, X-Persist of the writes
#include "plugin/valueprocessexecutorplugin/computeexec/compute_plugin.h"

#include <gtest/gtest.h>

#include <map>

#include "flowchart/flowchartexecutors/endexecutor/end_executor.h"
#include "flowchart/flowchartexecutors/typeconvertcomponent/converter.h"

namespace plugin::valueprocessexecutorplugin::computeexec {
namespace {

// One object plays both back-end roles, so the same pointer can be given to DesInit and RunInit.
// Only GetExecutor does real work; the other lookups answer with nothing or an error.
struct FakeBackend : fcc::ComponentBackend, plugincontract::ExecutorBackend {
  std::optional<fcc::ExecutorOwner> LookupExecutor(const std::string&) const override { return std::nullopt; }
  platform::Result<std::shared_ptr<fcc::ConditionNodeBackend>> GetConditionNodeBackend(const std::string&,
                                                                                        const std::string&) override {
    return platform::Errorf("unused");
  }
  platform::Result<std::shared_ptr<fcc::Executor>> GetExecutor(const std::string& handlerID,
                                                               const std::string& nodeID) override {
    // Apart from this check the handler ID is ignored: any text that is not empty finds the same
    // nodes. The check comes first, so a request naming neither handler nor node is told about the
    // handler.
    if (handlerID.empty()) return platform::Errorf("handlerID 不能为空");
    auto it = executors.find(nodeID);
    if (it == executors.end()) return platform::Errorf("节点 \"{}\" 不存在", nodeID);
    return it->second;
  }
  std::map<std::string, std::shared_ptr<fcc::Executor>> executors;
};

// What the tests compare of a response; `persist` is the X-Persist header, empty where the route
// asked for no saving.
struct Reply {
  int status;
  std::string body;
  std::string persist;
};

class ComputePluginTest : public ::testing::Test {
 protected:
  // Sets up node "c" with the compute executor and node "e" with an executor of another kind. The
  // plug-in is not given the back-end here, so that StartUp can see the routes refuse first; a
  // test that needs it calls DesInit itself.
  void SetUp() override {
    // The cast to the concrete type lets the tests look into Spec(). The map shares this pointer,
    // so a change made through a route shows in compute_ at once.
    compute_ = std::dynamic_pointer_cast<vpe::ComputeExecutor>(*plugin_.NewDefault(nullptr));
    backend_->executors["c"] = compute_;
    backend_->executors["e"] = std::make_shared<flowchart::flowchartexecutors::endexecutor::EndExecutor>(nullptr);
    // Fetched before DesInit, yet expected to work after it, so the handler has to look for the
    // back-end on each request and not when it is created.
    api_ = plugin_.APIHandler();
  }

  // Calls the route handler directly, without a server; the path is therefore only the part after
  // the plug-in's own prefix.
  Reply Call(std::string_view path, std::string body, std::string method = "POST") {
    platform::Request req;
    req.method = std::move(method);
    req.path = std::string(path);
    req.body = std::move(body);
    platform::Response resp;
    api_(req, resp);
    return {resp.status, resp.body, std::string(resp.headers.Get("X-Persist"))};
  }

  computeExecutorPlugin plugin_;
  platform::Handler api_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::shared_ptr<vpe::ComputeExecutor> compute_;
};

TEST_F(ComputePluginTest, StartUp) {
  // A new executor starts with one task, which the cases in Routes rely on when they read
  // Tasks[0].
  EXPECT_EQ(compute_->Spec()->Tasks.size(), 1u);
  EXPECT_EQ(NewPlugins().size(), 1u);

  // Before design initialisation every route refuses.
  EXPECT_EQ(Call("/Tasks", R"({"handlerID":"h","nodeId":"c"})").body,
            "{\"error\":\"框架上下文未初始化，无法获取值处理节点 backend\"}\n");
  ASSERT_TRUE(plugin_.DesInit(backend_));
  ASSERT_TRUE(plugin_.RunInit(backend_));
  EXPECT_EQ(Call("/Tasks", R"({"handlerID":"h","nodeId":"c"})").status, 200);
}

// Order matters: the table runs while the node is still as it was created, since its group case
// expects no operands and its converter case no converter. The writes and SetComponents come after
// it.
TEST_F(ComputePluginTest, Routes) {
  ASSERT_TRUE(plugin_.DesInit(backend_));
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    const char* method;
    int status;
    std::string reply;
  };
  // The IDs are generated, so they are taken from the executor to let the replies be compared as
  // whole texts.
  const std::string task = compute_->Spec()->Tasks[0]->ID;
  const std::string root = compute_->Spec()->Tasks[0]->_rootGroupKey();
  // The rows with GET and PUT also get as far as the body check, so the method alone does not turn
  // a request away. Kinds are matched with their letter case: "Const" is unknown although "const"
  // is a kind.
  const Case cases[] = {
      {"no body", "/Tasks", "", "GET", 400, "{\"error\":\"无效的请求 JSON\"}\n"},
      {"no handler", "/Tasks", "{}", "POST", 400, "{\"error\":\"handlerID 不能为空\"}\n"},
      {"index as text", "/AddOperand", R"({"handlerID":"h","nodeId":"c","index":"1","kind":"const"})", "PUT", 400,
       "{\"error\":\"无效的请求 JSON\"}\n"},
      {"other executor", "/Tasks", R"({"handlerID":"h","nodeId":"e"})", "POST", 400,
       "{\"error\":\"节点 \\\"e\\\" 未使用值处理执行器\"}\n"},
      {"kind in other case", "/AddOperand", R"({"handlerID":"h","nodeId":"c","kind":"Const"})", "POST", 400,
       "{\"error\":\"未知的操作数类型 \\\"Const\\\"\"}\n"},
      {"string kind", "/AddStrOperand", R"({"handlerID":"h","nodeId":"c","kind":""})", "POST", 400,
       "{\"error\":\"未知的字符串操作数类型 \\\"\\\"\"}\n"},
      {"validate without contract", "/Validate", R"({"handlerID":"h","nodeId":"c"})", "POST", 200,
       "{\"errors\":[\"数据契约不可用\"]}\n"},
      {"no converter", "/ConvertFuncs", R"({"handlerID":"h","nodeId":"c"})", "POST", 200,
       "{\"available\":false,\"funcs\":[]}\n"},
      {"tasks", "/Tasks", R"({"handlerID":"h","nodeId":"c"})", "POST", 200,
       "{\"tasks\":[{\"id\":\"" + task + "\",\"kind\":\"compute\"}]}\n"},
      {"group", "/Group", R"({"handlerID":"h","nodeId":"c","groupKey":""})", "POST", 200,
       "{\"taskId\":\"" + task + "\",\"kind\":\"compute\",\"groupKey\":\"" + root +
           "\",\"parentGroupKey\":\"\",\"connector\":\"\",\"operands\":null}\n"},
      {"unknown layer", "/Group", R"({"handlerID":"h","nodeId":"c","groupKey":"x"})", "POST", 400,
       "{\"error\":\"算式层 \\\"x\\\" 不存在\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Call(c.path, c.body, c.method);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    // Neither a read nor a refused write may ask for the flow chart to be saved.
    EXPECT_EQ(r.persist, "");
  }
  // An unknown path gives 404, while a known route that refuses its arguments gives 400.
  EXPECT_EQ(Call("/Nope", "{}").status, 404);

  // Writes: the new IDs in the reply, X-Persist, the change in place.
  Reply add = Call("/AddOperand", R"({"handlerID":"h","nodeId":"c","groupKey":")" + root +
                                      R"(","index":-1,"kind":"group"})");
  EXPECT_EQ(add.status, 200);
  // A write that succeeded asks through this header for the flow chart to be saved; without it the
  // change would exist only in the executor in memory.
  EXPECT_EQ(add.persist, R"({"saveflowchart":true})");
  // The key of the new layer is generated, so only the text around it can be compared.
  EXPECT_TRUE(add.body.starts_with("{\"groupKey\":\"") && add.body.ends_with("\",\"status\":\"ok\"}\n")) << add.body;
  Reply rename = Call("/RenameTask", R"({"handlerID":"h","nodeId":"c","taskId":")" + task + R"(","name":"合计"})");
  EXPECT_EQ(rename.body, "{\"status\":\"ok\"}\n");
  // Read from the executor itself: the reply says only "ok" and would not show whether the name
  // was changed.
  EXPECT_EQ(compute_->Spec()->Tasks[0]->Name, "合计");
  Reply added = Call("/AddTask", R"({"handlerID":"h","nodeId":"c","kind":"string"})");
  EXPECT_TRUE(added.body.starts_with("{\"status\":\"ok\",\"taskId\":\"")) << added.body;
  // An argument that does not read as a string operand is refused.
  Reply arg = Call("/SetStrAggregateArg", R"({"handlerID":"h","nodeId":"c","arg":{"kind":1}})");
  // The request names no task either, but the argument fails while it is read, so the reply is
  // about its kind. The message puts the outer context before the inner cause.
  EXPECT_EQ(arg.body,
            "{\"error\":\"解析字符串操作数失败：字符串操作数类型必须是字符串：json: cannot unmarshal number into Go "
            "value of type string\"}\n");

  // With the converter the catalogue lists every conversion with its
  // description.
  compute_->SetComponents(vpe::_adaptConverter(std::make_shared<flowchart::flowchartexecutors::typeconvertcomponent::Converter>()),
                          nullptr, nullptr);
  Reply funcs = Call("/ConvertFuncs", R"({"handlerID":"h","nodeId":"c"})");
  // Searches for one whole entry, so the test does not depend on the order of the list or on which
  // other conversions it has.
  EXPECT_NE(funcs.body.find(R"({"name":"FloatToInt","input":"float","output":"int","outputLabel":"整数",)"
                            R"("outputIsString":false,"desc":"计算结果转整数（四舍五入，写回 int 字段用）"})"),
            std::string::npos)
      << funcs.body;
}

}  // namespace
}  // namespace plugin::valueprocessexecutorplugin::computeexec
