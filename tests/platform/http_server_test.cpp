// Tests of the transport over real sockets.
//   - Keep-alive: requests share a connection; HTTP/1.0 and "Connection:
//     close" end it; pipelined requests; empty lines before a request line;
//     HEAD; IPv4 and IPv6.
//   - Request data reaching the handler: method, decoded path, query,
//     headers, body (also chunked), client address.
//   - Expect: 100-continue.
//   - Body limit: a body over it reaches the handler as a read failure and
//     the client still gets the reply.
//   - A throwing handler gives 500; the connection stays usable.
//   - Malformed requests: 400, 431, 501, 417; what they still let through;
//     the same answer wherever a request's bytes are split.
//   - A client ending its side early; slow headers and bodies; the minimum
//     rate; the budget of body bytes in flight (small bodies always fit,
//     stalled ones make room, one keeping the rate is never taken for
//     stalled, every refused body gets 503).
//   - Handlers that wait: the loop's other connections are served.
//   - Work left to workers (RunOnWorker): bounded per lane, in order, the
//     loops serving meanwhile; work asleep on another thread (SleepScope)
//     lets the lane go on, up to twice its workers in threads; a reply
//     suspended until it is resumed holds no worker; workers leave when
//     idle.
//   - Listen failures; the connection cap: idle connections, then the
//     slowest requests making room, running requests never; the idle
//     time-out; Stop.
#include "platform/http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/sleep_scope.h"
#include "platform/test_hooks.h"
#include "support/http_client.h"
#include "support/wait.h"

namespace platform {
namespace {

// How long a test waits for the server to close a connection that it must
// close: long, so that a loaded machine does not fail the test; a test that
// passes waits only as long as the server takes.
constexpr int kGenerousMs = 20000;

using test_support::HttpClient;
using test_support::HttpResponse;

// Echoes what it received as "METHOD path?query|body", and answers a failed
// body read the way the endpoints do.
void Echo(Request& req, Response& resp) {
  if (req.body_error) {
    resp.WriteError("读取请求体失败", 400);
    return;
  }
  std::string text = req.method + " " + req.path;
  if (!req.raw_query.empty()) text += "?" + req.raw_query;
  text += "|" + req.body;
  resp.WriteText(200, std::move(text));
}

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(Handler handler, HttpServer::Options options = {}) {
    server_ = std::make_unique<HttpServer>(std::move(handler), std::move(options));
    Status listened = server_->Listen(0);
    ASSERT_TRUE(listened) << listened.error().message();
    port_ = server_->port();
    ASSERT_GT(port_, 0);
    serve_thread_ = std::thread([this] { serve_result_ = server_->Serve(); });
  }

  void TearDown() override {
    if (server_) server_->Stop();
    if (serve_thread_.joinable()) serve_thread_.join();
    if (server_) {
      EXPECT_TRUE(serve_result_) << serve_result_.error().message();
    }
  }

