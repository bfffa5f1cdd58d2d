// The transport's shared state: connections, event loops and the server's
// own, used by http_server.cpp (accepting, loop threads, start and stop),
// http_connection.cpp (reading, running and writing requests) and
// http_body_budget.cpp (the budget of request bodies in flight).
//
// Threads:
//   - The thread that calls Serve accepts connections and hands each to one
//     of a few event loops (one per core), round robin.
//   - An event loop (a Boost.Asio io_context) reads its connections'
//     requests, header and body, as bytes arrive, and writes replies that do
//     not go out at once. A connection that waits for its client holds no
//     thread: only its socket, its buffers and its state (a few hundred
//     bytes, and the small buffer its next bytes are read into).
//   - A waiting connection has a read pending in the loop's reactor, which
//     takes the first bytes that come into the connection's own small
//     buffer (Conn::first): a connection is registered with epoll once, and
//     waiting again costs no system call. Bytes beyond it are read at once
//     into the loop's scratch buffer (or the connection's own, when it holds
//     bytes not parsed yet).
//   - The loop thread that completes a request runs it at once: the
//     handler, then writing the reply. No other thread is woken for a
//     request, so a quick handler costs no switch.
//   - A handler about to wait (for the database) leaves its work to the
//     workers (RunOnWorker in http.h): a bounded set of threads, started as
//     work comes and no worker is free, that take the requests in the order
//     their work was left, run it, send the reply and hand the connection
//     back to its loop (see http_workers.cpp). Requests beyond the workers
//     wait in the queue, holding no thread.
//   - A handler that takes long on the loop all the same (a lock, a big
//     body to compute) does not hold the loop's other connections up: a
//     watchdog that sees every thread of a loop inside one handler for
//     kHandOverBusy, asleep in the kernel or computing, adds a thread to the
//     loop, which goes on reading. A handler that merely waits for a core
//     adds none: another thread would only wait with it. A loop keeps the threads that its
//     blocking handlers needed while they block; once no handler has held
//     all of its threads for kRetireAfter it lets one go at every sweep (a
//     loop with two threads hands every event from one to the other, which
//     costs a wake-up each), and so does one that has gone idle.
// A loop's connections, and its list of them, are guarded by the loop's
// mutex, except a connection whose request runs: it belongs to the thread
// that runs it (a loop thread, or the worker its work was left to) until
// that thread takes the mutex again, and the loop's other work leaves it
// alone.
//
// Each loop looks over its connections a few times a second (Sweep): idle
// time-outs, header and body deadlines, the minimum rate, replies the client
// does not take, the budget wait. The accepting thread, at the connection
// cap, and a body that finds the budget full choose connections to close
// (or stalled bodies to refuse) from what every connection publishes in
// atomics (its phase, since when, how many bytes); the closing itself is
// done by the connection's loop, which first checks that the connection is
// still in the state it was judged in.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http_server.h"
#include "platform/http_wire.h"

