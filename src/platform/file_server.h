// Serves a tree of embedded files over HTTP, the way a static file server
// does for a directory on disk:
//   - "/" and "/dir/" are answered with that directory's index.html;
//   - a directory asked for without its trailing slash is redirected (301)
//     to add it ("dir/", relative, so it keeps working below a stripped
//     prefix);
//   - ".../index.html" is redirected (301) to "./", its directory;
//   - a file asked for with a trailing slash is redirected to drop it;
//   - a file is served with status 200 and the content type of its name;
//   - anything else, a directory without index.html included, is the plain
//     404 "404 page not found" (directories are never listed).
// Every method is answered alike. Embedded files have no modification time,
// so no Last-Modified or conditional handling is done, and ranges are not
// served.
//
// The tree is constant data, so one FileServer may serve any number of
// threads at once.
#pragma once

#include "platform/embedded_files.h"
#include "platform/http.h"

namespace platform {

class FileServer {
 public:
  explicit FileServer(EmbeddedDir dir) : dir_(dir) {}

  void Serve(Request& req, Response& resp) const;
  // So that a FileServer is itself a Handler.
  void operator()(Request& req, Response& resp) const { Serve(req, resp); }

 private:
  EmbeddedDir dir_;
};

}  // namespace platform
