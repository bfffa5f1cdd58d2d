// The transport behind HttpServer. Boost.Beast's HTTP/1.1 parser reads the
// requests; the sockets are plain POSIX sockets, because every wait here
// needs a time-out (an idle keep-alive connection, a client that stops
// sending or stops reading), which blocking Asio calls cannot give: they
// ignore SO_RCVTIMEO and wait on.
//
// Per connection the thread keeps one input buffer, one Request, one
// Response and one output buffer and reuses them from request to request,
// so a kept-alive connection serves a request without allocating on its own
// account (beyond what the handler does).
#include "platform/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <deque>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "platform/log.h"

namespace platform {

namespace beast_http = boost::beast::http;
using boost::system::error_code;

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
    if (length) req_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1 << 20)));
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
    if (buf_.size() - end_ < min_free) buf_.resize(std::max(buf_.size() * 2, end_ + min_free));
    return {buf_.data() + end_, buf_.size() - end_};
  }
  void Commit(std::size_t n) { end_ += n; }
  // Gives back memory a very large request left behind.
  void Trim() {
    if (empty() && buf_.size() > kInitial) std::vector<char>(kInitial).swap(buf_);
  }

  static constexpr std::size_t kInitial = 16 * 1024;

 private:
  std::vector<char> buf_ = std::vector<char>(kInitial);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

enum class ReadResult {
  kOk,                  // a whole request
  kBodyTooLarge,        // header read, body over the limit (not read)
  kBodyCut,             // header read, the client ended its side before the body
  kClosed,              // the client went away or timed out: nothing to answer
  kBadRequest,          // 400
  kHeaderTooLarge,      // 431
  kUnsupportedCoding,   // 501
  kExpectationFailed,   // 417
  kNoBodyBudget,        // 503
};

using Clock = std::chrono::steady_clock;

// Making room at the connection cap (see Impl::EvictLocked): how long a
// connection must have been idle, or its header arriving, before it may be
// closed for a waiting client, and how often the accepting loop looks again
// while clients wait and no connection qualifies.
constexpr std::chrono::milliseconds kIdleGrace{250};
constexpr std::chrono::milliseconds kSlowHeaderGrace{250};
constexpr std::chrono::milliseconds kEvictRetry{10};
// How long a connection thread with nothing to serve waits for another
// connection before it ends. Reusing threads keeps a churn of short
// connections from creating and unmapping a thread stack for each one,
// which with thousands of threads in the process stalls the accepting loop.
constexpr std::chrono::seconds kWorkerIdle{10};
// Connection threads started with the server and kept however long they
// idle (as long as no more than this many are idle): a burst of new clients
// finds threads ready instead of waiting for new ones to start, which under
// load takes milliseconds.
constexpr int kSpareWorkers = 64;
// How many idle connection threads run Options::prepare_thread at once: a
// few, so that preparing stays in the background of the requests served.
constexpr std::size_t kPreparingAtOnce = 2;

// One open connection, as its thread and the accepting loop share it.
//
// Its state tells the accepting loop which connections it may close to make
// room at the connection cap (see Impl::EvictLocked). Only the connection's
// thread moves it between kIdle, kHeader and kBusy; the loop moves kIdle or
// kHeader to kEvicted under Impl::mu. Every move is a compare-and-swap, so a
// connection is evicted only in the state the loop judged it in: once its
// thread has taken it to kBusy it stays open.
struct Connection {
  enum State : int {
    kIdle,     // waiting for the first byte of a request (a new connection too)
    kHeader,   // a request's header has begun to arrive but is not complete
    kBusy,     // anything else: parsing, reading a body, running, replying
    kEvicted,  // closed by the loop; its thread ends
  };

  Connection(int f, std::string r) : fd(f), remote(std::move(r)) {}

