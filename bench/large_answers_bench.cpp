// What answering N rows costs beside saving them, on a data.db file with the
// order tables and trees of order_saver.h and order_answers.h; the argument
// is N. Each iteration runs one tree on a new board and writes the board's
// "data" as the end node answers it; loading the request into the board is
// not timed.
//   BM_AnswerSave            the saver saving a new order of N lines
//   BM_AnswerLines           the lines querier answering the N lines of one order
//   BM_AnswerOrderWithLines  the customer querier answering one order, its
//                            sub-querier the order's N lines
//   BM_AnswerOrdersWithLines the customer querier answering N/16 orders, its
//                            sub-querier their 16 lines each
//   BM_AnswerDelete          the order deleter deleting an order of N lines
//                            and answering it with its lines (saving the
//                            order before each iteration is not timed)
//   BM_AnswerDeleteMany      the customer deleter deleting N/16 orders of 16
//                            lines each and answering them with their lines
//                            (saving them before each iteration is not
//                            timed)
// The file enforces its foreign keys, as the server's data.db does.
// order_lines(order_id) has the index convergence gives every foreign key's
// columns: without one, SQLite would scan the table once per parent order
// (the sub-querier's statement, and its check of each deleted order's lines).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "datacontract/data_contract.h"
#include "order_answers.h"
#include "order_saver.h"

namespace {

using datacontract::DataContract;
using zedu::datacontractexecutors::Deleter;
using zedu::datacontractexecutors::Querier;

constexpr int64_t kLinesPerOrder = 16;

// An order of `lines` lines for `customer`.
std::string Order(const std::string& id, const std::string& customer, int64_t lines) {
  std::string out = fmt::format(R"({{"id":"{}","customer":"{}","total":12.5,"lines":[)", id, customer);
  for (int64_t i = 0; i < lines; ++i)
    out += fmt::format(R"({}{{"id":"{}-{}","sku":"S{}","qty":{}}})", i ? "," : "", id, i, i % 97, i % 9 + 1);
  return out + "]}";
}

struct Answers : bench::OrderSaverOnDisk {
  std::shared_ptr<DataContract> linesDc = datacontract::NewDataContract();
  std::shared_ptr<DataContract> customerDc = datacontract::NewDataContract();
  std::shared_ptr<DataContract> dropDc = datacontract::NewDataContract();
  std::shared_ptr<DataContract> purgeDc = datacontract::NewDataContract();
  std::shared_ptr<Querier> lines = Querier::LazyNewQuerier("lines");
  std::shared_ptr<Querier> customer = Querier::LazyNewQuerier("customer");
  std::shared_ptr<Deleter> drop = Deleter::LazyNewDeleter("drop");
  std::shared_ptr<Deleter> purge = Deleter::LazyNewDeleter("purge");

  Answers() : OrderSaverOnDisk("large_answers", /*foreignKeys=*/true) {
    if (!error.empty()) return;
    auto st = [&]() -> platform::Status {
      lines->LazySetQuerierDB(db);
      TRY(bench::DesignLinesQuerier(*lines, linesDc->ParamDefinor()));
      customer->LazySetQuerierDB(db);
      TRY(bench::DesignCustomerQuerier(*customer, customerDc->ParamDefinor()));
      drop->LazySetDeleterDB(db);
      TRY(bench::DesignOrderDeleter(*drop, dropDc->ParamDefinor()));
      purge->LazySetDeleterDB(db);
      return bench::DesignCustomerDeleter(*purge, purgeDc->ParamDefinor());
    }();
    if (!st) error = st.error().message();
  }

  // A board of `dc` holding the request `body`.
  platform::Result<std::shared_ptr<datacontract::DataBoard>> Board(DataContract& dc, const std::string& body) {
    if (!error.empty()) return platform::Errorf("{}", error);
    auto board = dc.NewDataBoard();
    TRY(board->LoadData(body));
    return board;
  }

