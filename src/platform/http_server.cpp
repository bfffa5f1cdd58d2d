// The transport behind HttpServer.
//
// Threads:
//   - The thread that calls Serve accepts connections and hands each to one
//     of a few event loops (one per core), round robin.
//   - An event loop (a Boost.Asio io_context) reads its connections'
//     requests, header and body, as bytes arrive, and writes replies that do
//     not go out at once. A connection that waits for its client holds no
//     thread: only its socket, its buffers and a few dozen bytes of state.
//   - The loop thread that completes a request runs it at once: the
//     handler, then writing the reply. No other thread is woken for a
//     request, so a quick handler costs no switch. A handler that takes long
//     (it waits for the database, a lock, a big body) does not hold the
//     loop's other connections up: a watchdog that sees every thread of a
//     loop inside a handler for kHandOver adds a thread to the loop, which
//     goes on reading. A loop keeps the threads that its blocking handlers
//     needed while they are used; one that had more than it needed for
//     kRetireAfter lets one go.
// A loop's connections, and its list of them, are guarded by the loop's
// mutex, except a connection whose request runs: it belongs to the thread
// that runs it until that thread takes the mutex again, and the loop's
// other work leaves it alone.
//
// Each loop looks over its connections a few times a second (Sweep): idle
// time-outs, header and body deadlines, the minimum rate, replies the client
// does not take, the budget wait. The accepting thread, at the connection
// cap, and a body that finds the budget full choose connections to close
// from what every connection publishes in atomics (its phase, since when,
// how many bytes); the closing itself is done by the connection's loop,
// which first checks that the connection is still in the state it was
// judged in.
#include "platform/http_server.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "platform/log.h"

namespace platform {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// ---- Small helpers ----

// The system's text for an errno value, starting in lower case as network
// errors are usually quoted ("address already in use").
std::string ErrnoText(int err) {
  std::string text = std::system_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The largest listen backlog the system allows.
int MaxListenBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long n = 0;
  if (in >> n && n > 0) return static_cast<int>(std::min<long>(n, 1 << 30));
  return SOMAXCONN;
}

std::string FormatAddress(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(addr);
    int port = ntohs(a6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
      inet_ntop(AF_INET, &a6.sin6_addr.s6_addr[12], text, sizeof text);
      return fmt::format("{}:{}", text, port);
    }
    inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, port);
  }
  if (addr.ss_family == AF_INET) {
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &a4.sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(a4.sin_port));
  }
  return "unknown";
}

// "Mon, 02 Jan 2006 15:04:05 GMT" for the current second, formatted once per
// second and thread.
std::string_view HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached = -1;
  thread_local char text[32];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                          kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    len = n > 0 ? static_cast<std::size_t>(n) : 0;
    cached = now;
  }
  return {text, len};
}

bool ValidHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

// Appends a header value, with line breaks turned into blanks so that no
// value can end the header block or add a line of its own.
void AppendHeaderValue(std::string& out, std::string_view value) {
  for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
}

std::string_view TrimBlanks(std::string_view item) {
  while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
  while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
  return item;
}

// Whether a comma-separated header value holds `token` (any letter case).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    if (EqualFold(TrimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}
// ---- The request parser ----

// Beast's parser feeding our Request directly: the method, the decoded
// target, the header fields and the body go straight into the reused
// strings of the connection's Request.
class RequestParser final : public beast_http::basic_parser<true> {
 public:
  RequestParser(Request& req, std::size_t max_fields) : req_(req), max_fields_(max_fields) {}

  int version() const { return version_; }
  bool unsupported_transfer_encoding() const { return unsupported_te_; }

 private:
  void on_request_impl(beast_http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, error_code& ec) override {
    req_.method.assign(method.data(), method.size());
    version_ = version;
    if (!SetRequestTarget(req_, std::string_view(target.data(), target.size()))) {
      ec = beast_http::error::bad_target;
    }
  }

  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}

  void on_field_impl(beast_http::field name, boost::beast::string_view name_text, boost::beast::string_view value,
                     error_code& ec) override {
    if (header_done_) return;  // trailer fields after a chunked body are not headers
    // Every field costs memory of its own, whatever its size: their number
    // is bounded as well as the header's bytes.
    if (++fields_ > max_fields_) {
      ec = beast_http::error::header_limit;
      return;
    }
    const std::string_view text(value.data(), value.size());
    if (name == beast_http::field::host) ++hosts_;
    if (name == beast_http::field::transfer_encoding) CountCodings(text);
    req_.headers.Add(std::string_view(name_text.data(), name_text.size()), text);
  }

  void on_header_impl(error_code& ec) override {
    header_done_ = true;
    // Only "chunked" alone is applied: Beast reads a body for any list that
    // ends in chunked, which would hand the handler a body still encoded,
    // and any other coding would leave the body to be taken for the next
    // request.
    if (codings_ > 0 && (codings_ != 1 || other_coding_)) {
      unsupported_te_ = true;
      ec = beast_http::error::bad_transfer_encoding;
      return;
    }
    // HTTP/1.1 names the host exactly once.
    if (version_ >= 11 && hosts_ != 1) ec = beast_http::error::bad_value;
  }

  void CountCodings(std::string_view value) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      const std::string_view item = TrimBlanks(value.substr(0, comma));
      if (!item.empty()) {
        ++codings_;
        if (!EqualFold(item, "chunked")) other_coding_ = true;
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // Reserve for the announced length, but not more than a modest amount:
    // a client announcing a large body and sending nothing costs little.
    if (length) req_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 64 << 10)));
  }

  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  Request& req_;
  const std::size_t max_fields_;
  int version_ = 11;
  bool header_done_ = false;
  std::size_t fields_ = 0;
  int hosts_ = 0;
  int codings_ = 0;
  bool other_coding_ = false;
  bool unsupported_te_ = false;
};