  const int fd;
  const std::string remote;  // the client's address
  const Clock::time_point accepted = Clock::now();
  std::atomic<int> state{kIdle};
  // When the connection last became idle (its accept, the end of a reply).
  std::atomic<std::int64_t> idle_since{accepted.time_since_epoch().count()};
  // In kHeader: since when the header counts as under way, and the bytes of
  // the request received so far.
  std::atomic<std::int64_t> header_since{0};
  std::atomic<std::size_t> header_bytes{0};

  void MarkIdle() {
    idle_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    int expected = kBusy;
    state.compare_exchange_strong(expected, kIdle);
  }
  // kIdle or kHeader to kBusy; false when the connection was evicted
  // meanwhile.
  bool MarkBusy() {
    int expected = state.load();
    while (expected == kIdle || expected == kHeader) {
      if (state.compare_exchange_weak(expected, kBusy)) return true;
    }
    return expected == kBusy;
  }
  // kBusy to kHeader: the header of the request under way is incomplete
  // after the bytes that came so far. Its thread only.
  void MarkHeader(Clock::time_point since, std::size_t bytes) {
    header_since.store(since.time_since_epoch().count(), std::memory_order_relaxed);
    header_bytes.store(bytes, std::memory_order_relaxed);
    int expected = kBusy;
    state.compare_exchange_strong(expected, kHeader);
  }
};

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

  // Set once by Stop (under mu); connection threads read it without the
  // lock, so that serving a request takes no lock.
  std::atomic<bool> stopping{false};

  // State below is protected by mu.
  std::mutex mu;
  std::condition_variable cv;  // a connection closed, Serve ended, or Stop began
  bool serving = false;
  std::unordered_map<int, Connection*> connections;  // open connections by fd
  std::size_t evicting = 0;  // connections evicted whose thread has not closed them yet
  // EvictLocked's lists, kept for their capacity.
  struct Candidate {
    std::int64_t time;  // idle since (idle ones); age of the header (slow ones)
    std::size_t bytes;  // of the header so far (slow ones)
    Connection* conn;
  };
  std::vector<Candidate> idle_candidates;
  std::vector<Candidate> slow_candidates;

  // Connection threads waiting for a connection (see Work), under pool_mu.
  std::mutex pool_mu;
  std::condition_variable pool_cv;  // a connection was handed over, or Stop began
  std::condition_variable pool_done_cv;  // a connection thread ended
  std::deque<Connection*> handoff;  // accepted, for a waiting thread; owned
  std::size_t idle_workers = 0;
  // Threads kept however long they idle (see kSpareWorkers).
  std::size_t spare_workers = 0;
  std::size_t workers = 0;  // connection threads alive
  // Set by the first request with a body of prepare_body_bytes or more: from
  // then on idle threads that have not run prepare_thread run it, at most
  // kPreparingAtOnce at a time (under pool_mu).
  std::atomic<bool> prepare_wanted{false};
  std::size_t preparing = 0;

  // The budget of request-body bytes in flight. Taking from it is lock-free
  // while there is room; waiting for room uses budget_mu.
  std::atomic<std::size_t> budget_used{0};
  std::atomic<int> budget_waiters{0};
  std::mutex budget_mu;
  std::condition_variable budget_cv;

  Status Serve();
  void Stop();
  // A connection thread: serves `first` (if any), then connections handed
  // over, until none comes for kWorkerIdle (and more than spare_workers
  // threads are idle) or the server stops. While idle it runs prepare_thread
  // once, when wanted.
  void Work(Connection* first);
  // Asks idle threads to prepare (see prepare_wanted).
  void WantPrepared();
  // Gives `conn` to a waiting connection thread, or to a new one.
  void StartConnection(std::unique_ptr<Connection> conn);
  // Starts a connection thread for `first` (none: one that waits for a
  // handed-over connection), already counted in `workers`. On failure the
  // caller keeps `first` and uncounts the thread with ForgetWorker.
  bool StartWorker(Connection* first);
  void ForgetWorker();
  void ServeConnection(Connection& conn);
  void CloseConnection(Connection& conn);
  // How many clients wait in the listen queue.
  std::size_t ClientsWaiting() const;
  ReadResult ReadRequest(Connection& conn, bool first_request, InputBuffer& in, Request& req, bool& keep_alive,
                         int& version, std::size_t& budget_held);
  void RunHandler(Request& req, Response& resp) const;
  // Closes up to `need` connections to make room for waiting clients.
  // REQUIRES: mu held.
  void EvictLocked(std::size_t need);

  bool TryTakeBudget(std::size_t n);
  // Takes n bytes of the body budget, waiting up to body_budget_wait.
  bool TakeBudget(std::size_t n);
  void ReturnBudget(std::size_t n);
};