  std::unique_ptr<HttpServer> server_;
  std::thread serve_thread_;
  Status serve_result_;
  int port_ = 0;
};

TEST_F(HttpServerTest, KeepsConnectionsAliveAndPassesTheRequestOn) {
  std::mutex mu;
  std::vector<std::string> remotes;
  std::string content_type;
  Start([&](Request& req, Response& resp) {
    {
      std::lock_guard lock(mu);
      remotes.push_back(req.remote_addr);
      content_type = std::string(req.headers.Get("content-type"));
    }
    Echo(req, resp);
  });

  HttpClient c(port_);
  HttpResponse r1 = c.Post("/shop/order?x=1", R"({"a":1})", {{"Content-Type", "application/json"}});
  EXPECT_EQ(r1.status, 200) << r1.error;
  EXPECT_EQ(r1.body, R"(POST /shop/order?x=1|{"a":1})");
  EXPECT_EQ(r1.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r1.Header("Content-Length"), std::to_string(r1.body.size()));
  EXPECT_TRUE(r1.HasHeader("Date"));
  EXPECT_EQ(r1.Header("X-Content-Type-Options"), "nosniff");

  HttpResponse r2 = c.Get("/a%20b/%E4%B8%AD");
  EXPECT_EQ(r2.status, 200) << r2.error;
  EXPECT_EQ(r2.body, "GET /a b/中|");

  // A chunked body arrives whole.
  HttpResponse r3 = c.SendRaw(
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(r3.body, "POST /c|abcde");
  EXPECT_EQ(c.connections_opened(), 1);
  EXPECT_TRUE(c.connected());

  std::lock_guard lock(mu);
  ASSERT_EQ(remotes.size(), 3u);
  EXPECT_EQ(remotes[0], remotes[2]);  // one connection, one client port
  EXPECT_TRUE(remotes[0].starts_with("127.0.0.1:")) << remotes[0];
  EXPECT_EQ(content_type, "");  // the last request had none
}

TEST_F(HttpServerTest, ClosesWhenAskedAndAnswersPipelinedRequestsInOrder) {
  Start(Echo);

  HttpClient c(port_);
  HttpResponse closing = c.Get("/a", {{"Connection", "close"}});
  EXPECT_EQ(closing.status, 200) << closing.error;
  EXPECT_EQ(closing.Header("Connection"), "close");
  EXPECT_FALSE(c.connected());

  HttpResponse old = c.SendRaw("GET /old HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.body, "GET /old|");
  EXPECT_EQ(old.Header("Connection"), "close");
  HttpResponse old_kept = c.SendRaw("GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(old_kept.Header("Connection"), "keep-alive");
  EXPECT_TRUE(c.connected());

  HttpResponse first = c.SendRaw("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nPOST /2 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  HttpResponse second = c.ReadResponse();
  EXPECT_EQ(first.body, "GET /1|");
  EXPECT_EQ(second.body, "POST /2|hi");

  // HEAD: the length of the body, but no body.
  HttpResponse head = c.Head("/h");
  EXPECT_EQ(head.status, 200) << head.error;
  EXPECT_EQ(head.Header("Content-Length"), "8");  // "HEAD /h|"
  EXPECT_EQ(head.body, "");
  HttpResponse after = c.Get("/after");
  EXPECT_EQ(after.body, "GET /after|");
}

TEST_F(HttpServerTest, EmptyLinesBeforeARequestLineAreIgnored) {
  HttpServer::Options options;
  options.header_timeout = std::chrono::milliseconds(200);
  Start(Echo, options);
  struct Case {
    std::string name, before;
  };
  const Case cases[] = {
      {"CRLF", "\r\n"}, {"LF", "\n"}, {"several", "\r\n\r\n\n"}, {"a lone CR", "\r"},
  };
  const std::string get = "GET /g HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At the start of a connection, and between pipelined requests.
    HttpClient client(port_);
    HttpResponse first = client.SendRaw(c.before + get + c.before + post + c.before + get);
    EXPECT_EQ(first.body, "GET /g|") << first.error;
    EXPECT_EQ(client.ReadResponse().body, "POST /p|hi");
    EXPECT_EQ(client.ReadResponse().body, "GET /g|");
    // Sent on their own after a reply (as some clients do after a body),
    // they start no request: the connection stays idle past the header's
    // time limit, then serves the next one.
    ASSERT_TRUE(client.Write(c.before));
    EXPECT_FALSE(client.ClosedByPeer(400));
    EXPECT_EQ(client.Get("/after").body, "GET /after|");
    EXPECT_EQ(client.connections_opened(), 1);
  }
}

// A request is read in pieces: a small first read, then what else the
// socket holds. Requests just under, at and over its size, larger than the
// loop's buffer, and pipelined across its end arrive whole, in order.
TEST_F(HttpServerTest, RequestsOfAnySizeArriveWholeWhereverTheReadsEnd) {
  Start(Echo);
  // POST /s with a body that makes the request `total` bytes long.
  const auto request = [](std::size_t total, char fill) {
    const std::string head_start = "POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: ";
    std::size_t body = total - head_start.size() - 4 - 1;
    while (head_start.size() + std::to_string(body).size() + 4 + body > total) --body;
    return std::pair(head_start + std::to_string(body) + "\r\n\r\n" + std::string(body, fill), std::string(body, fill));
  };
  HttpClient c(port_);
  for (const std::size_t total : {1023u, 1024u, 1025u, 2048u, 3000u, 70000u, 200000u}) {
    SCOPED_TRACE(total);
    const auto [bytes, body] = request(total, 'a');
    ASSERT_EQ(bytes.size(), total);
    HttpResponse r = c.SendRaw(bytes);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "POST /s|" + body);
  }
  for (const std::size_t first : {500u, 1000u, 1024u, 1100u}) {
    SCOPED_TRACE(first);
    const auto [one, body_one] = request(first, 'b');
    const auto [two, body_two] = request(700, 'c');
    HttpResponse r1 = c.SendRaw(one + two);
    HttpResponse r2 = c.ReadResponse();
    EXPECT_EQ(r1.body, "POST /s|" + body_one);
    EXPECT_EQ(r2.body, "POST /s|" + body_two);
  }
  EXPECT_EQ(c.connections_opened(), 1);
}

TEST_F(HttpServerTest, ServesIPv6ClientsOnTheSameListener) {
  Start(Echo);
  HttpClient c(port_, "::1");
  HttpResponse r = c.Get("/six");
  if (r.status == 0 && r.error.starts_with("connect")) GTEST_SKIP() << "no IPv6 loopback: " << r.error;
  EXPECT_EQ(r.body, "GET /six|");
}

TEST_F(HttpServerTest, AnswersExpectContinue) {
  Start(Echo);
  HttpClient c(port_);
  HttpResponse r = c.Post("/up", "payload", {{"Expect", "100-continue"}});
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_TRUE(r.continued);
  EXPECT_EQ(r.body, "POST /up|payload");
  EXPECT_EQ(c.Get("/next").body, "GET /next|");  // the connection goes on
  EXPECT_EQ(c.connections_opened(), 1);

  // Any other expectation is refused, with the header every reply has.
  HttpClient other(port_);
  HttpResponse refused = other.SendRaw("POST /x HTTP/1.1\r\nHost: x\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nz");
  EXPECT_EQ(refused.status, 417);
  EXPECT_EQ(refused.Header("X-Content-Type-Options"), "nosniff");
}

TEST_F(HttpServerTest, BodyOverTheLimitReachesTheHandlerAsAReadFailure) {
  Start(Echo);  // the default limit, 32 MiB
  const std::size_t limit = std::size_t{32} << 20;

  HttpClient c(port_);
  std::string body(limit, 'x');
  HttpResponse at_limit = c.Post("/big", body);
  EXPECT_EQ(at_limit.status, 200) << at_limit.error;
  EXPECT_EQ(at_limit.body.size(), std::string("POST /big|").size() + limit);

  body += 'y';
  HttpResponse over = c.Post("/big", body);
  EXPECT_EQ(over.status, 400) << over.error;
  EXPECT_EQ(over.body, "读取请求体失败\n");
  EXPECT_EQ(over.Header("Connection"), "close");
  EXPECT_FALSE(c.connected());

  // Announced with 100-continue: the reply comes at once, and no body is asked for.
  HttpClient waiting(port_);
  HttpResponse refused = waiting.Post("/big", body, {{"Expect", "100-continue"}});
  EXPECT_EQ(refused.status, 400) << refused.error;
  EXPECT_FALSE(refused.continued);
}

TEST_F(HttpServerTest, ALargeRequestLeavesNoBufferToTheNextOnItsConnection) {
  // The next request on a connection reuses its storage; what a large body
  // or reply grew must not stay with an idle connection, of 4 MiB nor of
  // 512 KiB (which, kept by hundreds of idle connections, was hundreds of
  // MiB).
  std::mutex mu;
  std::size_t body_capacity = 0;
  std::size_t reply_capacity = 0;
  Start([&](Request& req, Response& resp) {
    if (req.path == "/next") {
      std::lock_guard lock(mu);
      body_capacity = req.body.capacity();
      reply_capacity = resp.body.capacity();
    }
    if (req.path == "/large-reply") {
      resp.WriteText(200, std::string(std::stoul(req.body), 'r'));
      return;
    }
    resp.WriteText(200, std::to_string(req.body.size()));
  });
  struct Case {
    const char* path;
    std::string body;
  };
  const Case cases[] = {
      {"/large-body", std::string(std::size_t{4} << 20, 'x')},
      {"/large-reply", std::to_string(std::size_t{4} << 20)},
      {"/large-body", std::string(std::size_t{512} << 10, 'x')},
      {"/large-reply", std::to_string(std::size_t{512} << 10)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.path) + " " + std::to_string(k.body.size()));
    HttpClient c(port_);
    HttpResponse first = c.Post(k.path, k.body);
    ASSERT_EQ(first.status, 200) << first.error;
    HttpResponse next = c.Post("/next", "{}");
    ASSERT_EQ(next.status, 200) << next.error;
    EXPECT_EQ(c.connections_opened(), 1);
    std::lock_guard lock(mu);
    EXPECT_LE(body_capacity, std::size_t{64} << 10);
    EXPECT_LE(reply_capacity, std::size_t{64} << 10);
  }
}

TEST_F(HttpServerTest, ChunkedBodyOverTheLimitIsAReadFailureToo) {
  HttpServer::Options options;
  options.max_body_bytes = 8;
  Start(Echo, options);
  HttpClient c(port_);
  HttpResponse r = c.SendRaw(
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n5\r\nfghij\r\n0\r\n\r\n");
  EXPECT_EQ(r.status, 400) << r.error;
  EXPECT_EQ(r.body, "读取请求体失败\n");
}

TEST_F(HttpServerTest, AThrowingHandlerGives500AndTheConnectionGoesOn) {
  LogCapture log;
  Start([](Request& req, Response& resp) {
    resp.headers.Set("X-Before", "1");
    if (req.path == "/throw") throw std::runtime_error("boom");
    if (req.path == "/throw-int") throw 42;
    if (req.path == "/bad-status") {
      resp.status = 42;
      return;
    }
    Echo(req, resp);
  });
  HttpClient c(port_);
  for (std::string path : {"/throw", "/throw-int", "/bad-status"}) {
    SCOPED_TRACE(path);
    HttpResponse r = c.Get(path);
    EXPECT_EQ(r.status, 500) << r.error;
    EXPECT_EQ(r.body, "Internal Server Error\n");
    EXPECT_FALSE(r.HasHeader("X-Before"));  // the handler's reply is dropped
    // An error reply sets nosniff itself; it is not sent twice.
    EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(),
                            [](const auto& h) { return h.first == "X-Content-Type-Options"; }),
              1);
  }
  EXPECT_EQ(c.Get("/fine").body, "GET /fine|");
  EXPECT_EQ(c.connections_opened(), 1);
  EXPECT_NE(log.text().find("http: panic serving 127.0.0.1:"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find(": boom\n"), std::string::npos) << log.text();
}

TEST_F(HttpServerTest, RefusesMalformedRequests) {
  HttpServer::Options options;
  options.max_header_bytes = 4096;
  Start(Echo, options);
  struct Case {
    std::string name, request;
    int status;
  };
  const Case cases[] = {
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"not a path", "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"garbage", "HELLO\r\n\r\n", 400},
      {"bad version", "GET / HTTP/2.0\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"header too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(8192, 'a') + "\r\n\r\n", 431},
      {"unknown coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nxyz", 501},
      // A coding before chunked would hand the handler a body still encoded.
      {"coding before chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: foo, chunked\r\n\r\n0\r\n\r\n", 501},
      {"coding after chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 501},
      {"codings in two fields",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 501},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"too many fields", "GET / HTTP/1.1\r\nHost: x\r\n" + [] {
         std::string fields;
         for (int i = 0; i < 300; ++i) fields += "X:\r\n";
         return fields;
       }() + "\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(port_);
    HttpResponse r = client.SendRaw(c.request);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
  // What the rules above still let through.
  const Case accepted[] = {
      {"HTTP/1.0 needs no Host", "GET /a HTTP/1.0\r\n\r\n", 200},
      {"chunked alone, any case", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n", 200},
      {"a few hundred fields", "GET /a HTTP/1.1\r\nHost: x\r\n" + [] {
         std::string fields;
         for (int i = 0; i < 250; ++i) fields += "X:\r\n";
         return fields;
       }() + "\r\n", 200},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    HttpClient client(port_);
    EXPECT_EQ(client.SendRaw(c.request).status, c.status);
  }
}

TEST_F(HttpServerTest, AClientEndingItsSideBeforeTheBodyGetsAnAnswer) {
  Start(Echo);
  for (const std::string& request : {std::string("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"),
                                     std::string("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n")}) {
    SCOPED_TRACE(request);
    HttpClient c(port_);
    ASSERT_TRUE(c.Write(request));
    c.ShutdownWrite();
    HttpResponse r = c.ReadResponse();
    EXPECT_EQ(r.status, 400) << r.error;
    EXPECT_EQ(r.body, "读取请求体失败\n");
    EXPECT_EQ(r.Header("Connection"), "close");
  }
  // Before the header is complete there is nothing to answer.
  HttpClient c(port_);
  ASSERT_TRUE(c.Write("POST /p HTTP/1.1\r\nHost: x\r\n"));
  c.ShutdownWrite();
  EXPECT_EQ(c.ReadResponse().status, 0);
}

TEST_F(HttpServerTest, SlowHeadersAndBodiesAreCutOffWhateverTheirTrickle) {
  HttpServer::Options options;
  options.header_timeout = std::chrono::milliseconds(300);
  options.body_timeout_floor = std::chrono::milliseconds(300);
  options.body_min_rate = 1 << 20;
  Start(Echo, options);
  // Each byte comes well within the idle time-out, but the whole does not
  // come within its deadline: the server closes the connection.
  const auto trickle = [&](std::string_view start, std::string_view rest) {
    HttpClient c(port_);
    EXPECT_TRUE(c.Write(start));
    for (char byte : rest) {
      if (c.ClosedByPeer(50)) return true;
      if (!c.Write(std::string_view(&byte, 1))) return true;
    }
    return c.ClosedByPeer(kGenerousMs);
  };
  EXPECT_TRUE(trickle("GET /slow HTTP/1.1\r\n", "X-Padding: " + std::string(200, 'a') + "\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(trickle("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\n\r\n", std::string(200, 'b')));
  // A client that keeps its pace is served.
  HttpClient c(port_);
  EXPECT_EQ(c.Post("/fast", "body").status, 200);
}

TEST_F(HttpServerTest, RequestBodiesInFlightShareABudget) {
  HttpServer::Options options;
  options.body_budget_bytes = 100;
  options.body_budget_free_bytes = 0;
  options.body_budget_wait = std::chrono::milliseconds(100);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> holding{0};
  Start(
      [&](Request& req, Response& resp) {
        if (req.path == "/hold") {
          ++holding;
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return release; });
        }
        Echo(req, resp);
      },
      options);

  HttpResponse held;
  std::thread holder([&] {
    HttpClient c(port_);
    held = c.Post("/hold", std::string(80, 'a'));
  });
  while (holding == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // 80 of 100 bytes are taken while /hold runs: 30 more wait, then give up.
  HttpClient c(port_);
  HttpResponse refused = c.Post("/more", std::string(30, 'b'));
  EXPECT_EQ(refused.status, 503) << refused.error;
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  EXPECT_EQ(refused.Header("Connection"), "close");
  HttpClient small(port_);
  EXPECT_EQ(small.Post("/small", std::string(20, 'c')).status, 200);  // still fits

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  holder.join();
  EXPECT_EQ(held.status, 200);
  // Once the held request is answered its bytes are free again.
  HttpClient again(port_);
  EXPECT_EQ(again.Post("/more", std::string(90, 'b')).status, 200);
}

TEST_F(HttpServerTest, ArrivingRequestsKeepAMinimumRateWhateverTheirDeadline) {
  HttpServer::Options options;
  options.min_rate = 100;
  options.rate_window = std::chrono::seconds(1);
  options.header_timeout = std::chrono::minutes(5);
  options.body_timeout_floor = std::chrono::minutes(5);
  Start(Echo, options);
  struct Case {
    std::string name, start, trickle;  // `trickle` is sent a byte each 100 ms
  };
  const std::string body_head = "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
  const Case cases[] = {
      {"trickling header", "GET /h HTTP/1.1\r\n", "X-Pad: " + std::string(200, 'a')},
      {"trickling body", body_head, std::string(200, 'b')},
      // Most of the body at once, then nothing: the whole request's average
      // stays high, its last window does not.
      {"stalled after a fast start", body_head + std::string(90000, 'c'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(port_);
    ASSERT_TRUE(client.Write(c.start));
    bool closed = false;
    for (char byte : c.trickle) {
      if ((closed = client.ClosedByPeer(100))) break;
      if (!client.Write(std::string_view(&byte, 1))) break;
    }
    EXPECT_TRUE(closed || client.ClosedByPeer(kGenerousMs));
  }
  // A client well above the rate is served, however many windows it takes.
  HttpClient steady(port_);
  ASSERT_TRUE(steady.Write("POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 15000\r\n\r\n"));
  for (int i = 0; i < 15; ++i) {
    ASSERT_FALSE(steady.ClosedByPeer(100));
    ASSERT_TRUE(steady.Write(std::string(1000, 's')));
  }
  EXPECT_EQ(steady.ReadResponse().body, "POST /s|" + std::string(15000, 's'));
}

TEST_F(HttpServerTest, ReplyHeadersCannotBreakTheHeaderBlock) {
  Start([](Request&, Response& resp) {
    resp.headers.Set("X-Value", "a\r\nInjected: yes");
    resp.headers.Set("Bad Name", "x");
    resp.headers.Set("Content-Length", "1000");
    resp.WriteText(200, "ok");
  });
  HttpClient c(port_);
  HttpResponse r = c.Get("/");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.Header("X-Value"), "a  Injected: yes");
  EXPECT_FALSE(r.HasHeader("Injected"));
  EXPECT_FALSE(r.HasHeader("Bad Name"));
  EXPECT_EQ(r.Header("Content-Length"), "2");
  EXPECT_EQ(r.body, "ok");
}

TEST(HttpServerListenTest, FailsForAPortInUseOrOutOfRange) {
  HttpServer first(Echo);
  ASSERT_TRUE(first.Listen(0));
  HttpServer second(Echo);
  Status taken = second.Listen(first.port());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), fmt::format("listen tcp :{}: bind: address already in use", first.port()));

  HttpServer third(Echo);
  Status out_of_range = third.Listen(70000);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().message(), "listen tcp: address 70000: invalid port");
}

// A handler that holds requests to /hold until Release, so that a test can
// keep a request running.
class Holder {
 public:
  Handler handler() {
    return [this](Request& req, Response& resp) {
      if (req.path == "/hold") Hold();
      Echo(req, resp);
    };
  }
  // Holds the calling thread until Release.
  void Hold() {
    std::unique_lock lock(mu_);
    ++holding_;
    most_ = std::max(most_, ++inside_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    --inside_;
  }
  // The most threads held at once so far.
  int MostAtOnce() {
    std::lock_guard lock(mu_);
    return most_;
  }
  void WaitHolding(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return holding_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int holding_ = 0;  // held so far
  int inside_ = 0;   // held now
  int most_ = 0;
  bool released_ = false;
};

// Runs `f` on a thread of its own; joined by the destructor.
class Background {
 public:
  template <typename F>
  explicit Background(F f) : thread_(std::move(f)) {}
  ~Background() { thread_.join(); }

 private:
  std::thread thread_;
};

// Releases the held requests when the test ends, however it ends.
struct ReleaseAtEnd {
  Holder& holder;
  ~ReleaseAtEnd() { holder.Release(); }
};

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The cap's tests hold requests under way for a while: on a loaded machine
// that may be longer than the minimum rate allows, which is not what they
// are about.
HttpServer::Options CapOptions() {
  HttpServer::Options options;
  options.min_rate = 0;
  return options;
}
const test_support::HeaderList kClose = {{"Connection", "close"}};

// Counts the server's reads of request bytes, so that a test can wait until
// what it wrote has been read before it lets a grace run.
class ServerReads {
 public:
  ServerReads()
      : hook_("http.request_bytes_read", [this] {
          std::lock_guard lock(mu_);
          ++reads_;
          cv_.notify_all();
        }) {}

  int count() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  // Whether the server has read `n` times by now, waiting for it.
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, milliseconds(kGenerousMs), [&] { return reads_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int reads_ = 0;
  test_hooks::Hook hook_;
};

// Fault: a request line ended by a bare LF (or a lone CR), its bytes split
// after it, got no answer and was closed when its time ran out, while the
// same bytes sent at once got 400 at once (a client writing line by line,
// nc, saw a network fault). Every request below gets one answer wherever
// its bytes are split; a body's bare line feeds are its own.
TEST_F(HttpServerTest, ARequestGetsTheSameAnswerWhereverItsBytesAreSplit) {
  Start(Echo);
  ServerReads reads;
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"CRLF", "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\na\nb\rc", 200, "POST /e|a\nb\rc"},
      {"CRLF, chunked", "POST /e HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n\n\r\r\n0\r\n\r\n", 200,
       "POST /e|\n\r"},
      {"LF", "POST /e HTTP/1.1\nHost: x\nContent-Length: 2\n\n{}", 400, ""},
      {"CR", "POST /e HTTP/1.1\rHost: x\rContent-Length: 2\r\r{}", 400, ""},
      {"LF after the request line", "POST /e HTTP/1.1\r\nHost: x\nContent-Length: 2\n\n{}", 400, ""},
      {"LF ending the header", "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\n{}", 400, ""},
      {"CR inside a field", "GET /e HTTP/1.1\r\nHost: x\rX: y\r\n\r\n", 400, ""},
  };
  for (const Case& c : cases) {
    for (std::size_t split = 1; split < c.request.size(); ++split) {
      SCOPED_TRACE(::testing::Message() << c.name << " split after " << split);
      HttpClient client(port_);
      const int before = reads.count();
      ASSERT_TRUE(client.Write(c.request.substr(0, split)));
      ASSERT_TRUE(reads.WaitFor(before + 1));
      client.Write(c.request.substr(split));  // refused already, the rest may not go out
      HttpResponse r = client.ReadResponse();
      EXPECT_EQ(r.status, c.status) << r.error;
      if (c.status == 200) {
        EXPECT_EQ(r.body, c.body);
      }
    }
  }
}

TEST_F(HttpServerTest, AtTheCapIdleConnectionsMakeRoomFirstThenSlowHeaders) {
  HttpServer::Options options = CapOptions();
  options.max_connections = 3;
  Holder holder;
  ServerReads reads;
  Start(holder.handler(), options);
  Background running([&] { EXPECT_EQ(HttpClient(port_).Post("/hold", "r").body, "POST /hold|r"); });
  ReleaseAtEnd release{holder};
  holder.WaitHolding(1);
  HttpClient idle(port_);
  EXPECT_EQ(idle.Get("/a").status, 200);
  HttpClient slow(port_);
  int before = reads.count();
  ASSERT_TRUE(slow.Write("GET /s HTTP/1.1\r\n"));
  ASSERT_TRUE(reads.WaitFor(before + 1));
  std::this_thread::sleep_for(milliseconds(300));  // past the graces

  // The connection idle between requests makes room; the slow header stays.
  HttpClient first(port_);
  EXPECT_EQ(first.Get("/1", kClose).body, "GET /1|");
  EXPECT_TRUE(idle.ClosedByPeer(kGenerousMs));
  EXPECT_FALSE(slow.ClosedByPeer(50));

  // The free slot goes to an upload; of the two requests under way the
  // slower, the header, makes room for the next client.
  HttpClient uploading(port_);
  before = reads.count();
  ASSERT_TRUE(
      uploading.Write("POST /u HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 10\r\n\r\nabc"));
  ASSERT_TRUE(reads.WaitFor(before + 1));
  std::this_thread::sleep_for(milliseconds(300));
  HttpClient second(port_);
  EXPECT_EQ(second.Get("/2", kClose).body, "GET /2|");
  EXPECT_TRUE(slow.ClosedByPeer(kGenerousMs));
  ASSERT_TRUE(uploading.Write("defghij"));
  EXPECT_EQ(uploading.ReadResponse().body, "POST /u|abcdefghij");
  EXPECT_TRUE(uploading.ClosedByPeer(kGenerousMs));

  // A header that has just begun is given its grace: a client waits for it
  // (the running requests are no candidates).
  Background running_too([&] { EXPECT_EQ(HttpClient(port_).Post("/hold", "t").body, "POST /hold|t"); });
  ReleaseAtEnd release_too{holder};
  holder.WaitHolding(2);
  const auto begun = steady_clock::now();
  HttpClient young(port_);
  ASSERT_TRUE(young.Write("GET /y HTTP/1.1\r\n"));
  HttpClient third(port_);
  EXPECT_EQ(third.Get("/3", kClose).body, "GET /3|");
  EXPECT_GE(steady_clock::now() - begun, milliseconds(250));
  EXPECT_TRUE(young.ClosedByPeer(kGenerousMs));
}

TEST_F(HttpServerTest, AtTheCapTheSlowestHeaderMakesRoom) {
  HttpServer::Options options = CapOptions();
  options.max_connections = 2;
  ServerReads reads;
  Start(Echo, options);
  // The older of the two has sent more: the slower one goes.
  HttpClient steady(port_);
  ASSERT_TRUE(steady.Write("GET /s HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(300, 'a')));
  ASSERT_TRUE(reads.WaitFor(1));
  HttpClient trickle(port_);
  ASSERT_TRUE(trickle.Write("G"));
  ASSERT_TRUE(reads.WaitFor(2));
  // Both past their quarter second of grace, counted from the server's
  // reads: waiting longer only makes the trickle slower still.
  std::this_thread::sleep_for(milliseconds(300));

  HttpClient fresh(port_);
  EXPECT_EQ(fresh.Get("/f", kClose).status, 200);
  EXPECT_TRUE(trickle.ClosedByPeer(kGenerousMs));
  ASSERT_TRUE(steady.Write("\r\n\r\n"));
  EXPECT_EQ(steady.ReadResponse().body, "GET /s|");
}

TEST_F(HttpServerTest, RunningRequestsAreNeverClosedToMakeRoomStalledUploadsAre) {
  HttpServer::Options options = CapOptions();
  options.max_connections = 2;
  Holder holder;
  Start(holder.handler(), options);
  Background running([&] { EXPECT_EQ(HttpClient(port_).Post("/hold", "r").body, "POST /hold|r"); });
  ReleaseAtEnd release{holder};
  holder.WaitHolding(1);

  // A stalled upload is the slowest connection: it goes for a waiting client.
  HttpClient uploading(port_);
  ASSERT_TRUE(uploading.Write("POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc"));
  HttpResponse first = HttpClient(port_).Get("/f", kClose);
  EXPECT_EQ(first.body, "GET /f|");
  EXPECT_TRUE(uploading.ClosedByPeer(kGenerousMs));

  // The running request was never touched: its reply (checked by the
  // background client) comes whole once it is released.
  holder.Release();
}

// Fault: out of descriptors, a new client heard 503 however long the open
// connections had sat silent, so a few hundred sockets that never sent a
// byte kept every client out for the two minutes of their idle timeout.
// Connections make room there as at the cap; only when none can (here the
// one whose request runs) is the client shed with 503.
TEST_F(HttpServerTest, OutOfDescriptorsIdleConnectionsMakeRoomAsAtTheCap) {
  Holder holder;
  Start(holder.handler(), CapOptions());
  Background running([&] { EXPECT_EQ(HttpClient(port_).Post("/hold", "r").body, "POST /hold|r"); });
  ReleaseAtEnd release{holder};
  holder.WaitHolding(1);
  // A client that connects and never sends a byte; accepted before the
  // next one, whose reply shows both in the table.
  HttpClient silent(port_);
  ASSERT_TRUE(silent.Write(""));
  ASSERT_TRUE(silent.connected());
  HttpClient idle(port_);
  EXPECT_EQ(idle.Get("/a").status, 200);
  std::this_thread::sleep_for(milliseconds(300));  // past the idle grace

  // Each new client finds the table full once: a connection idle the
  // longest makes room for it.
  std::atomic<int> full{0};
  test_hooks::Hook out_of_descriptors("http.accept_out_of_descriptors", [&] {
    if (full.exchange(0) > 0) test_hooks::FailHere();
  });
  full = 1;
  EXPECT_EQ(HttpClient(port_).Get("/1", kClose).body, "GET /1|");
  EXPECT_TRUE(silent.ClosedByPeer(kGenerousMs));
  full = 1;
  EXPECT_EQ(HttpClient(port_).Get("/2", kClose).body, "GET /2|");
  EXPECT_TRUE(idle.ClosedByPeer(kGenerousMs));

  // Left: the request that runs, never closed for room. The client hears 503.
  full = 1;
  HttpResponse shed = HttpClient(port_).Get("/3", kClose);
  EXPECT_EQ(shed.status, 503) << shed.error;
  EXPECT_EQ(shed.Header("Retry-After"), "1");
  holder.Release();
}

TEST_F(HttpServerTest, SmallBodiesAlwaysFitTheBudgetAndStalledBodiesMakeRoom) {
  HttpServer::Options options;
  options.body_budget_bytes = 1000;
  options.body_budget_free_bytes = 100;
  options.body_budget_wait = std::chrono::minutes(5);
  options.min_rate = 0;
  options.rate_window = milliseconds(300);  // stalled: nothing for this long
  Holder holder;
  Start(holder.handler(), options);
  ReleaseAtEnd release{holder};

  // A running request holds 900 of the 1000 bytes; a small body still fits.
  HttpResponse held;
  Background holding([&] { held = HttpClient(port_).Post("/hold", std::string(1000, 'h')); });
  holder.WaitHolding(1);
  HttpClient small(port_);
  EXPECT_EQ(small.Post("/small", std::string(100, 's')).status, 200);
  holder.Release();

  // An upload that stalls holds 900 bytes; a body that needs room has it
  // refused (503, never a silent close) once it has received nothing for a
  // rate window. Whichever of the two the server reads first, every body
  // that needs room gets it.
  HttpClient stalled(port_);
  ASSERT_TRUE(stalled.Write("POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + std::string(1000, 'u')));
  for (int i = 0; i < 50 && !stalled.Readable(0); ++i) {
    HttpClient big(port_);
    EXPECT_EQ(big.Post("/big", std::string(600, 'b')).status, 200);
  }
  HttpResponse refused = stalled.ReadResponse();
  EXPECT_EQ(refused.status, 503) << refused.error;
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  EXPECT_TRUE(stalled.ClosedByPeer(kGenerousMs));
}

// Fault: a body refused for the budget whose 503 could not go out at once
// (the socket full, its client not reading) still had its read pending: the
// rest of the body was parsed when it came, and the request run on it and
// answered 200 in place of the 503.
TEST_F(HttpServerTest, ABodyRefusedForTheBudgetIsNeverReadOn) {
  HttpServer::Options options;
  options.body_budget_bytes = 1000;
  options.body_budget_free_bytes = 100;
  options.body_budget_wait = std::chrono::minutes(5);
  options.min_rate = 0;
  options.rate_window = milliseconds(300);
  std::atomic<int> refused_runs{0};
  Start(
      [&](Request& req, Response& resp) {
        if (req.path == "/u") ++refused_runs;
        Echo(req, resp);
      },
      options);
  // From the refusal on until `full` is cleared, every reply finds the
  // socket full.
  std::atomic<bool> full{false};
  std::atomic<bool> refused{false};
  test_hooks::Hook refusing("http.body_refused", [&] {
    full.store(true);
    refused.store(true);
  });
  test_hooks::Hook send("http.send_would_block", [&] {
    if (full.load()) test_hooks::FailHere();
  });

  // 900 of the 1000 bytes held by a body that stalls, 100 bytes short; one
  // that needs room has it refused. Whichever of the two the server reads
  // first, a body that needs room comes until one does.
  HttpClient stalled(port_);
  ASSERT_TRUE(stalled.Write("POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 1100\r\n\r\n" + std::string(1000, 'u')));
  HttpResponse needed_room;
  {
    Background needs_room([&] {
      for (int i = 0; i < 50 && !refused.load(); ++i) needed_room = HttpClient(port_).Post("/big", std::string(600, 'b'));
    });
    ASSERT_TRUE(test_support::WaitUntil([&] { return refused.load(); }));
    // The rest of the refused body comes while its refusal waits to go out.
    std::atomic<bool> came{false};
    test_hooks::Hook dropped("http.request_bytes_dropped", [&] { came.store(true); });
    test_hooks::Hook read("http.request_bytes_read", [&] { came.store(true); });
    ASSERT_TRUE(stalled.Write(std::string(100, 'u')));
    ASSERT_TRUE(test_support::WaitUntil([&] { return came.load(); }));
    full.store(false);
  }
  HttpResponse refusal = stalled.ReadResponse();
  EXPECT_EQ(refusal.status, 503) << refusal.error << refusal.body;
  EXPECT_TRUE(stalled.ClosedByPeer(kGenerousMs));
  EXPECT_EQ(needed_room.status, 200) << needed_room.error;
  EXPECT_EQ(refused_runs.load(), 0);
}

// Fault: a request whose client did not take its reply kept its body's
// room in the budget until the connection closed (two minutes idle), so
// that clients which read nothing held every other body out.
TEST_F(HttpServerTest, AReplyItsClientDoesNotTakeLeavesTheBudgetToOthers) {
  HttpServer::Options options;
  options.event_loops = 1;  // the second request is read after the first's reply stalls
  options.body_budget_bytes = 1000;
  options.body_budget_free_bytes = 100;
  options.body_budget_wait = milliseconds(200);
  options.min_rate = 0;
  Start(
      [](Request& req, Response& resp) {
        if (req.path == "/large-reply") return resp.WriteText(200, std::string(std::size_t{16} << 20, 'r'));
        Echo(req, resp);
      },
      options);
  std::atomic<int> sends{0};
  test_hooks::Hook send("http.send_would_block", [&] { ++sends; });
  // 800 bytes of the budget, and a reply larger than the socket takes,
  // which its client does not read.
  HttpClient silent(port_);
  ASSERT_TRUE(silent.Write("POST /large-reply HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\n" +
                           std::string(900, '9')));
  ASSERT_TRUE(test_support::WaitUntil([&] { return sends.load() > 0; }));
  HttpClient other(port_);
  HttpResponse r = other.Post("/other", std::string(900, 'o'));
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "POST /other|" + std::string(900, 'o'));
}

// Fault: a body was taken for stalled after half a second without bytes,
// and closed without a reply, although it kept the minimum rate.
TEST_F(HttpServerTest, ABodyKeepingTheMinimumRateIsNeverTakenForStalled) {
  HttpServer::Options options;
  options.body_budget_bytes = 10000;
  options.body_budget_free_bytes = 100;
  options.body_budget_wait = std::chrono::minutes(5);
  options.min_rate = 100;
  options.rate_window = std::chrono::seconds(3);
  Start(Echo, options);

  // 8 900 bytes of the budget held, then 100 bytes every 600 ms: well above
  // the minimum rate, with gaps longer than half a second.
  HttpClient slow(port_);
  ASSERT_TRUE(slow.Write("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 9500\r\n\r\n" + std::string(9000, 's')));
  ASSERT_FALSE(slow.ClosedByPeer(600));
  // A body that does not fit waits for room meanwhile, and gets it once the
  // slow one is answered.
  HttpResponse big;
  {
    Background waiting([&] { big = HttpClient(port_).Post("/big", std::string(2000, 'b')); });
    for (int i = 0; i < 5; ++i) {
      ASSERT_FALSE(slow.ClosedByPeer(600)) << "piece " << i;
      ASSERT_TRUE(slow.Write(std::string(100, 's')));
    }
    HttpResponse done = slow.ReadResponse();
    EXPECT_EQ(done.status, 200) << done.error;
    EXPECT_EQ(done.body, "POST /slow|" + std::string(9500, 's'));
  }
  EXPECT_EQ(big.status, 200) << big.error;
}

// Fault: among many uploads at once, some were closed without any status
// (the client saw a reset). Each now gets its reply or 503 with Retry-After.
TEST_F(HttpServerTest, UploadsBeyondTheBudgetAllGetAStatus) {
  HttpServer::Options options;
  options.body_budget_bytes = 2 * 40000;
  options.body_budget_free_bytes = 1000;
  options.body_budget_wait = milliseconds(200);
  options.min_rate = 0;
  Start(Echo, options);
  constexpr int kClients = 8;
  std::vector<HttpResponse> replies(kClients);
  {
    std::vector<std::unique_ptr<Background>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<Background>([this, &reply = replies[i]] {
        // 40 000 bytes in four pieces, 600 ms apart.
        HttpClient c(port_);
        bool sent = c.Write("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 40000\r\n\r\n");
        for (int piece = 0; piece < 4 && sent; ++piece) {
          if (piece > 0) c.ClosedByPeer(600);
          sent = c.Write(std::string(10000, 'u'));
        }
        reply = c.ReadResponse();
      }));
    }
  }
  int served = 0;
  for (const HttpResponse& r : replies) {
    EXPECT_TRUE(r.status == 200 || (r.status == 503 && r.Header("Retry-After") == "1")) << r.status << " " << r.error;
    if (r.status == 200) ++served;
  }
  EXPECT_GE(served, 1);
}

// One loop: handlers that wait do not hold up the loop's other connections,
// however many wait at once, and each gets its reply once released.
TEST_F(HttpServerTest, HandlersThatWaitLeaveTheLoopServing) {
  HttpServer::Options options;
  options.event_loops = 1;
  Holder holder;
  Start(holder.handler(), options);
  ReleaseAtEnd release{holder};
  std::vector<std::unique_ptr<Background>> held;
  for (int i = 1; i <= 3; ++i) {
    held.push_back(std::make_unique<Background>(
        [this] { EXPECT_EQ(HttpClient(port_).Post("/hold", "h").body, "POST /hold|h"); }));
    holder.WaitHolding(i);
    // A new connection and a kept-alive one are both served meanwhile.
    HttpClient fresh(port_);
    EXPECT_EQ(fresh.Get("/fresh").body, "GET /fresh|");
    EXPECT_EQ(fresh.Post("/again", "x").body, "POST /again|x");
  }
  holder.Release();
  held.clear();  // joined: every held request got its reply
  EXPECT_EQ(HttpClient(port_).Get("/after").body, "GET /after|");
}

// Work left for the workers, held until released: at most `workers` run at
// once, the rest wait in order holding no thread, and the loop serves other
// connections meanwhile; each held request gets its reply once released.
TEST_F(HttpServerTest, WorkLeftToWorkersIsBoundedAndLeavesTheLoopServing) {
  HttpServer::Options options;
  options.event_loops = 1;
  options.workers = 2;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0;
  bool released = false;
  std::vector<std::string> order;
  Start([&](Request& req, Response& resp) {
    if (req.path != "/work") return Echo(req, resp);
    RunOnWorker(req, resp, [&](Request& req, Response& resp) {
      std::unique_lock lock(mu);
      most = std::max(most, ++running);
      order.push_back(req.body);
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      --running;
      Echo(req, resp);
    });
  }, options);
  const auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  struct ReleaseAtEnd {
    std::function<void()> f;
    ~ReleaseAtEnd() { f(); }
  } at_end{release};
  std::vector<std::unique_ptr<Background>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<Background>([this, i] {
      EXPECT_EQ(HttpClient(port_).Post("/work", std::to_string(i)).body, "POST /work|" + std::to_string(i));
    }));
    if (i < 2) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return running == i + 1; });  // in the order sent
    }
  }
  // Two run, three wait; the loop goes on serving, also a kept-alive
  // connection.
  HttpClient fresh(port_);
  EXPECT_EQ(fresh.Get("/a").body, "GET /a|");
  EXPECT_EQ(fresh.Post("/b", "x").body, "POST /b|x");
  release();
  clients.clear();  // joined: every request got its reply
  std::lock_guard lock(mu);
  EXPECT_EQ(most, 2);
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], "0");
  EXPECT_EQ(order[1], "1");
}

