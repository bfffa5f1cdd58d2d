// A small blocking HTTP/1.1 client for tests that talk to a real server over
// a socket.
//
//   HttpClient c(port);
//   HttpResponse r = c.Post("/a/b", R"({"x":1})", {{"Content-Type", "application/json"}});
//   EXPECT_EQ(r.status, 200) << r.error;
//
// The client keeps its connection open between requests (keep-alive) and
// opens a new one when the server closed it; connections_opened() tells how
// many it needed. A request carrying "Expect: 100-continue" sends its body
// only after the server's 100 Continue, and not at all when the server
// answers at once. Every wait gives up after a few seconds, so a test fails
// instead of hanging.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;       // 0 when no reply came; `error` says why
  HeaderList headers;   // in the order received
  std::string body;
  bool continued = false;  // a "100 Continue" came before this reply
  std::string error;

  // The first value of `name` (any letter case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(int port, std::string host = "127.0.0.1");
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpResponse Get(std::string_view target, const HeaderList& headers = {});
  HttpResponse Head(std::string_view target, const HeaderList& headers = {});
  HttpResponse Post(std::string_view target, std::string_view body, const HeaderList& headers = {});
  // Any method. A body is sent with Content-Length unless `headers` set
  // Content-Length or Transfer-Encoding themselves.
  HttpResponse Send(std::string_view method, std::string_view target, std::string_view body,
                    const HeaderList& headers = {});

  // Writes `bytes` as they are (one or more requests) and reads one reply;
  // `head` says the reply has no body because it answers a HEAD.
  HttpResponse SendRaw(std::string_view bytes, bool head = false);
  // Reads one more reply, e.g. the second of two pipelined requests.
  HttpResponse ReadResponse(bool head = false);
  // Writes `bytes` without reading (connecting first if need be); false when
  // they could not all be sent.
  bool Write(std::string_view bytes);
  // Ends the sending side; replies can still be read.
  void ShutdownWrite();
  // Whether the server has closed the connection, waiting up to `ms` for it.
  bool ClosedByPeer(int ms);
  // Whether a reply (or the end of the connection) is there to read,
  // waiting up to `ms` for it.
  bool Readable(int ms);

  int connections_opened() const { return connections_opened_; }
  bool connected() const { return fd_ >= 0; }
  void Close();

 private:
  bool Connect(std::string& error);
  bool SendBytes(std::string_view bytes);
  // Fills rbuf_ until it holds `n` bytes; false at end of stream or time-out.
  bool Fill(std::size_t n);
  // Reads one response head and body; with `stop_after_interim` a 1xx reply
  // is returned as it is instead of being skipped.
  HttpResponse Read(bool head, bool stop_after_interim);

  std::string host_;
  int port_;
  int fd_ = -1;
  int connections_opened_ = 0;
  std::string rbuf_;
};

}  // namespace test_support