namespace {

// Sends every byte of the buffers; false when the client is gone or does
// not take the data within the send time-out.
bool SendAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto sent = static_cast<std::size_t>(n);
    while (count > 0 && sent >= iov->iov_len) {
      sent -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + sent;
      iov->iov_len -= sent;
    }
  }
  return true;
}

bool SendText(int fd, std::string_view text) {
  iovec iov{const_cast<char*>(text.data()), text.size()};
  return SendAll(fd, &iov, 1);
}

// Receives what has arrived, waiting until `deadline` at most and for no
// longer than `idle` without a byte. -1 on time-out or error, 0 at the end
// of the client's stream.
ssize_t RecvBefore(int fd, char* buf, std::size_t room, Clock::time_point deadline, std::chrono::milliseconds idle) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, room, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min(left, idle).count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
  }
}

// Closes our side after a reply that the client may still be sending a body
// for: stop writing, then read and drop what still comes for a little while,
// so that closing does not reset the connection before the client has read
// the reply.
void LingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  constexpr int kLingerMs = 5000;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
  char scratch[16 * 1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

// A reply the transport writes itself (the request never reached the
// handler), followed by closing the connection.
void SendErrorAndClose(int fd, int status, std::string_view text, std::string_view extra_header = {}) {
  std::string reply = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n{}Connection: close\r\nContent-Length: "
      "{}\r\n\r\n{}",
      status, StatusText(status), extra_header, text.size(), text);
  if (SendText(fd, reply)) LingeringClose(fd);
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

}  // namespace

