// The saver on an order with many lines, as POST /bench/save stores it
// (prepare_endpoints.cpp): the order into orders(id, customer, total) and its
// lines into order_lines(id, order_id NOT NULL referencing orders, sku, qty),
// both matched on id, on a data.db file. BM_SaveOrderInsert saves a new
// order each time (every line inserted), BM_SaveOrderUpdate the same order
// again with new quantities (every line updated); the argument is the number
// of lines. Loading the request into the board is not timed.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "datacontract/data_contract.h"
#include "zedu/database/db.h"
#include "zedu/datacontractexecutors/saver.h"

namespace {

using zedu::datacontractexecutors::Saver;

struct OrderSaver {
  std::filesystem::path dir;
  std::shared_ptr<zedu::database::DB> db = zedu::database::DB::NewDB();
  std::shared_ptr<datacontract::DataContract> dc = datacontract::NewDataContract();
  std::shared_ptr<Saver> saver = Saver::LazyNewSaver("bench");
  std::string error;

  OrderSaver() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dadared_saver_bench_XXXXXX").string();
    if (mkdtemp(tmpl.data())) dir = tmpl;
    if (auto st = prepare(); !st) error = st.error().message();
  }
  ~OrderSaver() {
    saver.reset();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  platform::Status prepare() {
    using zedu::database::FieldInfo;
    zedu::database::Config cfg{"sqlite", (dir / "data.db").string()};
    TRY(db->Open(cfg));
    TRY(db->EnsureTable("orders"));
    TRY(db->EnsureFieldEx("orders", FieldInfo{"customer", "customer", datacontract::FieldType_String, 0, false, false, ""}));
    TRY(db->EnsureFieldEx("orders", FieldInfo{"total", "total", datacontract::FieldType_Float, 0, false, false, ""}));
    TRY(db->EnsureTable("order_lines"));
    TRY(db->EnsureFieldEx("order_lines",
                          FieldInfo{"order_id", "order_id", datacontract::FieldType_String, 0, false, true, ""}));
    TRY(db->EnsureFieldEx("order_lines", FieldInfo{"sku", "sku", datacontract::FieldType_String, 0, false, true, ""}));
    TRY(db->EnsureFieldEx("order_lines", FieldInfo{"qty", "qty", datacontract::FieldType_Int, 0, false, true, ""}));
    TRY(db->AddForeignKey("order_lines", zedu::database::ForeignKeyInfo{"", {"order_id"}, "orders", {"id"}}));
    TRY(db->EnsureSchema());

    auto inserted = [](Saver& s, const char* column, datacontract::FieldType type) {
      const int64_t seq = s.LazyAddFieldInserted();
      s.LazySetInsertedFieldName(seq, column);
      s.LazySetInsertedDCField(seq, column, type);
    };
    auto matchOnID = [](Saver& s) {
      auto where = s.LazyUseWhere();
      const int64_t seq = where->LazyAddF2DVCondition();
      where->LazySetF2DVConditionField(seq, "id");
      where->LazySetF2DVConditionOperator(seq, "=");
      where->LazySetF2DVConditionKey(seq, "id");
    };
    saver->SetSaverDB(db);
    saver->SetSaverParamDefinor(dc->ParamDefinor());
    saver->SetSaverPrimaryTable("orders");
    inserted(*saver, "id", datacontract::FieldType_ID);
    inserted(*saver, "customer", datacontract::FieldType_String);
    inserted(*saver, "total", datacontract::FieldType_Float);
    matchOnID(*saver);
    const auto [subSeq, subKey] = saver->LazyAddSubSaver("lines");
    auto lines = saver->GetSaverByKey(subKey);
    if (!lines) return platform::Errorf("未找到明细保存器");
    lines->SetSaverPrimaryTable("order_lines");
    lines->LazyAddParentField("id", "order_id");
    const int64_t parentSeq = lines->LazyAddFieldFromParent();
    lines->LazySetParentFieldName(parentSeq, "order_id");
    lines->LazySetParentStructField(parentSeq, "order_id", datacontract::FieldType_String);
    inserted(*lines, "id", datacontract::FieldType_ID);
    inserted(*lines, "sku", datacontract::FieldType_String);
    inserted(*lines, "qty", datacontract::FieldType_Int);
    matchOnID(*lines);
    if (auto err = saver->Error()) return std::unexpected(*err);
    if (auto err = lines->Error()) return std::unexpected(*err);
    return platform::Ok();
  }

  // Order `id` with `n` lines, each quantity `qty`.
  static std::string Order(const std::string& id, int64_t n, int qty) {
    std::string out = fmt::format(R"({{"id":"{}","customer":"c","total":{},"lines":[)", id, n);
    for (int64_t i = 0; i < n; ++i)
      out += fmt::format(R"({}{{"id":"{}-{}","sku":"sku-{}","qty":{}}})", i ? "," : "", id, i, i % 97, qty);
    return out + "]}";
  }

  // A board holding the request `body`.
  platform::Result<std::shared_ptr<datacontract::DataBoard>> Board(const std::string& body) {
    if (!error.empty()) return platform::Errorf("{}", error);
    auto board = dc->NewDataBoard();
    TRY(board->LoadData(body));
    return board;
  }
};

// Saves an order of `state.range(0)` lines once per iteration: a new order
// each time, or (`again`) the same order with new quantities.
void SaveOrders(benchmark::State& state, bool again) {
  OrderSaver s;
  int n = 0;
  platform::Status st = platform::Ok();
  if (again) {
    auto board = s.Board(OrderSaver::Order("o", state.range(0), 0));
    st = board ? s.saver->Execute(*board) : platform::Status(std::unexpected(board.error()));
  }
  for (auto _ : state) {
    if (!st) break;
    state.PauseTiming();
    ++n;
    auto board = s.Board(OrderSaver::Order(again ? "o" : fmt::format("o{}", n), state.range(0), n));
    state.ResumeTiming();
    st = board ? s.saver->Execute(*board) : platform::Status(std::unexpected(board.error()));
  }
  if (!st) state.SkipWithError(st.error().message().c_str());
}

void BM_SaveOrderInsert(benchmark::State& state) { SaveOrders(state, false); }
BENCHMARK(BM_SaveOrderInsert)->Arg(2500)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveOrderUpdate(benchmark::State& state) { SaveOrders(state, true); }
BENCHMARK(BM_SaveOrderUpdate)->Arg(2500)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
