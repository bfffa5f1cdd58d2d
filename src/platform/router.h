// Request routing by method and path, and prefix stripping for mounted
// sub-trees.
//
// A pattern is "[METHOD ]PATH":
//   "/a/b"        every method, exactly the path /a/b
//   "/a/"         every method, /a/ and every path below it (a subtree)
//   "POST /a/b"   only POST at /a/b; "GET /x" also answers HEAD
// When several patterns match a request the most specific one wins, whatever
// the registration order: a longer path beats a shorter one (an exact path
// beats any subtree containing it, a longer subtree a shorter one), then a
// pattern with the request's method beats "GET" for a HEAD, which beats a
// pattern without a method. Two patterns that could both match a request
// without one being more specific conflict (e.g. "GET /a/" and "/a/b"), and
// so do two equal ones: registering the second is refused.
//
// Serving a request:
//   - the path is cleaned first ("//", "/./", "/../" removed); a request
//     whose path was unclean is redirected (301) to the clean path;
//   - a path "/a" that only a subtree "/a/" would serve exactly is
//     redirected (301) to "/a/";
//   - a path that patterns match only for other methods gets
//     405 "Method Not Allowed" with an Allow header listing those methods;
//   - anything else unmatched gets the plain 404 "404 page not found".
// Matching compares path segments after percent-decoding each segment, so an
// escaped "/" ("%2F") stays inside its segment.
//
// A Router is filled once and then only read: Find and Serve may run on any
// number of threads at once, Handle may not run beside them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"

namespace platform {

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `handler` under `pattern`. Throws std::logic_error when the
  // pattern is malformed (empty, no leading "/", an invalid method, a
  // wildcard "{...}", an unclean path with a method), when the handler is
  // empty, or when the pattern equals or conflicts with one registered
  // before.
  void Handle(std::string_view pattern, Handler handler);

  struct Match {
    enum class Kind { kFound, kRedirect, kMethodNotAllowed, kNotFound };
    Kind kind = Kind::kNotFound;
    const Handler* handler = nullptr;  // kFound: the matched route's handler
    std::string pattern;               // kFound: the matched pattern as registered
    std::string location;              // kRedirect: where to (301)
    std::string allow;                 // kMethodNotAllowed: "GET, HEAD, POST"
  };

  // Pure lookup: what Serve would do for `method` at `escaped_path` (the
  // request path in escaped form, Request::EscapedPath()); `raw_query` is
  // carried into redirect locations.
  Match Find(std::string_view method, std::string_view escaped_path, std::string_view raw_query = {}) const;

  // Routes the request: calls the matched handler, or answers the redirect,
  // the 405 or the 404.
  void Serve(Request& req, Response& resp) const;

 private:
  struct Route {
    std::string pattern;
    std::string method;  // "" for every method
    std::string key;     // canonical path; a subtree's ends in "/"
    bool subtree = false;
    Handler handler;
  };
  // Routes sharing one key, at most one per method.
  using RouteList = std::vector<const Route*>;

  // The route of `routes` that serves `method` best, or nullptr.
  static const Route* BestForMethod(const RouteList& routes, std::string_view method);
  // The most specific route matching `method` at the canonical path `key`.
  const Route* Lookup(std::string_view method, std::string_view key) const;
  // Adds to `methods` every method a method-qualified route serves at `key`.
  void MatchingMethods(std::string_view key, std::vector<std::string>& methods) const;

  std::vector<std::unique_ptr<Route>> routes_;  // registration order
  std::map<std::string, RouteList, std::less<>> exact_;
  std::map<std::string, RouteList, std::less<>> subtree_;
};

// A handler that serves requests whose path starts with `prefix` by calling
// `handler` with the prefix removed from the path (and from the raw path,
// when there is one). A request without the prefix gets the plain 404. The
// request's paths are restored after `handler` returns.
Handler StripPrefix(std::string prefix, Handler handler);

}  // namespace platform
