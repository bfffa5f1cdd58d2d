// Tests of the router.
//   - Matching table: exact and subtree patterns, methods (GET also serves
//     HEAD), most specific wins in either registration order, 301 to the
//     subtree root and to the clean path, 405 with Allow, 404.
//   - Serve: the replies for a redirect, a 405 and a 404.
//   - Registration refusals: duplicates, conflicts, malformed patterns.
//   - StripPrefix.
#include "platform/router.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

using Kind = Router::Match::Kind;

// Patterns shaped like the server's route table, from general to specific.
const std::vector<std::string> kPatterns = {
    "/frame/",
    "/frame/_plugins/demo/",
    "/frame/_plugins/demo/api/",
    "POST /frame/api/chart/chartjson",
    "POST /frame/api/runtime/step/init",
    "GET /x",
    "POST /only-post",
    "POST /sub/",
    "/enc/a%2Fb",
};

Handler Named(std::string name) {
  return [name](Request&, Response& resp) { resp.body = name; };
}

void Fill(Router& r, bool reversed) {
  std::vector<std::string> patterns = kPatterns;
  if (reversed) std::reverse(patterns.begin(), patterns.end());
  for (const auto& p : patterns) r.Handle(p, Named(p));
}

TEST(RouterTest, FindTable) {
  struct Case {
    std::string method, path, query;
    Kind kind;
    std::string want;  // pattern, location or Allow
  };
  const Case cases[] = {
      {"POST", "/frame/api/chart/chartjson", "", Kind::kFound, "POST /frame/api/chart/chartjson"},
      // Another method at a designer path, and an unknown designer path, reach the console.
      {"GET", "/frame/api/chart/chartjson", "", Kind::kFound, "/frame/"},
      {"POST", "/frame/api/no-such-route", "", Kind::kFound, "/frame/"},
      {"POST", "/frame/api/runtime/step/init", "", Kind::kFound, "POST /frame/api/runtime/step/init"},
      {"GET", "/frame/", "", Kind::kFound, "/frame/"},
      {"GET", "/frame/apps/42", "", Kind::kFound, "/frame/"},
      // A longer subtree beats a shorter one.
      {"POST", "/frame/_plugins/demo/api/config/get", "", Kind::kFound, "/frame/_plugins/demo/api/"},
      {"GET", "/frame/_plugins/demo/app.js", "", Kind::kFound, "/frame/_plugins/demo/"},
      {"GET", "/frame/_plugins/demo/api", "", Kind::kRedirect, "/frame/_plugins/demo/api/"},
      // A subtree root asked without its slash.
      {"GET", "/frame", "", Kind::kRedirect, "/frame/"},
      {"POST", "/frame", "a=1", Kind::kRedirect, "/frame/?a=1"},
      {"GET", "/frame/_plugins/demo", "", Kind::kRedirect, "/frame/_plugins/demo/"},
      // Unclean paths go to the clean path, query kept.
      {"GET", "//frame/./a/../b", "", Kind::kRedirect, "/frame/b"},
      {"POST", "/frame//api/x", "q=1", Kind::kRedirect, "/frame/api/x?q=1"},
      {"GET", "/../x", "", Kind::kRedirect, "/x"},
      // Methods.
      {"GET", "/x", "", Kind::kFound, "GET /x"},
      {"HEAD", "/x", "", Kind::kFound, "GET /x"},
      {"POST", "/x", "", Kind::kMethodNotAllowed, "GET, HEAD"},
      {"POST", "/only-post", "", Kind::kFound, "POST /only-post"},
      {"GET", "/only-post", "", Kind::kMethodNotAllowed, "POST"},
      {"post", "/only-post", "", Kind::kMethodNotAllowed, "POST"},  // methods are case-sensitive
      // A method-qualified subtree redirects only its own method.
      {"POST", "/sub", "", Kind::kRedirect, "/sub/"},
      {"POST", "/sub/deep", "", Kind::kFound, "POST /sub/"},
      {"GET", "/sub", "", Kind::kMethodNotAllowed, "POST"},
      // Segments compare decoded, but an escaped slash stays in its segment.
      {"GET", "/enc/a%2fb", "", Kind::kFound, "/enc/a%2Fb"},
      {"GET", "/enc/a/b", "", Kind::kNotFound, ""},
      {"GET", "/nothing", "", Kind::kNotFound, ""},
      {"GET", "/", "", Kind::kNotFound, ""},
      {"POST", "/frame/x/", "", Kind::kFound, "/frame/"},
  };
  for (bool reversed : {false, true}) {
    Router r;
    Fill(r, reversed);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.path + (reversed ? " (reversed)" : ""));
      Router::Match m = r.Find(c.method, c.path, c.query);
      EXPECT_EQ(m.kind, c.kind);
      switch (c.kind) {
        case Kind::kFound:
          EXPECT_EQ(m.pattern, c.want);
          ASSERT_NE(m.handler, nullptr);
          break;
        case Kind::kRedirect: EXPECT_EQ(m.location, c.want); break;
        case Kind::kMethodNotAllowed: EXPECT_EQ(m.allow, c.want); break;
        case Kind::kNotFound: break;
      }
    }
  }
}

