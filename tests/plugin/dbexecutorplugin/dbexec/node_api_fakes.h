// Fakes shared by the tests of the database nodes' design APIs: a node
// back-end with its own data contract, a core that finds executors by node
// ID, the database component as executors see it, and a reply record.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "datacontract/data_contract.h"
#include "flowchart/flowchartcontract/executor.h"
#include "flowchart/flowchartcontract/flowchart_component.h"
#include "platform/gofmt.h"
#include "plugincontract/executor_backend.h"
#include "zedu/database/db.h"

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

}  // namespace plugin::dbexecutorplugin::dbexec::apitest
