// The saver on an order with many lines, as POST /bench/save stores it
// (order_saver.h), on a data.db file. BM_SaveOrderInsert saves a new
// order each time (every line inserted), BM_SaveOrderUpdate the same order
// again with new quantities (every line updated); the argument is the number
// of lines. Loading the request into the board is not timed.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "datacontract/data_contract.h"
#include "zedu/database/db.h"
#include "zedu/datacontractexecutors/saver.h"
#include "order_saver.h"

namespace {

struct OrderSaver : bench::OrderSaverOnDisk {
  OrderSaver() : OrderSaverOnDisk("saver_bench") {}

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
    st = board ? s.saver->Execute(*board, *s.compiled) : platform::Status(std::unexpected(board.error()));
  }
  for (auto _ : state) {
    if (!st) break;
    state.PauseTiming();
    ++n;
    auto board = s.Board(OrderSaver::Order(again ? "o" : fmt::format("o{}", n), state.range(0), n));
    state.ResumeTiming();
    st = board ? s.saver->Execute(*board, *s.compiled) : platform::Status(std::unexpected(board.error()));
  }
  if (!st) state.SkipWithError(st.error().message().c_str());
}

void BM_SaveOrderInsert(benchmark::State& state) { SaveOrders(state, false); }
BENCHMARK(BM_SaveOrderInsert)->Arg(2500)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveOrderUpdate(benchmark::State& state) { SaveOrders(state, true); }
BENCHMARK(BM_SaveOrderUpdate)->Arg(2500)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
