// The storage layer's read path, as the querier of POST /bench/query takes
// it: one SELECT by primary key on a table of 10 000 rows, from 1 to 8
// threads at once. On a file (WAL) each thread's reads go to a read
// connection; an in-memory database has the one writing handle for all. And
// the same read inside a read snapshot, as a querier's levels read.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "zedu/database/db.h"

namespace {

using zedu::database::DB;

// items(id INTEGER PRIMARY KEY, name TEXT, price REAL) with ids 1..10000.
std::shared_ptr<DB> ItemsDB(const std::string& dsn) {
  auto db = DB::NewDB();
  zedu::database::Config cfg{"sqlite", dsn};
  if (!db->Open(cfg)) return nullptr;
  if (!db->Exec("CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL NOT NULL)"))
    return nullptr;
  if (!db->Begin()) return nullptr;
  for (int64_t id = 1; id <= 10000; ++id)
    (void)db->Exec("INSERT OR REPLACE INTO items VALUES (?, ?, ?)", {id, "item-" + std::to_string(id), id * 1.5});
  if (!db->Commit()) return nullptr;
  return db;
}

struct FileItems {
  std::filesystem::path dir;
  std::shared_ptr<DB> db;
  FileItems() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dadared_bench_XXXXXX").string();
    if (mkdtemp(tmpl.data())) dir = tmpl;
    db = ItemsDB((dir / "data.db").string());
  }
  ~FileItems() {
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// One read by key per iteration; with `snapshot`, inside a read snapshot
// (ReadSnapshot), as a querier's levels read.
void ReadByKey(benchmark::State& state, DB* db, bool snapshot = false) {
  if (!db) {
    state.SkipWithError("no database");
    return;
  }
  int64_t id = state.thread_index() * 997;
  const auto read = [&]() -> zedu::database::Status {
    auto rs = db->Query("SELECT items.id, items.name, items.price FROM items WHERE (items.id = ?)", {id});
    if (!rs || rs->rows.size() != 1) state.SkipWithError("the row was not read");
    benchmark::DoNotOptimize(rs);
    return {};
  };
  for (auto _ : state) {
    id = id % 10000 + 1;
    if (!(snapshot ? db->ReadSnapshot(read) : read())) state.SkipWithError("no snapshot");
  }
}

void BM_ReadByKeyFile(benchmark::State& state) {
  static FileItems items;
  ReadByKey(state, items.db.get());
}
BENCHMARK(BM_ReadByKeyFile)->ThreadRange(1, 8)->UseRealTime();

// The difference to BM_ReadByKeyFile is what a snapshot costs a run.
void BM_ReadByKeyFileInSnapshot(benchmark::State& state) {
  static FileItems items;
  ReadByKey(state, items.db.get(), true);
}
BENCHMARK(BM_ReadByKeyFileInSnapshot)->ThreadRange(1, 8)->UseRealTime();

void BM_ReadByKeyMemory(benchmark::State& state) {
  static std::shared_ptr<DB> db = ItemsDB("file:bench_items?mode=memory&cache=shared");
  ReadByKey(state, db.get());
}
BENCHMARK(BM_ReadByKeyMemory)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