// Work that sleeps on another thread's (a save waiting for the database's
// writer) holds its worker's thread but not the lane: with one worker, the
// lane's next work runs while it sleeps, and so does one more sleeper; a
// third waits in the queue until a thread is free (two threads at most).
TEST_F(HttpServerTest, WorkAsleepOnAnotherThreadLetsTheLaneGoOn) {
  HttpServer::Options options;
  options.event_loops = 1;
  options.workers = 1;
  Holder holder;
  Start([&](Request& req, Response& resp) {
    RunOnWorker(req, resp, [&](Request& req, Response& resp) {
      if (req.path == "/hold") {
        const SleepScope sleeping;
        holder.Hold();
      }
      Echo(req, resp);
    });
  }, options);
  ReleaseAtEnd release{holder};
  std::vector<std::unique_ptr<Background>> held;
  const auto hold = [&](std::string body) {
    held.push_back(std::make_unique<Background>([this, body] {
      EXPECT_EQ(HttpClient(port_).Post("/hold", body).body, "POST /hold|" + body);
    }));
  };
  hold("a");
  holder.WaitHolding(1);
  HttpClient other(port_);
  EXPECT_EQ(other.Post("/work", "1").body, "POST /work|1");
  hold("b");
  holder.WaitHolding(2);
  hold("c");  // no thread is left for it until the others wake
  holder.Release();
  held.clear();  // joined: every held request got its reply
  EXPECT_EQ(holder.MostAtOnce(), 2);
  EXPECT_EQ(other.Post("/work", "3").body, "POST /work|3");
}