namespace platform {
namespace http_internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using Clock = std::chrono::steady_clock;

inline std::int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
inline Clock::time_point FromTicks(std::int64_t ticks) { return Clock::time_point(Clock::duration(ticks)); }

// Making room at the connection cap (see Impl::EvictForCap): how long a
// connection must have been idle, or its request arriving, before it may be
// closed for a waiting client, and how often the accepting loop looks again
// while clients wait and no connection qualifies.
constexpr std::chrono::milliseconds kIdleGrace{250};
constexpr std::chrono::milliseconds kSlowRequestGrace{250};
constexpr std::chrono::milliseconds kEvictRetry{10};
// What serving one connection may take beyond what the server holds at
// start: the connection's socket, and a read connection (a database file and
// its WAL) that its request may open. The server starts only with room for
// them beside the reserve.
constexpr int kDescriptorsToServe = 3;
// While clients are shed for want of descriptors (see ShedClient), how often
// the log says so.
constexpr std::chrono::seconds kShedSaidEvery{10};
// How long a closing connection reads and drops what the client still
// sends (see LingeringClose).
constexpr std::chrono::seconds kLinger{5};
// How often the watchdog looks at the loops while handlers run, and how
// long every thread of a loop may be inside one handler before it adds a
// thread to the loop. Quick handlers never reach it; one that waits (on a
// lock, a disk) or computes that long hands the loop's other connections
// over, unless its thread spent most of that time waiting for a core.
// Shorter waits add none: on a busy machine a lock's holder is often kept
// off its core for a few milliseconds, and a thread added for each such
// wait would cost every request of the loop a wake-up for a second.
constexpr std::chrono::microseconds kHandOver{1000};
constexpr std::chrono::milliseconds kHandOverBusy{20};
// After this many looks in a row with no loop busy, the watchdog sleeps
// until a handler starts.
constexpr int kWatchdogIdleLooks = 1000;
// A loop whose threads no handler has all held for this long lets one go
// at every sweep (an idle one at once).
constexpr std::chrono::seconds kRetireAfter{1};
// The most threads all loops together run: past it, a loop whose threads
// all wait in handlers waits with them.
constexpr int kMaxLoopThreads = 1024;
// The workers of the database lane that compute at once when
// Options::workers is 0: one per core (at least two). A worker whose request
// sleeps until the database's one writer has run its unit computes nothing
// meanwhile, and another may take the next request, up to kThreadsPerWorker
// threads for each that computes: the writer's groups then grow with the
// load. A request waiting for a group commit holds none (SuspendReply).
constexpr int kMinWorkers = 2;
constexpr int kThreadsPerWorker = 2;
// The workers of the design lane: design changes run one at a time.
constexpr int kDesignWorkers = 2;
// How many sweeps after a large request ask a loop's threads to give memory
// back: a thread that misses the first asks takes a later one.
constexpr int kGiveBackSweeps = 8;
// A request whose body reached this size makes the server give memory back
// to the system once its reply is out.
constexpr std::size_t kLargeBody = std::size_t{1} << 20;
// The most a connection keeps of a request's or a reply's body for the next
// one: a larger body is freed once its reply is out.
constexpr std::size_t kKeptBody = std::size_t{64} << 10;

struct Loop;

// One open connection. Fields marked "shared" are atomics read by other
// threads (the accepting thread, a loop looking for stale bodies); the rest
// belong to the loop (under its mutex), or to the thread that runs the
// request while it runs.
struct Conn {
  enum Phase : int {
    kIdle,     // waiting for the first byte of a request (a new connection too)
    kReading,  // a request's header or body is arriving
    kRunning,  // the handler (or its work on a worker) runs, or the reply is being written after it
    kWriting,  // the loop writes the rest of a reply the client is slow to take
    kClosing,  // the reply is out; reading and dropping what still comes
    kClosed,
  };

  Conn(Loop& l, asio::io_context& ctx, int f, std::string r) : loop(l), sock(ctx), fd(f), remote(std::move(r)) {}

  Loop& loop;
  tcp::socket sock;
  const int fd;
  const std::string remote;
  const Clock::time_point accepted = Clock::now();

  // Shared.
  std::atomic<int> phase{kIdle};
  // kIdle: idle since; kReading: the request's start (its first byte; for a
  // connection's first request, the accept: connecting and waiting before
  // the first byte earns no time).
  std::atomic<std::int64_t> since{Ticks(accepted)};
  std::atomic<std::size_t> received{0};  // bytes of the request under way
  std::atomic<std::int64_t> last_byte{0};
  std::atomic<std::uint32_t> epoch{0};  // requests begun; an eviction judged on one spares the next
  std::atomic<bool> in_body{false};
  std::atomic<std::size_t> budget_held{0};
  std::atomic<bool> waiting_budget{false};
  std::atomic<bool> cap_eviction{false};  // chosen to make room at the cap

