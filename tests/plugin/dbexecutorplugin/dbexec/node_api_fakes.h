// Fakes shared by the tests of the database nodes' design APIs: a node
// back-end with its own data contract, a core that finds executors by node
// ID, the database component as executors see it, a reply record, and the
// fixture that puts one node of a kind into them and calls its API.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "datacontract/data_contract.h"
#include "flowchart/flowchartcontract/executor.h"
#include "flowchart/flowchartcontract/flowchart_component.h"
#include "platform/gofmt.h"
#include "platform/http.h"
#include "platform/json.h"
#include "plugincontract/executor_backend.h"
#include "zedu/database/db.h"
#include "zedu/database/test_support.h"

namespace plugin::dbexecutorplugin::dbexec::apitest {

namespace fcc = ::flowchart::flowchartcontract;

struct FakeNodeBackend : fcc::NodeBackend {
  std::shared_ptr<datacontract::DataContract> dc = datacontract::NewDataContract();
  std::shared_ptr<datacontract::DataContract> DataContract() const override { return dc; }
  std::string NodeID() const override { return "n1"; }
  int64_t Version() const override { return 1; }
};

struct FakeCoreBackend : fcc::ComponentBackend, plugincontract::ExecutorBackend {
  std::optional<fcc::ExecutorOwner> LookupExecutor(const std::string&) const override { return std::nullopt; }
  platform::Result<std::shared_ptr<fcc::ConditionNodeBackend>> GetConditionNodeBackend(const std::string&,
                                                                                        const std::string&) override {
    return platform::Errorf("unused");
  }
  platform::Result<std::shared_ptr<fcc::Executor>> GetExecutor(const std::string& handlerID,
                                                               const std::string& nodeID) override {
    if (handlerID.empty()) return platform::Errorf("handlerID 不能为空");
    auto it = executors.find(nodeID);
    if (it == executors.end()) return platform::Errorf("节点 {} 不存在", platform::Quote(nodeID));
    return it->second;
  }
  std::map<std::string, std::shared_ptr<fcc::Executor>> executors;
};

// The database component as executors see it.
struct FakeDatabase : fcc::FlowchartComponent, zedu::database::DBProvider {
  std::shared_ptr<zedu::database::DB> db;
  platform::Result<std::string> MarshalJSON() const override { return std::string("null"); }
  platform::Status UnmarshalJSON(std::string_view) override { return platform::Ok(); }
  zedu::database::DB* GetDB() override { return db.get(); }
};

struct Reply {
  int status;
  std::string body, persist, type;
};

// One reply expected in a table of cases: its status, its body (not compared
// when empty) and its X-Persist; a 200 reply is JSON.
struct ReplyCase {
  std::string name;
  Reply got;
  int status;
  std::string body, persist;
};

inline void ExpectReplies(const std::vector<ReplyCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(c.got.body, c.body);
    }
    EXPECT_EQ(c.got.persist, c.persist);
    if (c.status == 200) {
      EXPECT_EQ(c.got.type, "application/json");
    }
  }
}

// An edit the node's API refuses: its route and members (a JSON object's
// inside), and the message.
struct RefusedEdit {
  std::string name, path, members, error;
};

// Node n1 of handler h1 in a fake core, with an in-memory business database
// (column usage counted by hooks_) injected; Start makes the node of a kind
// and takes its API.
class NodeRig {
 public:
  // `keyName` is the kind's holder key member ("querierkey", ...).
  explicit NodeRig(std::string keyName) : keyName_(std::move(keyName)) {
    database_->db = zedu::database::testing::OpenDB(zedu::database::testing::MemoryDSN());
    database_->db->SetHookManage(hooks_);
  }

  template <class Plugin>
  std::shared_ptr<typename Plugin::ExecutorType> Start(Plugin& plugin) {
    EXPECT_TRUE(plugin.DesInit(core_));
    auto made = plugin.NewDefault(node_);
    EXPECT_TRUE(made);
    auto executor = std::dynamic_pointer_cast<typename Plugin::ExecutorType>(*made);
    executor->GetComponents().Inject({database_});
    core_->executors["n1"] = executor;
    api_ = plugin.APIHandler();
    return executor;
  }

  Reply Call(std::string_view path, std::string body, std::string method = "POST") {
    platform::Request req;
    req.method = std::move(method);
    req.path = std::string(path);
    req.body = std::move(body);
    platform::Response resp;
    api_(req, resp);
    return {resp.status, resp.body, std::string(resp.headers.Get("X-Persist")),
            std::string(resp.headers.Get("Content-Type"))};
  }
  // A request on node n1 with the extra members (a JSON object's inside),
  // on the member whose holder key is `key` when it is given.
  Reply Node(std::string_view path, std::string members = "", std::string key = "") {
    std::string body = R"({"handlerID":"h1","nodeId":"n1")";
    if (!key.empty()) body += ",\"" + keyName_ + "\":\"" + key + "\"";
    if (!members.empty()) body += "," + members;
    return Call(path, body + "}");
  }
  // Each edit answers 400 with its message and asks for no save, and the
  // node's stored configuration (`jsonRoute`) and its data contract read as
  // before it.
  void ExpectRefused(std::string_view jsonRoute, const std::vector<RefusedEdit>& edits) {
    for (const auto& e : edits) {
      SCOPED_TRACE(e.name);
      const std::string config = Node(jsonRoute).body;
      const std::string contract = node_->dc->MarshalJSON();
      const Reply r = Node(e.path, e.members);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, Error(e.error));
      EXPECT_EQ(r.persist, "");
      EXPECT_EQ(Node(jsonRoute).body, config);
      EXPECT_EQ(node_->dc->MarshalJSON(), contract);
    }
  }

  static std::string Error(std::string_view msg) {
    platform::JsonWriter w;
    w.BeginObject().Key("error").String(msg).EndObject();
    return w.Take() + "\n";
  }

  std::string keyName_;
  std::shared_ptr<FakeCoreBackend> core_ = std::make_shared<FakeCoreBackend>();
  std::shared_ptr<FakeNodeBackend> node_ = std::make_shared<FakeNodeBackend>();
  std::shared_ptr<FakeDatabase> database_ = std::make_shared<FakeDatabase>();
  std::shared_ptr<zedu::database::testing::TestHooks> hooks_ = std::make_shared<zedu::database::testing::TestHooks>();
  platform::Handler api_;
};

class NodeApiTest : public ::testing::Test, public NodeRig {
 protected:
  using NodeRig::NodeRig;
};

}  // namespace plugin::dbexecutorplugin::dbexec::apitest
