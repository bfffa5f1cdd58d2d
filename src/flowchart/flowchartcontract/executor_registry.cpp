/*
 * Keeps one executor factory per plug-in name and passes requests to make executors on to it.
 * Register compares a newcomer's menu path with those of the factories already held, using
 * splitCategory, and stores it only when no check objects. Create and NewDefault both look the
 * factory up through GetFactory and return what it returns. EntriesByNodeKind gives a sorted copy
 * of the entries for one node kind.
 */
#include "flowchart/flowchartcontract/executor_registry.h"

#include <algorithm>

#include "platform/trim_space.h"
#include "platform/gofmt.h"

namespace flowchart::flowchartcontract {

using platform::Errorf;
using platform::Quote;
using platform::Result;
using platform::Status;

namespace {

std::string Join(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> splitCategory(std::string_view category) {
  std::vector<std::string> parts;
  if (category.empty()) return parts;
  size_t start = 0;
  while (true) {
    size_t slash = category.find('/', start);
    // In the last part `slash` is npos, so the count is huge and substr cuts it at the end of the
    // text. With "a/ b //" the parts are "a" and "b".
    std::string_view part = platform::TrimSpace(category.substr(start, slash - start));
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::shared_ptr<ExecutorRegistry> NewExecutorRegistry() { return std::make_shared<ExecutorRegistry>(); }

Status ExecutorRegistry::Register(std::shared_ptr<ExecutorFactory> factory, const std::string& pluginName) {
  if (!factory) return Errorf("不能注册 nil 工厂");
  if (pluginName.empty()) return Errorf("pluginName 不能为空");
  if (entries_.contains(pluginName)) return Errorf("插件 {} 的执行器已经注册", Quote(pluginName));

  auto newPath = splitCategory(factory->Category());
  for (const auto& [name, entry] : entries_) {
    auto oldPath = splitCategory(entry.Factory->Category());
    // A factory with an empty path has no place that could clash, so any number of them may
    // register.
    if (newPath.empty() || oldPath.empty()) continue;
    size_t n = std::min(newPath.size(), oldPath.size());
    // Only the shared length is compared: "A/B" against "A/B/C" gives n = 2 and matches, so "A/B"
    // would be both a leaf and a group. "A/B" against "A/C" differs at the second part and passes.
    if (!std::equal(newPath.begin(), newPath.begin() + static_cast<std::ptrdiff_t>(n), oldPath.begin())) continue;
    if (newPath.size() == oldPath.size()) {
      return Errorf("菜单路径冲突：{}（类型={}）与 {}（类型={}）的菜单路径 {} 重复", Quote(factory->DisplayName()),
                    pluginName, Quote(entry.Factory->DisplayName()), entry.PluginName,
                    Quote(Join(newPath, newPath.size())));
    }
    return Errorf("菜单路径冲突：{}（类型={}）的路径 {} 与 {}（类型={}）的路径 {} 在 {} 处产生分组/叶子冲突",
                  Quote(factory->DisplayName()), pluginName, Quote(Join(newPath, newPath.size())),
                  Quote(entry.Factory->DisplayName()), entry.PluginName, Quote(Join(oldPath, oldPath.size())),
                  Quote(Join(newPath, n)));
  }
  // Storing comes after every check, which is what leaves the map untouched on a refusal.
  entries_.emplace(pluginName, registryEntry{std::move(factory), pluginName});
  return platform::Ok();
}

std::shared_ptr<ExecutorFactory> ExecutorRegistry::GetFactory(std::string_view pluginName) const {
  // The map's transparent std::less<> lets find take the string_view without building a
  // std::string.
  auto it = entries_.find(pluginName);
  return it == entries_.end() ? nullptr : it->second.Factory;
}

Result<std::shared_ptr<Executor>> ExecutorRegistry::Create(std::string_view pluginName,
                                                           const platform::MapPtr& config,
                                                           std::shared_ptr<NodeBackend> backend) const {
  auto factory = GetFactory(pluginName);
  if (!factory) return Errorf("未注册的插件执行器：{}", Quote(pluginName));
  return factory->Create(config, std::move(backend));
}

Result<std::shared_ptr<Executor>> ExecutorRegistry::NewDefault(std::string_view pluginName,
                                                               std::shared_ptr<NodeBackend> backend) const {
  auto factory = GetFactory(pluginName);
  if (!factory) return Errorf("未注册的插件执行器：{}", Quote(pluginName));
  return factory->NewDefault(std::move(backend));
}

std::vector<registryEntry> ExecutorRegistry::EntriesByNodeKind(flowchartcontract::NodeKind kind) const {
  std::vector<registryEntry> out;
  for (const auto& [_, entry] : entries_) {
    if (entry.Factory->NodeKind() == kind) out.push_back(entry);
  }
  // DisplayName is asked again at each comparison, so it must answer the same throughout the sort.
  std::stable_sort(out.begin(), out.end(), [](const registryEntry& a, const registryEntry& b) {
    return a.Factory->DisplayName() < b.Factory->DisplayName();
  });
  return out;
}

}  // namespace flowchart::flowchartcontract
