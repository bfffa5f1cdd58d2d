// Test organization:
//   CallSubFlowPluginTest   identity and page files; design initialisation;
//                           every route before initialisation; bodies; the
//                           node routes through real charts; the routes that
//                           forward to the core's back-end
#include "core/callsubflowexecutorplugin/call_sub_flow_plugin.h"

#include <gtest/gtest.h>

#include <map>

#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchartexecutors/startexecutor/start_executor.h"
#include "platform/json.h"

namespace core::callsubflowexecutorplugin {
namespace {

namespace fc = ::flowchart::flowchart;

// The core's back-end for the tests: charts by handler ID; the sub-flow
// services record their arguments and answer from fields.
struct FakeCore : fcc::ComponentBackend,
                  fcc::FlowExecutorBackend,
                  plugincontract::ExecutorBackend,
                  plugincontract::SubFlowBackend {
  // ComponentBackend
  std::optional<fcc::ExecutorOwner> LookupExecutor(const std::string&) const override {
    // The ID is ignored, so every lookup succeeds with the same owner and the tests need no owner
    // table.
    return fcc::ExecutorOwner{"app", 1};
  }
  // FlowExecutorBackend
  platform::Result<fcc::FlowSignature> GetFlowSignature(const std::string& handlerID) const override {
    // Only "sub" has a signature. ForwardingRoutes asks for "x" to see this error text come back
    // through the signature route.
    if (handlerID != "sub") return platform::Errorf("Handler \"{}\" 不存在", handlerID);
    // The third-from-last path "data" is the output path, and the schema after it is a string
    // holding JSON, not an object, so the reply carries it with escaped quotes.
    return fcc::FlowSignature{"sub", "app", "data", R"({"name":"data","kind":"object"})", {"data.a", "data.b"}};
  }
  platform::Result<fcc::ExecuteChart> ResolveFlowExecute(const std::string&) const override {
    // No test here runs a sub-flow, so an error is enough.
    return platform::Errorf("unused");
  }
  // ExecutorBackend
  platform::Result<std::shared_ptr<fcc::ConditionNodeBackend>> GetConditionNodeBackend(const std::string&,
                                                                                        const std::string&) override {
    return platform::Errorf("unused");
  }
  platform::Result<std::shared_ptr<fcc::Executor>> GetExecutor(const std::string& handlerID,
                                                               const std::string& nodeID) override {
    // Chart, node and executor are looked up in turn, and each step has its own message.
    // NodeRoutes reads the second one with node "nope"; the third would show if the start node had
    // no executor.
    auto it = charts.find(handlerID);
    if (it == charts.end()) return platform::Errorf("Handler \"{}\" 不存在", handlerID);
    auto node = it->second->GetNode(nodeID);
    if (!node) return platform::Errorf("节点 \"{}\" 不存在", nodeID);
    if (!node->GetExecutor()) return platform::Errorf("节点 \"{}\" 未设置执行器", nodeID);
    return node->GetExecutor();
  }
  // SubFlowBackend
  platform::Status DeleteDCByHolder(const std::string& h, const std::string& e, const std::string& k) override {
    // Each recorded call is one line: a word for the service, then the arguments joined by single
    // spaces. An empty argument therefore shows up as an extra space, which ForwardingRoutes
    // relies on.
    calls.push_back("delete " + h + " " + e + " " + k);
    return platform::Ok();
  }
  platform::Result<std::string> GenerateDCFromSpec(const std::string& h, const std::string& parent,
                                                   const std::string& name, const std::string& spec,
                                                   const std::string& e, const std::string& k) override {
    calls.push_back("gen " + h + " " + parent + " " + name + " " + spec + " " + e + " " + k);
    // A spec that begins with a quote is a JSON string instead of an object. The call is recorded
    // before it is refused, so it still appears in the list of calls.
    if (spec.starts_with("\"")) return platform::Errorf("解析规约失败：not a spec");
    // Parent "data" and name "out" give "data.out", the path that the route is expected to return.
    return parent + "." + name;
  }
  platform::Result<platform::MapPtr> GetDataContractSchema(const std::string& h) override {
    calls.push_back("dc " + h);
    return platform::MakeMap({{"name", "data"}, {"kind", "object"}});
  }
  platform::Result<platform::MapPtr> GetFlowInputSchema(const std::string& h) override {
    calls.push_back("input " + h);
    return platform::MakeMap({{"name", "data"}});
  }
  platform::Result<platform::MapPtr> GetNodeAvailableSchema(const std::string& h, const std::string& n) override {
    calls.push_back("available " + h + " " + n);
    // This service fails on every call, which gives the test a back-end error to follow through
    // the route.
    return platform::Errorf("节点 \"{}\" 在数据流中不可达，暂无可用数据", n);
  }
  platform::Result<std::vector<plugincontract::InternalFlowInfo>> ListInternalFlows(const std::string& h) override {
    calls.push_back("list " + h);
    // The angle brackets in the description are there to exercise the escaping of the JSON reply.
    return std::vector<plugincontract::InternalFlowInfo>{{"sub", "子流程", "sub", "<算>"}};
  }

  std::map<std::string, std::shared_ptr<fc::FlowChart>> charts;
  // ForwardingRoutes compares the whole list, so the order of the calls and the position of each
  // argument are both checked.
  std::vector<std::string> calls;
};

// The parts of a response that the tests compare. persist is the X-Persist header, empty when the
// route asked for no save.
struct Reply {
  int status;
  std::string body;
  std::string persist;
};

class CallSubFlowPluginTest : public ::testing::Test {
 protected:
  // The charts' executors hold the back-end, which holds the charts.
  void TearDown() override { core_->charts.clear(); }

