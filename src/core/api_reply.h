// What every designer and step-run route shares: decoding the request
// record, the two error families (plain text, or {"error": ...} JSON), JSON
// replies with a line feed, the App's lock in the mode the route needs, and
// the refusal of requests that a web page on another site sends (also under
// a host name of its own).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/request_record.h"

namespace core {

class App;

// The text every route answers a body it cannot decode with (400).
inline constexpr std::string_view kBadRequest = "请求格式错误";

// How a route answers its own failures.
enum class ErrorStyle {
  kPlain,  // text/plain, X-Content-Type-Options: nosniff, message + "\n"
  kJSON,   // application/json, {"error": message} + "\n"
};
void writeError(platform::Response& resp, ErrorStyle style, std::string_view message, int status);

// Decodes the request body into the record; false for a body that could not
// be read or decoded (the caller answers kBadRequest).
template <class R>
bool decodeRequest(const platform::Request& req, R& record) {
  if (req.body_error) return false;
  return platform::DecodeJson(req.body, record).has_value();
}

// 200 with the JSON text `json` and a line feed.
void writeJSON(platform::Response& resp, std::string json);
// 200 {"status":"ok"}.
void writeStatusOK(platform::Response& resp);

// A JSON object whose members are JSON texts, written with its keys in
// sorted order, as every reply built as a map is.
class jsonObject {
 public:
  jsonObject& Set(std::string key, std::string json);
  jsonObject& SetString(std::string key, std::string_view s);
  jsonObject& SetBool(std::string key, bool b) { return Set(std::move(key), b ? "true" : "false"); }
  jsonObject& SetInt(std::string key, int64_t i) { return Set(std::move(key), std::to_string(i)); }
  void WriteTo(platform::JsonWriter& w) const;
  std::string Json() const;

 private:
  std::map<std::string, std::string> members_;
};

// Whether a browser sent the request on behalf of a page of another site:
// its Origin names another host (or port, or "null") than its Host header,
// or its Sec-Fetch-Site is "cross-site". Requests without these headers
// (scripts, curl) are not.
bool isCrossSiteRequest(const platform::Request& req, std::string* why = nullptr);

// Answers 403 in `style` and returns true when the request's Host is not one
// the designer answers to (designer_hosts.h).
bool refuseForeignHost(const platform::Request& req, platform::Response& resp, ErrorStyle style);

// A handler that refuses requests to a foreign Host (refuseForeignHost) and
// cross-site requests with 403 in the route's error style, and serves every
// other one with `h`. There is no login: this keeps a page the user visits
// from driving the designer through the user's browser, also under a host
// name of its own that resolves to this server.
platform::Handler refuseCrossSite(platform::Handler h, ErrorStyle style);

// A handler that runs `h` while holding the App's lock shared (reads and
// step runs); the exclusive form is withWriteLock (save_wrappers.h).
platform::Handler withReadLock(App& app, platform::Handler h);

}  // namespace core
