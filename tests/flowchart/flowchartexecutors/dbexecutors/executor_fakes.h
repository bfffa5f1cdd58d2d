// What the database node executors are given, for their tests: a node
// back-end with a contract of its own, and the database component as the
// executors receive it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "datacontract/data_contract.h"
#include "flowchart/flowchartcontract/flowchart_component.h"
#include "flowchart/flowchartcontract/node_backend.h"
#include "zedu/database/db.h"

namespace flowchart::flowchartexecutors::dbexecutors::testing {

namespace fcc = ::flowchart::flowchartcontract;

// Node "node-1" of a chart at version 1.
struct Backend : fcc::NodeBackend {
  std::shared_ptr<datacontract::DataContract> dc = datacontract::NewDataContract();
  std::shared_ptr<datacontract::DataContract> DataContract() const override { return dc; }
  std::string NodeID() const override { return "node-1"; }
  int64_t Version() const override { return 1; }
};

struct DBComponent : fcc::FlowchartComponent, zedu::database::DBProvider {
  std::shared_ptr<zedu::database::DB> db = zedu::database::DB::NewDB();
  platform::Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  platform::Status UnmarshalJSON(std::string_view) override { return platform::Ok(); }
  zedu::database::DB* GetDB() override { return db.get(); }
};

}  // namespace flowchart::flowchartexecutors::dbexecutors::testing
