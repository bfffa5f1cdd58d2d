// Data-contract editing sessions kept in a node's metadata.
#include <string>

#include <gtest/gtest.h>

#include "core/dc_session.h"
#include "core_fixture.h"
#include "datacontract/data_contract.h"

namespace core {
namespace {

using testing::Core;

class DCSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = Core::Make(false);
    const std::string appID = c_.NewApplication("shop");
    chart_ = c_.app->GetHandler(c_.NewEchoHandler(appID, "order"))->Chart;
  }

  // Creates a container at `path` the way a page does: registered by the
  // node and holder, then recorded in the session.
  void create(const std::string& path) {
    const auto dot = path.rfind('.');
    auto parent = chart_->DataContract()->ParamDefinorFromPath(path.substr(0, dot));
    ASSERT_TRUE(parent) << parent.error().message();
    ASSERT_TRUE(parent->AddSubDefinor(kNode, kHolder, path.substr(dot + 1), datacontract::ParamDefinorType_Object,
                                      datacontract::ParamInputType_ProcessorFilled));
    auto st = mgr().AddPath(*chart_, kNode, kHolder, path);
    ASSERT_TRUE(st) << st.error().message();
  }
  bool exists(const std::string& path) {
    auto d = chart_->DataContract()->ParamDefinorFromPath(path);
    return d && *d;
  }
  DCSessionManager& mgr() { return c_.app->DCSessionMgr(); }

  static constexpr const char* kNode = "__end__";
  static constexpr const char* kHolder = "output";
  Core c_;
  FlowChartPtr chart_;
};

TEST_F(DCSessionTest, CommitKeepsTheFinalPathAndItsAncestors) {
  ASSERT_TRUE(mgr().BeginSession(*chart_, kNode, kHolder));
  create("data.a");
  create("data.a.b");
  create("data.c");
  ASSERT_TRUE(mgr().CommitSession(*chart_, kNode, kHolder, "data.a.b"));
  EXPECT_TRUE(exists("data.a"));
  EXPECT_TRUE(exists("data.a.b"));
  EXPECT_FALSE(exists("data.c"));
  // The session is gone: a second commit does nothing, adding fails.
  ASSERT_TRUE(mgr().CommitSession(*chart_, kNode, kHolder, "data.x"));
  EXPECT_TRUE(exists("data.a.b"));
  auto st = mgr().AddPath(*chart_, kNode, kHolder, "data.z");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "holderKey output 无活跃 session");
}

TEST_F(DCSessionTest, CancelAndBeginAgainRemoveRecordedPaths) {
  ASSERT_TRUE(mgr().BeginSession(*chart_, kNode, kHolder));
  create("data.x");
  ASSERT_TRUE(mgr().CancelSession(*chart_, kNode, kHolder));
  EXPECT_FALSE(exists("data.x"));

  ASSERT_TRUE(mgr().BeginSession(*chart_, kNode, kHolder));
  create("data.y");
  ASSERT_TRUE(mgr().BeginSession(*chart_, kNode, kHolder));  // cancels the first
  EXPECT_FALSE(exists("data.y"));
}

TEST_F(DCSessionTest, AddPathRefusals) {
  auto st = mgr().AddPath(*chart_, kNode, kHolder, "data.a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "node __end__ 无 dc_sessions");
  ASSERT_TRUE(mgr().BeginSession(*chart_, kNode, "other"));
  st = mgr().AddPath(*chart_, kNode, kHolder, "data.a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "holderKey output 无活跃 session");
  ASSERT_TRUE(mgr().BeginSession(*chart_, "nope", kHolder));  // no such node: nothing kept
  st = mgr().AddPath(*chart_, "nope", kHolder, "data.a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "node nope 无 dc_sessions");
}

TEST_F(DCSessionTest, SessionsAreStoredButNotRestoredAsOpen) {
  ASSERT_TRUE(mgr().BeginSession(*chart_, kNode, kHolder));
  create("data.kept");
  auto json = chart_->MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("\"dc_sessions\":{\"output\":{\"created_paths\":[\"data.kept\"]}}"), std::string::npos)
      << *json;

  ASSERT_TRUE(chart_->UnmarshalJSON(*json));
  auto st = mgr().AddPath(*chart_, kNode, kHolder, "data.z");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "node __end__ 无 dc_sessions");
  ASSERT_TRUE(mgr().CancelSession(*chart_, kNode, kHolder));  // nothing open: nothing removed
  EXPECT_TRUE(exists("data.kept"));
}

// A page opened on each new node, closed without commit or cancel, and the
// node deleted: the tables of the deleted nodes are not kept, and a node the
// chart does not hold gets none.
TEST_F(DCSessionTest, TablesOfGoneNodesAreNotKept) {
  for (int i = 0; i < 50; ++i) {
    const std::string id = "p" + std::to_string(i);
    auto node = chart_->Start()->AddNext(id, "P");
    ASSERT_TRUE(node);
    ASSERT_TRUE(mgr().BeginSession(*chart_, id, kHolder));
    node->Delete();
    node.reset();
    ASSERT_FALSE(chart_->GetNode(id));
    ASSERT_TRUE(mgr().BeginSession(*chart_, "nope" + std::to_string(i), kHolder));
  }
  EXPECT_EQ(mgr().TEST_KeptTables(), 0u);

  // A live session is kept and still works.
  ASSERT_TRUE(mgr().BeginSession(*chart_, kNode, kHolder));
  create("data.live");
  ASSERT_TRUE(mgr().BeginSession(*chart_, "nope", kHolder));
  EXPECT_EQ(mgr().TEST_KeptTables(), 1u);
  ASSERT_TRUE(mgr().CancelSession(*chart_, kNode, kHolder));
  EXPECT_FALSE(exists("data.live"));
}

TEST(DCSession, PathAncestors) {
  EXPECT_EQ(DCSessionManager::_pathAncestors("data.a.b"), (std::vector<std::string>{"data", "data.a"}));
  EXPECT_TRUE(DCSessionManager::_pathAncestors("data").empty());
}

}  // namespace
}  // namespace core
