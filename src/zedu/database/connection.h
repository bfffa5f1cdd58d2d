// The storage layer's one path to SQL: an SQLite connection with a single
// transaction slot, and a bounded pool of read-only connections beside it.
//
// A Connection owns one writing sqlite3 handle. A mutex serialises its
// statements; Begin takes that mutex and keeps it until Commit or Rollback
// succeeds, so while a transaction is open every other thread's writes wait
// for it to end instead of slipping into it. Statements of the thread that
// opened the transaction run inside it without locking again, and Begin on an
// open slot by that thread joins the transaction (nothing is started; one
// Commit ends it). IsInTransaction answers for the calling thread: true only
// while that thread holds the slot. Callers that want to end only what they
// began test IsInTransaction before Begin.
//
// A database file is put in WAL journal mode; ordinary commits are
// synchronous=FULL (a commit that returned survives a power loss). Then a
// query (SELECT, WITH or
// VALUES that SQLite reports as read-only) of a thread that holds neither the
// slot nor a SlotHold runs on one of the read connections: opened read-only
// on the same file when first needed, at most ReaderCount() of them, each
// with its own statement cache. It reads the last committed state, so it
// never waits for another thread's transaction, sees every commit that
// returned before it started (a thread reads its own autocommitted writes)
// and never a part of an open transaction (a table rebuild is one
// transaction). While nothing is written, a read connection keeps its read
// transaction between queries, as long as nothing was committed since it
// began (connection_snapshots.cpp). Everything else, and every statement of
// a thread holding the slot, runs on the writing handle and sees that
// thread's own uncommitted work. In-memory databases and files SQLite
// cannot put in WAL mode have no read connections: everything runs on the
// writing handle.
//
// Grouped writes: RunGrouped runs a unit of writes all-or-nothing and
// returns once it is durable, like a transaction of its own, but the units
// that wait for the writer together share one transaction and one commit
// (one disk sync for all of them). An owner queues its unit and sleeps; the
// connection's writer thread opens a transaction (BEGIN IMMEDIATE) and
// takes every unit queued, runs each in a savepoint of its own (a failing
// unit is rolled back to its savepoint alone) and wakes its owner (while a
// sync runs, the sync's thread does, as the sync ends), takes the units
// queued meanwhile, and so on until none is left (or
// kMaxGroupUnits ran); then it commits once, hands the commit to the WAL
// sync and begins the next group. While a sync runs, a commit would wait
// for the next one anyway: the group stays open until that sync ends, and
// the units that come meanwhile join it. An owner woken goes on with its
// unit's own failure or the group's commit (CommitGroup), which it waits
// for, or which is owed to it (OwedCommits): the sync's thread ends that
// commit once a sync covers it, so no unit is reported done before its
// rows are on disk, and a failed commit or sync fails every member. Groups
// grow with the load, not with the number of owners. A group that cannot
// be trusted any more (SQLite ended its transaction, a unit's writes could
// not be undone, something threw outside a unit's own work) is rolled back
// whole and fails every member. The writer holds the statement lock for
// each group, so any other use of the writing handle (a statement, Begin, a
// SlotHold, closing) takes its turn between groups (one that comes while a
// group waits for a sync ends the wait). Inside a unit, its statements run
// in the group's transaction (and read its uncommitted rows); Begin joins
// it, Commit leaves the ending to the group and Rollback undoes only the
// unit's writes so far.
//
// Durability. A file in WAL mode is set to synchronous=NORMAL once, when it
// opens: a commit writes its frames without waiting for the disk, and the
// WAL is synced afterwards (WalSync: one sync thread, each sync covering
// every commit made before it began; the WAL's folder is synced once the
// file exists). A group's members hear of its commit after that sync; a
// plain statement or transaction that commits returns after it. When a
// sync fails (or SQLite's own sync of a commit), what reached the disk is
// no longer known: the members of the groups it was to cover hear that the
// outcome is unknown, never that nothing was written, and the connection
// stops writing for good: every later write fails with "数据库已停止写入：…"
// while reads go on. The process is told once (SetWritesStoppedHandler):
// the server stops, and SQLite's recovery at its next start keeps exactly
// what reached the disk. A failed checkpoint (its sync of the database
// file, say) loses nothing, as SQLite copies the same frames again at the
// next one: it is logged.
//
// Values travel as bound parameters ("?" in the SQL text). Binding:
//   null -> NULL, bool -> INTEGER 0/1, int64 -> INTEGER, uint64 -> INTEGER
//   (refused above INT64_MAX), double -> REAL, string -> TEXT, time -> TEXT
//   in the stored time text "YYYY-MM-DD HH:MM:SS" (local time); lists, maps
//   and rows are refused.
// Reading: INTEGER -> int64, REAL -> double, TEXT -> string, NULL -> null,
//   BLOB -> string (its bytes).
//
// Query results are read whole before the handle is let go, so a result set
// never keeps a connection busy. Prepared statements are cached per handle
// and SQL text. A Connection is safe to share between threads.
//
// Waiting for the writer. A transaction (Begin) and a statement outside a
// transaction wait for the statement lock while another thread holds it
// (the lock passes to its waiters in the order they came, so a stream of
// groups never keeps a transaction out), and the thread holding it waits
// for the file's write lock while another process holds that: together
// within kWriterWait, or until the calling thread's WaitDeadline. A grouped
// unit waits within its bound to be taken by the writer, which waits for
// both locks on behalf of the units queued. Then they fail with kBusyText,
// having written nothing; every caller under the same wait gets the same
// answer within the same bound. (Holds, Connect and Close wait as long as
// it takes.)
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"
#include "zedu/database/owed_commits.h"
#include "zedu/database/wal_sync.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zedu::database {

