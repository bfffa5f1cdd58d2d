// The read transactions the read connections keep open between reads.
//
// SQLite begins and ends a read transaction in WAL mode by locking and
// unlocking a byte of the -shm file, under a mutex that every connection of
// the process to that file shares: two fcntl calls and, with several
// threads reading, futex waits, which cost a read by key more than its
// SELECT. So while nothing is being written, a read connection keeps its
// read transaction after a read, and the next read on it goes on in the same
// snapshot as long as nothing has been committed since, by this process or
// any other.
//
// Whether anything was committed shows in the WAL-index header, the first
// 48 bytes of the -shm file, which every connection to the file maps: each
// commit and each restart of the WAL changes it (its frame count, its
// checksums, its salts). The first of the header's two copies, which a
// commit writes last, is read as SQLite's own readers read it, without a
// lock: a commit not yet written into it has not returned yet, and one half
// written reads as changed. It is read just before a transaction begins, so
// that a commit between the two also reads as a change: a snapshot is never
// taken for newer than it is.
//
// A read transaction held keeps a checkpoint from copying the WAL back into
// the file, and from starting the WAL again. So none is kept while writes
// come (for kQuietFor after a change was seen: a commit of this process, or
// a header that changed), the writer ends those it can before it
// checkpoints, and the sweeper thread ends, every few milliseconds, those
// not read since it last looked and those out of date: an idle server holds
// none.
#include <pthread.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "platform/log.h"
#include "zedu/database/connection.h"
#include "zedu/database/connection_internal.h"

namespace zedu::database {

namespace {

// How often the sweeper looks at the held read transactions.
constexpr auto kSweepEvery = std::chrono::milliseconds(10);

// How long after a change read transactions are not kept.
constexpr auto kQuietFor = std::chrono::milliseconds(100);

// Now, in steady-clock ticks: the unit of changed_at_.
int64_t NowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// SQLite's WAL-index regions are this large; the header opens the first.
constexpr int kWalIndexRegion = 32768;

// The first copy of the WAL-index header, which a commit writes last.
std::array<uint32_t, 12> WalIndexHeader(const volatile void* wal_index) {
  const auto* words = static_cast<const uint32_t*>(const_cast<const void*>(wal_index));
  std::array<uint32_t, 12> out;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (size_t i = 0; i < out.size(); ++i) out[i] = __atomic_load_n(words + i, __ATOMIC_RELAXED);
  return out;
}

// The -shm file's first region as the handle maps it, or nullptr. Only a
// handle that has read has its WAL open, and the -shm file mapped for it.
const volatile void* MapWalIndex(sqlite3* db) {
  sqlite3_file* wal = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) != SQLITE_OK || !wal || !wal->pMethods)
    return nullptr;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods ||
      file->pMethods->iVersion < 2 || !file->pMethods->xShmMap)
    return nullptr;
  volatile void* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, kWalIndexRegion, 0, &region) != SQLITE_OK) return nullptr;
  return region;
}

}  // namespace

bool Connection::ReadCurrent(Reader& r) {
  r.used = true;
  if (r.held) {
    if (!sqlite3_get_autocommit(r.h.db) && WalIndexHeader(r.wal_index) == r.header) return true;
    EndRead(r);
    NoteChange();
  }
  if (NowTicks() - changed_at_.load(std::memory_order_relaxed) <
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kQuietFor).count())
    return false;
  if (!r.wal_index) r.wal_index = MapWalIndex(r.h.db);
  if (!r.wal_index || !StartSweeper()) return false;
  r.header = WalIndexHeader(r.wal_index);
  // BEGIN leaves the snapshot to the first read, after the header.
  if (!StepOn(r, "BEGIN")) return false;
  r.held = true;
  if (held_reads_.fetch_add(1) == 0) {
    std::lock_guard lock(sweep_mu_);
    sweep_cv_.notify_one();
  }
  return true;
}

void Connection::NoteChange() {
  changed_at_.store(NowTicks(), std::memory_order_relaxed);
}

void Connection::EndRead(Reader& r) {
  if (!r.held) return;
  r.held = false;
  held_reads_.fetch_sub(1);
  // Ending a read transaction writes nothing: it cannot fail in a way that
  // matters, and SQLite may have ended it already.
  if (r.h.db && !sqlite3_get_autocommit(r.h.db)) (void)StepOn(r, "ROLLBACK");
}

void Connection::EndHeldReads(bool idleOnly) {
  if (held_reads_.load() == 0) return;
  // A reader in use is passed over: its thread ends or renews its
  // transaction itself.
  for (auto& reader : readers_) {
    Reader& r = *reader;
    std::unique_lock lock(r.mu, std::try_to_lock);
    if (!lock.owns_lock() || !r.held) continue;
    if (!idleOnly || !r.used || WalIndexHeader(r.wal_index) != r.header) EndRead(r);
    r.used = false;
  }
}

bool Connection::StartSweeper() {
  std::lock_guard lock(sweep_mu_);
  if (sweeper_.joinable()) return true;
  if (sweeper_stops_) return false;  // the read connections are closing
  try {
    sweeper_ = std::thread([this] { SweepLoop(); });
    return true;
  } catch (const std::system_error& e) {
    platform::Logf("数据库：无法启动读事务清理线程：{}", e.what());
    return false;
  }
}

void Connection::StopSweeper() { connection_internal::StopThread(sweep_mu_, sweep_cv_, sweeper_stops_, sweeper_); }

void Connection::SweepLoop() {
  pthread_setname_np(pthread_self(), "db-readers");
  std::unique_lock lock(sweep_mu_);
  for (;;) {
    sweep_cv_.wait(lock, [&] { return sweeper_stops_ || held_reads_.load() > 0; });
    if (sweep_cv_.wait_for(lock, kSweepEvery, [&] { return sweeper_stops_; })) return;
    lock.unlock();
    EndHeldReads(true);
    lock.lock();
  }
}

}  // namespace zedu::database
