/*
 * Keeps a route map for lookups in step with a key set per application, which the removals consult
 * to decide what to erase.
 */
#include "core/runtime_table.h"

#include <utility>

namespace core {

void RuntimeTable::Add(const std::string& applicationID, const std::string& key, platform::Handler serve,
                       std::shared_ptr<Handler> handler) {
  routes_[key] = Endpoint{std::make_shared<const platform::Handler>(std::move(serve)), std::move(handler)};
  keys_[applicationID].insert(key);
}

bool RuntimeTable::Remove(const std::string& applicationID, const std::string& key) {
  auto it = keys_.find(applicationID);
  // The erase is also the ownership test: for a key not in this application's set, routes_ stays
  // untouched.
  if (it == keys_.end() || it->second.erase(key) == 0) return false;
  routes_.erase(key);
  return true;
}

std::set<std::string> RuntimeTable::RemoveAll(const std::string& applicationID) {
  auto it = keys_.find(applicationID);
  if (it == keys_.end()) return {};
  // Moved out first, since erasing the entry destroys its set.
  std::set<std::string> keys = std::move(it->second);
  keys_.erase(it);
  for (const std::string& key : keys) routes_.erase(key);
  return keys;
}

const Endpoint* RuntimeTable::Find(std::string_view key) const {
  auto it = routes_.find(key);
  // Points into the map: adding other keys keeps it valid, removing this one does not.
  return it == routes_.end() ? nullptr : &it->second;
}

}  // namespace core
