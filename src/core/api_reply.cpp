/*
 * Writes the replies that routes share and wraps handlers with the checks and the lock they run
 * under. A request passing through refuseCrossSite is tested for its Host first, then for its
 * origin, and reaches the inner handler only if both accept it; otherwise a 403 goes out in the
 * route's error style. withReadLock is a separate wrapper that holds the App's lock for the whole
 * inner call.
 */
#include "core/api_reply.h"

#include <fmt/format.h>

#include "core/app.h"
#include "core/designer_hosts.h"
#include "core/save_wrappers.h"
#include "platform/gofmt.h"
#include "platform/request_record.h"
#include "platform/trim_space.h"

namespace core {

void writeError(platform::Response& resp, ErrorStyle style, std::string_view message, int status) {
  if (style == ErrorStyle::kJSON) {
    writeJSONError(resp, message, status);
  } else {
    resp.WriteError(message, status);
  }
}

void writeJSON(platform::Response& resp, std::string json) {
  json.push_back('\n');
  resp.WriteJSON(200, std::move(json));
}

void writeStatusOK(platform::Response& resp) { writeJSON(resp, R"({"status":"ok"})"); }

// The value must already be valid JSON, because WriteTo copies it raw; plain text belongs in
// SetString, which quotes and escapes it. Setting a key again replaces its earlier value.
jsonObject& jsonObject::Set(std::string key, std::string json) {
  members_.insert_or_assign(std::move(key), std::move(json));
  return *this;
}

jsonObject& jsonObject::SetString(std::string key, std::string_view s) {
  std::string json;
  platform::AppendJsonString(json, s);
  return Set(std::move(key), std::move(json));
}

void jsonObject::WriteTo(platform::JsonWriter& w) const {
  w.BeginObject();
  for (const auto& [k, v] : members_) w.Key(k).Raw(v);
  w.EndObject();
}

std::string jsonObject::Json() const {
  platform::JsonWriter w;
  WriteTo(w);
  return w.Take();
}

namespace {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "host:port" lower-cased, without the scheme's default port.
std::string canonicalHostPort(std::string_view hostport, std::string_view scheme) {
  std::string hp = lowerASCII(hostport);
  const std::string_view defaultPort = scheme == "https" ? ":443" : (scheme == "http" ? ":80" : "");
  // The colon is part of the match, so under http "app:80" becomes "app" while "app:8080" stays
  // whole.
  if (!defaultPort.empty() && hp.ends_with(defaultPort)) hp.resize(hp.size() - defaultPort.size());
  return hp;
}

}  // namespace

bool isCrossSiteRequest(const platform::Request& req, std::string* why) {
  if (platform::EqualFold(platform::TrimSpace(req.headers.Get("Sec-Fetch-Site")), "cross-site")) {
    if (why) *why = "Sec-Fetch-Site: cross-site";
    return true;
  }
  const platform::Headers::Field* origin = req.headers.Find("Origin");
  // With no Origin header there is nothing to compare, and the request counts as same-site.
  if (!origin) return false;
  const std::string_view o = platform::TrimSpace(origin->value);
  const std::string_view host = platform::TrimSpace(req.headers.Get("Host"));
  bool same = false;
  // An Origin of "null" has no "://" and a missing Host gives nothing to match, so in both cases
  // same stays false and the request is refused.
  if (const size_t sep = o.find("://"); sep != std::string_view::npos && !host.empty()) {
    const std::string scheme = lowerASCII(o.substr(0, sep));
    std::string_view hostport = o.substr(sep + 3);
    if (const size_t slash = hostport.find('/'); slash != std::string_view::npos) hostport = hostport.substr(0, slash);
    // Host carries no scheme, so the Origin's scheme decides the default port for both sides:
    // under https, "App:443" and "app" are equal.
    same = !hostport.empty() && canonicalHostPort(hostport, scheme) == canonicalHostPort(host, scheme);
  }
  if (!same && why) *why = fmt::format("Origin {} 与 Host {} 不一致", o, host.empty() ? "(空)" : host);
  return !same;
}

bool refuseForeignHost(const platform::Request& req, platform::Response& resp, ErrorStyle style) {
  const std::string_view host = platform::TrimSpace(req.headers.Get("Host"));
  if (DesignerHosts::Process().Allows(host)) return false;
  writeError(resp, style,
             fmt::format("拒绝请求：Host {} 不是本服务认可的主机名；要以这个名字使用设计器（例如经反向代理），"
                         "请把它加入环境变量 {}",
                         platform::Quote(host), kAllowedHostsVariable),
             403);
  return true;
}

platform::Handler refuseCrossSite(platform::Handler h, ErrorStyle style) {
  return [h = std::move(h), style](platform::Request& req, platform::Response& resp) {
    // Must stay alongside the origin check: a page served under its own name that resolves to this
    // server sends an Origin and a Host that agree, and only the Host list can refuse it.
    if (refuseForeignHost(req, resp, style)) return;
    std::string why;
    if (isCrossSiteRequest(req, &why)) {
      writeError(resp, style, fmt::format("拒绝跨站请求：{}", why), 403);
      return;
    }
    h(req, resp);
  };
}

platform::Handler withReadLock(App& app, platform::Handler h) {
  // The App is captured by reference, so it must outlive the handler.
  return [&app, h = std::move(h)](platform::Request& req, platform::Response& resp) {
    // Read before the lock, as under withWriteLock: a large body read under
    // it would hold back a waiting writer, and every reader behind that.
    platform::PreparsedBody body(req.body);
    auto lock = app.LockShared();
    h(req, resp);
  };
}

}  // namespace core