using platform::Result;
using platform::Status;

// The connection settings; also the "config" member of a DB's JSON state.
struct Config {
  std::string Driver;  // "sqlite" selects SQLite; no other driver exists
  std::string DSN;     // a file path, ":memory:" or an SQLite URI filename
  // Whether the writing handle enforces declared foreign keys (PRAGMA
  // foreign_keys=ON from the moment it opens). Not part of the JSON state.
  bool ForeignKeys = false;
};

// What a statement run by Exec changed.
struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// The whole result of a query: column names and every row's values.
struct ResultSet {
  std::vector<std::string> columns;
  std::vector<std::vector<platform::Value>> rows;
};

// One row of QueryRow.
struct Row {
  std::vector<std::string> columns;
  std::vector<platform::Value> values;
};

// The longest a caller waits for the writer (see the file comment).
inline constexpr std::chrono::seconds kWriterWait{5};
// What a caller whose wait for the writer ran out gets (after "开启事务失败："
// for a transaction), whatever held the writer.
inline constexpr std::string_view kBusyText = "数据库忙：等待写入超过 5 秒（database is locked）";

// While one lives, the calling thread's waits for a writer end at
// `deadline` (a request's arrival plus kWriterWait, say) rather than
// kWriterWait after each wait begins, so that a request waits within one
// bound however many statements it makes. The innermost one counts.
class WaitDeadline {
 public:
  explicit WaitDeadline(std::chrono::steady_clock::time_point deadline);
  // For a thread that must not wait for the writer at all (an event-loop
  // thread): its waits end at once, and CannotWait is true.
  struct NoWait {};
  explicit WaitDeadline(NoWait);
  ~WaitDeadline();
  WaitDeadline(const WaitDeadline&) = delete;
  WaitDeadline& operator=(const WaitDeadline&) = delete;

  // The deadline of a wait the calling thread begins now: that of its
  // innermost WaitDeadline, or kWriterWait from now without one.
  static std::chrono::steady_clock::time_point CurrentDeadline();
  // Whether the calling thread's innermost WaitDeadline is a NoWait one.
  static bool CannotWait();