  Reply Call(std::string_view path, std::string body, std::string method = "POST") {
    // The handler is fetched at the first call and kept for the rest of the test, so tests that
    // need the back-end run DesInit before their first Call.
    if (!api_) api_ = plugin_->APIHandler();
    platform::Request req;
    req.method = std::move(method);
    req.path = std::string(path);
    req.body = std::move(body);
    platform::Response resp;
    api_(req, resp);
    // Checked here for every reply, so errors must be JSON as well. The path is added to the
    // failure message because many routes share this line.
    EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json; charset=utf-8") << path;
    return {resp.status, resp.body, std::string(resp.headers.Get("X-Persist"))};
  }

  // Chart "h1": start -> call -> p -> end, with the plug-in's executors.
  void AddChart() {
    // An ASSERT that fails in this helper returns from the helper only; the calling test goes on,
    // without the "h1" entry that is stored last.
    auto registry = fcc::NewExecutorRegistry();
    ASSERT_TRUE(registry->Register(plugin_, plugin_->Name()));
    // Gives the start node an executor that is not an internal-call one. Without it the back-end
    // would answer that no executor is set, and the route's own check of the executor's type would
    // not be reached.
    struct Proc : fcc::ExecutorFactory {
      std::string Category() const override { return "x"; }
      platform::Result<std::shared_ptr<fcc::Executor>> Create(const platform::MapPtr&,
                                                              std::shared_ptr<fcc::NodeBackend>) override {
        // CreateExecutor("other") below has to succeed, so it depends on NewDefault and not on
        // this method.
        return platform::Errorf("unused");
      }
      std::string DisplayName() const override { return "x"; }
      platform::Result<std::shared_ptr<fcc::Executor>> NewDefault(std::shared_ptr<fcc::NodeBackend>) override {
        return std::shared_ptr<fcc::Executor>(
            std::make_shared<flowchart::flowchartexecutors::startexecutor::StartExecutor>());
      }
      fcc::NodeKind NodeKind() const override { return fcc::Start; }
    };
    ASSERT_TRUE(registry->Register(std::make_shared<Proc>(), "other"));
    auto chart = fc::NewFlowChart("c", registry, fcc::NewComponentRegistry());
    auto call = chart->Start()->AddInternalCall("call", "调用");
    ASSERT_TRUE(call->CreateExecutor(plugin_->Name()));
    ASSERT_TRUE(chart->Start()->CreateExecutor("other"));
    // Stored under the handler ID that the request bodies name, which is how GetExecutor finds the
    // chart.
    core_->charts["h1"] = chart;
  }

