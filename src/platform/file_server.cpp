#include "platform/file_server.h"

#include <string>
#include <string_view>

namespace platform {

namespace {

// The last element of a slash-separated path, trailing slashes ignored;
// "/" for a path of slashes only, "." for "".
std::string_view PathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  if (p.empty()) return "/";
  return p;
}

// A 301 to a location relative to the request's own path (so it stays
// right below a stripped prefix), keeping the query. No body.
void LocalRedirect(const Request& req, Response& resp, std::string location) {
  if (!req.raw_query.empty()) {
    location += '?';
    location += req.raw_query;
  }
  resp.headers.Set("Location", location);
  resp.status = 301;
  resp.body.clear();
}

}  // namespace

void FileServer::Serve(Request& req, Response& resp) const {
  std::string url = req.path;
  if (url.empty() || url[0] != '/') url.insert(0, "/");

  if (url.ends_with("/index.html")) {
    LocalRedirect(req, resp, "./");
    return;
  }

  const std::string name = CleanPath(url);  // rooted, so it starts with "/"
  const std::string_view rel = std::string_view(name).substr(1);
  const EmbeddedFile* file = rel.empty() ? nullptr : dir_.Find(rel);
  const bool is_dir = file == nullptr && dir_.IsDir(rel);
  if (file == nullptr && !is_dir) {
    resp.WriteNotFound();
    return;
  }

  // Canonical form: a directory ends in "/", a file does not.
  if (is_dir && url.back() != '/') {
    LocalRedirect(req, resp, std::string(PathBase(url)) + "/");
    return;
  }
  if (!is_dir && url.back() == '/') {
    std::string_view base = PathBase(url);
    if (base == "/" || base == ".") base = {};
    LocalRedirect(req, resp, "../" + std::string(base));
    return;
  }

  if (is_dir) {
    std::string index = rel.empty() ? std::string("index.html") : std::string(rel) + "/index.html";
    file = dir_.Find(index);
    if (file == nullptr) {
      resp.WriteNotFound();
      return;
    }
  }

  std::string_view type = file->content_type.empty() ? ContentTypeForPath(file->path) : file->content_type;
  resp.headers.Set("Content-Type", type);
  resp.status = 200;
  resp.body.assign(file->data);
}

}  // namespace platform