 private:
  std::optional<std::chrono::steady_clock::time_point> outer_;
  bool outer_no_wait_;
};

// How many units one group takes at most before it commits though others
// wait: bounds the wait of its first member for its commit. Under load a
// group of more saves little writer time per unit (the commit's pages are
// shared by 16 units already) and holds every member's reply longer.
inline constexpr size_t kMaxGroupUnits = 16;

// How many frames the WAL holds when a commit checkpoints it: copies its
// pages into the database file and syncs it, on the writer's thread, so
// that no commit is made meanwhile. Four times SQLite's own 1 000: a page
// written again and again is copied once per checkpoint, and the writer is
// held a quarter as often (for about twice as long), for a WAL of up to
// 16 MiB with pages of 4 KiB.
inline constexpr int kCheckpointFrames = 4000;

// The start of the failure a member of a group gets when the sync that was
// to make the group durable failed: its rows may or may not be on disk.
inline constexpr std::string_view kOutcomeUnknownText = "提交事务结果未知：";
// The start of the failure every write gets once a connection stopped
// writing.
inline constexpr std::string_view kWritesStoppedText = "数据库已停止写入：";

// Called once, on the thread that found it, when a connection stops writing
// because its file's durability is no longer known (see Durability above),
// after the members of the failed group have been told. The server stops
// the process; without a handler the connection only refuses writes.
void SetWritesStoppedHandler(std::function<void(const platform::Error&)> handler);

// The message of the error QueryRow returns when the query gave no row.
inline constexpr std::string_view kNoRowsMessage = "sql: no rows in result set";
bool IsNoRows(const platform::Error& e);

// The writer's statement lock: a mutex whose wait can end at a deadline,
// handed to its waiters in the order they came (std::timed_mutex would
// neither hand it on in order nor wait through a call ThreadSanitizer can
// follow). A thread that lets it go and takes it again at once (the writer,
// group after group) queues behind those already waiting.
class TimedLock {
 public:
  void lock() { (void)Acquire(std::nullopt); }
  bool try_lock_until(std::chrono::steady_clock::time_point deadline) { return Acquire(deadline); }
  void unlock();
  // Whether a thread waits for it now.
  bool Contended();
  // Called each time a thread begins to wait for it (not under the lock's
  // own mutex). Set before it is used; must not throw.
  void OnWait(std::function<void()> call) { on_wait_ = std::move(call); }

 private:
  struct Waiter {
    std::condition_variable granted_cv;
    bool granted = false;  // guarded by mu_: the lock is this waiter's
  };
  bool Acquire(std::optional<std::chrono::steady_clock::time_point> deadline);

  std::mutex mu_;
  bool held_ = false;             // guarded by mu_
  std::deque<Waiter*> waiters_;   // guarded by mu_: in the order they came
  std::function<void()> on_wait_;
};

class Connection {
 public:
  // Builds a Connection over the config's driver and DSN and connects it.
  // On failure returns "数据库连接失败：" around the failed step's text.
  static Result<std::unique_ptr<Connection>> NewConnection(const Config& cfg);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the database and applies the SQLite settings. A DSN that reads
  // ":memory:" after trimming becomes "file::memory:?cache=shared".
  Status Connect();

  // Opens a transaction into the empty slot and holds the statement lock
  // until it ends; joins the open transaction when the calling thread holds
  // the slot already. Waits while another thread holds it. The transaction
  // is IMMEDIATE: it takes the file's write lock at once, so a transaction
  // that reads and then writes never finds the file changed under it, by
  // this process or another.
  Status Begin();
  // Commit or roll back the calling thread's transaction and empty the slot.
  // Without one: "当前连接不在事务中". A failure leaves the transaction in the
  // slot unless SQLite has ended it already (then the slot is emptied).
  Status Commit();
  Status Rollback();
  bool IsInTransaction() const;
  // Whether SQLite opened the file for reading only (its owner or mode keep
  // this process from writing it). Asked inside the calling thread's transaction.
  bool OpenedReadOnly() const;
  // The writing handle's count of rows changed since it opened, and whether
  // SQLite keeps a transaction open on it: after a failed statement, the
  // same count with the transaction still open means SQLite undid that
  // statement alone. REQUIRES: the calling thread holds the slot.
  int64_t TotalChanges() const;
  bool TransactionOpen() const;

