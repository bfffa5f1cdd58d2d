// Tests of the request and reply types and their helpers.
//   - Headers: case-insensitive lookup, Set/Add/Del, reuse after Clear.
//   - Request targets: decoding, raw path, query, refused forms.
//   - Path cleaning.
//   - Reply helpers: the plain error form, JSON, redirects.
#include "platform/http.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(HeadersTest, LookupIgnoresCaseAndSetReplacesEveryValue) {
  Headers h;
  h.Add("Content-Type", "text/plain");
  h.Add("X-Persist", "a");
  h.Add("x-persist", "b");
  EXPECT_EQ(h.Get("content-type"), "text/plain");
  EXPECT_EQ(h.Get("X-PERSIST"), "a");
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_FALSE(h.Has("Missing"));

  h.Set("X-Persist", "c");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.Get("x-persist"), "c");

  h.Del("CONTENT-TYPE");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h.begin()->name, "X-Persist");

  h.Clear();
  EXPECT_TRUE(h.empty());
  h.Add("A", "1");
  h.Add("B", "2");
  EXPECT_EQ(h.Get("a"), "1");
  EXPECT_EQ(h.Get("b"), "2");
  EXPECT_EQ(h.size(), 2u);
}

TEST(RequestTargetTest, DecodesPathAndKeepsRawForms) {
  struct Case {
    std::string target;
    std::string path, raw_path, raw_query;
  };
  const Case cases[] = {
      {"/frame/api/x", "/frame/api/x", "", ""},
      {"/shop/order?x=1&y=%20", "/shop/order", "", "x=1&y=%20"},
      {"/a%20b", "/a b", "", ""},                   // the standard escaping: no raw form kept
      {"/a%2Fb/c", "/a/b/c", "/a%2Fb/c", ""},       // an escaped slash keeps the raw form
      {"/%E4%B8%AD", "/\xE4\xB8\xAD", "", ""},
      {"/a+b", "/a+b", "", ""},
      {"/a?", "/a", "", ""},
      {"http://example.com/p/q?z", "/p/q", "", "z"},
      {"http://example.com", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request req;
    ASSERT_TRUE(SetRequestTarget(req, c.target));
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.raw_path, c.raw_path);
    EXPECT_EQ(req.raw_query, c.raw_query);
  }

  for (std::string bad : {"/a%zz", "/a%4", "a/b", "host:443", ""}) {
    SCOPED_TRACE(bad);
    Request req;
    EXPECT_FALSE(SetRequestTarget(req, bad));
  }
}

TEST(RequestTargetTest, EscapedPathPrefersTheFormAsSent) {
  Request req;
  ASSERT_TRUE(SetRequestTarget(req, "/a%2Fb/%7e"));
  EXPECT_EQ(req.EscapedPath(), "/a%2Fb/%7e");
  req.raw_path.clear();  // no raw form: the standard escaping
  req.path = "/x y/\xE4";
  EXPECT_EQ(req.EscapedPath(), "/x%20y/%E4");
  req.raw_path = "/other";  // a raw form that does not decode to the path is ignored
  EXPECT_EQ(req.EscapedPath(), "/x%20y/%E4");
}

TEST(CleanPathTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},           {"/", "/"},         {"//", "/"},          {"/a/b/", "/a/b"},
      {"/a//b", "/a/b"},   {"/a/./b", "/a/b"}, {"/a/../b", "/b"},    {"/../a", "/a"},
      {"/a/b/..", "/a"},   {"a/../..", ".."},  {"../../x", "../../x"}, {"/a/..", "/"},
      {"abc/./", "abc"},   {"/.", "/"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPath(in), want);
  }
}

TEST(ResponseTest, WriteErrorIsThePlainErrorForm) {
  Response resp;
  resp.headers.Set("Content-Length", "99");
  resp.headers.Set("Content-Type", "application/json; charset=utf-8");
  resp.body = "partial";
  resp.WriteError("读取请求体失败", 400);
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(resp.body, "读取请求体失败\n");
  EXPECT_EQ(resp.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(resp.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(resp.headers.Has("Content-Length"));

  resp.WriteNotFound();
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.body, "404 page not found\n");

  Response json;
  json.WriteJSON(201, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(json.status, 201);
  EXPECT_EQ(json.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(json.body, "{\"status\":\"ok\"}\n");
}

TEST(RedirectTest, Table) {
  struct Case {
    std::string method, path, url;
    int code;
    std::string location, content_type, body;
  };
  const Case cases[] = {
      {"GET", "/", "/frame/", 302, "/frame/", "text/html; charset=utf-8", "<a href=\"/frame/\">Found</a>.\n\n"},
      {"POST", "/", "/frame/", 302, "/frame/", "", ""},
      {"HEAD", "/x", "/y", 301, "/y", "text/html; charset=utf-8", ""},
      // Relative to the request's directory, cleaned, trailing slash kept.
      {"GET", "/a/b/c", "../d/", 301, "/a/d/", "text/html; charset=utf-8", "<a href=\"/a/d/\">Moved Permanently</a>.\n\n"},
      {"GET", "/a/b", "x?q=1&r=<", 301, "/a/x?q=1&r=<", "text/html; charset=utf-8",
       "<a href=\"/a/x?q=1&amp;r=&lt;\">Moved Permanently</a>.\n\n"},
      // A full URL is left as it is; non-ASCII bytes are escaped in Location.
      {"POST", "/", "http://h/\xE4", 307, "http://h/%e4", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " -> " + c.url);
    Request req;
    req.method = c.method;
    req.path = c.path;
    Response resp;
    Redirect(req, resp, c.url, c.code);
    EXPECT_EQ(resp.status, c.code);
    EXPECT_EQ(resp.headers.Get("Location"), c.location);
    EXPECT_EQ(resp.headers.Get("Content-Type"), c.content_type);
    EXPECT_EQ(resp.body, c.body);
  }

  // A reply that already has a content type gets no HTML body.
  Request req;
  req.method = "GET";
  req.path = "/";
  Response resp;
  resp.headers.Set("Content-Type", "text/plain");
  Redirect(req, resp, "/frame/", 302);
  EXPECT_EQ(resp.headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(resp.body, "");
}

}  // namespace
}  // namespace platform
