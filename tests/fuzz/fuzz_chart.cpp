// A stored chart restored as the server restores it at start (the chart's
// JSON read with the registries of a server built from the compiled-in
// plug-ins, then the built-in start, end and internal-call executors bound
// as the loader binds them), written back, validated and, when an engine can
// be made, run once against a business database. The input is the chart,
// optionally followed by a NUL byte and the request body (a fixed body with
// the members the charts of the corpus read when none is given).
//
// The business database (data.db in a temporary folder of this process)
// holds the tables customer, orders, order_lines and items with a few rows;
// the rows are put back after each run of a chart with a saver or deleter.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/app.h"
#include "core/build_all_handler.h"
#include "core/builtin_executors.h"
#include "core/platform_db.h"
#include "flowchart/flowchart/engine.h"
#include "flowchart/flowchart/flow_chart.h"
#include "fuzz_check.h"
#include "plugin/dbexecutorplugin/dbexec/dudoda_plugin.h"
#include "plugin/server/compiled_plugins.h"
#include "zedu/database/table_editing.h"

namespace fs = std::filesystem;
namespace dbexec = plugin::dbexecutorplugin::dbexec;
namespace fc = flowchart::flowchart;
using datacontract::FieldType;

namespace {

const char* const kBody =
    R"({"customer":7,"id":"o1","order_id":"o1","a":2,"b":3,"s":"4.5","n":8,"age":20,"name":"boss","vip":true,)"
    R"("score":3,"other":2,"big":1,"when":"2023-01-01T00:00:00Z","code":"A","total":3.5,)"
    R"("placed":"2024-01-02T03:04:05Z","paid":true,"city":"x","level":1,"t":"2024-01-02T03:04:05Z","flag":true,)"
    R"("items":[{"price":1,"qty":2,"name":"p"},{"price":2.5,"qty":1,"name":"q"}],)"
    R"("lines":[{"line_id":"l1","sku":"x","qty":2,"price":1.5}]})";

// The columns of each table besides its key "id".
struct Column {
  const char* table;
  const char* name;
  FieldType type;
};
const Column kColumns[] = {
    {"customer", "name", datacontract::FieldType_String},  {"customer", "city", datacontract::FieldType_String},
    {"customer", "level", datacontract::FieldType_Int},    {"orders", "customer", datacontract::FieldType_Int},
    {"orders", "code", datacontract::FieldType_String},    {"orders", "total", datacontract::FieldType_Float},
    {"orders", "placed", datacontract::FieldType_Time},    {"orders", "paid", datacontract::FieldType_Bool},
    {"orders", "big", datacontract::FieldType_Long},       {"orders", "amount", datacontract::FieldType_Float},
    {"orders", "status", datacontract::FieldType_String},  {"orders", "customer_id", datacontract::FieldType_ID},
    {"orders", "created", datacontract::FieldType_Time},   {"order_lines", "order_id", datacontract::FieldType_ID},
    {"order_lines", "sku", datacontract::FieldType_String}, {"order_lines", "qty", datacontract::FieldType_Int},
    {"order_lines", "price", datacontract::FieldType_Float}, {"order_lines", "product", datacontract::FieldType_String},
    {"items", "name", datacontract::FieldType_String},     {"items", "price", datacontract::FieldType_Float},
};

const char* const kRows[] = {
    "DELETE FROM order_lines",
    "DELETE FROM orders",
    "DELETE FROM customer",
    "DELETE FROM items",
    "INSERT INTO items (id, name, price) VALUES ('i1', 'pen', 1.5)",
    "INSERT INTO customer (id, name, city, level) VALUES ('c1', 'ann', 'x', 7), ('c2', 'bob', 'y', 8)",
    "INSERT INTO orders (id, customer, code, total, placed, paid, big, amount, status, customer_id, created) VALUES "
    "('o1', 7, 'A', 10.5, '2024-01-02T03:04:05Z', 1, 9007199254740993, 2.5, 'paid', 'c1', '2024-01-02T03:04:05Z'), "
    "('o2', 7, 'B', NULL, NULL, 0, -1, NULL, 'new', 'c2', NULL), "
    "('o3', 8, 'C', 3, '2023-05-06T07:08:09Z', 1, 0, 3, 'x', 'c1', '2023-05-06T07:08:09Z')",
    "INSERT INTO order_lines (id, order_id, sku, qty, price, product) VALUES ('l1', 'o1', 'pen', 2, 1.5, 'p'), "
    "('l2', 'o1', 'ink', 5, 0.25, 'q'), ('l3', 'o3', 'pad', 1, 3, NULL)",
};

[[noreturn]] void SetupFailed(std::string_view what) { fuzz::Fail("chart", "setup failed", what); }

template <class R>
void Check(const R& r, std::string_view what) {
  if (!r) SetupFailed(std::string(what) + ": " + r.error().message());
}

struct World {
  fs::path dir;
  std::shared_ptr<dbexec::dudodaPlugin> dudoda;
  core::BuiltServer built;