// A reply suspended by work on a worker is written when it is resumed, from
// another thread, after `then` had its say; the worker meanwhile serves the
// next work. Work that throws gives 500; the connections stay usable.
TEST_F(HttpServerTest, ASuspendedReplyWaitsForItsResumeNotForAWorker) {
  HttpServer::Options options;
  options.workers = 1;
  std::mutex mu;
  std::condition_variable cv;
  ReplyResume parked;
  Start([&](Request& req, Response& resp) {
    RunOnWorker(req, resp, [&](Request& req, Response& resp) {
      if (req.path == "/throw") throw std::runtime_error("boom");
      Echo(req, resp);
      if (req.path != "/park") return;
      ReplyResume resume = SuspendReply();
      ASSERT_TRUE(resume);
      std::lock_guard lock(mu);
      parked = std::move(resume);
      cv.notify_all();
    });
  }, options);
  // A handler called directly cannot suspend: it waits itself.
  EXPECT_FALSE(SuspendReply());

  HttpClient parker(port_);
  ReplyResume resume;
  Background client([&] {
    HttpResponse r = parker.Post("/park", "p");
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body, "later");
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return bool(parked); });
    resume = std::move(parked);
  }
  // The one worker is free again while the parked reply waits.
  HttpClient other(port_);
  EXPECT_EQ(other.Post("/next", "n").body, "POST /next|n");
  HttpResponse thrown = other.Post("/throw", "t");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(other.Post("/again", "a").body, "POST /again|a");
  std::thread([&] { resume([](Response& resp) { resp.WriteText(202, "later"); }); }).join();
}

