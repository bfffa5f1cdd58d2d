/*
 * Registers handlers under method and path patterns and picks the one that answers a request.
 * Patterns and request paths are reduced to the same canonical key, so a lookup is a few map
 * searches. Handle compares a new pattern with those already registered and refuses conflicts,
 * which lets Lookup stop at the first hit while going from the longest path to the shortest. Find
 * decides between handler, redirect, 405 and 404 without touching the request, and Serve carries
 * that decision out. StripPrefix is independent of the router and wraps a handler to work below a
 * path prefix.
 */
#include "platform/router.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace platform {

namespace {

// A request path cleaned the way routing sees it: rooted, no empty, "." or
// ".." elements, and a trailing slash kept when there was one.
std::string CleanRoutePath(std::string_view p) {
  if (p.empty()) return "/";
  // Declared outside the branch because p may become a view of it and is still read after
  // CleanPath.
  std::string rooted;
  if (p[0] != '/') {
    rooted = "/";
    rooted += p;
    p = rooted;
  }
  std::string np = CleanPath(p);
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

// The canonical form of a clean escaped path, used as the key of the route
// maps: each segment percent-decoded (kept as sent when that fails), with
// "%" and "/" inside a segment written as %25 and %2F again, so that a
// decoded "/" cannot be taken for a separator. Paths without "%" are their
// own key.
std::string CanonicalKey(std::string_view path) {
  if (path.find('%') == std::string_view::npos) return std::string(path);
  std::string key;
  key.reserve(path.size());
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    auto decoded = UnescapePath(seg);
    std::string_view text = decoded ? std::string_view(*decoded) : seg;
    for (char c : text) {
      if (c == '%') {
        key += "%25";
      } else if (c == '/') {
        key += "%2F";
      } else {
        key += c;
      }
    }
    // The check comes after the segment is copied, so a path ending in "/" yields a last empty
    // segment and its key keeps the trailing slash. "/%61/" becomes "/a/".
    if (slash == std::string_view::npos) break;
    key += '/';
    start = slash + 1;
  }
  return key;
}

// How the requests matched by a first pattern stand to those of a second. kOverlaps means that
// they share some requests while each also matches others; it arises only in Combine, from a
// method and a path that point in opposite directions.
enum class Relation { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

Relation Inverse(Relation r) {
  switch (r) {
    case Relation::kMoreGeneral: return Relation::kMoreSpecific;
    case Relation::kMoreSpecific: return Relation::kMoreGeneral;
    default: return r;
  }
}

// How the requests matched by the first method set relate to the second's.
Relation CompareMethods(std::string_view m1, std::string_view m2) {
  // Equality is tested first so that two patterns without a method are equivalent rather than one
  // being more general.
  if (m1 == m2) return Relation::kEquivalent;
  if (m1.empty()) return Relation::kMoreGeneral;
  if (m2.empty()) return Relation::kMoreSpecific;
  if (m1 == "GET" && m2 == "HEAD") return Relation::kMoreGeneral;
  if (m1 == "HEAD" && m2 == "GET") return Relation::kMoreSpecific;
  return Relation::kDisjoint;
}

// The same for two canonical path keys (a subtree's ends in "/").
Relation ComparePaths(std::string_view k1, bool subtree1, std::string_view k2, bool subtree2) {
  if (k1 == k2 && subtree1 == subtree2) return Relation::kEquivalent;
  if (subtree1 && subtree2) {
    // Subtree keys end in "/", so a prefix test respects segment borders: "/a/b/" lies within
    // "/a/", but "/ab/" does not. For the same reason the exact path "/a" is disjoint from the
    // subtree "/a/", and both may be registered.
    if (k1.starts_with(k2)) return Relation::kMoreSpecific;
    if (k2.starts_with(k1)) return Relation::kMoreGeneral;
    return Relation::kDisjoint;
  }
  if (!subtree1 && subtree2) return k1.starts_with(k2) ? Relation::kMoreSpecific : Relation::kDisjoint;
  if (subtree1 && !subtree2) return k2.starts_with(k1) ? Relation::kMoreGeneral : Relation::kDisjoint;
  return Relation::kDisjoint;
}

Relation Combine(Relation methods, Relation paths) {
  switch (methods) {
    case Relation::kEquivalent: return paths;
    case Relation::kDisjoint: return Relation::kDisjoint;
    case Relation::kOverlaps: return paths == Relation::kDisjoint ? Relation::kDisjoint : Relation::kOverlaps;
    case Relation::kMoreGeneral:
    case Relation::kMoreSpecific:
      if (paths == Relation::kEquivalent) return methods;
      // "GET /a/" against "/a/b" is narrower by method but wider by path, so neither contains the
      // other. "GET /a/b" against "/a/" is narrower in both and stays kMoreSpecific.
      if (paths == Inverse(methods)) return Relation::kOverlaps;
      return paths;
  }
  return Relation::kDisjoint;
}

[[noreturn]] void Refuse(std::string_view pattern, std::string_view why) {
  throw std::logic_error(fmt::format("parsing \"{}\": {}", pattern, why));
}

}  // namespace

// All checks run before the route lists are changed, so a refused pattern leaves the router as it
// was.
void Router::Handle(std::string_view pattern, Handler handler) {
  if (pattern.empty()) throw std::logic_error("http: invalid pattern");
  if (!handler) throw std::logic_error("http: nil handler");

  auto route = std::make_unique<Route>();
  route->pattern.assign(pattern);
  std::string_view path = pattern;
  if (auto sp = pattern.find_first_of(" \t"); sp != std::string_view::npos) {
    std::string_view method = pattern.substr(0, sp);
    if (method.empty() || !std::all_of(method.begin(), method.end(), IsTokenChar)) {
      Refuse(pattern, fmt::format("invalid method \"{}\"", method));
    }
    route->method.assign(method);
    path = pattern.substr(sp + 1);
    while (!path.empty() && (path[0] == ' ' || path[0] == '\t')) path.remove_prefix(1);
  }
  auto slash = path.find('/');
  if (slash == std::string_view::npos) Refuse(pattern, "host/path missing /");
  // Text before the first slash would be a host. Past this point the path starts with "/", so it
  // is not empty when back() is called below.
  if (slash != 0) Refuse(pattern, "patterns with a host are not supported");
  if (path.find('{') != std::string_view::npos) Refuse(pattern, "wildcard segments are not supported");
  if (!route->method.empty() && route->method != "CONNECT" && path != CleanRoutePath(path)) {
    Refuse(pattern, "non-CONNECT pattern with unclean path can never match");
  }
  route->subtree = path.back() == '/';
  route->key = CanonicalKey(path);

  // The new route is compared with all earlier ones, not just those under its key, because a
  // conflict can lie between a subtree and a path below it. Refusing equivalents also keeps each
  // key to one route per method.
  for (const auto& other : routes_) {
    Relation rel = Combine(CompareMethods(route->method, other->method),
                           ComparePaths(route->key, route->subtree, other->key, other->subtree));
    if (rel == Relation::kEquivalent) {
      throw std::logic_error(fmt::format("pattern \"{}\" conflicts with pattern \"{}\": {} matches the same requests as {}",
                                         route->pattern, other->pattern, route->pattern, other->pattern));
    }
    if (rel == Relation::kOverlaps) {
      throw std::logic_error(fmt::format(
          "pattern \"{}\" conflicts with pattern \"{}\": both match some requests, but neither is more specific",
          route->pattern, other->pattern));
    }
  }

  route->handler = std::move(handler);
  auto& index = route->subtree ? subtree_ : exact_;
  // The maps hold plain pointers to routes owned by routes_. Each Route is allocated on its own,
  // so these pointers stay valid when routes_ grows.
  index[route->key].push_back(route.get());
  routes_.push_back(std::move(route));
}

const Router::Route* Router::BestForMethod(const RouteList& routes, std::string_view method) {
  const Route* best = nullptr;
  // A score of 0 means the route does not serve the method, and the strict comparison below never
  // selects it. For HEAD, a "GET" route scores 2 and beats a route without a method, which scores
  // 1.
  int best_score = 0;
  for (const Route* r : routes) {
    int score = 0;
    if (r->method == method) {
      score = 3;
    } else if (method == "HEAD" && r->method == "GET") {
      score = 2;
    } else if (r->method.empty()) {
      score = 1;
    }
    if (score > best_score) {
      best = r;
      best_score = score;
    }
  }
  return best;
}

const Router::Route* Router::Lookup(std::string_view method, std::string_view key) const {
  if (auto it = exact_.find(key); it != exact_.end()) {
    // An exact path without a route for this method does not end the search. With "POST /a/b" and
    // "/a/" registered, a GET of /a/b goes on to the subtree.
    if (const Route* r = BestForMethod(it->second, method)) return r;
  }
  // Subtrees from the longest prefix to "/".
  for (std::size_t end = key.size(); end > 0;) {
    // For "/a/b" this tries "/a/" and then "/". A key that ends in "/" is tried whole first, since
    // the search starts at its last character. Moving end to the slash found shortens each round,
    // and the loop stops at 0 before end - 1 could wrap.
    std::size_t slash = key.rfind('/', end - 1);
    if (slash == std::string_view::npos) break;
    if (auto it = subtree_.find(key.substr(0, slash + 1)); it != subtree_.end()) {
      if (const Route* r = BestForMethod(it->second, method)) return r;
    }
    end = slash;
  }
  return nullptr;
}

// Takes the same walk as Lookup but collects from all levels instead of stopping at a match. A
// method can be added more than once; Find removes the duplicates.
void Router::MatchingMethods(std::string_view key, std::vector<std::string>& methods) const {
  auto collect = [&](const RouteList& routes) {
    for (const Route* r : routes) {
      if (!r->method.empty()) methods.push_back(r->method);
    }
  };
  if (auto it = exact_.find(key); it != exact_.end()) collect(it->second);
  for (std::size_t end = key.size(); end > 0;) {
    std::size_t slash = key.rfind('/', end - 1);
    if (slash == std::string_view::npos) break;
    if (auto it = subtree_.find(key.substr(0, slash + 1)); it != subtree_.end()) collect(it->second);
    end = slash;
  }
}

Router::Match Router::Find(std::string_view method, std::string_view escaped_path, std::string_view raw_query) const {
  Match m;
  auto with_query = [&](std::string location) {
    if (!raw_query.empty()) {
      location += '?';
      location += raw_query;
    }
    return location;
  };

  const std::string clean = CleanRoutePath(escaped_path);
  const std::string key = CanonicalKey(clean);
  const Route* route = Lookup(method, key);
  // A subtree counts as exact only at its own root. If "/a/" and "/a/b/" are registered, a request
  // for "/a/b" is found under "/a/" but is not exact, so the check below can send it to "/a/b/".
  const bool exact = route != nullptr && (!route->subtree || route->key == key);

  // "/a" with only the subtree "/a/" serving it exactly: add the slash.
  if (!exact && !key.ends_with('/')) {
    std::string slashed = key + "/";
    const Route* sub = Lookup(method, slashed);
    // Lookup may fall back to a shorter subtree such as "/", so the key must be compared too. The
    // lookup also respects the method: a POST of "/a" with only "GET /a/" registered is not
    // redirected and ends in a 405.
    if (sub != nullptr && sub->subtree && sub->key == slashed) {
      auto decoded = UnescapePath(escaped_path);
      m.kind = Match::Kind::kRedirect;
      m.location = with_query(EscapePath(CleanRoutePath(decoded ? *decoded : std::string(escaped_path)) + "/"));
      return m;
    }
  }
  // This follows the slash check so that a path needing both corrections gets one redirect. It
  // precedes the route check, so an unclean path is redirected even when nothing matches the clean
  // one.
  if (clean != escaped_path) {
    m.kind = Match::Kind::kRedirect;
    m.location = with_query(clean);
    return m;
  }
  if (route != nullptr) {
    m.kind = Match::Kind::kFound;
    // Points into the Route, so the Match must not be used after the router is gone.
    m.handler = &route->handler;
    m.pattern = route->pattern;
    return m;
  }

  std::vector<std::string> methods;
  MatchingMethods(key, methods);
  if (!key.ends_with('/')) MatchingMethods(key + "/", methods);
  // A "GET" route also answers HEAD, so GET and POST give "GET, HEAD, POST". Sorting must come
  // before std::unique, which drops only adjacent duplicates, such as a HEAD registered by itself.
  if (std::find(methods.begin(), methods.end(), "GET") != methods.end()) methods.emplace_back("HEAD");
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  if (!methods.empty()) {
    m.kind = Match::Kind::kMethodNotAllowed;
    for (const auto& name : methods) {
      if (!m.allow.empty()) m.allow += ", ";
      m.allow += name;
    }
    return m;
  }
  m.kind = Match::Kind::kNotFound;
  return m;
}

void Router::Serve(Request& req, Response& resp) const {
  Match m = Find(req.method, req.EscapedPath(), req.raw_query);
  switch (m.kind) {
    case Match::Kind::kFound:
      (*m.handler)(req, resp);
      return;
    case Match::Kind::kRedirect:
      Redirect(req, resp, m.location, 301);
      return;
    case Match::Kind::kMethodNotAllowed:
      resp.headers.Set("Allow", m.allow);
      resp.WriteError(StatusText(405), 405);
      return;
    case Match::Kind::kNotFound:
      resp.WriteNotFound();
      return;
  }
}

Handler StripPrefix(std::string prefix, Handler handler) {
  if (prefix.empty()) return handler;
  return [prefix = std::move(prefix), handler = std::move(handler)](Request& req, Response& resp) {
    // The raw path, when present, must carry the prefix literally as well. With prefix "/admin", a
    // raw path "/%61dmin" gets the 404 even though it decodes to "/admin".
    if (!req.path.starts_with(prefix) || (!req.raw_path.empty() && !req.raw_path.starts_with(prefix))) {
      resp.WriteNotFound();
      return;
    }
    // The wrapped handler sees the shortened paths; the caller gets the
    // request back as it was, even when the handler throws.
    struct Restore {
      Request& req;
      std::string path;
      std::string raw_path;
      // Only the two paths are put back, dropping whatever the handler wrote to them; its other
      // changes to the request remain.
      ~Restore() {
        req.path = std::move(path);
        req.raw_path = std::move(raw_path);
      }
    } restore{req, req.path, req.raw_path};
    req.path.erase(0, prefix.size());
    if (!req.raw_path.empty()) req.raw_path.erase(0, prefix.size());
    handler(req, resp);
  };
}

}  // namespace platform