// Bytes received but not parsed yet.
class InputBuffer {
 public:
  std::string_view data() const { return {buf_.data() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for at least `min_free` more bytes at the end.
  std::pair<char*, std::size_t> Prepare(std::size_t min_free) {
    if (buf_.size() - end_ < min_free && begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buf_.size() - end_ < min_free) buf_.resize(std::max({buf_.size() * 2, end_ + min_free, kInitial}));
    return {buf_.data() + end_, buf_.size() - end_};
  }
  void Commit(std::size_t n) { end_ += n; }
  void Append(std::string_view bytes) {
    if (bytes.empty()) return;
    auto [at, room] = Prepare(bytes.size());
    std::memcpy(at, bytes.data(), bytes.size());
    Commit(bytes.size());
  }
  // Gives back the memory when nothing is buffered (most requests leave
  // nothing: they are parsed from the loop's scratch buffer).
  void Trim() {
    if (empty() && !buf_.empty()) Release();
  }
  // Gives back all memory; a connection that has sent nothing holds none.
  void Release() {
    begin_ = end_ = 0;
    std::vector<char>().swap(buf_);
  }

  static constexpr std::size_t kInitial = 16 * 1024;

 private:
  std::vector<char> buf_;  // allocated when the first bytes come
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};


enum class ReadResult {
  kOk,                  // a whole request
  kBodyTooLarge,        // header read, body over the limit (not read)
  kBodyCut,             // header read, the client ended its side before the body
};

using Clock = std::chrono::steady_clock;

std::int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
Clock::time_point FromTicks(std::int64_t ticks) { return Clock::time_point(Clock::duration(ticks)); }

// Making room at the connection cap (see Impl::EvictForCap): how long a
// connection must have been idle, or its request arriving, before it may be
// closed for a waiting client, and how often the accepting loop looks again
// while clients wait and no connection qualifies.
constexpr std::chrono::milliseconds kIdleGrace{250};
constexpr std::chrono::milliseconds kSlowRequestGrace{250};
constexpr std::chrono::milliseconds kEvictRetry{10};
// A body that has received nothing for this long may be closed to make room
// in a full body budget (see Impl::EvictStaleBodies).
constexpr std::chrono::milliseconds kStaleBody{500};
// How long a closing connection reads and drops what the client still
// sends (see LingeringClose).
constexpr std::chrono::seconds kLinger{5};
// How long every thread of a loop may be inside a handler before the
// watchdog adds a thread to the loop, and how often it looks. Quick handlers
// never reach it; one that waits hands the loop's other connections over.
constexpr std::chrono::microseconds kHandOver{1000};
// After this many looks in a row with no loop busy, the watchdog sleeps
// until a handler starts.
constexpr int kWatchdogIdleLooks = 1000;
// A loop that had a spare thread at every sweep for this long lets one go.
constexpr std::chrono::seconds kRetireAfter{10};
// The most threads all loops together run: past it, a loop whose threads
// all wait in handlers waits with them.
constexpr int kMaxLoopThreads = 1024;
// How many sweeps after a large request ask a loop's threads to give memory
// back: a thread that misses the first asks takes a later one.
constexpr int kGiveBackSweeps = 8;
// A request whose body reached this size makes the server give memory back
// to the system once its reply is out.
constexpr std::size_t kLargeBody = std::size_t{1} << 20;

struct Loop;

// One open connection. Fields marked "shared" are atomics read by other
// threads (the accepting thread, a loop looking for stale bodies); the rest
// belong to the loop (under its mutex), or to the thread that runs the
// request while it runs.
struct Conn {
  enum Phase : int {
    kIdle,     // waiting for the first byte of a request (a new connection too)
    kReading,  // a request's header or body is arriving
    kRunning,  // the handler runs, or the reply is being written after it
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
  InputBuffer in;
  Request req;
  Response resp;
  std::string head;
  std::optional<RequestParser> parser;
  bool first_request = true;
  bool header_handled = false;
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
  int give_back_sweeps = 0;  // sweeps that still ask the threads to give memory back
  int spare_sweeps = 0;      // sweeps in a row that saw a spare thread
  // What a connection with nothing buffered reads into: only bytes left
  // unparsed are kept by the connection, so a client that sends little
  // holds little, whatever it announced.
  std::vector<char> scratch = std::vector<char>(64 * 1024);

  // Threads running ctx that are not inside a handler, and how many
  // handlers have started here (the watchdog tells a handler that runs long
  // from a stream of quick ones by it).
  std::atomic<int> free_threads{0};
  std::atomic<std::uint64_t> handlers_started{0};
  // Raised to have every thread of the loop give back the memory it freed
  // (the allocator keeps freed pages per thread); see GiveBackIfAsked.
  std::atomic<std::uint64_t> give_back_round{0};
};

// Thrown by a job posted to a loop that has a thread too many: the thread
// that runs it leaves the loop.
struct LeaveLoop {};

}  // namespace

// ---- The server ----

struct HttpServer::Impl {
  Impl(Handler h, Options o) : handler(std::move(h)), options(std::move(o)) {}

  // Constant after construction.
  const Handler handler;
  const Options options;

  // Set by Listen, before Serve runs.
  int listen_fd = -1;
  int stop_fd = -1;  // eventfd: readable once Stop was called
  int wake_fd = -1;  // eventfd: a connection closed while the server was full
  int port = 0;
  bool v6 = true;

  // Set once by Stop (under mu); read without the lock.
  std::atomic<bool> stopping{false};

  std::vector<std::unique_ptr<Loop>> loops;  // started by Serve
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

  enum class SendResult { kSent, kLater, kFailed };

  // The loop's side of a connection.
  void StartConn(const ConnPtr& c);
  void WaitReadable(const ConnPtr& c);
  void OnReadable(const ConnPtr& c, error_code ec);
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
  void LingeringClose(const ConnPtr& c);
  void Close(const ConnPtr& c);
  void Sweep(Loop& loop);
  void ArmSweep(Loop& loop);
  // Closes `c` if it is still in `phase` of request `epoch` (for the cap:
  // and is not about to read a request that came).
  void EvictIfStill(const ConnPtr& c, int phase, std::uint32_t epoch, bool for_cap);

  // Runs `f` on the loop's state (under its mutex), then the requests it
  // made whole, each after letting go of the mutex.
  template <class F>
  void InLoop(Loop& loop, F&& f);
  void RunComplete(Loop& loop, std::unique_lock<std::mutex>& lock);
  // Runs the handler for the whole request of `c` and sends what it can of
  // the reply without waiting.
  SendResult RunRequest(Conn& c);
  void RunHandler(Request& req, Response& resp) const;
  // Sends what it can of the reply in flight without waiting.
  static SendResult SendNow(Conn& c);

  // Loop threads.
  bool AddLoopThread(Loop& loop);
  void RunLoop(Loop& loop);
  void Watch();
  void WakeWatchdog();

  // The accepting thread's side.
  std::size_t ClientsWaiting() const;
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
  // Closes unfinished bodies that have stalled, stalest first, to free
  // `need` bytes of budget, if they can.
  void EvictStaleBodies(std::size_t need, const Conn* requester);
  std::size_t BudgetTarget(const Conn& c) const {
    const std::size_t size = c.req.body.size();
    return size > options.body_budget_free_bytes ? size - options.body_budget_free_bytes : 0;
  }
};

namespace {

// A reply the transport writes itself (the request never reached the
// handler); the connection is closed after it.
std::string PlainReply(int status, std::string_view text, std::string_view extra_header) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n{}Connection: close\r\nContent-Length: "
      "{}\r\n\r\n{}",
      status, StatusText(status), extra_header, text.size(), text);
}

// The status line and header block of `resp` into `out`. Content-Length,
// Transfer-Encoding and Connection are the transport's: the handler's own
// values of them are not written.
void BuildHead(const Response& resp, bool head_request, bool close, int version, std::string& out) {
  out.clear();
  const int status = resp.status;
  out += "HTTP/1.1 ";
  char digits[4] = {static_cast<char>('0' + status / 100 % 10), static_cast<char>('0' + status / 10 % 10),
                    static_cast<char>('0' + status % 10), ' '};
  out.append(digits, 4);
  std::string_view reason = StatusText(status);
  if (reason.empty()) {
    out += "status code ";
    out += std::to_string(status);
  } else {
    out += reason;
  }
  out += "\r\n";

  bool has_date = false;
  for (const auto& field : resp.headers) {
    if (!ValidHeaderName(field.name) || EqualFold(field.name, "Content-Length") ||
        EqualFold(field.name, "Transfer-Encoding") || EqualFold(field.name, "Connection")) {
      continue;
    }
    if (EqualFold(field.name, "Date")) has_date = true;
    out += field.name;
    out += ": ";
    AppendHeaderValue(out, field.value);
    out += "\r\n";
  }

  const bool body_allowed = status >= 200 && status != 204 && status != 304;
  if (body_allowed && (!head_request || !resp.body.empty())) {
    out += "Content-Length: ";
    out += std::to_string(resp.body.size());
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += HttpDate();
    out += "\r\n";
  }
  if (close) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

// Gives the memory the calling thread freed back to the system: the C
// library's free lists, or mimalloc's when the program runs with it (its
// collection is per thread, so each thread that served a large request
// calls this itself).
void GiveMemoryBack() {
  using CollectFn = void (*)(bool);
  static const auto mi_collect = reinterpret_cast<CollectFn>(::dlsym(RTLD_DEFAULT, "mi_collect"));
  if (mi_collect) {
    mi_collect(true);
  } else {
    ::malloc_trim(0);
  }
}

}  // namespace

// ---- Connections: the loop's side ----

void HttpServer::Impl::StartConn(const ConnPtr& c) {
  if (stopping.load()) {
    Close(c);
    return;
  }
  c->slot = c->loop.conns.size();
  c->loop.conns.push_back(c);
  WaitReadable(c);
}

void HttpServer::Impl::WaitReadable(const ConnPtr& c) {
  c->sock.async_wait(tcp::socket::wait_read,
                     [this, c](error_code ec) { InLoop(c->loop, [&] { OnReadable(c, ec); }); });
}

void HttpServer::Impl::BeginRequest(const ConnPtr& c, Clock::time_point now) {
  c->epoch.fetch_add(1, std::memory_order_relaxed);
  c->since.store(Ticks(c->first_request ? c->accepted : now), std::memory_order_relaxed);
  c->received.store(0, std::memory_order_relaxed);
  c->in_body.store(false, std::memory_order_relaxed);
  c->header_deadline = now + options.header_timeout;
  c->window_start = now;
  c->window_bytes = 0;
  c->header_handled = false;
  c->parser.emplace(c->req, options.max_header_fields);
  c->parser->eager(true);
  c->parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.max_header_bytes, UINT32_MAX)));
  c->parser->body_limit(static_cast<std::uint64_t>(options.max_body_bytes));
  c->phase.store(Conn::kReading);
}

