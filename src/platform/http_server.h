// The HTTP/1.1 server: accepts connections and runs one handler for every
// request.
//
// Model: one thread per connection (a slow request never stalls another
// client), keep-alive, TCP_NODELAY, the listener on every interface of both
// address families ("[::]" with IPv6-only off). A request is read whole
// before the handler runs; the handler fills a Response, which is written
// after it returns (see http.h).
//
// Limits:
//   - A body larger than max_body_bytes is not read: the handler still runs,
//     with Request::body_error set, and the connection is closed after its
//     reply (the client gets the reply, never a reset).
//   - A header larger than max_header_bytes gets 431; a malformed request
//     400; a transfer coding other than chunked 501. The connection is then
//     closed.
//   - A connection that sends nothing for idle_timeout (between requests or
//     within one), or does not take our reply for as long, is closed.
//   - At most max_connections connections are open; further clients wait in
//     the listen queue until one closes.
// "Expect: 100-continue" is answered before the body is read. A handler that
// throws gets its reply replaced by 500 "Internal Server Error", and the
// exception is logged (log.h); the connection stays usable.
//
// Thread safety: Listen, then Serve on one thread; Stop may be called from
// any thread, once Serve is running or not.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/error.h"
#include "platform/http.h"

namespace platform {

class HttpServer {
 public:
  struct Options {
    std::size_t max_body_bytes = std::size_t{32} << 20;
    std::size_t max_header_bytes = std::size_t{1} << 20;
    int max_connections = 4096;
    std::chrono::milliseconds idle_timeout = std::chrono::minutes(2);
  };

  explicit HttpServer(Handler handler);
  HttpServer(Handler handler, Options options);
  // Stops the server (see Stop) and closes the listener.
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on [::]:port (port 0 picks a free one). Fails, with a
  // message naming the port and the system's reason, when the port is out of
  // range, taken or not permitted. Also makes the process ignore SIGPIPE.
  Status Listen(int port);

  // The port the listener is bound to; 0 before Listen succeeded.
  int port() const;

  // Accepts and serves connections until Stop. Returns an error only when
  // accepting fails for good. REQUIRES: Listen succeeded.
  Status Serve();

  // Makes Serve return, closes every open connection and waits until each
  // connection's thread is done (a handler that is running finishes first).
  // Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