// A resume may come before the work's worker has returned (at once, on the
// worker's own thread, or from another thread while the worker is still on
// its way out): the reply is sent only once the worker has left the
// connection, whichever comes second. The worker is held at its way out on
// purpose; the order of events shows the reply waiting for it.
TEST_F(HttpServerTest, AResumedReplyWaitsForItsWorkerToLeave) {
  HttpServer::Options options;
  options.workers = 1;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  bool hold = false;  // the worker waits at its way out until released
  ReplyResume parked;
  auto event = [&](std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  };
  test_hooks::Hook leaving("http.worker_leaving", [&] {
    event("worker leaving");
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !hold; });
  });
  test_hooks::Hook sent("http.reply_resumed", [&] { event("reply sent"); });
  Start([&](Request& req, Response& resp) {
    RunOnWorker(req, resp, [&](Request& req, Response&) {
      ReplyResume resume = SuspendReply();
      ASSERT_TRUE(resume);
      if (req.path == "/now") {
        resume([](Response& resp) { resp.WriteText(200, "resumed at once"); });
        resume([](Response& resp) { resp.WriteText(200, "twice"); });  // only the first counts
        event("resumed");
        return;
      }
      std::lock_guard lock(mu);
      parked = std::move(resume);
      cv.notify_all();
    });
  }, options);

  HttpClient client(port_);
  HttpResponse r = client.Post("/now", "");
  EXPECT_EQ(r.body, "resumed at once");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(events, (std::vector<std::string>{"resumed", "worker leaving", "reply sent"}));
    events.clear();
    hold = true;
  }
  Background later([&] { EXPECT_EQ(client.Post("/later", "").body, "resumed from outside"); });
  ReplyResume resume;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return parked && !events.empty(); });  // the worker is held on its way out
    resume = std::move(parked);
  }
  resume([](Response& resp) { resp.WriteText(200, "resumed from outside"); });
  event("resumed");
  {
    std::lock_guard lock(mu);
    hold = false;
    events.push_back("worker let go");
    cv.notify_all();
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, test_support::kPatience, [&] { return events.size() == 4; }));
  EXPECT_EQ(events, (std::vector<std::string>{"worker leaving", "resumed", "worker let go", "reply sent"}));
}

