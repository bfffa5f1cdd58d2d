// Calls of designer routes through a test core's root handler.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core_fixture.h"
#include "platform/json.h"

namespace core::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// POST /frame/api/<route> (or any path starting with "/") with `body`.
inline platform::Response Call(Core& c, const std::string& route, std::string body,
                               const HeaderList& headers = {}) {
  platform::Request req;
  req.method = "POST";
  const std::string target = route.starts_with("/") ? route : "/frame/api/" + route;
  EXPECT_TRUE(platform::SetRequestTarget(req, target)) << target;
  for (const auto& [k, v] : headers) req.headers.Add(k, v);
  req.body = std::move(body);
  platform::Response resp;
  test_support::ServeAsServer(c.root, req, resp);
  return resp;
}

// The text member `key` of a JSON object reply ("" when absent).
inline std::string Member(const platform::Response& r, const std::string& key) {
  auto v = platform::ParseJson(r.body);
  if (!v || !v->if_map()) return {};
  auto it = v->if_map()->find(key);
  if (it == v->if_map()->end() || !it->second.if_string()) return {};
  return *it->second.if_string();
}

// A plain-text error reply: its headers and its message with a line feed.
inline void ExpectPlainError(const platform::Response& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.body, message + "\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
}

// A {"error": ...} reply.
inline void ExpectJSONError(const platform::Response& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body;
  platform::JsonWriter w;
  w.BeginObject().Key("error").String(message).EndObject();
  EXPECT_EQ(r.body, w.Take() + "\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
}

// A 200 JSON reply with exactly this body (plus the line feed).
inline void ExpectJSON(const platform::Response& r, const std::string& json) {
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, json + "\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
}

}  // namespace core::testing
