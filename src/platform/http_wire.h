// The HTTP/1.1 wire format as the server reads and writes it: the request
// parser feeding a Request, the buffer of bytes not parsed yet, and the
// status line and header block of replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/optional.hpp>

#include "platform/http.h"

namespace platform::http_internal {

namespace beast_http = boost::beast::http;
using boost::system::error_code;

// "Mon, 02 Jan 2006 15:04:05 GMT" for the current second, formatted once per
// second and thread.
std::string_view HttpDate();
// Whether a comma-separated header value holds `token` (any letter case).
bool HasToken(std::string_view value, std::string_view token);
// `item` without the blanks and tabs around it.
std::string_view TrimBlanks(std::string_view item);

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


// The line ends of a request's header, checked as its bytes come. Beast
// reads the start of a header at once, but a line it has seen only part of
// it reads again only once the header's blank line (CRLF CRLF) has come;
// a header whose lines end in a bare LF or a lone CR has none, and would
// wait for it until its time ran out, while the same bytes sent at once are
// refused at once. Checked here, they are refused wherever the reads end.
// `header`: the header's bytes not parsed yet, from the start of a line
// (the request's first line is never blank). `from`: where the last check
// of the same bytes stopped. Returns how far they are checked (a CR at the
// end waits for the byte after it), kHeaderEnd once the blank line is there
// (what follows is the body), or kBadLineEnd when a line ends otherwise
// than with CRLF.
inline constexpr std::size_t kHeaderEnd = SIZE_MAX;
inline constexpr std::size_t kBadLineEnd = SIZE_MAX - 1;
std::size_t CheckHeaderLineEnds(std::string_view header, std::size_t from);

enum class ReadResult {
  kOk,                  // a whole request
  kBodyTooLarge,        // header read, body over the limit (not read)
  kBodyCut,             // header read, the client ended its side before the body
};

// A reply the transport writes itself (the request never reached the
// handler); the connection is closed after it.
std::string PlainReply(int status, std::string_view text, std::string_view extra_header);

// The status line and header block of `resp` into `out`. Content-Length,
// Transfer-Encoding and Connection are the transport's: the handler's own
// values of them are not written. Every reply carries
// "X-Content-Type-Options: nosniff" (PlainReply's too).
void BuildHead(const Response& resp, bool head_request, bool close, int version, std::string& out);

}  // namespace platform::http_internal