// A completion dropped without being called answers 500; the connection
// stays usable.
TEST_F(HttpServerTest, AResumeNeverCalledAnswers500) {
  Start([&](Request& req, Response& resp) {
    RunOnWorker(req, resp, [&](Request& req, Response& resp) {
      if (req.path == "/drop") {
        ReplyResume resume = SuspendReply();
        ASSERT_TRUE(resume);
        ReplyResume copy = resume;
        std::thread([copy = std::move(copy)] {}).join();  // the last copy goes on another thread
        return;
      }
      Echo(req, resp);
    });
  });
  HttpClient client(port_);
  EXPECT_EQ(client.Post("/drop", "").status, 500);
  EXPECT_EQ(client.Post("/after", "a").body, "POST /after|a");
}

// A request of the database lane that waits in the queue past queue_wait
// is answered 503 with Retry-After, while the work ahead of it still runs.
TEST_F(HttpServerTest, QueuedDatabaseWorkHasADeadlineOfItsOwn) {
  HttpServer::Options options;
  options.workers = 1;
  options.queue_wait = std::chrono::milliseconds(50);
  std::atomic<bool> go{false};
  std::atomic<int> ran{0};
  Start([&](Request& req, Response& resp) {
    RunOnWorker(req, resp, [&](Request& req, Response& resp) {
      ran.fetch_add(1);
      if (req.path == "/hold") {
        while (!go.load()) std::this_thread::yield();
      }
      Echo(req, resp);
    });
  }, options);
  Background holder([&] { EXPECT_EQ(HttpClient(port_).Post("/hold", "h").status, 200); });
  ASSERT_TRUE(test_support::WaitUntil([&] { return ran.load() == 1; }));
  HttpResponse queued = HttpClient(port_).Post("/queued", "q");
  EXPECT_EQ(queued.status, 503);
  EXPECT_EQ(queued.Header("Retry-After"), "1");
  EXPECT_EQ(ran.load(), 1);  // never run
  go = true;
}