  // The loop's (the running thread's while kRunning).
  std::size_t slot = SIZE_MAX;  // index in loop.conns
  // What the pending read takes (see WaitReadable): most requests fit.
  static constexpr std::size_t kFirstBytes = 1024;
  std::array<char, kFirstBytes> first;
  // An idle connection chosen to make room at the cap whose pending read
  // was cancelled: closed when the cancel comes back, spared when bytes
  // come instead (see EvictIfStill).
  bool evict_when_cancelled = false;
  // A receive is pending (see WaitReadable), until its handler runs.
  bool read_pending = false;
  InputBuffer in;
  Request req;
  Response resp;
  std::string head;
  std::optional<RequestParser> parser;
  bool first_request = true;
  bool header_handled = false;
  // How far the unparsed bytes of the header are checked (see
  // CheckHeaderLineEnds).
  std::size_t header_checked = 0;
  Clock::time_point header_deadline{};
  Clock::time_point body_start{};
  Clock::time_point window_start{};  // the minimum rate's current window
  std::size_t window_bytes = 0;
  Clock::time_point budget_deadline{};
  Clock::time_point write_progress{};
  Clock::time_point linger_until{};
  ReadResult result = ReadResult::kOk;
  bool keep_alive = false;
  int version = 11;
  // The reply in flight: head and (send_body) resp.body, from their offsets.
  bool send_body = false;
  std::size_t head_off = 0;
  std::size_t body_off = 0;
  bool close_after = false;
  bool linger_after = false;
  bool closed = false;
  // While its work waits in a worker lane's queue: when it stops waiting
  // (answered 503 then), or none.
  std::optional<Clock::time_point> queued_until;
};

using ConnPtr = std::shared_ptr<Conn>;

struct Loop {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ctx);

  // Guards the loop's connections (see Conn) and the fields below it.
  std::mutex mu;
  asio::steady_timer sweep{ctx};
  std::vector<ConnPtr> conns;  // open connections
  // Connections whose request is whole, for the thread that made it whole
  // to run once it lets go of mu.
  std::vector<ConnPtr> complete;
  bool give_back = false;  // a large request was read here (see Sweep)
  std::size_t freed = 0;   // bytes of bodies freed here since give_back was last set
  int give_back_sweeps = 0;  // sweeps that still ask the threads to give memory back
  std::uint64_t started_at_sweep = 0;  // handlers_started at the last sweep
  // What a connection with nothing buffered reads into: only bytes left
  // unparsed are kept by the connection, so a client that sends little
  // holds little, whatever it announced.
  std::vector<char> scratch = std::vector<char>(64 * 1024);

  // Threads running ctx that are not inside a handler, and how many
  // handlers have started here (the watchdog tells a handler that runs long
  // from a stream of quick ones by it).
  std::atomic<int> free_threads{0};
  std::atomic<std::uint64_t> handlers_started{0};
  std::atomic<int> handler_tid{0};  // the thread that started the last handler
  // When the watchdog last found every thread of the loop held by a handler
  // that blocks (Ticks).
  std::atomic<std::int64_t> held_at{0};
  // Raised to have every thread of the loop give back the memory it freed
  // (the allocator keeps freed pages per thread); see GiveBackIfAsked.
  std::atomic<std::uint64_t> give_back_round{0};
};

// Thrown by a job posted to a loop that has a thread too many: the thread
// that runs it leaves the loop.
struct LeaveLoop {};

// Gives the memory the calling thread freed back to the system (see
// http_server.cpp).
void GiveMemoryBack();

// While one lives (with `on`), memory freed goes back to the system at once
// rather than after the allocator's delay (see http_server.cpp): around the
// frees of a large request's memory.
class EagerDecommit {
 public:
  explicit EagerDecommit(bool on = true) : on_(on) {
    if (on_) Hold();
  }
  ~EagerDecommit() {
    if (on_) Release();
  }
  EagerDecommit(const EagerDecommit&) = delete;
  EagerDecommit& operator=(const EagerDecommit&) = delete;

