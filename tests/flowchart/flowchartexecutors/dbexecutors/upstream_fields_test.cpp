// Test organization:
//   UpstreamFields   a database node reads what a node before it wrote:
//                    start -> compute (data.total = data.a) -> saver (t: id,
//                    a, total) -> end, and start -> compute (data.k =
//                    data.a) -> querier (WHERE n = the dynamic key k) -> end,
//                    each made with the compute's output before and after
//                    the database node's fields. Whoever registered a field
//                    first, the chart check requires the same inputs and the
//                    run reads the written value. And start -> querier (q's
//                    rows into data.items) -> saver (archive at data.items)
//                    -> end: the querier writes every field it registered,
//                    and the items it writes are not asked of the caller.
#include <gtest/gtest.h>

#include <atomic>

#include "flowchart/flowchart/analyzer.h"
#include "flowchart/flowchartexecutors/dbexecutors/executor_fakes.h"
#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchartexecutors/arrayprocesscomponent/processor.h"
#include "flowchart/flowchartexecutors/endexecutor/end_executor.h"
#include "flowchart/flowchartexecutors/startexecutor/start_executor.h"
#include "flowchart/flowchartexecutors/stringprocesscomponent/processor.h"
#include "flowchart/flowchartexecutors/typeconvertcomponent/converter.h"
#include "flowchart/flowchartexecutors/valueprocessexecutor/compute_executor.h"
#include "platform/json.h"
#include "plugin/dbexecutorplugin/dbexec/db_node_plugin.h"
#include "support/run_chart.h"
#include "zedu/database/db.h"

namespace flowchart::flowchartexecutors::dbexecutors {
namespace {

namespace vpe = valueprocessexecutor;
using datacontract::FieldType_Float;
using datacontract::FieldType_ID;
using datacontract::FieldType_String;

using testing::DBComponent;

// One chart start -> compute -> database node -> end on an in-memory
// data.db with t(id, a, total) and q(id, n, label).
struct Chart {
  std::shared_ptr<DBComponent> data = std::make_shared<DBComponent>();
  std::shared_ptr<flowchart::FlowChart> chart;
  std::shared_ptr<vpe::ComputeExecutor> compute;
  std::shared_ptr<fcc::Executor> dbNode;

  std::shared_ptr<fcc::Executor> dbNode2;

  // With `second`, the chart is start -> dbPlugin -> second -> end instead.
  explicit Chart(const std::string& dbPlugin, const std::string& second = "") {
    static std::atomic<int> n{0};
    auto& db = *data->db;
    zedu::database::Config cfg{"sqlite", "file:upstream_fields_" + std::to_string(n++) + "?mode=memory&cache=shared"};
    EXPECT_TRUE(db.Open(cfg));
    using zedu::database::FieldInfo;
    EXPECT_TRUE(db.EnsureTable("t"));
    EXPECT_TRUE(db.EnsureFieldEx("t", FieldInfo{"a", "a", FieldType_Float, 0, false, false, ""}));
    EXPECT_TRUE(db.EnsureFieldEx("t", FieldInfo{"total", "total", FieldType_Float, 0, false, false, ""}));
    EXPECT_TRUE(db.EnsureTable("q"));
    EXPECT_TRUE(db.EnsureFieldEx("q", FieldInfo{"n", "n", FieldType_Float, 0, false, false, ""}));
    EXPECT_TRUE(db.EnsureFieldEx("q", FieldInfo{"label", "label", FieldType_String, 0, false, false, ""}));
    EXPECT_TRUE(db.EnsureTable("archive"));
    EXPECT_TRUE(db.EnsureFieldEx("archive", FieldInfo{"label", "label", FieldType_String, 0, false, false, ""}));
    EXPECT_TRUE(db.EnsureSchema());
    EXPECT_TRUE(db.Exec("INSERT INTO q (id, n, label) VALUES ('r1', 2.5, 'two and a half'), ('r2', 3, 'three')"));

    auto executors = fcc::NewExecutorRegistry();
    EXPECT_TRUE(executors->Register(std::make_shared<startexecutor::StartExecutorFactory>(), "start"));
    EXPECT_TRUE(executors->Register(std::make_shared<endexecutor::EndExecutorFactory>(), "end"));
    EXPECT_TRUE(executors->Register(std::make_shared<vpe::ComputeExecutorFactory>(), "computeexecutor"));
    EXPECT_TRUE(executors->Register(std::make_shared<plugin::dbexecutorplugin::dbexec::zeduSaverPlugin>(), "zedu.saver"));
    EXPECT_TRUE(
        executors->Register(std::make_shared<plugin::dbexecutorplugin::dbexec::zeduQuerierPlugin>(), "zedu.querier"));
    auto components = fcc::NewComponentRegistry();
    EXPECT_TRUE(components->Register(2, data, "dudoda"));
    EXPECT_TRUE(components->Register(3, std::make_shared<typeconvertcomponent::Converter>(), "t"));
    EXPECT_TRUE(components->Register(4, std::make_shared<stringprocesscomponent::Processor>(), "s"));
    EXPECT_TRUE(components->Register(5, std::make_shared<arrayprocesscomponent::Processor>(), "a"));
    chart = flowchart::NewFlowChart("c", executors, components);
    EXPECT_TRUE(chart->Start()->CreateExecutor("start"));
    EXPECT_TRUE(chart->End()->CreateExecutor("end"));
    if (!second.empty()) {
      auto first = chart->Start()->AddNext("db", "数据库");
      EXPECT_TRUE(first && first->CreateExecutor(dbPlugin));
      auto next = first->AddNext("db2", "数据库2");
      EXPECT_TRUE(next && next->CreateExecutor(second));
      next->ConnectTo(chart->End()->ID());
      dbNode = first->GetExecutor();
      dbNode2 = next->GetExecutor();
      return;
    }
    auto calc = chart->Start()->AddNext("calc", "计算");
    EXPECT_TRUE(calc && calc->CreateExecutor("computeexecutor"));
    compute = std::dynamic_pointer_cast<vpe::ComputeExecutor>(calc->GetExecutor());
    auto node = calc->AddNext("db", "数据库");
    EXPECT_TRUE(node && node->CreateExecutor(dbPlugin));
    node->ConnectTo(chart->End()->ID());
    dbNode = node->GetExecutor();
    EXPECT_TRUE(chart->DataContract()->ParamDefinor().AddParam("input", "input", "a", FieldType_Float,
                                                              datacontract::ParamInputType_UserInput));
  }

