// The HTTP/1.1 server: accepts connections and runs one handler for every
// request.
//
// Model: a few event loops (one per core) read every connection's requests,
// header and body, as the bytes come; once a request is whole, the loop
// thread that read it runs the handler and writes the reply (a reply the
// client is slow to take is finished by the loop). A handler about to wait
// (for the database) leaves its work to a bounded set of workers with
// RunOnWorker (http.h): it waits in their queue, in order, holding no
// thread, and the worker that runs it writes the reply (or leaves it to
// whatever the reply waits for: SuspendReply). A handler that runs
// long on a loop all the same does not hold other connections up: the loop
// gets another thread for a while. A connection that waits for its client
// holds no thread, only its socket and buffers: an idle one a few KiB, and
// its last request's and reply's bodies when they were no larger than 64 KiB.
// Keep-alive, pipelining (replies in order), TCP_NODELAY, the listener on
// every interface of both address families ("[::]" with IPv6-only off). The
// handler fills a Response, which is written after it returns (see http.h).
//
// Limits:
//   - A body larger than max_body_bytes is not read: the handler still runs,
//     with Request::body_error set, and the connection is closed after its
//     reply (the client gets the reply, never a reset).
//   - A header larger than max_header_bytes or with more than
//     max_header_fields fields gets 431; a malformed request 400 (also an
//     HTTP/1.1 request without exactly one Host field); a transfer coding
//     other than chunked alone 501. The connection is then closed.
//   - A request's header must arrive within header_timeout of its first byte,
//     its body within body_timeout_floor plus the time its size takes at
//     body_min_rate; and while a request arrives, every rate_window from its
//     first byte on must bring min_rate bytes a second. A connection idle
//     for idle_timeout between requests, or that does not take our reply
//     for as long, is closed. A client that ends its side before the whole
//     body arrived gets the handler's reply to Request::body_error.
//   - At most max_connections connections are open. When they are all open,
//     one is closed for each client waiting in the listen queue: first those
//     idle between requests (for a quarter second at least; a new one that
//     has sent nothing counts too), longest idle first; then those whose
//     request (header or body) has been arriving for a quarter second at
//     least (a connection's first request counted from its accept), slowest
//     first. A connection whose request runs, or whose reply is being
//     written, is never closed for room; without a candidate the client
//     waits in the listen queue until one appears or a connection closes.
//   - Request bodies being read or run hold at most body_budget_bytes in all,
//     counting only what each body has beyond body_budget_free_bytes (so a
//     small body always gets room). A body that does not fit makes room by
//     refusing unfinished bodies that have stalled (received nothing for a
//     whole rate_window, so a body keeping min_rate never has), stalest
//     first; failing that it waits up to body_budget_wait for room. A body
//     refused either way gets 503 with Retry-After, and the connection is
//     closed after it.
//   - Out of descriptors, connections make room for a new client as at
//     max_connections (idle ones, then slowly arriving requests); when none
//     can, the client is answered 503 with Retry-After and closed at once (a
//     descriptor held in reserve takes it), rather than left in the listen
//     queue.
//   - Empty lines before a request line are ignored; the line ends of a
//     header are CRLF, and one that is not gets 400 however its bytes are
//     split.
// "Expect: 100-continue" is answered before the body is read. A handler that
// throws gets its reply replaced by 500 "Internal Server Error", and the
// exception is logged (log.h); the connection stays usable. Memory a large
// body took is given back to the system after its reply.
//
// Thread safety: Listen, then Serve on one thread; Stop may be called from
// any thread, once Serve is running or not.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/error.h"
#include "platform/http.h"

namespace platform {

class HttpServer {
 public:
  // The default budget of request-body bytes in flight, server-wide.
  static constexpr std::size_t kBodyBudgetBytes = std::size_t{256} << 20;

  struct Options {
    std::size_t max_body_bytes = std::size_t{32} << 20;
    std::size_t max_header_bytes = std::size_t{64} << 10;
    std::size_t max_header_fields = 256;
    int max_connections = 4096;
    std::chrono::milliseconds idle_timeout = std::chrono::minutes(2);
    std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds body_timeout_floor = std::chrono::seconds(30);
    std::size_t body_min_rate = std::size_t{64} << 10;  // bytes per second
    std::size_t body_budget_bytes = kBodyBudgetBytes;
    std::chrono::milliseconds body_budget_wait = std::chrono::seconds(2);
    std::size_t body_budget_free_bytes = std::size_t{64} << 10;
    // The minimum rate of a request that is arriving, header or body
    // (bytes per second), kept over every window of rate_window.
    std::size_t min_rate = 1024;
    std::chrono::milliseconds rate_window = std::chrono::seconds(5);
    // Event-loop threads; 0: one per core.
    int event_loops = 0;
    // The most workers that run the work handlers leave off the loops for
    // the database (RunOnWorker) at once; 0: one per core, at least two.
    // As many again may be asleep meanwhile, their work waiting on another
    // thread (SleepScope, as a save waits for the database's writer). The
    // design lane has two of its own. A worker that finds no work for
    // worker_idle leaves.
    int workers = 0;
    std::chrono::milliseconds worker_idle = std::chrono::seconds(2);
    // The longest a request waits in the database lane's queue for a
    // worker: past it, it is answered 503 with Retry-After (its own wait
    // for the database would have ended by then anyway).
    std::chrono::milliseconds queue_wait = std::chrono::seconds(5);
  };

  // Makes the server with its listening socket and event loops, which take
  // a few descriptors, and one more held in reserve: throws (a system error)
  // when the process has too few left for them and a connection.
  explicit HttpServer(Handler handler);
  HttpServer(Handler handler, Options options);
  // Stops the server (see Stop) and closes the listener.
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket to [::]:port (port 0 picks a free one) and
  // listens. Fails, with a message naming the port and the system's reason,
  // when the port is out of range, taken or not permitted. Also makes the
  // process ignore SIGPIPE.
  Status Listen(int port);

  // The port the listener is bound to; 0 before Listen succeeded.
  int port() const;

  // Accepts and serves connections until Stop. Returns an error only when
  // accepting fails for good. REQUIRES: Listen succeeded.
  Status Serve();

  // Makes Serve return, closes every open connection and waits until every
  // thread of the server is done (a handler that is running finishes first).
  // Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