ReadResult HttpServer::Impl::ReadRequest(Connection& conn, bool first_request, InputBuffer& in, Request& req,
                                         bool& keep_alive, int& version, std::size_t& budget_held) {
  RequestParser parser(req, options.max_header_fields);
  parser.eager(true);
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.max_header_bytes, UINT32_MAX)));
  parser.body_limit(static_cast<std::uint64_t>(options.max_body_bytes));
  bool header_handled = false;
  // The header must arrive within header_timeout of the request's first
  // byte; the body within a time that grows with its size.
  bool started = !in.empty();
  Clock::time_point first_byte = started ? Clock::now() : Clock::time_point{};
  Clock::time_point header_deadline = started ? first_byte + options.header_timeout : Clock::time_point{};
  Clock::time_point body_start{};
  std::size_t received = in.size();

  for (;;) {
    if (!in.empty()) {
      error_code ec;
      std::string_view data = in.data();
      std::size_t used = parser.put(boost::asio::const_buffer(data.data(), data.size()), ec);
      in.Consume(used);
      if (ec && ec != beast_http::error::need_more) {
        if (ec == beast_http::error::body_limit) {
          req.body.clear();
          req.body_error = Error("http: request body too large");
          version = parser.version();
          keep_alive = false;
          return ReadResult::kBodyTooLarge;
        }
        if (ec == beast_http::error::header_limit) return ReadResult::kHeaderTooLarge;
        if (parser.unsupported_transfer_encoding()) return ReadResult::kUnsupportedCoding;
        return ReadResult::kBadRequest;
      }
      if (req.body.size() > budget_held) {
        if (!TakeBudget(req.body.size() - budget_held)) return ReadResult::kNoBodyBudget;
        budget_held = req.body.size();
      }
      if (!header_handled && parser.is_header_done()) {
        // From here on the connection is never evicted; if it was while
        // its header was incomplete, it is closed.
        if (!conn.MarkBusy()) return ReadResult::kClosed;
        header_handled = true;
        body_start = Clock::now();
        std::string_view expect = req.headers.Get("Expect");
        if (HasToken(expect, "100-continue")) {
          // The client waits for our go-ahead before it sends the body.
          if (parser.version() >= 11 && !parser.is_done() && !SendText(conn.fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
            return ReadResult::kClosed;
          }
        } else if (!expect.empty()) {
          return ReadResult::kExpectationFailed;
        }
      }
      if (parser.is_done()) {
        version = parser.version();
        keep_alive = parser.keep_alive();
        return ReadResult::kOk;
      }
    }

    // A header that does not fit is refused by the parser's limit; this
    // bounds the buffer for any other line that never ends.
    if (in.size() > options.max_header_bytes + InputBuffer::kInitial) return ReadResult::kBadRequest;
    // Large reads for a large body, so that it takes few calls.
    std::size_t want = 4096;
    if (header_handled) {
      auto remaining = parser.content_length_remaining();
      if (!remaining || *remaining > InputBuffer::kInitial) want = 64 * 1024;
    }
    auto [buf, room] = in.Prepare(want);
    ssize_t n;
    if (!started) {
      // Between requests: the connection is idle, and may be closed to make
      // room for a new client while it waits here.
      conn.MarkIdle();
      n = ::recv(conn.fd, buf, room, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        // Busy until what came is parsed: a header that arrives in one go
        // is never seen incomplete by the accepting loop.
        if (!conn.MarkBusy()) return ReadResult::kClosed;
        started = true;
        first_byte = Clock::now();
        header_deadline = first_byte + options.header_timeout;
      }
    } else {
      if (!header_handled) {
        // The header is incomplete: the connection may now be judged slow.
        // A connection's first header counts from the accept (a client that
        // connects has its request ready), a later one from its first byte
        // (a client may pause between requests).
        conn.MarkHeader(first_request ? conn.accepted : first_byte, received);
      }
      Clock::time_point deadline = header_deadline;
      if (header_handled) {
        // The declared size, or for a chunked body what came so far and
        // one more read.
        const std::uint64_t size = parser.content_length().value_or(req.body.size() + 64 * 1024);
        const auto at_rate = std::chrono::milliseconds(size * 1000 / std::max<std::size_t>(options.body_min_rate, 1));
        deadline = body_start + options.body_timeout_floor + at_rate;
      }
      n = RecvBefore(conn.fd, buf, room, deadline, options.idle_timeout);
    }
    if (n == 0 && header_handled) {
      // The client ended its side before the whole body arrived: it can
      // still read our answer.
      req.body.clear();
      req.body_error = Error("unexpected EOF");
      version = parser.version();
      keep_alive = false;
      return ReadResult::kBodyCut;
    }
    if (n <= 0) return ReadResult::kClosed;  // end of stream, time-out, reset
    in.Commit(static_cast<std::size_t>(n));
    received += static_cast<std::size_t>(n);
  }
}

bool HttpServer::Impl::TryTakeBudget(std::size_t n) {
  std::size_t used = budget_used.load();
  while (used + n <= options.body_budget_bytes) {
    if (budget_used.compare_exchange_weak(used, used + n)) return true;
  }
  return false;
}

bool HttpServer::Impl::TakeBudget(std::size_t n) {
  if (TryTakeBudget(n)) return true;
  std::unique_lock lock(budget_mu);
  ++budget_waiters;
  bool taken = false;
  budget_cv.wait_for(lock, options.body_budget_wait, [&] {
    taken = TryTakeBudget(n);
    return taken || stopping.load(std::memory_order_relaxed);
  });
  --budget_waiters;
  return taken;
}