  // Runs `work` as one grouped unit (see above), on the writer thread, and
  // returns its failure, or the failure of the commit that was to make it
  // durable, or success once it is committed and on disk. A thread that
  // holds OwedCommits goes on as soon as the unit has run: the commit is
  // owed to it. A thread that holds the slot already (its own transaction,
  // a hold or a unit) runs `work` in a savepoint of what it holds instead,
  // which its owner ends. `work` must not depend on the calling thread.
  Status RunGrouped(const std::function<Status()>& work);
  // How many grouped units wait to be taken by the writer (a snapshot).
  int GroupedWaiting() const;

  // Keeps the statement lock for the calling thread without opening a
  // transaction, so that a caller about to take a lock of its own (the
  // schema lock of a DB) takes the statement lock first: one lock order for
  // every thread. Statements, Begin and Commit of the holding thread run as
  // they would inside its own transaction; the lock is let go when the last
  // hold ends and no transaction of the thread is open. Nested holds, and a
  // hold inside the thread's own transaction, are allowed.
  class SlotHold {
   public:
    explicit SlotHold(Connection& conn);
    // Waits for the statement lock only within the calling thread's bound
    // (WaitDeadline); when that runs out it holds nothing: test held().
    struct WithinBound {};
    SlotHold(Connection& conn, WithinBound);
    ~SlotHold();
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;

    bool held() const { return held_; }

   private:
    Connection& conn_;
    bool held_ = true;
  };

  // Runs `work` with every query the calling thread sends through this
  // connection meanwhile reading one snapshot of the file: what was
  // committed when the first of them began, whatever other threads commit
  // before `work` returns (a read transaction held, for the calling thread,
  // on one read connection). So the statements of one reader (a querier's
  // levels) never pair rows of two commits. A thread holding the slot reads
  // its own transaction, which nobody else writes, and joins nothing; without
  // read connections the slot is held for `work` instead, within the calling
  // thread's bound (else kBusyText). A call inside another joins it.
  // Statements that are no plain queries run as usual, outside the snapshot.
  Status ReadSnapshot(const std::function<Status()>& work);

  Result<ExecResult> Exec(std::string_view sql, const std::vector<platform::Value>& args = {});
  Result<ResultSet> Query(std::string_view sql, const std::vector<platform::Value>& args = {});
  // The first row of the query; a query without rows gives kNoRowsMessage.
  Result<Row> QueryRow(std::string_view sql, const std::vector<platform::Value>& args = {});

  // --- Statements held for the thread that writes ---
  // A unit that runs the same few statements again and again (a saver's
  // match SELECT, and its INSERT and UPDATE for each number of rows) keeps
  // them prepared on the writing handle under keys of its own, binds them
  // straight from its values and reads their rows column by column: no text
  // is looked up or copied, no ResultSet is built. Only the thread holding
  // the slot (a grouped unit, its own transaction or a hold) uses them; they
  // go with the handle, and at most kMaxHeldStatements are kept (when more
  // are asked for, those not in use are let go and prepared again as needed).
  struct StatementKey {
    uint64_t owner = 0;  // NewStatementOwner() of the holder
    uint64_t shape = 0;  // which of the holder's statements
    bool operator==(const StatementKey&) const = default;
  };
  // A number for a holder of statements that no other holder gets.
  static uint64_t NewStatementOwner();
  static constexpr size_t kMaxHeldStatements = 256;