  World() {
    std::string pattern = (fs::temp_directory_path() / "dadared-fuzz-chart.XXXXXX").string();
    if (!mkdtemp(pattern.data())) SetupFailed("no temporary folder");
    dir = pattern;
    auto db = core::OpenPlatformDB((dir / "nvdata.db").string());
    Check(db, "platform database");
    dudoda = std::make_shared<dbexec::dudodaPlugin>(dir);
    auto b = core::BuildAllHandler(*db, plugin::server::CompiledInPlugins(dudoda));
    Check(b, "server");
    built = std::move(*b);
    auto business = dudoda->DB();
    if (!business) SetupFailed("no business database");
    for (const char* table : {"customer", "orders", "order_lines", "items"}) Check(business->EnsureTable(table), table);
    for (const Column& c : kColumns) {
      Check(business->EnsureFieldEx(c.table, zedu::database::FieldInfo{c.name, c.name, c.type, 0, false, false, ""}),
            c.name);
    }
    // Tables edited outside the designer: taken as stored, so that the file
    // follows them.
    business->ModelStored(business->Revision());
    Check(business->EnsureSchema(), "schema");
    ResetRows();
  }

  void ResetRows() {
    for (const char* sql : kRows) Check(dudoda->DB()->Exec(sql), sql);
  }
};

World* g_world = nullptr;

void RemoveFolder() {
  std::error_code ec;
  if (g_world) fs::remove_all(g_world->dir, ec);
}

const char* Said(const platform::Status& st) { return st ? "ok" : st.error().message().c_str(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::MuteLog();
  g_world = new World();
  atexit(RemoveFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [stored, body] = fuzz::SplitAtNul({reinterpret_cast<const char*>(data), size}, kBody);
  const bool debug = fuzz::Debug();
  core::App& app = *g_world->built.app;
  auto chart = fc::NewFlowChart("fuzz", app.executorRegistryPtr(), app.componentRegistryPtr());
  chart->Version = 1;
  chart->SetHandlerID("fuzz-handler");
  auto restored = chart->UnmarshalJSON(stored);
  core::ensureBuiltinStartExecutor(chart.get(), plugincontract::AppKindAPI, false);
  core::ensureBuiltinEndExecutor(chart.get(), plugincontract::AppKindAPI, false);
  for (const std::string& nodeID : chart->NodeIDs()) core::ensureBuiltinInternalCallExecutor(chart.get(), nodeID);
  (void)chart->MarshalJSON();
  auto valid = chart->Validate();
  if (debug) fprintf(stderr, "restore: %s\nvalidate: %s\n", Said(restored), Said(valid));
  bool writes = false;
  for (const std::string& id : chart->NodeIDs()) {
    auto node = chart->GetNode(id);
    const std::string name = node ? node->GetPluginName() : "";
    if (name == "zedu.saver" || name == "zedu.deleter") writes = true;
  }
  auto engine = fc::NewEngine(chart);
  if (engine) {
    (*engine)->SetInput(std::string(body));
    auto ran = (*engine)->Execute();
    auto out = (*engine)->OutputJSON();
    if (debug) {
      fprintf(stderr, "run: %s\noutput: %.2000s\n", Said(ran), out ? std::string(*out).c_str() : "<none>");
    }
  } else if (debug) {
    fprintf(stderr, "engine: %s\n", engine.error().message().c_str());
  }
  chart->ClearAll();
  if (writes) g_world->ResetRows();
  return 0;
}