void HttpServer::Impl::OnReadable(const ConnPtr& c, error_code ec) {
  if (c->closed) return;
  if (ec) {
    Close(c);
    return;
  }
  const int phase = c->phase.load(std::memory_order_relaxed);
  if (phase == Conn::kClosing) {
    // Drop what comes until the client closes its side.
    char scratch[16 * 1024];
    for (;;) {
      const ssize_t n = ::recv(c->fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        WaitReadable(c);
      } else {
        Close(c);
      }
      return;
    }
  }
  if (phase == Conn::kReading && c->waiting_budget.load(std::memory_order_relaxed)) return;  // resumed by RetryBudget

  // Large reads for a large body, so that it takes few calls.
  std::size_t want = 4096;
  if (phase == Conn::kReading && c->header_handled) {
    auto remaining = c->parser->content_length_remaining();
    if (!remaining || *remaining > InputBuffer::kInitial) want = 64 * 1024;
  }
  const bool scratch = c->in.empty();
  auto [buf, room] = scratch ? std::pair(c->loop.scratch.data(), c->loop.scratch.size()) : c->in.Prepare(want);
  ssize_t n;
  do {
    n = ::recv(c->fd, buf, room, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    WaitReadable(c);
    return;
  }
  if (n <= 0) {
    if (n == 0 && phase == Conn::kReading && c->header_handled) {
      // The client ended its side before the whole body arrived: it can
      // still read our answer.
      c->req.body.clear();
      c->req.body_error = Error("unexpected EOF");
      c->version = c->parser->version();
      c->keep_alive = false;
      Dispatch(c, ReadResult::kBodyCut);
      return;
    }
    Close(c);  // end of stream, reset
    return;
  }
  const auto now = Clock::now();
  if (!scratch) c->in.Commit(static_cast<std::size_t>(n));
  if (phase == Conn::kIdle) BeginRequest(c, now);
  c->received.fetch_add(static_cast<std::size_t>(n), std::memory_order_relaxed);
  c->last_byte.store(Ticks(now), std::memory_order_relaxed);
  Parse(c, scratch ? std::string_view(buf, static_cast<std::size_t>(n)) : std::string_view());
}

void HttpServer::Impl::Parse(const ConnPtr& c, std::string_view more) {
  Request& req = c->req;
  RequestParser& parser = *c->parser;
  if (!more.empty() && !c->in.empty()) {
    c->in.Append(more);
    more = {};
  }
  if (!c->in.empty() || !more.empty()) {
    error_code ec;
    std::string_view data = more.empty() ? c->in.data() : more;
    std::size_t used = parser.put(boost::asio::const_buffer(data.data(), data.size()), ec);
    if (more.empty()) {
      c->in.Consume(used);
    } else {
      c->in.Append(more.substr(used));  // the scratch buffer is the loop's
    }
    if (ec && ec != beast_http::error::need_more) {
      if (ec == beast_http::error::body_limit) {
        req.body.clear();
        req.body_error = Error("http: request body too large");
        c->version = parser.version();
        c->keep_alive = false;
        Dispatch(c, ReadResult::kBodyTooLarge);
        return;
      }
      if (ec == beast_http::error::header_limit) {
        FailRequest(c, 431, "431 Request Header Fields Too Large");
      } else if (parser.unsupported_transfer_encoding()) {
        FailRequest(c, 501, "501 Not Implemented: unsupported transfer encoding");
      } else {
        FailRequest(c, 400, "400 Bad Request");
      }
      return;
    }
    if (!c->header_handled && parser.is_header_done()) {
      c->header_handled = true;
      c->body_start = Clock::now();
      c->in_body.store(true, std::memory_order_relaxed);
      std::string_view expect = req.headers.Get("Expect");
      if (HasToken(expect, "100-continue")) {
        // The client waits for our go-ahead before it sends the body. So
        // early in a connection's life the socket takes it at once; one
        // that does not is a client that reads nothing.
        if (parser.version() >= 11 && !parser.is_done()) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          if (::send(c->fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
              static_cast<ssize_t>(kContinue.size())) {
            Close(c);
            return;
          }
        }
      } else if (!expect.empty()) {
        SendPlain(c, "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
    }
  }
  // Also when resumed with room in the budget, the input taken already.
  if (BudgetTarget(*c) > c->budget_held.load(std::memory_order_relaxed) && !TakeBudget(c)) return;
  if (parser.is_done()) {
    c->version = parser.version();
    c->keep_alive = parser.keep_alive();
    Dispatch(c, ReadResult::kOk);
    return;
  }
  // A header that does not fit is refused by the parser's limit; this
  // bounds the buffer for any other line that never ends.
  if (c->in.size() > options.max_header_bytes + InputBuffer::kInitial) {
    FailRequest(c, 400, "400 Bad Request");
    return;
  }
  WaitReadable(c);
}

void HttpServer::Impl::Dispatch(const ConnPtr& c, ReadResult result) {
  c->result = result;
  c->phase.store(Conn::kRunning);
  c->loop.complete.push_back(c);
}

void HttpServer::Impl::FailRequest(const ConnPtr& c, int status, std::string_view text, std::string_view extra_header) {
  SendPlain(c, PlainReply(status, text, extra_header));
}

void HttpServer::Impl::SendPlain(const ConnPtr& c, std::string reply) {
  c->head = std::move(reply);
  c->head_off = 0;
  c->body_off = 0;
  c->send_body = false;
  c->close_after = true;
  c->linger_after = true;
  GoOnWriting(c, SendNow(*c));
}

void HttpServer::Impl::GoOnWriting(const ConnPtr& c, SendResult sent) {
  switch (sent) {
    case SendResult::kSent:
      AfterReply(c);
      break;
    case SendResult::kFailed:
      Close(c);
      break;
    case SendResult::kLater:
      c->phase.store(Conn::kWriting);
      c->write_progress = Clock::now();
      WaitWritable(c);
      break;
  }
}

HttpServer::Impl::SendResult HttpServer::Impl::SendNow(Conn& c) {
  for (;;) {
    iovec iov[2];
    int count = 0;
    if (c.head_off < c.head.size()) iov[count++] = {c.head.data() + c.head_off, c.head.size() - c.head_off};
    if (c.send_body && c.body_off < c.resp.body.size()) {
      iov[count++] = {c.resp.body.data() + c.body_off, c.resp.body.size() - c.body_off};
    }
    if (count == 0) return SendResult::kSent;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? SendResult::kLater : SendResult::kFailed;
    }
    auto sent = static_cast<std::size_t>(n);
    const std::size_t from_head = std::min(sent, c.head.size() - c.head_off);
    c.head_off += from_head;
    c.body_off += sent - from_head;
  }
}

void HttpServer::Impl::WaitWritable(const ConnPtr& c) {
  c->sock.async_wait(tcp::socket::wait_write, [this, c](error_code ec) {
    InLoop(c->loop, [&] {
      if (c->closed) return;
      if (ec) {
        Close(c);
        return;
      }
      GoOnWriting(c, SendNow(*c));
    });
  });
}

void HttpServer::Impl::AfterReply(const ConnPtr& c) {
  if (c->closed) return;
  ReturnBudget(*c);
  if (c->req.body.capacity() > kLargeBody || c->resp.body.capacity() > kLargeBody) {
    // Freed now, before the loop's threads are asked to give memory back,
    // even when the connection lingers before it closes.
    std::string().swap(c->req.body);
    std::string().swap(c->resp.body);
    c->loop.give_back = true;
  }
  if (c->close_after || stopping.load()) {
    if (c->linger_after) {
      LingeringClose(c);
    } else {
      ::shutdown(c->fd, SHUT_WR);
      Close(c);
    }
    return;
  }
  // The next request reuses the storage, unless a large one left much.
  Request& req = c->req;
  req.Reset();
  c->resp.Reset();
  c->in.Trim();
  req.remote_addr = c->remote;
  c->first_request = false;
  c->header_handled = false;
  c->parser.reset();
  if (!c->in.empty()) {
    // A pipelined request came with the last one.
    BeginRequest(c, Clock::now());
    c->received.store(c->in.size(), std::memory_order_relaxed);
    Parse(c);
    return;
  }
  c->since.store(Ticks(Clock::now()), std::memory_order_relaxed);
  c->phase.store(Conn::kIdle);
  WaitReadable(c);
}

void HttpServer::Impl::LingeringClose(const ConnPtr& c) {
  // Stop writing, then read and drop what still comes for a little while,
  // so that closing does not reset the connection before the client has
  // read the reply.
  ::shutdown(c->fd, SHUT_WR);
  c->in.Release();
  c->linger_until = Clock::now() + kLinger;
  c->phase.store(Conn::kClosing);
  WaitReadable(c);
}

void HttpServer::Impl::Close(const ConnPtr& c) {
  if (c->closed) return;
  c->closed = true;
  c->phase.store(Conn::kClosed);
  if (c->waiting_budget.exchange(false)) {
    std::lock_guard lock(budget_mu);
    std::erase(budget_waiters, c);
  }
  ReturnBudget(*c);
  if (c->slot != SIZE_MAX) {
    auto& conns = c->loop.conns;
    conns[c->slot] = std::move(conns.back());
    conns[c->slot]->slot = c->slot;
    conns.pop_back();
    c->slot = SIZE_MAX;
  }
  {
    std::lock_guard lock(mu);
    if (c->cap_eviction.exchange(false)) --evicting;
    const bool was_full = connections.size() >= static_cast<std::size_t>(options.max_connections);
    connections.erase(c->fd);
    if (was_full) {
      // The accepting loop waits for a free slot.
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t written = ::write(wake_fd, &one, sizeof one);
    }
    cv.notify_all();
  }
  // Out of the table, nothing else uses the descriptor.
  error_code ignored;
  c->sock.close(ignored);
}

void HttpServer::Impl::EvictIfStill(const ConnPtr& c, int phase, std::uint32_t epoch, bool for_cap) {
  bool close = !c->closed && c->phase.load() == phase && c->epoch.load() == epoch;
  if (close && phase == Conn::kIdle) {
    char byte;
    if (::recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) close = false;  // a request has come
  }
  if (close && phase == Conn::kReading && c->waiting_budget.load()) close = false;
  if (close) {
    Close(c);
    return;
  }
  if (for_cap && c->cap_eviction.exchange(false)) {
    std::lock_guard lock(mu);
    --evicting;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_fd, &one, sizeof one);
  }
}

// Every connection of the loop against its time limits. A connection whose
// request runs is left alone.
//   - Idle (between requests, or new): closed after idle_timeout.
//   - Reading a request: its header must be whole within header_timeout of
//     its first byte, its body within body_timeout_floor plus the time its
//     size takes at body_min_rate; and in every window of rate_window, from
//     its first byte on, at least min_rate bytes a second must come.
//   - Waiting for room in the body budget: stale bodies are looked for
//     again; 503 after body_budget_wait.
//   - Writing a reply: closed when the client takes nothing for
//     idle_timeout.
//   - Lingering after the last reply: closed after kLinger.
void HttpServer::Impl::Sweep(Loop& loop) {
  const auto now = Clock::now();
  const auto window = options.rate_window;
  std::vector<ConnPtr> to_close;
  std::vector<ConnPtr> to_refuse;
  std::size_t budget_need = 0;  // the most a waiting body needs
  for (const ConnPtr& c : loop.conns) {
    switch (c->phase.load(std::memory_order_relaxed)) {
      case Conn::kIdle:
        if (now - FromTicks(c->since.load(std::memory_order_relaxed)) >= options.idle_timeout) to_close.push_back(c);
        break;
      case Conn::kReading: {
        if (c->waiting_budget.load(std::memory_order_relaxed)) {
          if (now >= c->budget_deadline) {
            to_refuse.push_back(c);
          } else {
            budget_need = std::max(budget_need, BudgetTarget(*c) - c->budget_held.load(std::memory_order_relaxed));
          }
          break;
        }
        Clock::time_point deadline = c->header_deadline;
        if (c->header_handled) {
          // The declared size, or for a chunked body what came so far and
          // one more read.
          const std::uint64_t size = c->parser->content_length().value_or(c->req.body.size() + 64 * 1024);
          const auto at_rate =
              std::chrono::milliseconds(size * 1000 / std::max<std::size_t>(options.body_min_rate, 1));
          deadline = c->body_start + options.body_timeout_floor + at_rate;
        }
        if (now >= deadline) {
          to_close.push_back(c);
          break;
        }
        if (now - c->window_start >= window) {
          const std::size_t received = c->received.load(std::memory_order_relaxed);
          const double seconds = std::chrono::duration<double>(now - c->window_start).count();
          if (static_cast<double>(received - c->window_bytes) < static_cast<double>(options.min_rate) * seconds) {
            to_close.push_back(c);
            break;
          }
          c->window_start = now;
          c->window_bytes = received;
        }
        break;
      }
      case Conn::kWriting:
        if (now - c->write_progress >= options.idle_timeout) to_close.push_back(c);
        break;
      case Conn::kClosing:
        if (now >= c->linger_until) to_close.push_back(c);
        break;
      default:
        break;
    }
  }
  for (const ConnPtr& c : to_close) Close(c);
  // Bodies that have gone stale since a waiting one first looked.
  if (budget_need > 0) EvictStaleBodies(budget_need, nullptr);
  for (const ConnPtr& c : to_refuse) {
    if (c->closed || !c->waiting_budget.exchange(false)) continue;
    {
      std::lock_guard lock(budget_mu);
      std::erase(budget_waiters, c);
    }
    FailRequest(c, 503, "503 Service Unavailable: too many request bodies in flight", "Retry-After: 1\r\n");
  }
  // A large request's memory goes back to the system soon after its reply,
  // from every thread of the loop: each sweep for a while posts a job for
  // each thread, and a thread that runs one gives back what it freed.
  if (std::exchange(loop.give_back, false)) loop.give_back_sweeps = kGiveBackSweeps;
  if (loop.give_back_sweeps > 0) {
    --loop.give_back_sweeps;
    loop.give_back_round.fetch_add(1, std::memory_order_relaxed);
    const int threads = loop.free_threads.load() + 1;
    for (int i = 0; i < threads; ++i) asio::post(loop.ctx, [this, &loop] { InLoop(loop, [] {}); });
  }
  // A loop that has had a thread more than it needs for a while lets one
  // go (the thread that takes the job leaves).
  if (loop.free_threads.load() >= 2) {
    if (++loop.spare_sweeps >= kRetireAfter / sweep_every) {
      loop.spare_sweeps = 0;
      asio::post(loop.ctx, [] { throw LeaveLoop{}; });
    }
  } else {
    loop.spare_sweeps = 0;
  }
}

void HttpServer::Impl::ArmSweep(Loop& loop) {
  loop.sweep.expires_after(sweep_every);
  loop.sweep.async_wait([this, &loop](error_code ec) {
    if (ec) return;
    InLoop(loop, [&] {
      Sweep(loop);
      ArmSweep(loop);
    });
  });
}

// ---- The budget ----

bool HttpServer::Impl::TryTakeBudget(std::size_t n) {
  std::size_t used = budget_used.load();
  while (used + n <= options.body_budget_bytes) {
    if (budget_used.compare_exchange_weak(used, used + n)) return true;
  }
  return false;
}

bool HttpServer::Impl::TakeBudget(const ConnPtr& c) {
  const std::size_t held = c->budget_held.load(std::memory_order_relaxed);
  const std::size_t n = BudgetTarget(*c) - held;
  if (TryTakeBudget(n)) {
    c->budget_held.store(held + n, std::memory_order_relaxed);
    return true;
  }
  EvictStaleBodies(n, c.get());
  c->budget_deadline = Clock::now() + options.body_budget_wait;
  c->waiting_budget.store(true);
  {
    std::lock_guard lock(budget_mu);
    budget_waiters.push_back(c);
  }
  // Room may have come back before we were listed.
  if (TryTakeBudget(n)) {
    c->budget_held.store(held + n, std::memory_order_relaxed);
    c->waiting_budget.store(false);
    std::lock_guard lock(budget_mu);
    std::erase(budget_waiters, c);
    return true;
  }
  return false;
}

void HttpServer::Impl::ReturnBudget(Conn& c) {
  const std::size_t n = c.budget_held.exchange(0, std::memory_order_relaxed);
  if (n == 0) return;
  budget_used.fetch_sub(n);
  std::vector<ConnPtr> waiters;
  {
    std::lock_guard lock(budget_mu);
    waiters.swap(budget_waiters);
  }
  for (ConnPtr& w : waiters) {
    Loop& loop = w->loop;
    asio::post(loop.ctx, [this, w = std::move(w)] { InLoop(w->loop, [&] { RetryBudget(w); }); });
  }
}

void HttpServer::Impl::RetryBudget(const ConnPtr& c) {
  if (c->closed || !c->waiting_budget.load()) return;
  const std::size_t held = c->budget_held.load(std::memory_order_relaxed);
  const std::size_t n = BudgetTarget(*c) - held;
  bool taken = TryTakeBudget(n);
  if (!taken) {
    {
      std::lock_guard lock(budget_mu);
      budget_waiters.push_back(c);
    }
    taken = TryTakeBudget(n);
    if (taken) {
      std::lock_guard lock(budget_mu);
      std::erase(budget_waiters, c);
    }
  }
  if (!taken) return;
  c->budget_held.store(held + n, std::memory_order_relaxed);
  c->waiting_budget.store(false);
  Parse(c);
}

// Bodies that have received nothing for kStaleBody at least, stalest first,
// as many as free `need` bytes with what is free already; none when even
// all of them would not. A body whose request runs is never chosen.
void HttpServer::Impl::EvictStaleBodies(std::size_t need, const Conn* requester) {
  const std::int64_t stale_before = Ticks(Clock::now() - kStaleBody);
  struct Stale {
    std::int64_t last_byte;
    std::size_t held;
    ConnPtr conn;
    std::uint32_t epoch;
  };
  std::vector<Stale> stale;
  std::size_t freeable = 0;
  {
    std::lock_guard lock(mu);
    for (const auto& [fd, c] : connections) {
      if (c.get() == requester || c->phase.load() != Conn::kReading || !c->in_body.load() ||
          c->waiting_budget.load()) {
        continue;
      }
      const std::size_t held = c->budget_held.load(std::memory_order_relaxed);
      const std::int64_t last = c->last_byte.load(std::memory_order_relaxed);
      if (held == 0 || last > stale_before) continue;
      stale.push_back({last, held, c, c->epoch.load()});
      freeable += held;
    }
  }
  const std::size_t used = budget_used.load();
  const std::size_t free_now = used < options.body_budget_bytes ? options.body_budget_bytes - used : 0;
  if (free_now + freeable < need) return;
  std::sort(stale.begin(), stale.end(), [](const Stale& a, const Stale& b) { return a.last_byte < b.last_byte; });
  std::size_t freed = free_now;
  for (Stale& s : stale) {
    if (freed >= need) break;
    freed += s.held;
    Loop& loop = s.conn->loop;
    asio::post(loop.ctx, [this, s = std::move(s)] {
      InLoop(s.conn->loop, [&] { EvictIfStill(s.conn, Conn::kReading, s.epoch, false); });
    });
  }
}

// ---- Running requests ----

namespace {
// Set on a thread that ran a large request: it gives back the memory the
// request took (the allocator keeps freed pages per thread) once it is out
// of the loop's lock.
thread_local bool t_ran_large = false;
}  // namespace

template <class F>
void HttpServer::Impl::InLoop(Loop& loop, F&& f) {
  {
    std::unique_lock lock(loop.mu);
    f();
    RunComplete(loop, lock);
  }
  // Asked by Sweep after a large request or a thread's end: memory this
  // thread freed goes back to the system.
  thread_local std::uint64_t given_back = 0;
  const std::uint64_t round = loop.give_back_round.load(std::memory_order_relaxed);
  if (round != given_back || t_ran_large) {
    given_back = round;
    t_ran_large = false;
    GiveMemoryBack();
  }
}

void HttpServer::Impl::RunComplete(Loop& loop, std::unique_lock<std::mutex>& lock) {
  while (!loop.complete.empty()) {
    ConnPtr c = std::move(loop.complete.back());
    loop.complete.pop_back();
    lock.unlock();
    loop.handlers_started.fetch_add(1, std::memory_order_relaxed);
    loop.free_threads.fetch_sub(1);
    if (watchdog_parked.load()) WakeWatchdog();
    SendResult sent = SendResult::kFailed;
    if (c->req.body.size() > kLargeBody) t_ran_large = true;
    try {
      sent = RunRequest(*c);
      if (c->resp.body.size() > kLargeBody) t_ran_large = true;
    } catch (const std::exception& e) {
      // Out of memory writing the reply, say: the connection goes.
      Logf("http: cannot reply to {}: {}", c->remote, e.what());
    }
    loop.free_threads.fetch_add(1);
    lock.lock();
    GoOnWriting(c, sent);
  }
}

HttpServer::Impl::SendResult HttpServer::Impl::RunRequest(Conn& c) {
  Request& req = c.req;
  Response& resp = c.resp;
  req.remote_addr = c.remote;
  c.head_off = 0;
  c.body_off = 0;
  if (req.path == "*" && req.method != "OPTIONS") {
    // "OPTIONS *" asks about the server as a whole; nothing else may use "*".
    c.head = PlainReply(400, "400 Bad Request", {});
    c.send_body = false;
    c.close_after = true;
    c.linger_after = true;
  } else {
    if (req.path != "*") RunHandler(req, resp);
    const bool close = !c.keep_alive || c.result != ReadResult::kOk ||
                       HasToken(resp.headers.Get("Connection"), "close") || stopping.load(std::memory_order_relaxed);
    const bool head_request = req.method == "HEAD";
    BuildHead(resp, head_request, close, c.version, c.head);
    c.send_body = !head_request && resp.status >= 200 && resp.status != 204 && resp.status != 304 &&
                  !resp.body.empty();
    c.close_after = close;
    c.linger_after = c.result == ReadResult::kBodyTooLarge || !c.in.empty();
  }
  return SendNow(c);
}

void HttpServer::Impl::RunHandler(Request& req, Response& resp) const {
  // The one place where a handler's exception is stopped: the client gets a
  // 500, the server carries on.
  try {
    handler(req, resp);
    if (resp.status < 100 || resp.status > 999) {
      Logf("http: invalid status code {} serving {} {}", resp.status, req.method, req.path);
      resp.Reset();
      resp.WriteError(StatusText(500), 500);
    }
  } catch (const std::exception& e) {
    Logf("http: panic serving {}: {}", req.remote_addr, e.what());
    resp.Reset();
    resp.WriteError(StatusText(500), 500);
  } catch (...) {
    Logf("http: panic serving {}: unknown exception", req.remote_addr);
    resp.Reset();
    resp.WriteError(StatusText(500), 500);
  }
}

// ---- Accepting ----

std::size_t HttpServer::Impl::ClientsWaiting() const {
  // For a listening socket the kernel reports the length of its accept
  // queue as tcpi_unacked.
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(listen_fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
      len >= offsetof(tcp_info, tcpi_unacked) + sizeof info.tcpi_unacked) {
    return info.tcpi_unacked;
  }
  pollfd p{listen_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 ? 1 : 0;
}

// Which connections make room at the cap. Each client waiting in the listen
// queue needs one slot; those already being closed count. Candidates, in
// this order:
//   1. Connections idle between requests (a new one that has sent nothing
//      too) for kIdleGrace at least, longest idle first: closing them loses
//      nothing but a kept-alive socket. One whose next request has arrived
//      but not been read yet is passed over.
//   2. Connections whose request (header or body) has been arriving for
//      kSlowRequestGrace at least, slowest first (fewest bytes per second
//      so far): a client trickling its request holds its slot for little.
//      A connection's first request counts from its accept, so connecting
//      and waiting before the first byte earns no time.
// Never: a connection whose request runs or whose reply is being written.
// A client that waits while no candidate exists stays in the listen queue
// until one does or a connection closes; the loop looks again every
// kEvictRetry, as connections age into candidates.
//
// REQUIRES: mu held.
void HttpServer::Impl::EvictForCap(std::size_t need) {
  const auto now = Clock::now();
  const std::int64_t idle_before = Ticks(now - kIdleGrace);
  const std::int64_t request_before = Ticks(now - kSlowRequestGrace);
  idle_candidates.clear();
  slow_candidates.clear();
  for (const auto& [fd, c] : connections) {
    if (c->cap_eviction.load()) continue;
    const int phase = c->phase.load();
    const std::int64_t since = c->since.load(std::memory_order_relaxed);
    if (phase == Conn::kIdle) {
      if (since <= idle_before) idle_candidates.push_back({since, 0, c, c->epoch.load(), phase});
    } else if (phase == Conn::kReading && !c->waiting_budget.load()) {
      if (since <= request_before) {
        slow_candidates.push_back(
            {Ticks(now) - since, c->received.load(std::memory_order_relaxed), c, c->epoch.load(), phase});
      }
    }
  }
  const auto evict = [&](std::vector<Candidate>& list, auto&& before) {
    const std::size_t n = std::min(list.size(), need);
    std::partial_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n), list.end(), before);
    for (std::size_t i = 0; i < n; ++i) {
      Candidate& cand = list[i];
      cand.conn->cap_eviction.store(true);
      ++evicting;
      --need;
      Loop& loop = cand.conn->loop;
      asio::post(loop.ctx, [this, conn = cand.conn, phase = cand.phase, epoch = cand.epoch] {
        InLoop(conn->loop, [&] { EvictIfStill(conn, phase, epoch, true); });
      });
    }
  };
  // Longest idle first.
  evict(idle_candidates, [](const Candidate& a, const Candidate& b) { return a.time < b.time; });
  if (need == 0) return;
  // Slowest first: bytes / age ascending (compared without dividing), then
  // the oldest.
  evict(slow_candidates, [](const Candidate& a, const Candidate& b) {
    const double lhs = static_cast<double>(a.bytes) * static_cast<double>(b.time);
    const double rhs = static_cast<double>(b.bytes) * static_cast<double>(a.time);
    return lhs != rhs ? lhs < rhs : a.time > b.time;
  });
}