  // A held statement in use: reset, its bindings cleared, when it goes.
  class HeldStatement {
   public:
    HeldStatement(HeldStatement&& o) noexcept;
    HeldStatement& operator=(HeldStatement&&) = delete;
    ~HeldStatement();

    // Binds the next parameter as Query binds its arguments. A text is not
    // copied: `v` must outlive the statement's steps.
    Status Bind(const platform::Value& v);
    // Steps once: true at a row, false once no row is left. The first step
    // refuses a statement whose parameters were not all bound. Failures as
    // Query gives them ("查询 '…' 失败：…").
    Result<bool> Step();
    // Makes it ready to be bound and run again, with every parameter bound
    // anew.
    void Rewind();
    // The columns of the current row (after Step gave true). A BLOB reads as
    // its bytes, as text.
    enum class Kind { kNull, kInteger, kFloat, kText };
    int ColumnCount() const;
    Kind ColumnKind(int i) const;
    int64_t ColumnInt(int i) const;
    double ColumnFloat(int i) const;
    std::string_view ColumnText(int i) const;
    platform::Value Column(int i) const;

   private:
    friend class Connection;
    HeldStatement(Connection* conn, sqlite3_stmt* stmt, bool* busy) : conn_(conn), stmt_(stmt), busy_(busy) {}
    Connection* conn_;
    sqlite3_stmt* stmt_;
    bool* busy_;  // the held entry's mark, cleared when this goes
    int bound_ = 0;
    bool stepped_ = false;
  };

  // A text made only when the statement must be prepared.
  class TextMaker {
   public:
    template <class F>
      requires std::is_invocable_r_v<std::string, const F&>
    TextMaker(const F& f) : f_(&f), call_([](const void* f) -> std::string { return (*static_cast<const F*>(f))(); }) {}
    std::string operator()() const { return call_(f_); }

   private:
    const void* f_;
    std::string (*call_)(const void*);
  };

  // The statement held under `key`, prepared from `text` when none is held
  // there or the one held has another text. REQUIRES: the calling thread
  // holds the slot; failures as Query gives them.
  Result<HeldStatement> Held(const StatementKey& key, std::string_view text);
  // The same for a key that always names the same text: `text` is made only
  // when the statement is prepared.
  Result<HeldStatement> Held(const StatementKey& key, const TextMaker& text);

  // A copy of the driver and the DSN as held (":memory:" reads back as
  // "file::memory:?cache=shared").
  database::Config Config() const;

  // Closes the read connections, then the database (rolling back an open
  // transaction). Closing twice, or a Connection never connected, succeeds.
  Status Close();

  // How many read connections a file in WAL mode may open at most: the
  // hardware's thread count, within 2..16.
  static size_t ReaderCount();
  // Whether queries of threads outside the slot go to read connections.
  bool ReadsInParallel() const { return readers_on_.load(std::memory_order_acquire); }
  // How many read connections keep a read transaction open between reads now.
  int KeptReads() const { return held_reads_.load(); }