TEST(RouterTest, ServeAnswersRedirectsMethodErrorsAndNotFound) {
  Router r;
  Fill(r, false);
  auto serve = [&](std::string method, std::string target) {
    Request req;
    req.method = method;
    EXPECT_TRUE(SetRequestTarget(req, target));
    Response resp;
    r.Serve(req, resp);
    return resp;
  };

  Response found = serve("POST", "/frame/api/chart/chartjson");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, "POST /frame/api/chart/chartjson");

  Response moved = serve("GET", "/frame?x=1");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers.Get("Location"), "/frame/?x=1");
  EXPECT_EQ(moved.body, "<a href=\"/frame/?x=1\">Moved Permanently</a>.\n\n");

  Response not_allowed = serve("DELETE", "/x");
  EXPECT_EQ(not_allowed.status, 405);
  EXPECT_EQ(not_allowed.headers.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(not_allowed.body, "Method Not Allowed\n");
  EXPECT_EQ(not_allowed.headers.Get("Content-Type"), "text/plain; charset=utf-8");

  Response missing = serve("GET", "/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.headers.Get("X-Content-Type-Options"), "nosniff");

  // An escaped unclean path is redirected without escaping it twice.
  Response unclean = serve("GET", "/frame//a%20b");
  EXPECT_EQ(unclean.status, 301);
  EXPECT_EQ(unclean.headers.Get("Location"), "/frame/a%20b");
}

TEST(RouterTest, RefusesDuplicateConflictingAndMalformedPatterns) {
  struct Case {
    std::vector<std::string> first;
    std::string pattern;
    std::string message_part;
  };
  const Case cases[] = {
      {{"/frame/"}, "/frame/", "matches the same requests as"},
      {{"POST /frame/api/x"}, "POST /frame/api/x", "matches the same requests as"},
      {{"GET /a/"}, "/a/b", "neither is more specific"},
      {{"/a/b"}, "GET /a/", "neither is more specific"},
      {{}, "", "invalid pattern"},
      {{}, "frame", "missing /"},
      {{}, "example.com/x", "host"},
      {{}, "PO(ST /x", "invalid method"},
      {{}, "POST /a/../b", "unclean path"},
      {{}, "/a/{id}", "wildcard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Router r;
    for (const auto& p : c.first) r.Handle(p, Named(p));
    try {
      r.Handle(c.pattern, Named(c.pattern));
      ADD_FAILURE() << "registered";
    } catch (const std::logic_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }

  Router r;
  EXPECT_THROW(r.Handle("/x", Handler()), std::logic_error);
  // These live side by side.
  for (std::string p : {"GET /x", "HEAD /x", "POST /x", "/y/", "/y/z"}) {
    EXPECT_NO_THROW(r.Handle(p, Named(p))) << p;
  }
  EXPECT_EQ(r.Find("HEAD", "/x").pattern, "HEAD /x");
  EXPECT_EQ(r.Find("GET", "/x").pattern, "GET /x");
  EXPECT_EQ(r.Find("PUT", "/x").allow, "GET, HEAD, POST");
  EXPECT_EQ(r.Find("PUT", "/y/q").pattern, "/y/");
  EXPECT_EQ(r.Find("PUT", "/y/z").pattern, "/y/z");
}

TEST(StripPrefixTest, ShortensBothPathsAndRestoresThem) {
  std::string seen_path, seen_raw;
  Handler inner = [&](Request& req, Response&) {
    seen_path = req.path;
    seen_raw = req.raw_path;
  };
  Handler h = StripPrefix("/frame/_plugins/demo/api", inner);

  Request req;
  req.method = "POST";
  ASSERT_TRUE(SetRequestTarget(req, "/frame/_plugins/demo/api/a%2Fb"));
  Response resp;
  h(req, resp);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(seen_path, "/a/b");
  EXPECT_EQ(seen_raw, "/a%2Fb");
  EXPECT_EQ(req.path, "/frame/_plugins/demo/api/a/b");
  EXPECT_EQ(req.raw_path, "/frame/_plugins/demo/api/a%2Fb");

  ASSERT_TRUE(SetRequestTarget(req, "/frame/_plugins/demo/api/config/get"));
  h(req, resp);
  EXPECT_EQ(seen_path, "/config/get");
  EXPECT_EQ(seen_raw, "");

  // Without the prefix, also when only the raw form lacks it.
  for (std::string target : {"/frame/other", "/frame/_plugins/dem%6f/api/x"}) {
    SCOPED_TRACE(target);
    seen_path = "untouched";
    ASSERT_TRUE(SetRequestTarget(req, target));
    Response missing;
    h(req, missing);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");
    EXPECT_EQ(seen_path, "untouched");
  }

  // The request gets its path back even when the handler throws.
  Handler throwing = StripPrefix("/p", [](Request&, Response&) { throw std::runtime_error("boom"); });
  ASSERT_TRUE(SetRequestTarget(req, "/p/q"));
  EXPECT_THROW(throwing(req, resp), std::runtime_error);
  EXPECT_EQ(req.path, "/p/q");
}

}  // namespace
}  // namespace platform
