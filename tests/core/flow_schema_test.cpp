// Flow signatures, schemas and containers grafted from a spec.
#include <string>

#include <gtest/gtest.h>

#include "core_fixture.h"
#include "datacontract/data_contract.h"
#include "platform/json.h"

namespace core {
namespace {

using testing::Core;

// GoogleTest builds a new fixture for each test, so each one starts from an untouched contract on
// an internal flow, and what one test grafts is not seen by another.
class FlowSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = Core::Make(false);
    appID_ = c_.NewApplication("shop");
    handlerID_ = c_.NewEchoHandler(appID_, "inner", /*internal=*/true);
  }
  // Every graft goes to the same handler and node, and only the holder varies. Who holds a
  // container decides whether it may be reused, so the default keeps repeated calls on one owner.
  platform::Result<std::string> gen(const std::string& parent, const std::string& name, const std::string& spec,
                                    const std::string& holder = "h1") {
    return c_.app->GenerateDCFromSpec(handlerID_, parent, name, spec, "node1", holder);
  }
  // Refers to the live contract and not to a copy, so reading it again after gen() shows what that
  // call changed.
  datacontract::DataContract& dc() { return *c_.app->GetHandler(handlerID_)->Chart->DataContract(); }

  Core c_;
  std::string appID_, handlerID_;
};

TEST_F(FlowSchemaTest, SignatureOfAnInternalFlow) {
  auto sig = c_.app->GetFlowSignature(handlerID_);
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_EQ(sig->OutputPath, "data");
  EXPECT_EQ(sig->ApplicationID, appID_);
  EXPECT_TRUE(sig->InputFields.empty());
  platform::JsonWriter w;
  flowchart::flowchartcontract::WriteJSON(w, *sig);
  // A flow without inputs must write an empty list; null or a missing member would fail here.
  EXPECT_NE(w.str().find("\"inputFields\":[]"), std::string::npos) << w.str();

  const std::string endpoint = c_.NewEchoHandler(appID_, "order");
  // A signature belongs to internal flows only, so an endpoint handler of the same application is
  // refused.
  auto refused = c_.app->GetFlowSignature(endpoint);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), fmt::format("Handler \"{}\" 不是内部流程", endpoint));
}

TEST_F(FlowSchemaTest, SpecsThatWouldGrowTheContractTooDeepAreRefused) {
  // A spec of `levels` nested objects, the innermost holding one field.
  auto nested = [](int levels) {
    std::string s = R"({"kind":"field","fieldType":"int"})";
    // The loop wraps levels - 1 times, so the count includes the field: 2 gives one object around
    // it. The top of the spec becomes the container itself. Below "data" it sits on level 2, so 63
    // levels end at 2 + 62 = 64, and 64 would end at 65.
    for (int i = 1; i < levels; ++i) s = R"({"kind":"object","children":{"a":)" + s + "}}";
    return s;
  };
  struct Case {
    const char* name;
    const char* container;
    int levels;
    bool ok;
  };
  // "data" is level 1; a container below it is level 2.
  const Case cases[] = {
      {"deepest allowed below a container", "out", 63, true},
      {"one level more", "deep", 64, false},
      {"onto the root itself", "data", 64, true},
      {"onto the root, one level more", "data", 65, false},
      {"far deeper", "far", 499, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, because the accepted ones change the contract that the next
    // refusal is compared with.
    const std::string before = dc().MarshalJSON();
    // The container name also serves as the holder, so cases for different containers never meet
    // as rival owners.
    auto r = gen("data", c.container, nested(c.levels), c.container);
    if (c.ok) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "数据合约层级过深：最多 64 层");
    EXPECT_EQ(dc().MarshalJSON(), before) << "nothing is added";
  }
  // The contract that was accepted reads back whole.
  EXPECT_TRUE(datacontract::NewDataContract()->UnmarshalJSON(dc().MarshalJSON()));
}

TEST_F(FlowSchemaTest, GenerateFromSpec) {
  const std::string objectSpec =
      R"j({"kind":"object","children":{"id":{"kind":"field","fieldType":"int"},"name":{"kind":"field","fieldType":"varchar(20)"}}})j";
  // Giving the root's own name under the root grafts the fields onto "data" itself, so the path
  // returned is "data" and not "data.data".
  auto root = gen("data", "data", objectSpec);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(*root, "data");
  EXPECT_TRUE(dc().ParamDefinor().GetParam("name"));

  auto out = gen("data", "out", R"({"kind":"array","children":{"v":{"kind":"field","fieldType":"float"}}})");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "data.out");
  // Same name, kind and holder: the existing container is reused and its path returned, even
  // though this spec has no children.
  auto again = gen("data", "out", R"({"kind":"array","children":{}})");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, "data.out");

  struct Case {
    std::string parent, name, spec, holder, want;
  };
  // Several rows rely on the grafts above: "data.out" must exist as an array held by h1, and "id"
  // as a field, for their conflicts to arise.
  const Case cases[] = {
      {"data", " ", objectSpec, "h1", "容器名不能为空"},
      {"data", "a.b", objectSpec, "h1", "容器名 \"a.b\" 不能包含 ."},
      {"data", "w", R"({"kind":"object","children":{"o":{"kind":"object","children":{"p.q":{"kind":"field","fieldType":"string"}}}}})",
       "h1", "字段名 \"p.q\" 不能包含 ."},
      {"data", "out", R"({"kind":"array"})", "h2", "挂载节点 \"data\" 下已存在同名节点 \"out\"，请另选挂载节点"},
      {"data", "out", R"({"kind":"object"})", "h1", "挂载节点 \"data\" 下的 \"out\" 类型与返回结构不一致"},
      {"data", "id", R"({"kind":"object"})", "h1", "挂载节点 \"data\" 下已存在同名字段 \"id\"，请另选挂载节点"},
      {"data.out", "x", R"({"kind":"object"})", "h1", "挂载节点 \"data.out\" 的路径上不能有数组节点（\"data.out\"）"},
      {"data", "x", R"({"kind":"list"})", "h1", "规约顶层必须是对象或数组，实际为 \"list\""},
      {"data", "x", R"("text")", "h1", ""},  // an unreadable spec: checked by prefix below
      {"data", "y", R"({"kind":"object","children":{"b":{"kind":"field","fieldType":"blob"}}})", "h1",
       "字段 \"b\" 的类型 \"blob\" 无法识别"},
      {"data", "z", R"({"kind":"object","children":{"l":{"kind":"list"}}})", "h1", "字段 \"l\" 的类型 \"list\" 不支持"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name + " " + k.spec);
    auto r = gen(k.parent, k.name, k.spec, k.holder);
    ASSERT_FALSE(r);
    // An empty want marks the spec that cannot be parsed; the end of that message carries the
    // parser's own text, so only its start is checked.
    if (k.want.empty()) {
      EXPECT_TRUE(r.error().message().starts_with("解析规约失败：")) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), k.want);
    }
  }
  auto missing = gen("data.nope", "x", objectSpec);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("挂载节点 \"data.nope\" 无效：")) << missing.error().message();

  // All successful grafts were held by node1 and h1, so removing that holder must empty the tree.
  // Anything left behind by a refused case, such as the one for h2, would still be there.
  ASSERT_TRUE(c_.app->DeleteDCByHolder(handlerID_, "node1", "h1"));
  EXPECT_TRUE(c_.app->GetDataTree(handlerID_)->empty());
}

}  // namespace
}  // namespace core
