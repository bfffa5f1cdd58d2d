// Paths, their array ancestry in the data contract, and the scope rule for
// the fields a step of an array task reads.
#include <fmt/format.h>

#include "datacontract/path.h"
#include "flowchart/flowchartexecutors/valueprocessexecutor/compute_executor.h"
#include "platform/gofmt.h"

namespace flowchart::flowchartexecutors::valueprocessexecutor {

using platform::Errorf;
using platform::Quote;
using platform::Result;
using platform::Value;
using platform::Wrapf;

// Demands a dot right after the prefix, so "data.ab" is not below "data.a". A path is not below
// itself either; callers that accept equality test it separately.
bool _isBelow(std::string_view path, std::string_view prefix) {
  return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '.';
}

// Drops only a leading "data": "data.a.b" and "a.b" both give {a, b}.
std::vector<std::string> _stripData(std::string_view path) {
  std::vector<std::string> out;
  for (std::string_view s : dc::SplitDots(path)) out.emplace_back(s);
  if (!out.empty() && out.front() == "data") out.erase(out.begin());
  return out;
}

std::vector<std::string> _relParts(std::string_view path, std::string_view anchor) {
  if (path == anchor) return {};
  if (_isBelow(path, anchor)) {
    std::vector<std::string> out;
    for (std::string_view s : dc::SplitDots(path.substr(anchor.size() + 1))) out.emplace_back(s);
    return out;
  }
  // Here the parts count from the data root, not from the anchor. The result does not show which
  // base was used, so the caller has to know.
  return _stripData(path);
}

Result<Value> _navigateParts(const platform::MapPtr& base, const std::vector<std::string>& parts) {
  Value cur(base);
  for (const std::string& part : parts) {
    const platform::Map* m = cur.if_map();
    if (!m) return Errorf("路径段 {} 处期望对象，实际为 {}", Quote(part), platform::TypeName(cur));
    auto it = m->find(part);
    if (it == m->end()) return Errorf("路径段 {} 不存在", Quote(part));
    // Copied out before the assignment because the entry lives in the map that cur may be keeping
    // alive; overwriting cur directly could free it during the copy.
    Value next = it->second;
    cur = std::move(next);
  }
  return cur;
}

Result<std::vector<std::string>> _arrayAncestors(const dc::DataContract* c, std::string_view path, bool includeSelf) {
  if (!c) return Errorf("数据契约不可用");
  const std::vector<std::string> segs = _stripData(path);
  // Leaves out the path's own last segment unless asked for; the empty test keeps size() - 1 from
  // wrapping around.
  const size_t n = includeSelf ? segs.size() : (segs.empty() ? 0 : segs.size() - 1);
  std::vector<std::string> out;
  std::string prefix = "data";
  for (size_t i = 0; i < n; ++i) {
    prefix += '.';
    prefix += segs[i];
    // Prefixes are tested from the root down, so the list runs from the outermost array to the
    // innermost. A prefix the contract cannot resolve is skipped without an error.
    auto pd = c->BorrowDefinorFromPath(prefix);
    if (pd && pd->GetDefinorType() == dc::ParamDefinorType_Array) out.push_back(prefix);
  }
  return out;
}

Result<std::string> _outerArrayOf(const dc::DataContract* c, std::string_view arrayPath) {
  TRY_ASSIGN(auto arrays, _arrayAncestors(c, arrayPath, false));
  if (arrays.empty()) return std::string();
  return arrays.back();
}

Result<RefScope> _boundaryRefScope(const dc::DataContract* c, std::string_view anchor, std::string_view path) {
  TRY_ASSIGN(auto enclosing, _arrayAncestors(c, path, false));
  if (path == anchor || _isBelow(path, anchor)) {
    for (const std::string& a : enclosing) {
      if (_isBelow(a, anchor)) {
        return Errorf("字段 {} 位于项内子数组（{}）内，项内算式不能引用子数组字段", Quote(path), Quote(a));
      }
    }
    RefScope s;
    s.isRow = true;
    s.parts = _relParts(path, anchor);
    return s;
  }
  if (enclosing.empty()) {
    RefScope s;
    s.parts = _stripData(path);
    return s;
  }
  TRY_ASSIGN(const std::string outer, _outerArrayOf(c, anchor));
  if (!outer.empty() && (path == outer || _isBelow(path, outer))) {
    for (const std::string& a : enclosing) {
      // Only outer itself may enclose the field, so an array beside the anchor and one further out
      // than outer both end in this error.
      if (a != outer) {
        return Errorf("字段 {} 位于数组 {} 内，数组任务的子任务不支持跨数组引用", Quote(path), Quote(a));
      }
    }
    RefScope s;
    s.isOuter = true;
    s.parts = _relParts(path, outer);
    return s;
  }
  return Errorf("字段 {} 位于数组 {} 内，数组任务的子任务不能引用该数组的字段", Quote(path), Quote(enclosing.back()));
}

Result<dc::DataProvider> _dataProviderFor(dc::DataBoard& board, const dc::DataContract* c, std::string_view path) {
  auto pd = c->BorrowDefinorFromPath(path);
  if (!pd) return Wrapf(pd.error(), "路径 {} 无效：{}", Quote(path), pd.error());
  auto provider = board.GetDataProvider(*pd);
  if (!provider) return Wrapf(provider.error(), "获取 {} 的数据失败：{}", Quote(path), provider.error());
  return std::move(*provider);
}

std::vector<std::string> _collectPaths(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    auto [path, holder] = _splitRefKey(k);
    if (path.empty()) continue;
    // Keys that differ only in their holder give one path, kept at its first position.
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace flowchart::flowchartexecutors::valueprocessexecutor
