// The server's own HTTP request and reply types, the handler type, and the
// small helpers every route uses to answer (JSON, plain text, errors,
// redirects).
//
// A Response is a buffered value: a handler fills in status, headers and body,
// and the transport writes it only after the handler has returned. So a
// wrapping handler can look at what the wrapped one produced (a header it set,
// its status) and change or replace the reply before anything is sent.
//
// A handler that is about to wait (for the database, say) while it runs on
// one of the server's event-loop threads moves its work to a worker with
// RunOnWorker; the reply is then written once that work is done.
//
// Nothing here knows about sockets; the transport (http_server.h) fills a
// Request from the wire and writes a Response back. Request and Response are
// reused by the transport from one request of a connection to the next, so
// handlers must not keep references to them after returning.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

// Header fields in the order they were added. Names compare without regard
// to ASCII letter case; names are kept as given. A name may occur more than
// once (each value is its own header line on the wire).
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of `name`, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  // The first field of `name`, or nullptr.
  const Field* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }

  // Replaces every field of `name` by one field holding `value`.
  void Set(std::string_view name, std::string_view value);
  // Appends a field, keeping those of the same name.
  void Add(std::string_view name, std::string_view value);
  // Removes every field of `name`.
  void Del(std::string_view name);
  // Removes every field. The storage is kept for reuse.
  void Clear() { size_ = 0; }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Field* begin() const { return fields_.data(); }
  const Field* end() const { return fields_.data() + size_; }

 private:
  // fields_[0, size_) are live; the slots behind them keep their string
  // capacity so that a reused Headers rarely allocates.
  std::vector<Field> fields_;
  std::size_t size_ = 0;
};

// True when a and b are equal without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

struct Request {
  std::string method;     // as sent, e.g. "POST" (case-sensitive)
  std::string path;       // the target's path, percent-decoded ("/a b" for "/a%20b")
  // The path as sent, only when it differs from the standard escaping of
  // `path` (e.g. "/a%2Fb" for the path "/a/b"); empty otherwise.
  std::string raw_path;
  std::string raw_query;  // the text after the first "?", undecoded
  Headers headers;
  std::string body;
  // Set when the body could not be read whole, e.g. because it is larger
  // than the server's limit; `body` then holds nothing usable. Routes answer
  // this as a failed body read.
  std::optional<Error> body_error;
  std::string remote_addr;  // "ip:port" of the client ("[::1]:port" for IPv6)
  // Set by the server while the handler runs on an event-loop thread, which
  // must not wait (see RunOnWorker); false on a worker and for a handler
  // called directly.
  bool on_event_loop = false;

  // The path in escaped form: `raw_path` when it is a valid escaping of
  // `path`, else the standard escaping of `path`. Routing looks at this form.
  std::string EscapedPath() const;

  // Makes the request empty again, keeping its storage for reuse.
  void Reset();
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Work left for one of the server's workers by RunOnWorker, and which of
  // them: the server runs it with the same request and response, then
  // writes the reply.
  std::function<void(Request&, Response&)> deferred;
  enum class Lane { kDatabase, kDesign } lane = Lane::kDatabase;

  // Each of these replaces status and body.
  // The body is one JSON text; callers add its trailing line feed.
  void WriteJSON(int status, std::string json);
  // Content type "text/plain; charset=utf-8".
  void WriteText(int status, std::string text);
  // An error in the plain form every HTTP error of this server uses:
  // "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", any
  // Content-Length removed, and the message followed by a line feed.
  void WriteError(std::string_view message, int status);
  // The plain 404 "404 page not found".
  void WriteNotFound();

  // Makes the response a fresh 200 without headers or body, keeping its
  // storage for reuse.
  void Reset();
};

using Handler = std::function<void(Request&, Response&)>;

// For work on a worker (RunOnWorker) whose reply waits for something that
// ends later (a database commit) without holding the worker meanwhile: the
// reply is then written not when the work returns but once the returned
// function has been called (from any thread, once; later calls do nothing)
// and the work has returned, whichever comes second, after `then` (if any)
// has had its say on the reply, on the connection's event loop. A function
// whose every copy is destroyed uncalled answers 500. Empty outside such
// work: the caller waits itself.
using ReplyResume = std::function<void(std::function<void(Response&)> then)>;
ReplyResume SuspendReply();

// Runs `work` for the request. On an event-loop thread (req.on_event_loop)
// it is left in resp.deferred for the server to run on a worker, and the
// calling handler must return without touching the reply; elsewhere it runs
// at once. Nothing around the call may touch the Response (or the Request)
// once it returns: the reply is not made yet, and is made on the worker. So
// a handler that wraps one calling it acts only before it (a check, a
// refusal); what must follow the reply (a store, a look at its status)
// belongs inside `work`. The workers of `lane` run it: kDatabase for
// work that may wait for the database, kDesign for the designer's changes,
// which so never queue behind requests waiting for the database.
void RunOnWorker(Request& req, Response& resp, Handler work, Response::Lane lane = Response::Lane::kDatabase);

// A redirect to `url` with status `code`. A url without scheme and host is
// made absolute against the request's path and cleaned, keeping a trailing
// slash; non-ASCII bytes are hex-escaped in the Location header. Unless the
// reply already has a Content-Type, GET and HEAD requests get
// "text/html; charset=utf-8" and GET a short HTML body with the link.
void Redirect(const Request& req, Response& resp, std::string_view url, int code);

// The standard reason phrase of a status code ("Not Found"), or "" for an
// unknown code.
std::string_view StatusText(int code);

// True for the characters an HTTP token (a method or header name) may hold.
bool IsTokenChar(char c);

// The shortest path equivalent to `p` by purely lexical processing: repeated
// slashes become one, "." elements go, ".." elements remove the element
// before them (and at the root, themselves). The result has no trailing slash
// unless it is "/"; an empty result is ".".
std::string CleanPath(std::string_view p);

// The percent-decoded form of a URL path ("+" stays "+"); an error when a "%"
// is not followed by two hexadecimal digits.
Result<std::string> UnescapePath(std::string_view s);

// The standard escaping of a URL path: every byte other than letters, digits,
// "-_.~$&+,/:;=@" becomes %XX.
std::string EscapePath(std::string_view s);

// Whether EscapePath escapes the byte.
bool ShouldEscapeInPath(unsigned char c);

// Fills path, raw_path and raw_query of `req` from a request target as sent
// on the request line: "/path?query" or an absolute "http://host/path?query".
// Fails for any other form and for a path with a malformed percent escape.
Status SetRequestTarget(Request& req, std::string_view target);

}  // namespace platform
