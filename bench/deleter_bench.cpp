// The deleter: building the two statements of an order with its lines
// (the parent's WHERE rendered into the child's sub-select, the RETURNING
// with its parent-field column), and a whole run on an in-memory database
// that deletes one order and its two lines out of 1 000 and returns them to
// the board (each iteration the next order).
#include <benchmark/benchmark.h>

#include <atomic>

#include "datacontract/data_contract.h"
#include "zedu/database/db.h"
#include "zedu/datacontractexecutors/deleter.h"
#include "zedu/datacontractexecutors/helpers.h"

namespace {

using zedu::datacontractexecutors::Deleter;
using zedu::datacontractexecutors::DeleterConfig;

constexpr std::string_view kTree =
    R"({"input_path":"data","returning_field_name":"deleted","primary_table":"orders","fields":[)"
    R"({"db_field":"status","dc_field":"state","usage":{"source":0},"field_type":2,"seq":1},)"
    R"({"db_field":"id","dc_field":"oid","usage":{"source":0},"field_type":1,"seq":2}],)"
    R"("where":{"conditions":[{"type":"field_to_dynamic","data":{"seq":1,"field":"id","operator":"=",)"
    R"("dynamic_key":"orderId"}}],"next_seq":1},"sub_deleters":[{"struct_field":"items","deleter":{)"
    R"("returning_field_name":"lines","primary_table":"order_items","fields":[{"db_field":"sku","dc_field":"sku",)"
    R"("usage":{"source":0},"field_type":2,"seq":1}],"where":{"conditions":[{"type":"field_to_parent","data":)"
    R"({"seq":1,"field":"order_id","operator":"IN","parent_field":"id"}}],"next_seq":1},"parent_fields":[)"
    R"({"parent_table":"orders","parent_db_field":"id","parent_dc_field":"oid","seq":1}],"is_sub_deleter":true,)"
    R"("next_seq":1},"dcfieldholderKey":"kitems","seq":3}],"dcfieldholderKey":"top","is_sub_deleter":false,"next_seq":3})";

struct Fixture {
  std::shared_ptr<zedu::database::DB> db = zedu::database::DB::NewDB();
  std::shared_ptr<datacontract::DataContract> dc = datacontract::NewDataContract();
  std::shared_ptr<Deleter> tree;

  // Order i with its lines 2i and 2i+1 (text keys, as the table editors make them).
  void Insert(int64_t i) {
    (void)db->Exec("INSERT INTO orders (id, status) VALUES (?, 'new')", {std::to_string(i)});
    (void)db->Exec("INSERT INTO order_items (id, order_id, sku) VALUES (?, ?, 'A'), (?, ?, 'B')",
                   {std::to_string(2 * i), std::to_string(i), std::to_string(2 * i + 1), std::to_string(i)});
  }

  Fixture() {
    static std::atomic<int> n{0};
    zedu::database::Config cfg{"sqlite", "file:deleter_bench_" + std::to_string(n++) + "?mode=memory&cache=shared"};
    (void)db->Open(cfg);
    (void)db->EnsureTable("orders");
    (void)db->EnsureFieldEx("orders", {"status", "status", datacontract::FieldType_String, 0, false, false, ""});
    (void)db->EnsureTable("order_items");
    (void)db->EnsureFieldEx("order_items", {"order_id", "order_id", datacontract::FieldType_ID, 0, false, false, ""});
    (void)db->EnsureFieldEx("order_items", {"sku", "sku", datacontract::FieldType_String, 0, false, false, ""});
    (void)db->EnsureSchema();
    (void)db->Exec("CREATE INDEX order_items_order ON order_items(order_id)");
    (void)db->Begin();
    for (int i = 1; i <= 1000; ++i) Insert(i);
    (void)db->Commit();
    auto root = dc->ParamDefinor();
    (void)zedu::datacontractexecutors::registerDynamicValueToDC(root, "other", "orderId", "id", "h");
    DeleterConfig cfg2;
    (void)cfg2.UnmarshalJSON(kTree);
    tree = Deleter::LazyNewDeleter("node");
    tree->LazySetDeleterPrimaryTable(cfg2.PrimaryTable);
    tree->LazySetDeleterInputDefinor(root);
    tree->LazySetDeleterReturningFieldName(cfg2.ReturningFieldName);
    tree->RestoreFromConfig(&cfg2);
    tree->InjectDB(db);
  }
};

void BM_DeleterStatements(benchmark::State& state) {
  Fixture f;
  auto child = f.tree->GetDeleterByKey("kitems");
  platform::Map dyn{{"orderId", platform::Value("7")}};
  for (auto _ : state) {
    auto a = child->BuildDeleteStatement(dyn);
    auto b = f.tree->BuildDeleteStatement(dyn);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_DeleterStatements);

void BM_DeleterRun(benchmark::State& state) {
  Fixture f;
  int64_t id = 1;
  for (auto _ : state) {
    auto board = f.dc->NewDataBoard();
    (void)board->LoadData("{\"orderId\":\"" + std::to_string(id) + "\"}");
    auto st = f.tree->Execute(board);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    ++id;  // the next order: each run deletes rows that are there
  }
}
BENCHMARK(BM_DeleterRun)->Iterations(900);

}  // namespace