  // The compute's one task: `field` = data.a, a new float output.
  void Compute(const std::string& field) {
    const vpe::Task* task = compute->GetTasks().front();
    const std::string root = task->_rootGroupKey();
    ASSERT_TRUE(compute->AddOperand(root, -1, vpe::OperandKind_Field, ""));
    ASSERT_TRUE(compute->SetOperandField(root, 0, "data.a"));
    ASSERT_TRUE(compute->SetOutput(task->ID, "data", field, "float"));
  }

  // The saver: id, a and total of data into t, each from the field of its name.
  void Saver() {
    auto exec = std::dynamic_pointer_cast<SaverExecutor>(dbNode);
    ASSERT_TRUE(exec);
    exec->SetDefinerPath("data");
    auto s = exec->GetOrCreateRoot();
    s->SetSaverParamDefinor(chart->DataContract()->ParamDefinor());
    s->SetSaverPrimaryTable("t");
    for (auto [column, type] : {std::pair{"id", FieldType_ID}, {"a", FieldType_Float}, {"total", FieldType_Float}}) {
      const int64_t seq = s->LazyAddFieldInserted();
      s->LazySetInsertedFieldName(seq, column);
      s->LazySetInsertedDCField(seq, column, type);
    }
    ASSERT_FALSE(s->Error()) << s->Error()->message();
  }

  // The querier: label of q into data.rows, WHERE n = the dynamic key k.
  void Querier() {
    auto exec = std::dynamic_pointer_cast<QuerierExecutor>(dbNode);
    ASSERT_TRUE(exec);
    auto q = exec->GetOrCreateRoot();
    q->LazySetQuerierInputDefinor(chart->DataContract()->ParamDefinor(), "rows");
    q->LazySetQuerierPrimaryTable("q");
    const int64_t seq = q->LazyAddField();
    q->LazySetFieldDBField(seq, "q", "label");
    q->LazySetFieldDCField(seq, "label", FieldType_String);
    auto where = q->LazyUseWhere();
    const int64_t c = where->LazyAddF2DVCondition();
    where->LazySetF2DVConditionField(c, "n");
    where->LazySetF2DVConditionOperator(c, "=");
    where->LazySetF2DVConditionKey(c, "k");
    ASSERT_FALSE(q->Error()) << q->Error()->message();
    ASSERT_FALSE(where->Error()) << where->Error()->message();
  }

  // The compute's output `field` made before or after the database node's
  // design (`node`).
  void Design(bool computeFirst, const std::string& field, void (Chart::*node)()) {
    if (computeFirst) Compute(field);
    (this->*node)();
    if (!computeFirst) Compute(field);
  }

  // The request fields the chart check requires, as "path path ...".
  std::string Required() {
    auto required = flowchart::AnalyzeFlowchartInputs(*chart);
    if (!required) return required.error().message();
    std::string out;
    for (const auto& [path, yes] : *required)
      if (yes) out += (out.empty() ? "" : " ") + path;
    return out;
  }