 private:
  struct StatementKeyHash {
    size_t operator()(const StatementKey& k) const noexcept {
      return std::hash<uint64_t>{}(k.owner * 0x9E3779B97F4A7C15ULL ^ k.shape);
    }
  };
  struct HeldEntry {
    sqlite3_stmt* stmt = nullptr;
    std::string text;
    bool busy = false;  // a HeldStatement uses it
  };
  // One SQLite handle and its prepared statements, by SQL text, and those
  // held by key (the writing handle's).
  struct Handle {
    sqlite3* db = nullptr;
    std::map<std::string, sqlite3_stmt*, std::less<>> cache;
    std::unordered_map<StatementKey, HeldEntry, StatementKeyHash> held;
    // The few statements RunSimple runs, by the address of their text.
    std::vector<std::pair<const char*, sqlite3_stmt*>> simple;
    // Finalizes the statements and closes the handle; the SQLite result of
    // closing.
    int Close();
  };
  // A read connection: opened on first use, one thread at a time. A cached
  // null statement marks a text that must run on the writing handle.
  struct Reader {
    std::mutex mu;
    Handle h;      // guarded by mu
    // Guarded by mu: opening failed (a full descriptor table, say); the
    // writing handle serves instead until then, when it is tried again.
    std::chrono::steady_clock::time_point retry_at{};
    // Guarded by mu: the read transaction left open after the last read
    // (ReadCurrent), the WAL-index header read just before it began, and
    // whether it was read since the sweeper last looked. `wal_index` is
    // the -shm file's first region as SQLite maps it for the handle.
    bool held = false;
    bool used = false;
    std::array<uint32_t, 12> header{};
    const volatile void* wal_index = nullptr;
  };

  Connection(std::string driver, std::string dsn, bool foreign_keys);

  bool OwnsTransaction() const { return in_tx_.load() && tx_owner_.load() == std::this_thread::get_id(); }
  // The calling thread holds the statement lock (by a transaction or a hold).
  bool OwnsSlot() const { return tx_owner_.load() == std::this_thread::get_id(); }
  // The statement lock taken by LockWriter: let go (UnlockWriter) when it
  // ends, unless it was empty.
  class WriterLock {
   public:
    WriterLock() = default;
    explicit WriterLock(Connection* c) : c_(c) {}
    WriterLock(WriterLock&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    WriterLock& operator=(WriterLock&&) = delete;
    ~WriterLock() { Unlock(); }
    void Unlock() {
      if (c_) std::exchange(c_, nullptr)->UnlockWriter();
    }
    // The lock was let go some other way.
    void Forget() { c_ = nullptr; }

   private:
    Connection* c_ = nullptr;
  };
  // Takes the statement lock unless the calling thread holds it (the
  // returned lock is empty when it was held). Bounded: false in *ok once the
  // calling thread's wait ran out.
  WriterLock LockWriter(bool* ok = nullptr);
  // Locks mu_ for a thread that does not hold it; with `bounded`, false once
  // the calling thread's wait ran out (its WaitDeadline); with a deadline,
  // false once that has passed.
  bool LockWriterSlot(bool bounded);
  bool LockWriterSlot(std::chrono::steady_clock::time_point deadline);
  // Lets the statement lock go.
  void UnlockWriter();
  // --- Grouped units (connection_groups.cpp). An owner queues its unit
  // and sleeps; the writer thread takes every unit queued, runs them and
  // wakes each owner as its unit ends; the sync's thread ends the group. ---
  struct Unit;
  using UnitPtr = std::shared_ptr<Unit>;
  // The writer thread's loop: takes the queued units group after group
  // until the connection closes.
  void WriterLoop();
  // Takes the statement lock and opens the group's transaction within
  // `deadline`; on failure, the text the units get. REQUIRES: not mu_.
  Status BeginGroup(std::chrono::steady_clock::time_point deadline);
  // Runs the group in the open transaction: every unit queued, and those
  // that come while it runs, each in its savepoint, each owner going on
  // once its unit has run; then commits, lets the statement lock go and
  // hands the commit to the WAL sync, whose thread ends the group
  // (CommitGroup) once it is on disk.
  void RunGroup();
  // Takes the units queued, up to `most` in `batch` in all; whether any is
  // in it. With `mayWait` (the group has units), none being queued while a
  // sync runs, it waits for one until the sync ends.
  bool TakeQueued(size_t most, std::vector<UnitPtr>& batch, bool mayWait);
  // Runs one unit of the group and writes its outcome; sets `broken` when
  // the group cannot be trusted any more. REQUIRES: the group's transaction
  // is open.
  void RunUnit(Unit& u, const std::shared_ptr<CommitGroup>& commit, std::optional<platform::Error>& broken);
  // Ends a taken unit whose outcome is written: its owner goes on.
  static void EndUnit(Unit& u);
  // Ends a unit that has run: at once, or by the sync's thread once the
  // sync under way ends.
  void EndRun(const UnitPtr& u);
  // Stops the writer thread once the units queued have run.
  void StopWriter();
  // After a failed sync of the WAL (or of a commit): no write is trusted
  // any more. The first time, `tell` is set to call the handler, for the
  // caller to call once those concerned know. Returns their failure.
  platform::Error StopWrites(const platform::Error& why, std::function<void()>& tell);
  // StopWrites for a caller that alone needs to know: tells at once.
  platform::Error StopWritesNow(const platform::Error& why);
  // The refusal of a write once the connection stopped writing.
  Status WritesAllowed() const;
  // Waits until commit `n` of the writing handle is on disk; after a failed
  // sync, stops writing and returns the outcome-unknown failure.
  Status AwaitDurable(uint64_t n);
  // After a statement of the writing handle: lets `lock` go, then waits
  // until what the statement committed, if anything, is on disk.
  // REQUIRES: the statement lock (held by `lock` or by the calling thread).
  Status Settle(WriterLock& lock);
  // `work` in a savepoint of the writing handle: released on success, rolled
  // back to (and released) on failure. `undone` is false when a failed
  // unit's writes could not be rolled back: they are still in the
  // transaction. REQUIRES: the statement lock.
  Status RunInSavepoint(const std::function<Status()>& work, bool& undone);
  // Lets the statement lock go when neither a hold nor a transaction of the
  // owning thread needs it any more.
  void ReleaseSlotIfUnused();
  // SQLite's WAL hook of the writing handle, called after each commit:
  // counts it for the sync and checkpoints the WAL as SQLite would, logging
  // a checkpoint that fails.
  static int OnWalCommit(void* self, sqlite3* db, const char* name, int frames);

