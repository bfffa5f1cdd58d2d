// Connections, the loop's side: reading a request's header and body as the
// bytes come, running it once whole, writing the reply, the time limits.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http_server_internal.h"
#include "platform/log.h"
#include "platform/test_hooks.h"

namespace platform {

using namespace http_internal;  // the transport's own names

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
  // A receive rather than a wait: the socket stays registered with epoll as
  // it is (a wait re-arms it with epoll_ctl each time), and the reactor
  // takes the first bytes that come into c->first.
  c->read_pending = true;
  c->sock.async_receive(asio::buffer(c->first), [this, c](error_code ec, std::size_t got) {
    InLoop(c->loop, [&] {
      c->read_pending = false;
      OnReadable(c, ec, got);
    });
  });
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
  c->header_checked = 0;
  c->parser.emplace(c->req, options.max_header_fields);
  c->parser->eager(true);
  c->parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.max_header_bytes, UINT32_MAX)));
  c->parser->body_limit(static_cast<std::uint64_t>(options.max_body_bytes));
  c->phase.store(Conn::kReading);
}

namespace {

// Reads what the socket holds now, up to `room` bytes: their count, 0 when
// there is nothing (the next pending read sees an end of stream), or -1
// for a connection reset.
ssize_t ReadNow(int fd, char* buf, std::size_t room) {
  for (;;) {
    const ssize_t n = ::recv(fd, buf, room, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

}  // namespace

void HttpServer::Impl::OnReadable(const ConnPtr& c, error_code ec, std::size_t got) {
  if (c->closed) return;
  if (std::exchange(c->evict_when_cancelled, false)) {
    if (ec == asio::error::operation_aborted) {
      Close(c);
      return;
    }
    SpareFromCap(*c);  // its next request came first
  }
  const bool eof = ec == asio::error::eof;
  if (ec && !eof) {
    Close(c);  // reset, or cancelled
    return;
  }
  const int phase = c->phase.load(std::memory_order_relaxed);
  if (phase == Conn::kClosing || phase == Conn::kWriting) {
    // Drop what comes until the client closes its side. A request refused
    // while it arrived (its refusal still being written) is never read on:
    // what comes of it is dropped too.
    if (eof) {
      if (phase == Conn::kClosing) Close(c);  // else once the refusal is out
      return;
    }
    TEST_POINT("http.request_bytes_dropped");
    if (got == Conn::kFirstBytes) {
      char scratch[16 * 1024];
      for (;;) {
        const ssize_t n = ReadNow(c->fd, scratch, sizeof scratch);
        if (n == static_cast<ssize_t>(sizeof scratch)) continue;
        if (n < 0) {
          Close(c);
          return;
        }
        break;
      }
    }
    WaitReadable(c);
    return;
  }
  if (eof) {
    if (phase == Conn::kReading && c->header_handled) {
      // The client ended its side before the whole body arrived: it can
      // still read our answer.
      c->req.body.clear();
      c->req.body_error = Error("unexpected EOF");
      c->version = c->parser->version();
      c->keep_alive = false;
      Dispatch(c, ReadResult::kBodyCut);
      return;
    }
    Close(c);
    return;
  }
  ReadRest(c, got);
}

void HttpServer::Impl::ReadRest(const ConnPtr& c, std::size_t got) {
  const int phase = c->phase.load(std::memory_order_relaxed);
  const bool full = got == Conn::kFirstBytes;  // more may be waiting
  std::size_t total = got;
  std::string_view more;
  if (c->in.empty()) {
    // Parsed from where they are; only what is left unparsed is kept.
    if (!full) {
      more = std::string_view(c->first.data(), got);
    } else {
      std::vector<char>& scratch = c->loop.scratch;
      std::memcpy(scratch.data(), c->first.data(), got);
      const ssize_t n = ReadNow(c->fd, scratch.data() + got, scratch.size() - got);
      if (n < 0) {
        Close(c);
        return;
      }
      total += static_cast<std::size_t>(n);
      more = std::string_view(scratch.data(), total);
    }
  } else {
    c->in.Append(std::string_view(c->first.data(), got));
    if (full) {
      // Large reads for a large body, so that it takes few calls.
      std::size_t want = 4096;
      if (phase == Conn::kReading && c->header_handled) {
        auto remaining = c->parser->content_length_remaining();
        if (!remaining || *remaining > InputBuffer::kInitial) want = 64 * 1024;
      }
      auto [buf, room] = c->in.Prepare(want);
      const ssize_t n = ReadNow(c->fd, buf, room);
      if (n < 0) {
        Close(c);
        return;
      }
      c->in.Commit(static_cast<std::size_t>(n));
      total += static_cast<std::size_t>(n);
    }
  }
  const auto now = Clock::now();
  if (phase == Conn::kIdle) BeginRequest(c, now);
  c->received.fetch_add(total, std::memory_order_relaxed);
  c->last_byte.store(Ticks(now), std::memory_order_relaxed);
  TEST_POINT("http.request_bytes_read");
  Parse(c, more);
}

void HttpServer::Impl::Parse(const ConnPtr& c, std::string_view more) {
  Request& req = c->req;
  RequestParser& parser = *c->parser;
  if (!more.empty() && !c->in.empty()) {
    c->in.Append(more);
    more = {};
  }
  if (!parser.got_some()) {
    // Empty lines before a request line are ignored, as HTTP asks of a
    // server (some clients send one after a body). A connection that has
    // sent nothing else is idle again.
    const std::string_view data = more.empty() ? c->in.data() : more;
    const std::size_t blank = std::min(data.find_first_not_of("\r\n"), data.size());
    if (more.empty()) {
      c->in.Consume(blank);
    } else {
      more.remove_prefix(blank);
    }
    if (c->in.empty() && more.empty()) {
      c->in.Trim();
      c->phase.store(Conn::kIdle);
      WaitReadable(c);
      return;
    }
  }
  if (!c->in.empty() || !more.empty()) {
    error_code ec;
    std::string_view data = more.empty() ? c->in.data() : more;
    const bool check = !c->header_handled && c->header_checked != kHeaderEnd;
    if (check) {
      c->header_checked = CheckHeaderLineEnds(data, c->header_checked);
      if (c->header_checked == kBadLineEnd) {
        FailRequest(c, 400, "400 Bad Request");
        return;
      }
    }
    std::size_t used = parser.put(boost::asio::const_buffer(data.data(), data.size()), ec);
    if (check && c->header_checked != kHeaderEnd) c->header_checked -= std::min(used, c->header_checked);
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
        SendPlain(c, "HTTP/1.1 417 Expectation Failed\r\nX-Content-Type-Options: nosniff\r\nContent-Length: 0\r\n"
                     "Connection: close\r\n\r\n");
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
      // The request is done with while its client is slow to take the
      // reply: its room in the budget goes to others, and its body is freed.
      ReturnBudget(*c);
      FreeBody(*c, c->req.body, true);
      c->phase.store(Conn::kWriting);
      c->write_progress = Clock::now();
      WaitWritable(c);
      break;
    case SendResult::kDeferred:
      break;  // never passed here: the worker sends the reply
  }
}

HttpServer::Impl::SendResult HttpServer::Impl::SendNow(Conn& c) {
  if (TEST_FAILS("http.send_would_block")) return SendResult::kLater;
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

void HttpServer::Impl::FreeBody(Conn& c, std::string& body, bool all) {
  const std::size_t size = body.capacity();
  if (size <= kKeptBody && (!all || size == 0)) return;
  {
    const EagerDecommit eager(size > kLargeBody);
    std::string().swap(body);
  }
  c.loop.freed += size;
  if (c.loop.freed > kLargeBody) {
    c.loop.freed = 0;
    c.loop.give_back = true;
  }
}

void HttpServer::Impl::AfterReply(const ConnPtr& c) {
  if (c->closed) return;
  ReturnBudget(*c);
  // Freed now, before the loop's threads are asked to give memory back,
  // even when the connection lingers before it closes: an idle connection
  // keeps little.
  FreeBody(*c, c->req.body);
  FreeBody(*c, c->resp.body);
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
  // A body refused while it arrives still has its receive pending.
  if (!c->read_pending) WaitReadable(c);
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
  // A body cut short, or a reply not taken: its memory goes back like a
  // whole one's.
  FreeBody(*c, c->req.body);
  FreeBody(*c, c->resp.body);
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
    if (was_full) WakeAccepting();  // it waits for a free slot
    cv.notify_all();
  }
  // Out of the table, nothing else uses the descriptor.
  error_code ignored;
  c->sock.close(ignored);
}

void HttpServer::Impl::EvictIfStill(const ConnPtr& c, int phase, std::uint32_t epoch) {
  bool close = !c->closed && c->phase.load() == phase && c->epoch.load() == epoch;
  if (close && phase == Conn::kIdle) {
    char byte;
    if (::recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
      close = false;  // a request has come
    } else if (!c->evict_when_cancelled) {
      // The pending read may have taken the first bytes of a request whose
      // turn has not come yet: it is cancelled, and what comes back decides
      // (see OnReadable).
      c->evict_when_cancelled = true;
      error_code ignored;
      c->sock.cancel(ignored);
      return;
    }
  }
  if (close && phase == Conn::kReading && c->waiting_budget.load()) close = false;
  if (close) {
    Close(c);
    return;
  }
  SpareFromCap(*c);
}

void HttpServer::Impl::SpareFromCap(Conn& c) {
  if (!c.cap_eviction.exchange(false)) return;
  std::lock_guard lock(mu);
  --evicting;
  WakeAccepting();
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
    if (!c->closed && c->waiting_budget.load()) RefuseForBudget(c);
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
  // A loop with a thread more than it needs lets one go (the thread that
  // takes the job leaves): one that started no handler since the last
  // sweep, or whose blocking handlers have not held all its threads for a
  // while, one at each sweep, so that the threads a burst needed leave
  // soon after it.
  const std::uint64_t started = loop.handlers_started.load(std::memory_order_relaxed);
  const bool idle = started == loop.started_at_sweep;
  loop.started_at_sweep = started;
  const bool unneeded = now - FromTicks(loop.held_at.load(std::memory_order_relaxed)) >= kRetireAfter;
  if (loop.free_threads.load() >= 2 && (idle || unneeded)) asio::post(loop.ctx, [] { throw LeaveLoop{}; });
}

void HttpServer::Impl::ArmSweep(Loop& loop) {
  loop.sweep.expires_after(sweep_every);
  loop.sweep.async_wait([this, &loop](error_code ec) {
    if (ec) return;
    // Requests that waited too long for a database worker are answered,
    // whichever loop looks first.
    ExpireQueued(pools[static_cast<int>(Response::Lane::kDatabase)]);
    InLoop(loop, [&] {
      Sweep(loop);
      ArmSweep(loop);
    });
  });
}

// ---- Running requests ----

void HttpServer::Impl::RunComplete(Loop& loop, std::unique_lock<std::mutex>& lock) {
  while (!loop.complete.empty()) {
    ConnPtr c = std::move(loop.complete.back());
    loop.complete.pop_back();
    lock.unlock();
    thread_local const int tid = static_cast<int>(::gettid());
    loop.handler_tid.store(tid, std::memory_order_relaxed);
    loop.handlers_started.fetch_add(1, std::memory_order_relaxed);
    loop.free_threads.fetch_sub(1);
    if (watchdog_parked.load()) WakeWatchdog();
    SendResult sent = SendResult::kFailed;
    const bool large = c->req.body.size() > kLargeBody;
    if (large) t_ran_large = true;
    try {
      // What the handler frees of a large body's values goes back at once.
      const EagerDecommit eager(large);
      sent = RunRequest(*c);
      if (c->resp.body.size() > kLargeBody) t_ran_large = true;
    } catch (const std::exception& e) {
      // Out of memory writing the reply, say: the connection goes.
      Logf("http: cannot reply to {}: {}", c->remote, e.what());
    }
    loop.free_threads.fetch_add(1);
    if (sent == SendResult::kDeferred) {
      Defer(c);  // the worker sends the reply
      lock.lock();
      continue;
    }
    lock.lock();
    GoOnWriting(c, sent);
  }
}

HttpServer::Impl::SendResult HttpServer::Impl::RunRequest(Conn& c) {
  Request& req = c.req;
  req.remote_addr = c.remote;
  if (req.path == "*" && req.method != "OPTIONS") {
    // "OPTIONS *" asks about the server as a whole; nothing else may use "*".
    c.head = PlainReply(400, "400 Bad Request", {});
    c.head_off = 0;
    c.body_off = 0;
    c.send_body = false;
    c.close_after = true;
    c.linger_after = true;
    return SendNow(c);
  }
  if (req.path != "*") {
    req.on_event_loop = true;
    RunHandler(handler, req, c.resp);
    req.on_event_loop = false;
    if (c.resp.deferred) return SendResult::kDeferred;
  }
  return FinishReply(c);
}

HttpServer::Impl::SendResult HttpServer::Impl::FinishReply(Conn& c) {
  const Request& req = c.req;
  Response& resp = c.resp;
  c.head_off = 0;
  c.body_off = 0;
  const bool close = !c.keep_alive || c.result != ReadResult::kOk ||
                     HasToken(resp.headers.Get("Connection"), "close") || stopping.load(std::memory_order_relaxed);
  const bool head_request = req.method == "HEAD";
  BuildHead(resp, head_request, close, c.version, c.head);
  c.send_body = !head_request && resp.status >= 200 && resp.status != 204 && resp.status != 304 &&
                !resp.body.empty();
  c.close_after = close;
  c.linger_after = c.result == ReadResult::kBodyTooLarge || !c.in.empty();
  return SendNow(c);
}

void HttpServer::Impl::RunHandler(const Handler& handler, Request& req, Response& resp) {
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

}  // namespace platform