// ---- Loop threads ----

bool HttpServer::Impl::AddLoopThread(Loop& loop) {
  {
    std::lock_guard lock(threads_mu);
    if (loop_threads >= kMaxLoopThreads) return false;
    ++loop_threads;
  }
  // Free from now on, so that the watchdog does not add another meanwhile.
  loop.free_threads.fetch_add(1);
  try {
    std::thread([this, &loop] { RunLoop(loop); }).detach();
    return true;
  } catch (const std::exception& e) {
    Logf("http: cannot start a thread: {}", e.what());
    loop.free_threads.fetch_sub(1);
    std::lock_guard lock(threads_mu);
    --loop_threads;
    threads_cv.notify_all();
    return false;
  }
}

void HttpServer::Impl::RunLoop(Loop& loop) {
  for (;;) {
    try {
      loop.ctx.run();
      break;  // stopped
    } catch (const LeaveLoop&) {
      // What this thread's allocator held goes to the others when it ends:
      // the loop's threads give it back in the sweeps that follow.
      std::lock_guard lock(loop.mu);
      loop.give_back = true;
      break;
    } catch (const std::exception& e) {
      Logf("http: event loop: {}", e.what());
    }
  }
  loop.free_threads.fetch_sub(1);
  std::lock_guard lock(threads_mu);
  --loop_threads;
  threads_cv.notify_all();  // last use of this Impl by the thread
}

