// Orders of three lines saved by many threads at once into one data.db
// file, as concurrent POST /bench/save requests do without the HTTP around
// them. What it measures is the writer's queue: how the units of the threads
// are grouped into transactions, run back to back and made durable together.
//
// BM_ConcurrentSaves: each thread saves a new order and waits until it is on
// disk; its CPU time and allocs/save are those of the saving threads. BM_PooledSaves: as the server runs them, a few worker threads (the
// benchmark's threads) keep 64 saves in flight: a worker goes on once its
// order is in a group, and the save counts as done when the commit it is
// owed has reached the disk.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "datacontract/data_contract.h"
#include "zedu/database/db.h"
#include "zedu/database/owed_commits.h"
#include "zedu/datacontractexecutors/saver.h"
#include "alloc_counter.h"
#include "order_saver.h"

namespace {

std::unique_ptr<bench::OrderSaverOnDisk> g_saver;
std::atomic<int64_t> g_orders{0};

// Saves a new order of three lines.
platform::Status SaveOne() {
  if (!g_saver->error.empty()) return platform::Errorf("{}", g_saver->error);
  const std::string id = fmt::format("o{}", g_orders.fetch_add(1));
  auto board = g_saver->dc->NewDataBoard();
  TRY(board->LoadData(fmt::format(
      R"({{"id":"{0}","customer":"c","total":12.5,"lines":[{{"id":"{0}-1","sku":"A","qty":1}},)"
      R"({{"id":"{0}-2","sku":"B","qty":2}},{{"id":"{0}-3","sku":"C","qty":3}}]}})",
      id)));
  return g_saver->saver->Execute(board, *g_saver->compiled);
}

void BM_ConcurrentSaves(benchmark::State& state) {
  if (state.thread_index() == 0) g_saver = std::make_unique<bench::OrderSaverOnDisk>("concurrent_saves");
  platform::Status st = platform::Ok();
  // The heap blocks of the saving thread: the part a request's thread pays
  // (the writer's own are on its thread).
  const bench::HeldBytes heap;
  for (auto _ : state) {
    st = SaveOne();
    if (!st) break;
  }
  if (!st) state.SkipWithError(st.error().message().c_str());
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/save"] =
      benchmark::Counter(static_cast<double>(heap.allocations()), benchmark::Counter::kAvgIterations);
  if (state.thread_index() == 0) g_saver.reset();
}
BENCHMARK(BM_ConcurrentSaves)->Threads(1)->Threads(8)->Threads(32)->Threads(64)->UseRealTime()->MinTime(3);

// The saves in flight, at most kInFlight (the clients of wrk -c64).
constexpr int kInFlight = 64;
std::mutex g_flight_mu;
std::condition_variable g_flight_cv;
int g_in_flight = 0;

void Land() {
  std::lock_guard lock(g_flight_mu);
  --g_in_flight;
  // Every thread may be waiting: for room, or at the round's end for none.
  g_flight_cv.notify_all();
}

void BM_PooledSaves(benchmark::State& state) {
  if (state.thread_index() == 0) g_saver = std::make_unique<bench::OrderSaverOnDisk>("concurrent_saves");
  platform::Status st = platform::Ok();
  for (auto _ : state) {
    {
      std::unique_lock lock(g_flight_mu);
      g_flight_cv.wait(lock, [] { return g_in_flight < kInFlight; });
      ++g_in_flight;
    }
    zedu::database::OwedCommits owed;
    st = SaveOne();
    if (!st) {
      Land();
      break;
    }
    if (owed.owed()) {
      owed.Then([](platform::Status) { Land(); });
    } else {
      Land();
    }
  }
  // Every save of this round has landed before the next round starts.
  {
    std::unique_lock lock(g_flight_mu);
    g_flight_cv.wait(lock, [] { return g_in_flight == 0; });
  }
  if (!st) state.SkipWithError(st.error().message().c_str());
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) g_saver.reset();
}
BENCHMARK(BM_PooledSaves)->Threads(8)->UseRealTime()->MinTime(3);

}  // namespace