  // The chart check the designer's "validate" makes, then a run.
  std::string Run(std::string input) {
    if (auto st = chart->ValidateFlow(); !st) return st.error().message();
    return test_support::RunChart(chart, std::move(input));
  }
};

// The querier's select fields registered after the saver's record fields
// (which read the same fields) are still written by the querier; the chart
// check asks nothing of the request.
TEST(UpstreamFields, SaverStoresTheQueriedRowsInEitherEditOrder) {
  for (bool querierFirst : {true, false}) {
    SCOPED_TRACE(querierFirst ? "querier's fields made first" : "saver's fields made first");
    Chart c("zedu.querier", "zedu.saver");
    auto q = std::dynamic_pointer_cast<QuerierExecutor>(c.dbNode)->GetOrCreateRoot();
    q->LazySetQuerierInputDefinor(c.chart->DataContract()->ParamDefinor(), "items");
    q->LazySetQuerierPrimaryTable("q");
    auto selectFields = [&] {
      for (auto [column, type] : {std::pair{"id", FieldType_ID}, {"label", FieldType_String}}) {
        const int64_t seq = q->LazyAddField();
        q->LazySetFieldDBField(seq, "q", column);
        q->LazySetFieldDCField(seq, column, type);
      }
      ASSERT_FALSE(q->Error()) << q->Error()->message();
    };
    auto saver = [&] {
      auto exec = std::dynamic_pointer_cast<SaverExecutor>(c.dbNode2);
      exec->SetDefinerPath("data.items");
      auto s = exec->GetOrCreateRoot();
      auto items = c.chart->DataContract()->ParamDefinorFromPath("data.items");
      ASSERT_TRUE(items) << items.error().message();
      s->SetSaverParamDefinor(*items);
      s->SetSaverPrimaryTable("archive");
      for (auto [column, type] : {std::pair{"id", FieldType_ID}, {"label", FieldType_String}}) {
        const int64_t seq = s->LazyAddFieldInserted();
        s->LazySetInsertedFieldName(seq, column);
        s->LazySetInsertedDCField(seq, column, type);
      }
      ASSERT_FALSE(s->Error()) << s->Error()->message();
    };
    if (querierFirst) {
      selectFields();
      saver();
    } else {
      saver();
      selectFields();
    }
    EXPECT_EQ(c.Required(), "");
    // The items the querier writes are not asked of the caller, sent or not.
    for (const char* input : {R"({"items":[]})", "{}"}) {
      SCOPED_TRACE(input);
      ASSERT_TRUE(c.data->db->Exec("DELETE FROM archive"));
      const std::string out = c.Run(input);
      EXPECT_NE(out.find(R"({"id":"r1","label":"two and a half"})"), std::string::npos) << out;
      auto rows = c.data->db->Query("SELECT id, label FROM archive ORDER BY id", {});
      ASSERT_TRUE(rows);
      ASSERT_EQ(rows->rows.size(), 2u);
      EXPECT_EQ(platform::ToJson(platform::Value(platform::MakeRef<platform::List>(rows->rows[1]))),
                R"(["r2","three"])");
    }
  }
}

TEST(UpstreamFields, SaverWritesTheComputedTotalInEitherEditOrder) {
  for (bool computeFirst : {true, false}) {
    SCOPED_TRACE(computeFirst ? "compute's output made first" : "saver's fields made first");
    Chart c("zedu.saver");
    c.Design(computeFirst, "total", &Chart::Saver);
    EXPECT_EQ(c.Required(), "data.a data.id");
    EXPECT_EQ(c.Run(R"({"id":"x1","a":2.5})"), R"({"a":2.5,"id":"x1","total":2.5})");
    auto rows = c.data->db->Query("SELECT id, a, total FROM t", {});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->rows.size(), 1u);
    EXPECT_EQ(platform::ToJson(platform::Value(platform::MakeRef<platform::List>(rows->rows[0]))), R"(["x1",2.5,2.5])");
  }
}

TEST(UpstreamFields, QuerierComparesWithTheComputedKeyInEitherEditOrder) {
  for (bool computeFirst : {true, false}) {
    SCOPED_TRACE(computeFirst ? "compute's output made first" : "querier's condition made first");
    Chart c("zedu.querier");
    c.Design(computeFirst, "k", &Chart::Querier);
    EXPECT_EQ(c.Required(), "data.a");
    EXPECT_EQ(c.Run(R"({"a":2.5})"), R"({"a":2.5,"k":2.5,"rows":[{"label":"two and a half"}]})");
  }
}

}  // namespace
}  // namespace flowchart::flowchartexecutors::dbexecutors