// Adds a thread to each loop whose threads have all been inside handlers
// for a whole look (no handler started there since the last one). Looks
// every kHandOver while handlers run; sleeps while none does.
void HttpServer::Impl::Watch() {
  struct Seen {
    bool busy = false;
    std::uint64_t started = 0;
  };
  std::vector<Seen> seen(loops.size());
  int idle_looks = 0;
  while (!watchdog_stop.load()) {
    bool any_busy = false;
    for (std::size_t i = 0; i < loops.size(); ++i) {
      Loop& loop = *loops[i];
      if (loop.free_threads.load() > 0) {
        seen[i].busy = false;
        continue;
      }
      any_busy = true;
      const std::uint64_t started = loop.handlers_started.load(std::memory_order_relaxed);
      if (seen[i].busy && seen[i].started == started) {
        AddLoopThread(loop);
        seen[i].busy = false;
      } else {
        seen[i] = {true, started};
      }
    }
    if (any_busy || ++idle_looks < kWatchdogIdleLooks) {
      if (any_busy) idle_looks = 0;
      std::this_thread::sleep_for(kHandOver);
      continue;
    }
    // Park. A handler that starts after this store sees it and wakes us;
    // one that started before is seen by the look below.
    const std::uint32_t wake = watchdog_wake.load();
    watchdog_parked.store(true);
    bool busy = watchdog_stop.load();
    for (const auto& loop : loops) busy = busy || loop->free_threads.load() == 0;
    if (!busy) watchdog_wake.wait(wake);
    watchdog_parked.store(false);
    idle_looks = 0;
  }
}