  // The statement runners of the writing handle; REQUIRES: the statement
  // lock is held (or the calling thread owns the transaction).
  Result<ExecResult> ExecLocked(std::string_view sql, const std::vector<platform::Value>& args);
  Result<ResultSet> QueryLocked(std::string_view sql, const std::vector<platform::Value>& args, bool first_row_only);
  Status RunSimple(const char* sql);  // BEGIN / COMMIT / ROLLBACK / SAVEPOINT / RELEASE, kept prepared
  Result<sqlite3_stmt*> Prepare(std::string_view sql, bool* cached, std::string_view* tail);
  // Held with the text given (`make` null) or made by `make`.
  Result<HeldStatement> HeldImpl(const StatementKey& key, std::string_view text, const TextMaker* make);
  std::string LastError() const;

  // Runs a query on a read connection (the calling thread's snapshot when it
  // holds one); nullopt when the writing handle must run it instead (not a
  // plain read, no read connections, or the text does not prepare there: the
  // writing handle then reports the error).
  std::optional<Result<ResultSet>> QueryOnReader(std::string_view sql, const std::vector<platform::Value>& args,
                                                 bool first_row_only);
  // The same on a read connection the calling thread has locked and opened.
  std::optional<Result<ResultSet>> QueryOn(Reader& r, std::string_view sql, const std::vector<platform::Value>& args,
                                           bool first_row_only);
  // Opens the locked reader's handle when it has none; false (and marked
  // broken) when it cannot be opened.
  bool OpenReader(Reader& r);
  // Runs a statement without rows (BEGIN, ROLLBACK) on the locked, open
  // reader, kept prepared in its cache; whether it ran to its end.
  bool StepOn(Reader& r, std::string_view sql);
  // Makes the locked, open reader hold a read transaction of the latest
  // commit: the one it holds when nothing was committed since it began,
  // else a new one. False when it cannot hold one (the WAL-index is not
  // mapped, say): its reads then each read a snapshot by themselves.
  bool ReadCurrent(Reader& r);
  // Ends the read transaction the locked reader holds, if any.
  void EndRead(Reader& r);
  // Ends the read transactions held by readers not in use: every one, or
  // (`idleOnly`) those not read since the last such look and those out of
  // date.
  void EndHeldReads(bool idleOnly);
  // A change of the file was seen now: no read transaction is kept for a
  // while.
  void NoteChange();
  // The sweeper thread (db-readers): while read transactions are held, it
  // ends every few milliseconds those not read since it last looked and
  // those out of date, so that checkpoints are not held back by them.
  void SweepLoop();
  // Starts the sweeper unless it runs; false when it cannot be started.
  bool StartSweeper();
  void StopSweeper();
  // The read connection holding the calling thread's snapshot of this
  // connection (ReadSnapshot), or nullptr.
  Reader* SnapshotReader() const;
  // The calling thread's read connection, locked: its own one when free,
  // else any free one, else it waits for its own.
  Reader& AcquireReader();
  // Closes the read connections and stops handing them out.
  void CloseReaders();
  // After the writing handle is open: WAL mode and the read connections
  // when the file allows them. REQUIRES: the statement lock is held.
  void SetUpReaders(sqlite3* db);