 private:
  static void Hold();
  static void Release();
  const bool on_;
};

// Set on a thread that ran a large request: it gives back the memory the
// request took (the allocator keeps freed pages per thread) once it is out
// of the loop's lock.
inline thread_local bool t_ran_large = false;

}  // namespace http_internal

namespace asio = boost::asio;
using boost::system::error_code;
using http_internal::Clock;
using http_internal::Conn;
using http_internal::ConnPtr;
using http_internal::Loop;
using http_internal::ReadResult;
using http_internal::RequestParser;

struct HttpServer::Impl {
  // Makes the listening socket, the eventfd, the event loops and the
  // reserve; throws (a system error) when it cannot, or when too few
  // descriptors are left to serve a connection.
  Impl(Handler h, Options o);
  // Closes the socket, the eventfd and the reserve.
  void CloseDescriptors();

  // Constant after construction.
  const Handler handler;
  const Options options;

  // Made with the server.
  int listen_fd = -1;
  // eventfd that wakes the accepting thread: Stop was called, or a
  // connection closed while the server was full.
  int wake_fd = -1;
  // The accepting thread's: a descriptor held in reserve (on /dev/null), so
  // that a client can still be accepted, answered and closed when the
  // process is out of descriptors (see ShedClient); -1 while it could not
  // be opened again.
  int reserve_fd = -1;
  bool v6 = true;    // the socket is IPv6 (with IPv4 on the side)
  int backlog = 0;   // the largest listen backlog the system allows
  // Set by Listen, before Serve runs.
  int port = 0;
  bool listening = false;

  // Set once by Stop (under mu); read without the lock.
  std::atomic<bool> stopping{false};

  // Made with the server, started by Serve; constant in between.
  std::vector<std::unique_ptr<Loop>> loops;
  std::chrono::milliseconds sweep_every{250};

  // State below is protected by mu.
  std::mutex mu;
  std::condition_variable cv;  // a connection closed, Serve ended, or Stop began
  bool serving = false;
  bool loops_running = false;
  std::unordered_map<int, ConnPtr> connections;  // open connections by fd
  std::size_t evicting = 0;  // chosen to make room at the cap, not closed yet
  struct Candidate {
    std::int64_t time;  // idle since (idle ones); age of the request (slow ones)
    std::size_t bytes;  // of the request so far (slow ones)
    ConnPtr conn;
    std::uint32_t epoch;
    int phase;
  };
  std::vector<Candidate> idle_candidates;
  std::vector<Candidate> slow_candidates;

  // Loop threads, under threads_mu.
  std::mutex threads_mu;
  std::condition_variable threads_cv;  // a loop thread ended
  int loop_threads = 0;
  std::thread watchdog;
  // The watchdog sleeps on this while no loop is busy; a handler that starts
  // then wakes it.
  std::atomic<bool> watchdog_parked{false};
  std::atomic<bool> watchdog_stop{false};
  std::atomic<std::uint32_t> watchdog_wake{0};

  // The workers of each lane (see http_workers.cpp).
  struct WorkerPool {
    std::mutex mu;
    // State below is protected by mu.
    std::condition_variable cv;       // work was left, or the workers stop
    std::condition_variable done_cv;  // a worker ended
    std::deque<ConnPtr> work;         // requests whose work waits for a worker, oldest first
    int max = 0;                      // the most that compute at once; set by StartLoops
    int most = 0;                     // the most threads, asleep or not; set by StartLoops
    int running = 0;
    int free = 0;                     // running or starting, and not busy with work
    int asleep = 0;                   // busy with work that sleeps on another thread's (SleepScope)
    bool stop = false;

