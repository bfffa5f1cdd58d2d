/*
 * Implements the plain-data side of HTTP handling: request targets, header fields, response
 * bodies, redirects and path text. SetRequestTarget splits a target into a decoded path, a raw
 * path kept only when re-escaping would not reproduce it, and a query; EscapedPath reads the two
 * paths back. Live header fields fill the first size_ slots of fields_, and removed ones stay
 * behind them as spares whose strings Add reuses. RunOnWorker runs a handler at once or, on the
 * event loop, parks it in the response.
 */
#include "platform/http.h"

#include <algorithm>
#include <utility>

namespace platform {

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// Whether `s` is an acceptable escaped path as a client may send it: the
// standard escaping plus the other sub-delimiters and brackets, which
// browsers leave alone.
bool ValidEncodedPath(std::string_view s) {
  for (char ch : s) {
    switch (ch) {
      // '%' passes without a look at its digits; EscapedPath decodes the text next and so turns
      // down a malformed escape.
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscapeInPath(static_cast<unsigned char>(ch))) return false;
    }
  }
  return true;
}

// The url has a scheme ("http:") or starts with a host ("//host").
bool HasSchemeOrHost(std::string_view url) {
  if (url.starts_with("//")) return true;
  if (url.empty() || !((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z'))) return false;
  // A character that cannot be in a scheme ends the scan, so "a/b:c" is relative, while
  // "localhost:80" counts as having a scheme.
  for (char c : url.substr(1)) {
    if (c == ':') return true;
    bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '+' || c == '-' || c == '.';
    if (!scheme_char) return false;
  }
  return false;
}

// Leaves ASCII alone, '%' included, so escapes already in the text are not escaped twice. The
// bytes C3 A9 become %c3%a9, in lower case unlike EscapePath.
std::string HexEscapeNonAscii(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Folds ASCII letters only, which never changes a length, so the sizes can be compared first;
// other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// ---- Headers ----

const Headers::Field* Headers::Find(std::string_view name) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (EqualFold(fields_[i].name, name)) return &fields_[i];
  }
  return nullptr;
}

// A missing field and one with an empty value look the same here. The view points into the stored
// string, so changing the headers may invalidate it.
std::string_view Headers::Get(std::string_view name) const {
  const Field* f = Find(name);
  return f ? std::string_view(f->value) : std::string_view();
}

void Headers::Set(std::string_view name, std::string_view value) {
  for (std::size_t i = 0; i < size_; ++i) {
    if (!EqualFold(fields_[i].name, name)) continue;
    fields_[i].value.assign(value);
    // Drop any later field of the same name, keeping the order of the rest.
    std::size_t keep = i + 1;
    // Setting "A" in the fields A, B, a, C skips the "a" at j = 2, then swaps C into slot 2,
    // leaving A, B, C. Swapping instead of erasing keeps the dropped field's strings as a spare
    // slot past the new size_.
    for (std::size_t j = i + 1; j < size_; ++j) {
      if (EqualFold(fields_[j].name, name)) continue;
      if (keep != j) std::swap(fields_[keep], fields_[j]);
      ++keep;
    }
    size_ = keep;
    return;
  }
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Slots from size_ on are spares left by earlier removals; assigning into them reuses their
  // buffers. Fields of the same name are not looked for, so repeats are kept.
  if (size_ < fields_.size()) {
    fields_[size_].name.assign(name);
    fields_[size_].value.assign(value);
  } else {
    fields_.push_back(Field{std::string(name), std::string(value)});
  }
  ++size_;
}

void Headers::Del(std::string_view name) {
  std::size_t keep = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    if (EqualFold(fields_[i].name, name)) continue;
    if (keep != i) std::swap(fields_[keep], fields_[i]);
    ++keep;
  }
  size_ = keep;
}

// ---- Request ----

std::string Request::EscapedPath() const {
  // The raw form is used only while it still decodes to path, so code that changes path alone does
  // not get a stale result. With path "/a/b" and raw_path "/a%2Fb", this returns "/a%2Fb".
  if (!raw_path.empty() && ValidEncodedPath(raw_path)) {
    auto decoded = UnescapePath(raw_path);
    if (decoded && *decoded == path) return raw_path;
  }
  // EscapePath would turn the asterisk into "%2A".
  if (path == "*") return path;
  return EscapePath(path);
}

// A member not cleared here would carry over into the next request. on_event_loop goes back to
// false, so whoever needs it true must set it after this call.
void Request::Reset() {
  method.clear();
  path.clear();
  raw_path.clear();
  raw_query.clear();
  headers.Clear();
  body.clear();
  body_error.reset();
  remote_addr.clear();
  on_event_loop = false;
}

// ---- Response ----

void Response::WriteJSON(int code, std::string json) {
  headers.Set("Content-Type", "application/json; charset=utf-8");
  status = code;
  body = std::move(json);
}

void Response::WriteText(int code, std::string text) {
  headers.Set("Content-Type", "text/plain; charset=utf-8");
  status = code;
  body = std::move(text);
}

void Response::WriteError(std::string_view message, int code) {
  // A length set earlier would describe the body that is being replaced.
  headers.Del("Content-Length");
  headers.Set("Content-Type", "text/plain; charset=utf-8");
  headers.Set("X-Content-Type-Options", "nosniff");
  status = code;
  body.assign(message);
  body += '\n';
}

void Response::WriteNotFound() { WriteError("404 page not found", 404); }

void Response::Reset() {
  status = 200;
  headers.Clear();
  body.clear();
  deferred = nullptr;
  lane = Lane::kDatabase;
}

// On the event loop the work is only stored, so this returns before it has run: the caller must
// not count on its results, and the work must own whatever it captures. Elsewhere it runs before
// the return and `lane` has no effect.
void RunOnWorker(Request& req, Response& resp, Handler work, Response::Lane lane) {
  if (req.on_event_loop) {
    resp.deferred = std::move(work);
    resp.lane = lane;
    return;
  }
  work(req, resp);
}

// ---- Helpers ----

void Redirect(const Request& req, Response& resp, std::string_view url_in, int code) {
  std::string url(url_in);
  // A target with a leading ':' or a malformed escape skips the path resolution below and is used
  // as given.
  bool parses = url.empty() || url[0] != ':';
  if (parses && url.find('%') != std::string::npos) parses = UnescapePath(url).has_value();
  if (parses && !HasSchemeOrHost(url)) {
    std::string_view old_path = req.path.empty() ? std::string_view("/") : std::string_view(req.path);
    // For a request to "/a/b", "c" becomes "/a/c", and "../x" becomes "/a/../x", which CleanPath
    // shortens to "/x".
    if (url.empty() || url[0] != '/') {
      // Relative: resolve against the directory of the request's path.
      std::string_view old_dir = old_path.substr(0, old_path.rfind('/') + 1);
      url.insert(0, old_dir);
    }
    // The query is set aside because CleanPath would treat slashes and dots in it as path
    // elements.
    std::string query;
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    // CleanPath drops a trailing slash, which can change what the target means, so it is put back.
    // The root keeps its own, hence the second test.
    bool trailing = !url.empty() && url.back() == '/';
    url = CleanPath(url);
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }

  // Must be read before this function sets a type of its own. When the handler had already chosen
  // one, the body stays empty; otherwise GET gets a short link page and HEAD only the header.
  bool had_content_type = resp.headers.Has("Content-Type");
  resp.headers.Set("Location", HexEscapeNonAscii(url));
  if (!had_content_type && (req.method == "GET" || req.method == "HEAD")) {
    resp.headers.Set("Content-Type", "text/html; charset=utf-8");
  }
  resp.status = code;
  resp.body.clear();
  if (!had_content_type && req.method == "GET") {
    resp.body = "<a href=\"" + HtmlEscape(url) + "\">" + std::string(StatusText(code)) + "</a>.\n\n";
  }
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Shortens a path by its text alone, without asking any file system: "a//b/./c/" becomes "a/b/c",
// and an empty result becomes ".".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const std::size_t n = p.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out[0, dotdot) can no longer be undone by ".."
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  // Each pass starts at a slash or at the beginning of an element and consumes that slash, a ".",
  // a ".." or a whole name.
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // Removes the last name and the slash before it, but nothing before dotdot: for "/a/b/../c",
      // out goes from "/a/b" to "/a" and ends as "/a/c".
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        // A relative path keeps a ".." it cannot undo, and moving dotdot stops a later one from
        // removing it: "../../a" stays as it is. In a rooted path it is dropped, so "/../a" gives
        // "/a".
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

Result<std::string> UnescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text, so a "%4" at the end is an error. "%2F" gives 2 and
    // 15, hence byte 47, a slash.
    int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return Errorf("invalid URL escape \"{}\"", s.substr(i, 3));
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Expects unescaped text, since '%' itself becomes "%25". SetRequestTarget compares the result
// byte for byte, so the upper-case digits matter: a target sent with "%c3" keeps its raw_path.
std::string EscapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (ShouldEscapeInPath(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

// On an error the request may be partly filled: the query is stored before the path is decoded.
Status SetRequestTarget(Request& req, std::string_view target) {
  std::string_view rest = target;
  if (rest == "*") {
    req.path.assign(rest);
    req.raw_path.clear();
    req.raw_query.clear();
    return Ok();
  }
  if (rest.empty() || rest[0] != '/') {
    // Absolute form, "scheme://authority/path?query": keep the path part.
    auto sep = rest.find("://");
    if (sep == std::string_view::npos || sep == 0 || !HasSchemeOrHost(rest.substr(0, sep + 1))) {
      return Errorf("invalid request target \"{}\"", target);
    }
    rest.remove_prefix(sep + 3);
    auto path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }

  std::string_view raw = rest;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    raw = rest.substr(0, q);
    req.raw_query.assign(rest.substr(q + 1));
  } else {
    req.raw_query.clear();
  }

  // The common case: nothing escaped and nothing that needs escaping, so the
  // decoded path is the text as sent.
  bool plain = std::none_of(raw.begin(), raw.end(), [](char c) {
    return c == '%' || ShouldEscapeInPath(static_cast<unsigned char>(c));
  });
  if (plain) {
    req.path.assign(raw);
    req.raw_path.clear();
    return Ok();
  }
  auto decoded = UnescapePath(raw);
  if (!decoded) return std::unexpected(decoded.error());
  req.path = std::move(*decoded);
  // "/a%20b" decodes to "/a b" and escapes back to the same text, so raw_path stays empty.
  // "/a%2Fb" decodes to "/a/b", which escapes differently, so the sent form is kept for
  // EscapedPath.
  if (EscapePath(req.path) == raw) {
    req.raw_path.clear();
  } else {
    req.raw_path.assign(raw);
  }
  return Ok();
}

// The characters HTTP allows in a token, such as a method or a header name; separators, spaces,
// control and non-ASCII bytes are refused.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Whether a byte must be percent-escaped in a URL path. Besides letters,
// digits and the unreserved marks, "$&+,/:;=@" stay as they are: the path is
// handled as a whole, so none of them needs protecting.
bool ShouldEscapeInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return false;
    // Covers '%', '?', '#', spaces, control characters and every byte from 0x80 on. A bare '?'
    // would start the query when the escaped path is read again.
    default:
      return true;
  }
}

}  // namespace platform
