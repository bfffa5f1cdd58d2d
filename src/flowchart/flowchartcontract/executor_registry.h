// ExecutorRegistry: the executor factories by plug-in name, through which
// flowcharts make and restore their nodes' executors.
//
// Filled once during start-up on one thread, before any request is served,
// and only read afterwards; concurrent reads need no lock. There is no
// removal.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "flowchart/flowchartcontract/executor.h"
#include "platform/error.h"

namespace flowchart::flowchartcontract {

struct registryEntry {
  std::shared_ptr<ExecutorFactory> Factory;
  std::string PluginName;
};

// The parts of a menu path: split at every "/", each part trimmed of white
// space, empty parts dropped ("" and " / " have none).
std::vector<std::string> splitCategory(std::string_view category);

class ExecutorRegistry {
 public:
  ExecutorRegistry() = default;
  ExecutorRegistry(const ExecutorRegistry&) = delete;
  ExecutorRegistry& operator=(const ExecutorRegistry&) = delete;

  // Adds a factory under a plug-in name. Refuses a missing factory, an empty
  // or taken name, and a menu path equal to another or one that is the
  // beginning of another (a group/leaf clash). A refusal changes nothing.
  platform::Status Register(std::shared_ptr<ExecutorFactory> factory, const std::string& pluginName);

  // The factory registered under the name, or nullptr.
  std::shared_ptr<ExecutorFactory> GetFactory(std::string_view pluginName) const;

  // The named factory's Create / NewDefault, results unchanged; fails with
  // "未注册的插件执行器：%q" when there is none.
  platform::Result<std::shared_ptr<Executor>> Create(std::string_view pluginName, const platform::MapPtr& config,
                                                     std::shared_ptr<NodeBackend> backend) const;
  platform::Result<std::shared_ptr<Executor>> NewDefault(std::string_view pluginName,
                                                         std::shared_ptr<NodeBackend> backend) const;

  // The entries whose factory serves the kind, sorted by display name in
  // byte order (entries with equal display names in no fixed order).
  std::vector<registryEntry> EntriesByNodeKind(flowchartcontract::NodeKind kind) const;

 private:
  std::map<std::string, registryEntry, std::less<>> entries_;
};

std::shared_ptr<ExecutorRegistry> NewExecutorRegistry();

}  // namespace flowchart::flowchartcontract