void HttpServer::Impl::ReturnBudget(std::size_t n) {
  if (n == 0) return;
  budget_used.fetch_sub(n);
  if (budget_waiters.load() > 0) {
    std::lock_guard lock(budget_mu);
    budget_cv.notify_all();
  }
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

void HttpServer::Impl::ServeConnection(Connection& conn) {
  const int fd = conn.fd;
  const std::string& remote = conn.remote;
  InputBuffer in;
  Request req;
  Response resp;
  std::string head;
  head.reserve(512);

  for (bool first_request = true;; first_request = false) {
    req.Reset();
    resp.Reset();
    if (req.body.capacity() > (std::size_t{1} << 20)) std::string().swap(req.body);
    if (resp.body.capacity() > (std::size_t{1} << 20)) std::string().swap(resp.body);
    in.Trim();
    req.remote_addr = remote;

    bool keep_alive = false;
    int version = 11;
    // The request's share of the body budget, given back once its reply is
    // out (or it failed).
    std::size_t budget_held = 0;
    struct BudgetGuard {
      Impl& impl;
      std::size_t& held;
      ~BudgetGuard() { impl.ReturnBudget(held); }
    } budget_guard{*this, budget_held};
    ReadResult result = ReadRequest(conn, first_request, in, req, keep_alive, version, budget_held);
    switch (result) {
      case ReadResult::kOk:
      case ReadResult::kBodyTooLarge:
      case ReadResult::kBodyCut:
        break;
      case ReadResult::kNoBodyBudget:
        SendErrorAndClose(fd, 503, "503 Service Unavailable: too many request bodies in flight", "Retry-After: 1\r\n");
        return;
      case ReadResult::kClosed:
        return;
      case ReadResult::kBadRequest:
        SendErrorAndClose(fd, 400, "400 Bad Request");
        return;
      case ReadResult::kHeaderTooLarge:
        SendErrorAndClose(fd, 431, "431 Request Header Fields Too Large");
        return;
      case ReadResult::kUnsupportedCoding:
        SendErrorAndClose(fd, 501, "501 Not Implemented: unsupported transfer encoding");
        return;
      case ReadResult::kExpectationFailed:
        if (SendText(fd, "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")) {
          LingeringClose(fd);
        }
        return;
    }

    if (options.prepare_thread && req.body.size() >= options.prepare_body_bytes &&
        !prepare_wanted.load(std::memory_order_relaxed)) {
      WantPrepared();
    }

    if (req.path == "*") {
      // "OPTIONS *" asks about the server as a whole; nothing else may use "*".
      if (req.method != "OPTIONS") {
        SendErrorAndClose(fd, 400, "400 Bad Request");
        return;
      }
    } else {
      RunHandler(req, resp);
    }

    const bool close = !keep_alive || result != ReadResult::kOk ||
                       HasToken(resp.headers.Get("Connection"), "close") || stopping.load(std::memory_order_relaxed);
    const bool head_request = req.method == "HEAD";
    BuildHead(resp, head_request, close, version, head);
    const bool send_body = !head_request && resp.status >= 200 && resp.status != 204 && resp.status != 304 &&
                           !resp.body.empty();
    iovec iov[2] = {{head.data(), head.size()}, {resp.body.data(), resp.body.size()}};
    if (!SendAll(fd, iov, send_body ? 2 : 1)) return;
    if (close) {
      if (result == ReadResult::kBodyTooLarge || !in.empty()) {
        LingeringClose(fd);
      } else {
        ::shutdown(fd, SHUT_WR);
      }
      return;
    }
  }
}

void HttpServer::Impl::WantPrepared() {
  if (prepare_wanted.exchange(true)) return;
  std::lock_guard lock(pool_mu);
  pool_cv.notify_all();
}

void HttpServer::Impl::Work(Connection* first) {
  std::unique_ptr<Connection> conn(first);
  bool prepared = false;
  for (;;) {
    if (conn) {
      ServeConnection(*conn);
      CloseConnection(*conn);
      conn.reset();
    }
    std::unique_lock lock(pool_mu);
    ++idle_workers;
    const auto may_prepare = [&] {
      return !prepared && preparing < kPreparingAtOnce && prepare_wanted.load(std::memory_order_relaxed) &&
             !stopping.load();
    };
    const auto ready = [&] { return !handoff.empty() || stopping.load() || may_prepare(); };
    for (;;) {
      while (!pool_cv.wait_for(lock, kWorkerIdle, ready) && idle_workers <= spare_workers) {
      }
      if (!handoff.empty() || !may_prepare()) break;
      // Not idle while preparing: a connection handed over meanwhile goes
      // to another thread.
      --idle_workers;
      ++preparing;
      lock.unlock();
      options.prepare_thread();
      prepared = true;
      lock.lock();
      --preparing;
      ++idle_workers;
      pool_cv.notify_all();  // the next thread may prepare
    }
    --idle_workers;
    if (handoff.empty()) {
      --workers;
      pool_done_cv.notify_all();
      return;  // last use of this Impl by the thread
    }
    conn.reset(handoff.front());
    handoff.pop_front();
  }
}

void HttpServer::Impl::StartConnection(std::unique_ptr<Connection> conn) {
  {
    std::lock_guard lock(pool_mu);
    if (idle_workers > handoff.size()) {
      handoff.push_back(conn.release());
      pool_cv.notify_one();
      return;
    }
    ++workers;
  }
  if (StartWorker(conn.get())) {
    static_cast<void>(conn.release());  // the thread owns it now
  } else {
    CloseConnection(*conn);
    ForgetWorker();
  }
}

bool HttpServer::Impl::StartWorker(Connection* first) {
  try {
    std::thread([this, first] { Work(first); }).detach();
    return true;
  } catch (const std::exception& e) {
    Logf("http: cannot start a connection thread: {}", e.what());
    return false;
  }
}

void HttpServer::Impl::ForgetWorker() {
  std::lock_guard lock(pool_mu);
  --workers;
  pool_done_cv.notify_all();
}

void HttpServer::Impl::CloseConnection(Connection& conn) {
  {
    std::lock_guard lock(mu);
    if (conn.state.load() == Connection::kEvicted) --evicting;
    const bool was_full = connections.size() >= static_cast<std::size_t>(options.max_connections);
    connections.erase(conn.fd);
    if (was_full) {
      // The accepting loop waits for a free slot.
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t written = ::write(wake_fd, &one, sizeof one);
    }
    cv.notify_all();
  }
  // Out of the table, no one else uses the descriptor: closing it (which
  // can take a while) needs no lock.
  ::close(conn.fd);
}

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
//   2. Connections whose header has been arriving for kSlowHeaderGrace at
//      least, slowest first (fewest bytes per second of the header so far):
//      a client trickling its header holds its slot for nothing. A
//      connection's first header counts from its accept, so connecting and
//      waiting before the first byte earns no time.
// Never: a connection whose header arrived in one read (it goes from idle to
// busy without being seen incomplete), nor one reading a body, running a
// handler or writing a reply. A client that waits while no candidate exists
// stays in the listen queue until one does or a connection closes; the
// loop looks again every kEvictRetry, as connections age into candidates.
// The graces are short so that such a wait stays well under a second, and
// long enough that a header split over a few network round trips is not
// taken for a slow one when faster-judged candidates exist.
//
// REQUIRES: mu held.
void HttpServer::Impl::EvictLocked(std::size_t need) {
  const auto now = Clock::now();
  const std::int64_t idle_before = (now - kIdleGrace).time_since_epoch().count();
  const std::int64_t header_before = (now - kSlowHeaderGrace).time_since_epoch().count();
  idle_candidates.clear();
  slow_candidates.clear();
  for (const auto& [fd, conn] : connections) {
    const int state = conn->state.load();
    if (state == Connection::kIdle) {
      const std::int64_t since = conn->idle_since.load(std::memory_order_relaxed);
      if (since <= idle_before) idle_candidates.push_back({since, 0, conn});
    } else if (state == Connection::kHeader) {
      const std::int64_t since = conn->header_since.load(std::memory_order_relaxed);
      if (since <= header_before) {
        slow_candidates.push_back({now.time_since_epoch().count() - since,
                                   conn->header_bytes.load(std::memory_order_relaxed), conn});
      }
    }
  }
  const auto evict = [&](std::vector<Candidate>& list, int from, auto&& before) {
    const std::size_t n = std::min(list.size(), need);
    std::partial_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n), list.end(), before);
    for (std::size_t i = 0; i < list.size() && need > 0; ++i) {
      if (i == n) {  // some were passed over: order the rest too
        std::sort(list.begin() + static_cast<std::ptrdiff_t>(n), list.end(), before);
      }
      Connection* conn = list[i].conn;
      if (from == Connection::kIdle) {
        char byte;
        if (::recv(conn->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) continue;  // a request has come
      }
      int expected = from;
      if (!conn->state.compare_exchange_strong(expected, Connection::kEvicted)) continue;
      ::shutdown(conn->fd, SHUT_RDWR);  // its thread wakes, sees the end of the stream and closes it
      ++evicting;
      --need;
    }
  };
  // Longest idle first.
  evict(idle_candidates, Connection::kIdle, [](const Candidate& a, const Candidate& b) { return a.time < b.time; });
  if (need == 0) return;
  // Slowest first: bytes / age ascending (compared without dividing), then
  // the oldest.
  evict(slow_candidates, Connection::kHeader, [](const Candidate& a, const Candidate& b) {
    const double lhs = static_cast<double>(a.bytes) * static_cast<double>(b.time);
    const double rhs = static_cast<double>(b.bytes) * static_cast<double>(a.time);
    return lhs != rhs ? lhs < rhs : a.time > b.time;
  });
}

