// The live endpoints of running applications: each endpoint's handler under
// its key ("POST /app/handler"), and per application the keys its start
// registered, so that its stop removes exactly those, also of handlers
// renamed or removed since.
//
// The table is part of the App's state and guarded by the App's lock: Add
// and the removals need it exclusively, Find needs it in either mode.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace core {

struct Handler;

// One live endpoint: what serves it, and the handler whose flow it runs.
struct Endpoint {
  // Shared, so that a request served later, by a worker, keeps it.
  std::shared_ptr<const platform::Handler> serve;
  std::shared_ptr<Handler> handler;
};

class RuntimeTable {
 public:
  // Registers (or replaces) the endpoint under `key` for the application.
  void Add(const std::string& applicationID, const std::string& key, platform::Handler serve,
           std::shared_ptr<Handler> handler);
  // Removes one endpoint the application registered; false when it had
  // registered none under `key` (then nothing changes).
  bool Remove(const std::string& applicationID, const std::string& key);
  // Removes every endpoint the application registered and returns their
  // keys (none: an empty set).
  std::set<std::string> RemoveAll(const std::string& applicationID);
  // The endpoint registered under the key, or nullptr.
  const Endpoint* Find(std::string_view key) const;

 private:
  std::map<std::string, Endpoint, std::less<>> routes_;
  std::map<std::string, std::set<std::string>, std::less<>> keys_;  // by application ID
};

}  // namespace core