  platform::Status Save(const std::string& body) {
    TRY_ASSIGN(auto board, Board(*dc, body));
    TRY(saver->Execute(board, *compiled));
    TRY_ASSIGN(std::string reply, board->GetNodeJSON("data"));
    benchmark::DoNotOptimize(reply);
    return platform::Ok();
  }
};

// Runs `run` once per iteration after `setup` (not timed), both returning a
// Status; the first failure ends the benchmark with its message.
template <class Setup, class Run>
void Iterate(benchmark::State& state, Answers& a, Setup setup, Run run) {
  platform::Status st = a.error.empty() ? platform::Ok() : platform::Status(platform::Errorf("{}", a.error));
  for (auto _ : state) {
    if (!st) break;
    state.PauseTiming();
    st = setup();
    state.ResumeTiming();
    if (st) st = run();
  }
  if (!st) state.SkipWithError(st.error().message().c_str());
  state.counters["rows"] = static_cast<double>(state.range(0));
}

// One run of `tree` on a board of `dc` holding `body`, answered.
template <class Tree>
platform::Status Answer(Answers& a, Tree& tree, DataContract& dc, const std::string& body) {
  TRY_ASSIGN(auto board, a.Board(dc, body));
  TRY(tree.Execute(board));
  TRY_ASSIGN(std::string reply, board->GetNodeJSON("data"));
  benchmark::DoNotOptimize(reply);
  return platform::Ok();
}

platform::Status Nothing() { return platform::Ok(); }

void BM_AnswerSave(benchmark::State& state) {
  Answers a;
  int n = 0;
  std::string body;
  Iterate(
      state, a, [&] { body = Order(fmt::format("o{}", ++n), "one", state.range(0)); return Nothing(); },
      [&] { return a.Save(body); });
}

void BM_AnswerLines(benchmark::State& state) {
  Answers a;
  platform::Status st = a.error.empty() ? a.Save(Order("o", "one", state.range(0))) : Nothing();
  if (!st) a.error = st.error().message();
  Iterate(state, a, Nothing, [&] { return Answer(a, *a.lines, *a.linesDc, R"({"id":"o"})"); });
}

void BM_AnswerOrderWithLines(benchmark::State& state) {
  Answers a;
  platform::Status st = a.error.empty() ? a.Save(Order("o", "one", state.range(0))) : Nothing();
  if (!st) a.error = st.error().message();
  Iterate(state, a, Nothing, [&] { return Answer(a, *a.customer, *a.customerDc, R"({"customer":"one"})"); });
}

void BM_AnswerOrdersWithLines(benchmark::State& state) {
  Answers a;
  for (int64_t i = 0; a.error.empty() && i < state.range(0) / kLinesPerOrder; ++i)
    if (auto st = a.Save(Order(fmt::format("o{}", i), "many", kLinesPerOrder)); !st) a.error = st.error().message();
  Iterate(state, a, Nothing, [&] { return Answer(a, *a.customer, *a.customerDc, R"({"customer":"many"})"); });
}

void BM_AnswerDelete(benchmark::State& state) {
  Answers a;
  int n = 0;
  std::string id;
  Iterate(
      state, a,
      [&] {
        id = fmt::format("o{}", ++n);
        return a.Save(Order(id, "one", state.range(0)));
      },
      [&] { return Answer(a, *a.drop, *a.dropDc, fmt::format(R"({{"id":"{}"}})", id)); });
}

void BM_AnswerDeleteMany(benchmark::State& state) {
  Answers a;
  int n = 0;
  std::string customer;
  Iterate(
      state, a,
      [&]() -> platform::Status {
        customer = fmt::format("c{}", ++n);
        for (int64_t i = 0; i < state.range(0) / kLinesPerOrder; ++i)
          TRY(a.Save(Order(fmt::format("{}-o{}", customer, i), customer, kLinesPerOrder)));
        return Nothing();
      },
      [&] { return Answer(a, *a.purge, *a.purgeDc, fmt::format(R"({{"customer":"{}"}})", customer)); });
}

// CPU is the whole process's while a tree runs: a save's and a deleter's
// statements run on the database writer's thread.
void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {1000, 4000, 16000, 64000}) b->Arg(n);
  b->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
}
BENCHMARK(BM_AnswerSave)->Apply(Sizes);
BENCHMARK(BM_AnswerLines)->Apply(Sizes);
BENCHMARK(BM_AnswerOrderWithLines)->Apply(Sizes);
BENCHMARK(BM_AnswerOrdersWithLines)->Apply(Sizes);
BENCHMARK(BM_AnswerDelete)->Apply(Sizes);
BENCHMARK(BM_AnswerDeleteMany)->Apply(Sizes);

}  // namespace
