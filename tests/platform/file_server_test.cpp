// Tests of the static file server over a small tree built here: index pages,
// the canonical-slash redirects, the index.html redirect, content types, 404,
// and serving below a stripped prefix.
#include "platform/file_server.h"

#include <gtest/gtest.h>

#include "platform/router.h"

namespace platform {
namespace {

constexpr EmbeddedFile kFiles[] = {
    {"admin/app.js", "console.log('admin')", "text/javascript; charset=utf-8"},
    {"admin/index.html", "<html>admin</html>", "text/html; charset=utf-8"},
    {"app.js", "export const a = 1;", "text/javascript; charset=utf-8"},
    {"assets/logo.bin", "\x01\x02", ""},  // no type of its own: taken from the name
    {"index.html", "<html><head></head>root</html>", "text/html; charset=utf-8"},
    {"nodir/x.css", "p{}", "text/css; charset=utf-8"},
};

struct Case {
  std::string method, target;
  int status;
  std::string location, content_type, body;
};

void Check(const Handler& h, const Case& c) {
  SCOPED_TRACE(c.method + " " + c.target);
  Request req;
  req.method = c.method;
  ASSERT_TRUE(SetRequestTarget(req, c.target));
  Response resp;
  h(req, resp);
  EXPECT_EQ(resp.status, c.status);
  EXPECT_EQ(resp.headers.Get("Location"), c.location);
  EXPECT_EQ(resp.headers.Get("Content-Type"), c.content_type);
  EXPECT_EQ(resp.body, c.body);
}

TEST(FileServerTest, Table) {
  const std::string kHtml = "text/html; charset=utf-8";
  const std::string kJs = "text/javascript; charset=utf-8";
  const std::string kPlain = "text/plain; charset=utf-8";
  const Case cases[] = {
      {"GET", "/", 200, "", kHtml, "<html><head></head>root</html>"},
      {"POST", "/", 200, "", kHtml, "<html><head></head>root</html>"},  // any method
      {"GET", "/app.js", 200, "", kJs, "export const a = 1;"},
      {"GET", "/admin/", 200, "", kHtml, "<html>admin</html>"},
      {"GET", "/admin/app.js", 200, "", kJs, "console.log('admin')"},
      {"GET", "/admin/../app.js", 200, "", kJs, "export const a = 1;"},
      {"GET", "/assets/logo.bin", 200, "", std::string(ContentTypeForPath("logo.bin")), "\x01\x02"},
      // A directory without its slash, relative so it works below a prefix.
      {"GET", "/admin", 301, "admin/", "", ""},
      {"GET", "/admin?x=1", 301, "admin/?x=1", "", ""},
      // index.html goes to its directory.
      {"GET", "/index.html", 301, "./", "", ""},
      {"GET", "/admin/index.html?q", 301, "./?q", "", ""},
      // A file with a trailing slash.
      {"GET", "/app.js/", 301, "../app.js", "", ""},
      // Missing things, and a directory without an index (never listed).
      {"GET", "/missing.js", 404, "", kPlain, "404 page not found\n"},
      {"GET", "/admin/missing/", 404, "", kPlain, "404 page not found\n"},
      {"GET", "/nodir/", 404, "", kPlain, "404 page not found\n"},
      {"GET", "/app.js/x", 404, "", kPlain, "404 page not found\n"},
  };
  Handler h = FileServer(EmbeddedDir(kFiles));
  for (const auto& c : cases) Check(h, c);
}

TEST(FileServerTest, ServesBelowAStrippedPrefix) {
  Handler h = StripPrefix("/frame/_plugins/demo", FileServer(EmbeddedDir(kFiles)));
  const Case cases[] = {
      {"GET", "/frame/_plugins/demo/", 200, "", "text/html; charset=utf-8", "<html><head></head>root</html>"},
      {"GET", "/frame/_plugins/demo/admin/app.js", 200, "", "text/javascript; charset=utf-8",
       "console.log('admin')"},
      {"GET", "/frame/_plugins/demo/admin", 301, "admin/", "", ""},
      {"GET", "/frame/_plugins/demox", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) Check(h, c);

  // An empty tree has nothing, not even a root.
  Handler empty = FileServer(EmbeddedDir());
  Check(empty, {"GET", "/", 404, "", "text/plain; charset=utf-8", "404 page not found\n"});
}

}  // namespace
}  // namespace platform