    // Busy with work, and not asleep.
    int Computing() const { return running - free - asleep; }
  };
  WorkerPool pools[2];  // by Response::Lane

  // The budget of request-body bytes in flight (beyond each body's first
  // body_budget_free_bytes). Taking is lock-free; the connections waiting
  // for room are listed under budget_mu.
  std::atomic<std::size_t> budget_used{0};
  std::mutex budget_mu;
  std::vector<ConnPtr> budget_waiters;
  Status Serve();
  void Stop();
  void StartLoops();
  void StopLoops();

  // kDeferred: the handler left its work to a worker, which sends the reply.
  enum class SendResult { kSent, kLater, kFailed, kDeferred };

  // The loop's side of a connection.
  void StartConn(const ConnPtr& c);
  void WaitReadable(const ConnPtr& c);
  // After the pending read: `got` bytes in c->first, or its error.
  void OnReadable(const ConnPtr& c, error_code ec, std::size_t got);
  // Reads what the socket holds beyond `got` bytes in c->first, then parses.
  void ReadRest(const ConnPtr& c, std::size_t got);
  void BeginRequest(const ConnPtr& c, Clock::time_point now);
  // Parses what the connection has buffered, then `more` (bytes read into
  // the loop's scratch buffer; what is left of them is kept).
  void Parse(const ConnPtr& c, std::string_view more = {});
  void Dispatch(const ConnPtr& c, ReadResult result);
  void FailRequest(const ConnPtr& c, int status, std::string_view text, std::string_view extra_header = {});
  void SendPlain(const ConnPtr& c, std::string reply);
  void WaitWritable(const ConnPtr& c);
  // After SendNow: the next request, the rest of the reply, or closing.
  void GoOnWriting(const ConnPtr& c, SendResult sent);
  void AfterReply(const ConnPtr& c);
  // Frees `body`, c's request's or reply's, when it is larger than a
  // connection keeps (or whatever its size, with `all`); once a large one,
  // or many, have been freed, the loop's threads give the memory back.
  static void FreeBody(Conn& c, std::string& body, bool all = false);
  void LingeringClose(const ConnPtr& c);
  void Close(const ConnPtr& c);
  void Sweep(Loop& loop);
  void ArmSweep(Loop& loop);
  // Closes `c`, chosen to make room at the cap, if it is still in `phase`
  // of request `epoch` and is not about to read a request that came.
  void EvictIfStill(const ConnPtr& c, int phase, std::uint32_t epoch);
  // A connection judged for the cap that is not closed gives its place in
  // `evicting` back.
  void SpareFromCap(Conn& c);

  // Runs `f` on the loop's state (under its mutex), then the requests it
  // made whole, each after letting go of the mutex.
  template <class F>
  void InLoop(Loop& loop, F&& f);
  void RunComplete(Loop& loop, std::unique_lock<std::mutex>& lock);
  // Runs the handler for the whole request of `c` and sends what it can of
  // the reply without waiting (unless the handler left its work to a
  // worker).
  SendResult RunRequest(Conn& c);
  // Runs `h` for the request, a crash becoming a 500.
  static void RunHandler(const Handler& h, Request& req, Response& resp);
  // Writes the head of the reply the handler made and sends what it can of
  // it without waiting.
  SendResult FinishReply(Conn& c);
  // Sends what it can of the reply in flight without waiting.
  static SendResult SendNow(Conn& c);

