// Test organization:
//   EndPluginTest   identity and page files; the design routes: methods,
//                   bodies, lookups through the back-end, setting the path
#include "core/webapiendexecutorplugin/end_executor_plugin.h"

#include <gtest/gtest.h>

#include <map>

#include "flowchart/flowchartexecutors/startexecutor/start_executor.h"

namespace core::webapiendexecutorplugin {
namespace {

using flowchart::flowchartexecutors::endexecutor::EndExecutor;

// The core's executor lookup, over executors by "handler/node".
struct FakeBackend : fcc::ComponentBackend, plugincontract::ExecutorBackend {
  std::optional<fcc::ExecutorOwner> LookupExecutor(const std::string&) const override { return std::nullopt; }
  platform::Result<std::shared_ptr<fcc::ConditionNodeBackend>> GetConditionNodeBackend(const std::string&,
                                                                                        const std::string&) override {
    return platform::Errorf("unused");
  }
  // Keys join the two IDs with a slash, as in "h1/__end__". The rows "no handler" and "unknown
  // node" in Routes expect these error texts word for word in the reply, so the plug-in must pass
  // them on unchanged.
  platform::Result<std::shared_ptr<fcc::Executor>> GetExecutor(const std::string& handlerID,
                                                               const std::string& nodeID) override {
    if (handlerID.empty()) return platform::Errorf("handlerID 不能为空");
    auto it = executors.find(handlerID + "/" + nodeID);
    if (it == executors.end()) return platform::Errorf("节点 \"{}\" 不存在", nodeID);
    return it->second;
  }
  std::map<std::string, std::shared_ptr<fcc::Executor>> executors;
};

// Holds what the tests compare; persist is the X-Persist response header, empty when the reply
// does not carry one.
struct Reply {
  int status;
  std::string body;
  std::string persist;
};

// SetUp registers the end node but leaves DesInit to the tests, because Routes first checks the
// reply of a plug-in that has no back-end yet.
class EndPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test and the back-end share this one executor, so a path set through a route can be read
    // back from end_.
    end_ = std::make_shared<EndExecutor>(nullptr);
    backend_->executors["h1/__end__"] = end_;
  }

  Reply Call(std::string_view path, std::string body, std::string method = "POST") {
    // The handler is made once and kept. Routes uses it both before and after DesInit, so it has
    // to find the back-end at request time and not when it is created.
    if (!api_) api_ = plugin_.APIHandler();
    platform::Request req;
    req.method = std::move(method);
    req.path = std::string(path);
    req.body = std::move(body);
    platform::Response resp;
    api_(req, resp);
    // Checked on every call, so error replies must be declared as JSON too.
    EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json; charset=utf-8");
    return {resp.status, resp.body, std::string(resp.headers.Get("X-Persist"))};
  }

  endExecutorPlugin plugin_;
  platform::Handler api_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::shared_ptr<EndExecutor> end_;
};

TEST_F(EndPluginTest, Identity) {
  EXPECT_EQ(plugin_.Name(), "webapiendexecutorplugin");
  EXPECT_EQ(plugin_.DisplayName(), "结果输出");
  EXPECT_EQ(plugin_.NodeKind(), fcc::End);
  EXPECT_EQ(plugin_.PluginKind(), plugincontract::NodeExecutor);
  EXPECT_TRUE(plugin_.IsBuiltin());
  EXPECT_EQ(plugin_.SupportedAppKinds(), std::vector<plugincontract::AppKind>{plugincontract::AppKindAPI});
  auto spa = plugin_.SPAFS();
  // Both the result and what it points to must be set before the file lookups below dereference
  // them.
  ASSERT_TRUE(spa && *spa);
  for (const char* file : {"app.js", "index.html", "style.css"}) EXPECT_TRUE((*spa)->Find(file)) << file;
  // The outputPath setting must reach the new executor, and creating one must work without a node
  // back-end.
  auto made = plugin_.Create(platform::MakeMap({{"outputPath", "data.x"}}), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<EndExecutor>(*made)->OutputPath(), "data.x");
  EXPECT_EQ(BuiltinPlugins().size(), 1u);
}

TEST_F(EndPluginTest, Routes) {
  const std::string info = R"({"handlerID":"h1","nodeId":"__end__"})";
  // Bodies are compared as exact text, including the newline that ends each reply.
  EXPECT_EQ(Call("/end/info", info).body, "{\"error\":\"插件未初始化 ExecutorBackend\"}\n");

  ASSERT_TRUE(plugin_.DesInit(backend_));
  struct Case {
    const char* name;
    const char* path;
    const char* method;
    std::string body;
    int status;
    const char* want;
  };
  // Each row either reads or is refused, so none may ask for a save. The 405 rows carry a valid
  // body, which leaves the method as the only cause. "[1]" is valid JSON but not an object, and a
  // path of two spaces counts as empty.
  const Case kCases[] = {
      {"info", "/end/info", "POST", info, 200, R"({"outputPath":"data"})"},
      {"GET", "/end/info", "GET", info, 405, R"({"error":"仅支持 POST 方法"})"},
      {"PUT", "/end/setoutput", "PUT", info, 405, R"({"error":"仅支持 POST 方法"})"},
      {"not JSON", "/end/info", "POST", "{", 400, R"({"error":"请求格式错误"})"},
      {"not an object", "/end/setoutput", "POST", "[1]", 400, R"({"error":"请求格式错误"})"},
      {"no handler", "/end/info", "POST", R"({"nodeId":"__end__"})", 400, R"({"error":"handlerID 不能为空"})"},
      {"unknown node", "/end/info", "POST", R"({"handlerID":"h1","nodeId":"x"})", 400,
       R"({"error":"节点 \"x\" 不存在"})"},
      {"blank path", "/end/setoutput", "POST", R"({"handlerID":"h1","nodeId":"__end__","path":"  "})", 400,
       R"({"error":"输出节点路径不能为空"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reply r = Call(c.path, c.body, c.method);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, std::string(c.want) + "\n");
    EXPECT_EQ(r.persist, "");
  }
  // Still the default, so the refused setoutput requests changed nothing.
  EXPECT_EQ(end_->OutputPath(), "data");

  // The spaces around the path are trimmed before it is stored: " data.order " is read back as
  // "data.order". Only this successful change sets X-Persist, which asks for the flowchart to be
  // saved.
  Reply set = Call("/end/setoutput", R"({"handlerID":"h1","nodeId":"__end__","path":" data.order "})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(set.persist, R"({"saveflowchart":true})");
  EXPECT_EQ(Call("/end/info", info).body, "{\"outputPath\":\"data.order\"}\n");
}

TEST_F(EndPluginTest, OtherExecutorsAreRefused) {
  // The back-end finds this node, so the refusal comes from the plug-in's own check of the
  // executor's type and not from a failed lookup.
  backend_->executors["h1/p"] = std::make_shared<flowchart::flowchartexecutors::startexecutor::StartExecutor>();
  ASSERT_TRUE(plugin_.DesInit(backend_));
  Reply r = Call("/end/info", R"({"handlerID":"h1","nodeId":"p"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"节点未使用结果输出执行器\"}\n");
}

}  // namespace
}  // namespace core::webapiendexecutorplugin
