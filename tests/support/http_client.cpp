/*
 * Sends requests and reads replies over one blocking socket that is kept between calls. Get, Head
 * and Post go through Send, which builds the head, connects if needed, writes, and leaves the
 * reply to Read; SendRaw, Write and ReadResponse let a test drive the bytes itself. fd_ and rbuf_
 * belong together: bytes received beyond one reply wait in rbuf_ for the next, and Close drops
 * both. Failures are reported in the reply's `error`, and a reply cut short keeps the status
 * already read.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace test_support {

namespace {

// Limits each single send or recv and the wait for 100 Continue, not a whole reply: a slow one may
// take longer as long as bytes keep coming.
constexpr int kTimeoutSeconds = 10;

// Header names and the tokens compared here ignore letter case. Only A to Z are folded, so the
// result does not depend on the locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool HasHeaderIn(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// Tells a missing header from one sent with an empty value, for both of which Header returns "".
bool HttpResponse::HasHeader(std::string_view name) const { return HasHeaderIn(headers, name); }

HttpClient::HttpClient(int port, std::string host) : host_(std::move(host)), port_(port) {}

HttpClient::~HttpClient() { Close(); }

// Can be called repeatedly, as fd_ is -1 afterwards. The buffer has to go too, or leftovers of the
// old connection would be read as the start of a reply on the next.
void HttpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  rbuf_.clear();
}

// Uses the first address found. fd_ is set only once the socket is connected and set up, so after
// a failure the client counts as not connected.
bool HttpClient::Connect(std::string& error) {
  Close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = std::to_string(port_);
  if (int rc = ::getaddrinfo(host_.c_str(), port.c_str(), &hints, &found); rc != 0) {
    error = std::string("resolve: ") + ::gai_strerror(rc);
    return false;
  }
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, found->ai_addr, found->ai_addrlen) < 0) {
    // The text is made before the socket is closed, because close may change errno.
    error = std::string("connect: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    ::freeaddrinfo(found);
    return false;
  }
  ::freeaddrinfo(found);
  // With these limits a blocked recv or send returns an error after the time is up, which Fill and
  // SendBytes pass on as false.
  timeval tv{kTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Turns off the delay that gathers small writes, which would hold back a body sent apart from
  // its head.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
  ++connections_opened_;
  return true;
}

bool HttpClient::SendBytes(std::string_view bytes) {
  while (!bytes.empty()) {
    // Writing to a connection the peer has closed would otherwise raise SIGPIPE and end the test
    // process; with the flag it is an ordinary error. send may take only part of the bytes, hence
    // the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// `n` is the total size wanted in the buffer, not an addition to it, so callers pass size() + 1 to
// ask for at least one more byte. It may read beyond `n`, and on false the bytes already received
// stay in rbuf_.
bool HttpClient::Fill(std::size_t n) {
  char chunk[64 * 1024];
  while (rbuf_.size() < n) {
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    rbuf_.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

HttpResponse HttpClient::Read(bool head, bool stop_after_interim) {
  HttpResponse r;
  for (;;) {
    std::size_t end;
    while ((end = rbuf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(rbuf_.size() + 1)) {
        r.error = rbuf_.empty() ? "connection closed before a reply" : "incomplete reply head";
        Close();
        return r;
      }
    }
    // Keeps the line break of the last header line, so the loop below finds an end for every line;
    // the erase takes the empty line as well.
    std::string head_text = rbuf_.substr(0, end + 2);
    rbuf_.erase(0, end + 4);

    // "HTTP/1.1 200 OK"
    std::size_t line_end = head_text.find("\r\n");
    std::string_view status_line(head_text.data(), line_end);
    // Twelve characters reach just to the end of the code: "HTTP/1.1 " is nine, and the three
    // digits follow at index 9.
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) {
      r.error = "bad status line: " + std::string(status_line);
      Close();
      return r;
    }
    r.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
    // Drops the headers of an interim reply read in an earlier pass.
    r.headers.clear();
    std::size_t pos = line_end + 2;
    while (pos < head_text.size()) {
      std::size_t eol = head_text.find("\r\n", pos);
      std::string_view line(head_text.data() + pos, eol - pos);
      pos = eol + 2;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
    }
    if (r.status >= 100 && r.status < 200) {
      r.continued = r.status == 100;
      if (stop_after_interim) return r;
      continue;
    }
    break;
  }

  // A reply to HEAD may state the length of a body that is not sent; reading it would wait until
  // the time-out.
  bool no_body = head || r.status == 204 || r.status == 304;
  std::string length = r.Header("Content-Length");
  if (no_body) {
    // nothing to read
  } else if (EqualFold(r.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      std::size_t eol;
      while ((eol = rbuf_.find("\r\n")) == std::string::npos) {
        if (!Fill(rbuf_.size() + 1)) {
          r.error = "incomplete chunked body";
          Close();
          return r;
        }
      }
      // The size is hexadecimal and strtoul stops at the first other character, so "1a;x" gives 26
      // and an extension is ignored. The two extra bytes asked for below are the line break after
      // the data.
      std::size_t size = std::strtoul(rbuf_.substr(0, eol).c_str(), nullptr, 16);
      rbuf_.erase(0, eol + 2);
      if (!Fill(size + 2)) {
        r.error = "incomplete chunk";
        Close();
        return r;
      }
      r.body.append(rbuf_, 0, size);
      rbuf_.erase(0, size + 2);
      if (size == 0) break;  // no trailers expected
    }
  } else if (!length.empty()) {
    std::size_t n = std::strtoul(length.c_str(), nullptr, 10);
    if (!Fill(n)) {
      r.error = "incomplete body";
      Close();
      return r;
    }
    r.body = rbuf_.substr(0, n);
    rbuf_.erase(0, n);
  } else {
    // With neither a length nor chunks the body ends where the connection does, so Fill returning
    // false is the normal end here and the connection is used up.
    while (Fill(rbuf_.size() + 1)) {
    }
    r.body = std::move(rbuf_);
    rbuf_.clear();
    Close();
  }
  // Done after the body has been taken out, since Close empties the buffer. The next request then
  // connects anew.
  for (const auto& [k, v] : r.headers) {
    if (EqualFold(k, "Connection") && EqualFold(v, "close")) Close();
  }
  return r;
}

HttpResponse HttpClient::ReadResponse(bool head) {
  // Does not connect: a fresh connection could have no reply waiting.
  if (fd_ < 0) {
    HttpResponse r;
    r.error = "not connected";
    return r;
  }
  return Read(head, false);
}

HttpResponse HttpClient::SendRaw(std::string_view bytes, bool head) {
  if (fd_ < 0) {
    std::string error;
    if (!Connect(error)) {
      HttpResponse r;
      r.error = error;
      return r;
    }
  }
  // A failed send may still leave a reply to read (the server answered
  // before taking the whole request).
  SendBytes(bytes);
  return Read(head, false);
}

bool HttpClient::Write(std::string_view bytes) {
  std::string error;
  if (fd_ < 0 && !Connect(error)) return false;
  return SendBytes(bytes);
}

void HttpClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool HttpClient::Readable(int ms) {
  // Bytes already moved into rbuf_ are invisible to poll. Without a connection nothing is worth
  // waiting for, so that counts as the end.
  if (fd_ < 0 || !rbuf_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

bool HttpClient::ClosedByPeer(int ms) {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  // Being readable may mean data or the end of the stream. Peeking tells them apart without taking
  // a byte from the next reply: 0 is the end, 1 means data is waiting and gives false.
  const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

HttpResponse HttpClient::Get(std::string_view target, const HeaderList& headers) {
  return Send("GET", target, {}, headers);
}

HttpResponse HttpClient::Head(std::string_view target, const HeaderList& headers) {
  return Send("HEAD", target, {}, headers);
}

HttpResponse HttpClient::Post(std::string_view target, std::string_view body, const HeaderList& headers) {
  return Send("POST", target, body, headers);
}

HttpResponse HttpClient::Send(std::string_view method, std::string_view target, std::string_view body,
                              const HeaderList& headers) {
  std::string head;
  head.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!HasHeaderIn(headers, "Host")) head += "Host: " + host_ + ":" + std::to_string(port_) + "\r\n";
  bool expect_continue = false;
  for (const auto& [k, v] : headers) {
    head += k + ": " + v + "\r\n";
    if (EqualFold(k, "Expect") && EqualFold(v, "100-continue")) expect_continue = true;
  }
  bool framed = HasHeaderIn(headers, "Content-Length") || HasHeaderIn(headers, "Transfer-Encoding");
  // A POST or PUT with an empty body still says "Content-Length: 0", while a GET without a body
  // carries no length at all.
  if (!framed && (!body.empty() || method == "POST" || method == "PUT")) {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  head += "\r\n";
  const bool is_head = method == "HEAD";

  // A kept-alive connection the server has closed meanwhile fails on first
  // use; then the request is sent once more on a new connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Taken before connecting, because only a connection kept from an earlier request earns a
    // second try; a failure on a new one is returned.
    const bool reused = fd_ >= 0;
    if (!reused) {
      std::string error;
      if (!Connect(error)) {
        HttpResponse r;
        r.error = error;
        return r;
      }
    }
    if (expect_continue) {
      if (!SendBytes(head)) {
        if (reused) continue;
        HttpResponse r;
        r.error = "send failed";
        return r;
      }
      pollfd p{fd_, POLLIN, 0};
      // The buffer is checked first because poll sees only what is still in the socket.
      if (rbuf_.empty() && ::poll(&p, 1, kTimeoutSeconds * 1000) <= 0) {
        HttpResponse r;
        r.error = "no reply to Expect: 100-continue";
        Close();
        return r;
      }
      HttpResponse first = Read(is_head, /*stop_after_interim=*/true);
      if (first.status == 0 && reused) continue;
      if (first.status != 100) {
        // Answered without wanting the body: this connection cannot carry
        // another request, the unsent body would be taken for one.
        Close();
        return first;
      }
      SendBytes(body);
      HttpResponse r = Read(is_head, false);
      // The 100 was consumed by the first Read, so the final reply has to be marked here.
      r.continued = true;
      return r;
    }
    std::string request = head;
    request.append(body);
    bool sent = SendBytes(request);
    HttpResponse r = Read(is_head, false);
    // Read has closed the dead connection by now, so the second pass finds none and opens a new
    // one.
    if (r.status == 0 && reused && rbuf_.empty()) continue;
    // A send that failed is mentioned only when no status came either, since a server may answer
    // before it has taken the whole request.
    if (!sent && r.status == 0) r.error = "send failed; " + r.error;
    return r;
  }
  HttpResponse r;
  r.error = "connection closed before a reply";
  return r;
}

}  // namespace test_support