void HttpServer::Impl::WakeWatchdog() {
  if (!watchdog_parked.exchange(false)) return;
  watchdog_wake.fetch_add(1);
  watchdog_wake.notify_one();
}

void HttpServer::Impl::StartLoops() {
  unsigned n = options.event_loops > 0 ? static_cast<unsigned>(options.event_loops) : std::thread::hardware_concurrency();
  n = std::clamp(n, 1u, 64u);
  // The sweep comes often enough for the shortest time limit to be kept
  // within a quarter of itself.
  const auto shortest = std::min({options.idle_timeout, options.header_timeout, options.body_timeout_floor,
                                  options.rate_window, options.body_budget_wait});
  sweep_every = std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
  for (unsigned i = 0; i < n; ++i) {
    auto loop = std::make_unique<Loop>();
    ArmSweep(*loop);  // no thread runs the loop yet
    loops.push_back(std::move(loop));
  }
  for (auto& loop : loops) AddLoopThread(*loop);
  watchdog = std::thread([this] { Watch(); });
}

void HttpServer::Impl::StopLoops() {
  // The watchdog first, so that it adds no thread to a loop that stops.
  watchdog_stop.store(true);
  watchdog_wake.fetch_add(1);
  watchdog_wake.notify_one();
  if (watchdog.joinable()) watchdog.join();
  for (auto& loop : loops) {
    asio::post(loop->ctx, [&l = *loop] {
      {
        std::lock_guard lock(l.mu);
        l.sweep.cancel();
      }
      l.guard.reset();
      l.ctx.stop();
    });
  }
  std::unique_lock lock(threads_mu);
  threads_cv.wait(lock, [&] { return loop_threads == 0; });
}