  // GoogleTest builds a new fixture object for each test, so every test starts with a plug-in that
  // has not been initialised.
  std::shared_ptr<callSubFlowPlugin> plugin_ = std::make_shared<callSubFlowPlugin>();
  std::shared_ptr<FakeCore> core_ = std::make_shared<FakeCore>();
  platform::Handler api_;
};

TEST_F(CallSubFlowPluginTest, Identity) {
  EXPECT_EQ(plugin_->Name(), "callsubflowexecutorplugin");
  EXPECT_EQ(plugin_->DisplayName(), "调用内部流程");
  EXPECT_EQ(plugin_->Category(), "流程调用");
  EXPECT_EQ(plugin_->NodeKind(), fcc::InternalCall);
  EXPECT_EQ(plugin_->SupportedAppKinds().size(), 4u);
  EXPECT_TRUE(plugin_->IsBuiltin());
  auto spa = plugin_->SPAFS();
  // Two checks in one: the call succeeded, and the optional inside its result holds a page tree.
  // Both are needed before the tree is dereferenced below.
  ASSERT_TRUE(spa && *spa);
  EXPECT_TRUE((*spa)->Find("app.js"));
  EXPECT_TRUE((*spa)->Find("style.css"));
}

TEST_F(CallSubFlowPluginTest, DesignInitialisation) {
  // A null back-end is accepted and leaves the factory without one; it is not reported as an
  // error.
  ASSERT_TRUE(plugin_->DesInit(nullptr));
  EXPECT_FALSE(plugin_->factory()->CompBackend);
  ASSERT_TRUE(plugin_->DesInit(core_));
  // FakeCore implements both interfaces, so the same object is expected behind both of the
  // factory's pointers.
  EXPECT_EQ(plugin_->factory()->CompBackend, core_);
  EXPECT_EQ(plugin_->factory()->FlowBackend, core_);
}

TEST_F(CallSubFlowPluginTest, RoutesBeforeInitialisation) {
  struct Case {
    const char* path;
    const char* want;
  };
  // The two node routes share one message, and the others each name what they could not do, so a
  // route wired to the wrong service shows up here.
  const Case kCases[] = {
      {"/subflow/nodecalls", "框架上下文未初始化，无法获取内部调用执行器"},
      {"/subflow/setnodecalls", "框架上下文未初始化，无法获取内部调用执行器"},
      {"/subflow/list", "框架上下文未初始化，无法获取内部流程清单"},
      {"/subflow/signature", "框架上下文未初始化，无法获取内部流程签名"},
      {"/subflow/available", "框架上下文未初始化，无法获取可用数据规约"},
      {"/subflow/input-schema", "框架上下文未初始化，无法获取输入规约"},
      {"/subflow/dc-schema", "框架上下文未初始化，无法获取数据合约规约"},
      {"/dc/gen-from-spec", "框架上下文未初始化，无法登记输出容器"},
      {"/dc/del-from-holder", "框架上下文未初始化，无法注销输出容器"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    // The body names only the handler. Routes that take more fields still report the missing
    // back-end, so that check comes before any complaint about the fields.
    Reply r = Call(c.path, R"({"handlerID":"h1"})");
    EXPECT_EQ(r.status, 400);
    // Doubled braces are literal braces for fmt. The reply ends with a newline, which is part of
    // the comparison.
    EXPECT_EQ(r.body, fmt::format("{{\"error\":\"{}\"}}\n", c.want));
    // An undecodable body is refused before anything else.
    EXPECT_EQ(Call(c.path, "").body, "{\"error\":\"无效的请求 JSON\"}\n");
  }
}

TEST_F(CallSubFlowPluginTest, NodeRoutes) {
  ASSERT_TRUE(plugin_->DesInit(core_));
  AddChart();
  const std::string node = R"({"handlerID":"h1","nodeId":"call"})";
  // Any method is served.
  Reply empty = Call("/subflow/nodecalls", node, "GET");
  // The executor was just created with its defaults, so the list is empty, and it is written as []
  // and not as null.
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");
  EXPECT_EQ(Call("/subflow/nodecalls", R"({"handlerID":"h1","nodeId":"__start__"})").body,
            "{\"error\":\"节点 \\\"__start__\\\" 未使用内部调用执行器\"}\n");
  EXPECT_EQ(Call("/subflow/nodecalls", R"({"handlerID":"h1","nodeId":"nope"})").body,
            "{\"error\":\"节点 \\\"nope\\\" 不存在\"}\n");

  Reply set = Call("/subflow/setnodecalls", R"({"handlerID":"h1","nodeId":"call","calls":[
      {"targetHandlerId":"sub","input":{"mode":"map","sourcePath":"data","fieldMap":[{"from":"x","to":"a"}]},
       "output":{"containerPath":"data.out","merged":true}},
      {"callId":"keep","targetHandlerId":"sub2"}]})");
  // The first call has no callId and is given one; the second brings its own, "keep", and leaves
  // out input and output.
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.persist, R"({"saveflowchart":true})");
  auto reply = platform::ParseJson(set.body);
  ASSERT_TRUE(reply);
  const auto& calls = *reply->as_map()->at("calls").as_list();
  ASSERT_EQ(calls.size(), 2u);
  // The generated ID cannot be known beforehand, so it is taken from the reply and built into the
  // expected text of the next read.
  const std::string newID = calls[0].as_map()->at("callId").as_string();
  EXPECT_TRUE(newID.starts_with("call-"));
  EXPECT_EQ(reply->as_map()->at("status"), platform::Value("ok"));
  // The second call shows the defaults: empty strings, a null fieldMap and an empty containerPath.
  // The key merged is written only for the call where it is true.
  EXPECT_EQ(Call("/subflow/nodecalls", node).body,
            "[{\"callId\":\"" + newID +
                R"(","targetHandlerId":"sub","input":{"mode":"map","sourcePath":"data","fieldMap":[{"from":"x","to":"a"}]},)"
                R"("output":{"containerPath":"data.out","merged":true}},)"
                R"({"callId":"keep","targetHandlerId":"sub2","input":{"mode":"","sourcePath":"","fieldMap":null},)"
                R"("output":{"containerPath":""}}])"
                "\n");

  Reply refused = Call("/subflow/setnodecalls", R"({"handlerID":"h1","nodeId":"call","calls":[{"targetHandlerId":""}]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"目标内部流程不能为空\"}\n");
  // A refused edit carries no X-Persist header, so it asks for no save.
  EXPECT_EQ(refused.persist, "");

  // An empty list is a valid edit that removes every call, and unlike the refused one it asks for
  // a save.
  Reply cleared = Call("/subflow/setnodecalls", R"({"handlerID":"h1","nodeId":"call","calls":[]})");
  EXPECT_EQ(cleared.body, "{\"calls\":[],\"status\":\"ok\"}\n");
  EXPECT_EQ(cleared.persist, R"({"saveflowchart":true})");
  // The chart held "sub" and "sub2" before. Asking the chart itself shows that the edit reached
  // its node and not only the reply.
  EXPECT_TRUE(core_->charts["h1"]->CalledFlows().empty());
}