Status HttpServer::Impl::Serve() {
  {
    std::lock_guard lock(mu);
    if (listen_fd < 0) return Errorf("http: Serve called before Listen");
    if (stopping) return Ok();
    serving = true;
  }
  spare_workers = static_cast<std::size_t>(std::clamp(options.max_connections, 0, kSpareWorkers));
  for (std::size_t i = 0; i < spare_workers; ++i) {
    {
      std::lock_guard lock(pool_mu);
      ++workers;
    }
    if (!StartWorker(nullptr)) {
      ForgetWorker();
      break;
    }
  }
  Status result = Ok();
  std::chrono::milliseconds backoff{0};
  for (;;) {
    // At the cap, wait for a free connection slot; the listen queue holds
    // the clients meanwhile. While clients wait there, connections are
    // closed to make room for them (see EvictLocked).
    bool full = false;
    std::size_t waiting = 0;
    {
      std::lock_guard lock(mu);
      if (stopping) break;
      full = connections.size() >= static_cast<std::size_t>(options.max_connections);
      if (full) {
        waiting = ClientsWaiting();
        if (waiting > evicting) EvictLocked(waiting - evicting);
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
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &addr_len, SOCK_CLOEXEC);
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
    auto timeout_ms = options.idle_timeout.count();
    timeval tv{static_cast<time_t>(timeout_ms / 1000), static_cast<suseconds_t>(timeout_ms % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    auto conn = std::make_unique<Connection>(fd, FormatAddress(addr));
    {
      std::lock_guard lock(mu);
      if (stopping) {
        ::close(fd);
        break;
      }
      connections.emplace(fd, conn.get());
    }
    StartConnection(std::move(conn));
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
  // Wakes every connection thread that waits for its client; a running
  // handler finishes, its reply then fails to go out.
  for (const auto& [fd, conn] : connections) ::shutdown(fd, SHUT_RDWR);
  cv.notify_all();
  {
    std::lock_guard budget_lock(budget_mu);
    budget_cv.notify_all();
  }
  cv.wait(lock, [&] { return !serving && connections.empty(); });
  lock.unlock();
  // Connection threads waiting for work end.
  std::unique_lock pool_lock(pool_mu);
  pool_cv.notify_all();
  pool_done_cv.wait(pool_lock, [&] { return workers == 0; });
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
  return Ok();
}

int HttpServer::port() const { return impl_->port; }

Status HttpServer::Serve() { return impl_->Serve(); }

void HttpServer::Stop() { impl_->Stop(); }

}  // namespace platform