  // Constant after construction.
  const std::string driver_;
  const bool foreign_keys_;

  // The DSN, rewritten by Connect for ":memory:".
  mutable std::mutex cfg_mu_;
  std::string dsn_;  // guarded by cfg_mu_

  // The statement lock. Begin locks it and Commit/Rollback unlock it, on the
  // owning thread.
  mutable TimedLock mu_;
  std::atomic<bool> in_tx_{false};
  std::atomic<std::thread::id> tx_owner_{};  // the thread holding mu_ by a transaction or a hold
  int holds_ = 0;                            // SlotHolds of the owning thread; only it touches this

  // State below is guarded by mu_.
  Handle w_;  // the writing handle
  bool closed_ = false;

  bool in_unit_ = false;  // the owning thread runs a grouped unit
  // The number WalSync gave the writing handle's last commit, until the
  // thread that made it takes it to wait for its sync (0: none).
  uint64_t unsynced_ = 0;
  // When the last failed checkpoint was logged: while they keep failing,
  // one line a minute.
  std::optional<std::chrono::steady_clock::time_point> checkpoint_logged_;

  // The queue of grouped units and the writer thread that drains it.
  mutable std::mutex queue_mu_;
  std::condition_variable queued_;  // the writer waits for units
  std::deque<UnitPtr> queue_;       // guarded by queue_mu_: queued, not taken yet
  std::thread writer_;              // guarded by queue_mu_: started with the first unit
  bool writer_stops_ = false;       // guarded by queue_mu_: Close waits for the writer to end

  WalSync wal_;
  // Set once, when a sync failed: every write is refused from then on.
  std::atomic<bool> stopped_{false};
  mutable std::mutex stop_mu_;
  std::optional<platform::Error> stopped_why_;  // guarded by stop_mu_

  // The read connections. The vector is sized once, at construction; the
  // path they open is set while readers_on_ is false and no reader is open.
  std::vector<std::unique_ptr<Reader>> readers_;
  std::string reader_path_;
  std::atomic<bool> readers_on_{false};
  // The read transactions held (Reader::held), and the sweeper that ends
  // those left idle.
  std::atomic<int> held_reads_{0};
  // When a change of the file was last seen (NoteChange), in steady-clock
  // ticks.
  std::atomic<int64_t> changed_at_{0};
  std::mutex sweep_mu_;
  std::condition_variable sweep_cv_;  // the sweeper waits for a read held, or to stop
  std::thread sweeper_;               // guarded by sweep_mu_: started with the first read held
  bool sweeper_stops_ = false;        // guarded by sweep_mu_
};

}  // namespace zedu::database