TEST_F(CallSubFlowPluginTest, ForwardingRoutes) {
  ASSERT_TRUE(plugin_->DesInit(core_));
  EXPECT_EQ(Call("/subflow/list", R"({"handlerID":"h1"})").body,
            R"([{"id":"sub","nameCN":"子流程","nameEN":"sub","description":"\u003c算\u003e"}])"
            "\n");
  EXPECT_EQ(Call("/subflow/signature", R"({"handlerID":"sub"})").body,
            R"({"handlerId":"sub","applicationId":"app","outputPath":"data",)"
            R"("outputSchema":"{\"name\":\"data\",\"kind\":\"object\"}","inputFields":["data.a","data.b"]})"
            "\n");
  EXPECT_EQ(Call("/subflow/signature", R"({"handlerID":"x"})").body, "{\"error\":\"Handler \\\"x\\\" 不存在\"}\n");
  EXPECT_EQ(Call("/subflow/input-schema", R"({"handlerID":"sub"})").body, "{\"schema\":{\"name\":\"data\"}}\n");
  // The back-end gives name before kind, yet the reply has kind first: the keys are written in
  // sorted order.
  EXPECT_EQ(Call("/subflow/dc-schema", R"({"handlerID":"h1"})").body,
            "{\"schema\":{\"kind\":\"object\",\"name\":\"data\"}}\n");
  Reply unreachable = Call("/subflow/available", R"({"handlerID":"h1","nodeId":"n"})");
  EXPECT_EQ(unreachable.status, 400);

  // The spec must reach the back-end as the text that was sent. Its kind stands before children in
  // the record below, an order that sorting the keys would reverse.
  Reply gen = Call("/dc/gen-from-spec", R"({"handlerID":"h1","parentPath":"data","name":"out",)"
                                        R"("spec":{"kind":"object","children":{}},"executorID":"call","dcfieldholderKey":"c1"})");
  EXPECT_EQ(gen.body, "{\"path\":\"data.out\",\"status\":\"ok\"}\n");
  EXPECT_EQ(gen.persist, R"({"saveflowchart":true})");
  // Here the spec is a JSON string, and it is passed on with its quotes, which the fake refuses.
  // The two holder fields are left out and arrive as empty strings.
  Reply quoted = Call("/dc/gen-from-spec", R"({"handlerID":"h1","parentPath":"data","name":"o","spec":"{}"})");
  EXPECT_EQ(quoted.status, 400);
  EXPECT_EQ(quoted.persist, "");
  Reply del = Call("/dc/del-from-holder", R"({"handlerID":"h1","executorID":"call","dcfieldholderKey":"c1"})");
  EXPECT_EQ(del.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(del.persist, R"({"saveflowchart":true})");

  // The signature requests are missing because GetFlowSignature records nothing. The record for
  // "o" ends in two spaces, one before each of the two empty arguments.
  EXPECT_EQ(core_->calls, (std::vector<std::string>{
                              "list h1", "input sub", "dc h1", "available h1 n",
                              R"(gen h1 data out {"kind":"object","children":{}} call c1)",
                              R"(gen h1 data o "{}"  )", "delete h1 call c1"}));
}

}  // namespace
}  // namespace core::callsubflowexecutorplugin