Status HttpServer::Impl::Serve() {
  {
    std::lock_guard lock(mu);
    if (listen_fd < 0) return Errorf("http: Serve called before Listen");
    if (stopping) return Ok();
    serving = true;
    loops_running = true;
    StartLoops();
  }
  Status result = Ok();
  std::chrono::milliseconds backoff{0};
  std::size_t next_loop = 0;
  for (;;) {
    // At the cap, wait for a free connection slot; the listen queue holds
    // the clients meanwhile. While clients wait there, connections are
    // closed to make room for them (see EvictForCap).
    bool full = false;
    std::size_t waiting = 0;
    {
      std::lock_guard lock(mu);
      if (stopping) break;
      full = connections.size() >= static_cast<std::size_t>(options.max_connections);
      if (full) {
        waiting = ClientsWaiting();
        if (waiting > evicting) EvictForCap(waiting - evicting);
      }
    }
    if (full) {
      // Wakes when a connection closes, when a client arrives (if none
      // waited), for Stop, or to look for candidates again.
      pollfd fds[3] = {{wake_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
      const int r = ::poll(fds, waiting > 0 ? 2 : 3, waiting > 0 ? static_cast<int>(kEvictRetry.count()) : -1);
      if (r < 0 && errno != EINTR) {
        result = Errorf("http: poll: {}", ErrnoText(errno));
        break;
      }
      if (r > 0 && fds[0].revents != 0) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t got = ::read(wake_fd, &count, sizeof count);
      }
      continue;
    }
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      result = Errorf("http: poll: {}", ErrnoText(errno));
      break;
    }
    if (fds[1].revents != 0) break;

    sockaddr_storage addr{};
    socklen_t addr_len = sizeof addr;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &addr_len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for now: wait a little and retry,
        // waking at once for Stop.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        Logf("http: Accept error: accept tcp: {}; retrying in {}ms", ErrnoText(err), backoff.count());
        pollfd stop{stop_fd, POLLIN, 0};
        ::poll(&stop, 1, static_cast<int>(backoff.count()));
        continue;
      }
      result = Errorf("accept tcp: {}", ErrnoText(err));
      break;
    }
    backoff = std::chrono::milliseconds(0);

    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Loop& loop = *loops[next_loop];
    next_loop = (next_loop + 1) % loops.size();
    auto conn = std::make_shared<Conn>(loop, loop.ctx, fd, FormatAddress(addr));
    error_code ec;
    conn->sock.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      Logf("http: cannot register a connection: {}", ec.message());
      ::close(fd);
      continue;
    }
    conn->req.remote_addr = conn->remote;
    {
      std::lock_guard lock(mu);
      if (stopping) {
        conn->sock.close(ec);
        break;
      }
      connections.emplace(fd, conn);
    }
    asio::post(loop.ctx, [this, conn = std::move(conn)] { InLoop(conn->loop, [&] { StartConn(conn); }); });
  }
  std::lock_guard lock(mu);
  serving = false;
  cv.notify_all();
  return result;
}