// Workers that find no work for worker_idle leave.
TEST_F(HttpServerTest, IdleWorkersLeave) {
  const auto threads = [] {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.exists() ? 1 : 0;
    return n;
  };
  HttpServer::Options options;
  options.workers = 4;
  options.worker_idle = std::chrono::milliseconds(50);
  std::atomic<int> inside{0};
  std::atomic<bool> go{false};
  Start([&](Request& req, Response& resp) {
    if (req.path == "/warm") return Echo(req, resp);
    RunOnWorker(req, resp, [&](Request& req, Response& resp) {
      inside.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      Echo(req, resp);
    });
  }, options);
  EXPECT_EQ(HttpClient(port_).Get("/warm").status, 200);  // the loops are up
  std::vector<std::unique_ptr<Background>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Background>([this] { EXPECT_EQ(HttpClient(port_).Get("/w").status, 200); }));
  }
  ASSERT_TRUE(test_support::WaitUntil([&] { return inside.load() == 4; }));
  const int busy = threads();
  go = true;
  clients.clear();
  EXPECT_TRUE(test_support::WaitUntil([&] { return threads() <= busy - 4; }));
}

TEST_F(HttpServerTest, ClosesIdleConnections) {
  HttpServer::Options options;
  options.idle_timeout = std::chrono::milliseconds(100);
  Start(Echo, options);
  HttpClient c(port_);
  EXPECT_EQ(c.Get("/a").status, 200);
  // The server closes the kept-alive connection; a new one serves the next request.
  EXPECT_TRUE(c.ClosedByPeer(kGenerousMs));
  HttpClient raw(port_);
  EXPECT_EQ(raw.Get("/b").status, 200);
  HttpResponse none = raw.ReadResponse();  // waits for the server's close
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.error, "connection closed before a reply");
  EXPECT_EQ(c.Get("/c").body, "GET /c|");
  EXPECT_EQ(c.connections_opened(), 2);
}

TEST_F(HttpServerTest, StopClosesOpenConnectionsAndEndsServe) {
  Start(Echo);
  HttpClient c(port_);
  EXPECT_EQ(c.Get("/a").status, 200);
  server_->Stop();
  serve_thread_.join();
  EXPECT_TRUE(serve_result_);
  HttpResponse none = c.ReadResponse();
  EXPECT_EQ(none.status, 0);
  server_.reset();
}

}  // namespace
}  // namespace platform