  // The workers.
  // Queues the work the handler of `c` left, starting a worker of its lane
  // when none is free and fewer than the lane's most run.
  void Defer(const ConnPtr& c);
  // Starts a worker of `pool`, free at first. REQUIRES: pool.mu held.
  bool StartWorker(WorkerPool& pool);
  void RunWorker(WorkerPool& pool);
  // A worker of the database lane whose work sleeps (SleepScope) lets the
  // lane's queue go on: a free worker takes the next work, or a new one
  // starts, up to the lane's most threads.
  struct WorkerSleeps;
  // Runs the work left for `c`, sends what it can of the reply and hands the
  // connection back to its loop.
  void RunDeferred(const ConnPtr& c);
  // Waits until every worker has ended. REQUIRES: no work left to queue.
  void StopWorkers();
  // The request whose work a worker runs now, and whether the work
  // suspended its reply (SuspendReply in http.h, which calls Suspend): then
  // the reply is sent by whichever of "the worker has left the connection"
  // and "resumed" comes second (see http_workers.cpp).
  struct ReplyJoin;
  struct ResumeOnce;
  struct Suspension {
    Impl* impl;
    ConnPtr conn;
    std::shared_ptr<ReplyJoin> join;  // set once suspended
  };
  static ReplyResume Suspend(void* suspension);
  // Writes the reply of a resumed request on its loop: `then`, the head,
  // what the socket takes now; the loop sends the rest.
  void SendResumed(const ConnPtr& c, std::function<void(Response&)> then);
  // Answers the requests of the lane's queue that waited past their
  // queue_wait with 503 and Retry-After.
  void ExpireQueued(WorkerPool& pool);

  // Loop threads.
  bool AddLoopThread(Loop& loop);
  void RunLoop(Loop& loop);
  void Watch();
  void WakeWatchdog();

  // The accepting thread's side.
  std::size_t ClientsWaiting() const;
  // Wakes the accepting thread's wait, and takes a wake (it is then to
  // look at the server's state again).
  void WakeAccepting();
  void TakeWake();
  // Out of descriptors: frees the reserve to accept the next client in the
  // listen queue, answers it 503 and closes it, then takes the reserve
  // again. kNoReserve when there was none to free; kNone when no client
  // was accepted all the same (it went away, or the place was taken).
  enum class Shed { kShed, kNone, kNoReserve };
  Shed ShedClient();
  // Out of descriptors, the open connections make room for the clients
  // waiting as they do at the cap (EvictForCap); whether some are being
  // closed for them, so that a descriptor is about to come free.
  bool MakeRoomForDescriptors();
  // Chooses up to `need` connections to close for waiting clients.
  // REQUIRES: mu held.
  void EvictForCap(std::size_t need);

  // The budget.
  bool TryTakeBudget(std::size_t n);
  // Takes what the body of `c` needs by now; false when the body must wait
  // (c is then listed as a waiter).
  bool TakeBudget(const ConnPtr& c);
  void ReturnBudget(Conn& c);
  void RetryBudget(const ConnPtr& c);
  // Refuses the body of `c` with 503 and Retry-After, its budget given back
  // at once; the connection closes after the reply.
  void RefuseForBudget(const ConnPtr& c);
  // Refuses unfinished bodies that have stalled, stalest first, to free
  // `need` bytes of budget, if they can.
  void EvictStaleBodies(std::size_t need, const Conn* requester);
  // Refuses the body of `c` for the budget if it is still that of request
  // `epoch` and has still received nothing.
  void RefuseIfStalled(const ConnPtr& c, std::uint32_t epoch);
  std::size_t BudgetTarget(const Conn& c) const {
    const std::size_t size = c.req.body.size();
    return size > options.body_budget_free_bytes ? size - options.body_budget_free_bytes : 0;
  }
};

template <class F>
inline void HttpServer::Impl::InLoop(Loop& loop, F&& f) {
  {
    std::unique_lock lock(loop.mu);
    f();
    RunComplete(loop, lock);
  }
  // Asked by Sweep after a large request or a thread's end: memory this
  // thread freed goes back to the system.
  thread_local std::uint64_t given_back = 0;
  const std::uint64_t round = loop.give_back_round.load(std::memory_order_relaxed);
  if (round != given_back || http_internal::t_ran_large) {
    given_back = round;
    http_internal::t_ran_large = false;
    http_internal::GiveMemoryBack();
  }
}

}  // namespace platform