void HttpServer::Impl::Stop() {
  std::unique_lock lock(mu);
  stopping = true;
  if (stop_fd >= 0) {
    std::uint64_t one = 1;
    // The eventfd counter cannot overflow from one write per Stop.
    [[maybe_unused]] ssize_t written = ::write(stop_fd, &one, sizeof one);
  }
  // Every connection not running a request is closed by its loop; a
  // running handler finishes, and its connection closes after the reply.
  for (auto& loop : loops) {
    asio::post(loop->ctx, [this, &l = *loop] {
      InLoop(l, [&] {
        std::vector<ConnPtr> open;
        for (const ConnPtr& c : l.conns) {
          if (c->phase.load() != Conn::kRunning) open.push_back(c);
        }
        for (const ConnPtr& c : open) Close(c);
      });
    });
  }
  cv.notify_all();
  cv.wait(lock, [&] { return !serving && connections.empty(); });
  const bool stop_loops = loops_running;
  loops_running = false;
  lock.unlock();
  if (stop_loops) StopLoops();
}

HttpServer::HttpServer(Handler handler) : HttpServer(std::move(handler), Options{}) {}

HttpServer::HttpServer(Handler handler, Options options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() {
  impl_->Stop();
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  if (impl_->stop_fd >= 0) ::close(impl_->stop_fd);
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

Status HttpServer::Listen(int port) {
  // A client that goes away mid-reply must not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  if (impl_->listen_fd >= 0) return Errorf("listen tcp :{}: already listening", port);
  if (port < 0 || port > 65535) return Errorf("listen tcp: address {}: invalid port", port);

  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);  // a host without IPv6
  if (fd < 0) return Errorf("listen tcp :{}: socket: {}", port, ErrnoText(errno));

  int one = 1;
  int zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    auto& a6 = reinterpret_cast<sockaddr_in6&>(addr);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<std::uint16_t>(port));
    addr_len = sizeof a6;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(addr);
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(static_cast<std::uint16_t>(port));
    addr_len = sizeof a4;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) < 0) {
    int err = errno;
    ::close(fd);
    return Errorf("listen tcp :{}: bind: {}", port, ErrnoText(err));
  }
  if (::listen(fd, MaxListenBacklog()) < 0) {
    int err = errno;
    ::close(fd);
    return Errorf("listen tcp :{}: listen: {}", port, ErrnoText(err));
  }
  addr_len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) == 0) {
    port = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(addr).sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
  }
  int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  int wake_fd = stop_fd < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    int err = errno;
    if (stop_fd >= 0) ::close(stop_fd);
    ::close(fd);
    return Errorf("listen tcp :{}: eventfd: {}", port, ErrnoText(err));
  }
  impl_->listen_fd = fd;
  impl_->stop_fd = stop_fd;
  impl_->wake_fd = wake_fd;
  impl_->port = port;
  impl_->v6 = v6;
  return Ok();
}

int HttpServer::port() const { return impl_->port; }

Status HttpServer::Serve() { return impl_->Serve(); }

void HttpServer::Stop() { impl_->Stop(); }

}  // namespace platform
