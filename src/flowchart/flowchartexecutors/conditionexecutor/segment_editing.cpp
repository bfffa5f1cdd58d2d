// Editing one group of a branch at a time: the segments (children) of a
// group are added, removed, re-joined and filled in, and registrations of
// fields a segment stops reading are released.
#include "flowchart/flowchartexecutors/conditionexecutor/conditioner.h"
#include "flowchart/flowchartexecutors/conditionexecutor/condition_value.h"
#include "flowchart/flowchartcontract/stored_depth.h"
#include "platform/gofmt.h"

namespace flowchart::flowchartexecutors::conditionexecutor {

using platform::Errorf;
using platform::Quote;
using platform::Result;
using platform::Status;

namespace {

// With three children, 0 to 2 are in range, while -1 and 3 are not. AddSegment appends for such an
// index; the other edits refuse it.
bool inRange(int64_t index, const groupNode& group) {
  return index >= 0 && static_cast<uint64_t>(index) < group.Children.size();
}

// The result points into the tree and is owned by it. It is null when no group carries the key.
groupNode* resolveGroup(Branch& branch, std::string_view key) {
  if (key.empty() || key == branch.Root->DcfieldholderKey) return branch.Root.get();
  return _findGroupByKey(*branch.Root, key);
}

// The key a segment's own fields are registered under: the group's own key.
// The root may be addressed with the empty key, which names no
// registration, so the group's real key is taken whenever it has one.
std::string registrationKey(const groupNode& group, std::string_view given) {
  return group.DcfieldholderKey.empty() ? std::string(given) : group.DcfieldholderKey;
}

}  // namespace

// The edits below start here, so an unknown label or group key fails before anything changes.
// GetGroup is const and does its own lookup.
Result<groupNode*> Conditioner::segmentGroup(std::string_view label, std::string_view groupKey) {
  TRY_ASSIGN(Branch* branch, _findBranch(label));
  groupNode* group = resolveGroup(*branch, groupKey);
  if (!group) return Errorf("group {} 不存在", Quote(groupKey));
  return group;
}

// path may refer to the segment's own field text, so callers must overwrite that text only after
// this returns.
void Conditioner::releaseUnlessShared(const groupNode& group, std::string_view key, const std::string& path) {
  if (path.empty() || _fieldUsedByOthers(group, path)) return;
  (void)DelField(key, path);  // never fails
  // Comes after the deletion, because the field's container can become empty only through it.
  auto [container, name] = _splitDefinorAndField(path);
  if (!container.empty()) _cleanupEmptyParents(container, key);
}

// Returns the key of a new group, or an empty text for f2v and f2f, which have no key.
Result<std::string> Conditioner::AddSegment(std::string_view label, std::string_view groupKey, std::string_view type,
                                            int64_t index) {
  TRY_ASSIGN(groupNode* group, segmentGroup(label, groupKey));
  // Expr is filled by one of the branches below. An unknown type returns before the tree is
  // touched.
  childNode child{nullptr, "and"};
  std::string newKey;
  if (type == "f2v") {
    auto node = std::make_shared<f2vNode>();
    node->Op = "=";
    // Validate counts the empty text as an unset value, so the new segment is reported until a
    // value is set.
    node->Value = "";
    child.Expr = std::move(node);
  } else if (type == "f2f") {
    auto node = std::make_shared<f2fNode>();
    node->Op = "=";
    child.Expr = std::move(node);
  } else if (type == "group") {
    auto node = std::make_shared<groupNode>();
    node->Logic = "and";
    node->DcfieldholderKey = newKey = _generateDcfieldholderKey();
    child.Expr = std::move(node);
  } else {
    return Errorf("未知的条件段类型：{}", Quote(type));
  }
  // The iterator is kept so that a group that proves too deep can be taken out again. It stays
  // valid because Children does not change in between.
  auto at = inRange(index, *group) ? group->Children.insert(group->Children.begin() + index, std::move(child))
                                   : group->Children.insert(group->Children.end(), std::move(child));
  if (type == "group") {
    // A branch is stored as {"conditioner": {"branches": [{"root": ...}]}}
    // in the node's execConfig: three containers above its root.
    TRY_ASSIGN(Branch * branch, _findBranch(label));
    auto stored = branch->Root->exprMarshalJSON();
    // The depth is measured on the whole branch with the new group already in it. A branch that
    // cannot be written counts as a failure too, and the group is removed in both cases.
    platform::Status fits = stored ? fcc::CheckStoredDepth(*stored, fcc::kExecConfigDepth + 3)
                                   : platform::Status(std::unexpected(stored.error()));
    if (!fits) {
      group->Children.erase(at);
      return std::unexpected(fits.error());
    }
  }
  return newKey;
}

Status Conditioner::RemoveSegment(std::string_view label, std::string_view groupKey, int64_t index) {
  TRY_ASSIGN(groupNode* group, segmentGroup(label, groupKey));
  if (!inRange(index, *group)) return Errorf("条件段索引 {} 越界", index);
  // A reference into the child that is erased at the end, so it must not be used after the erase.
  const exprNode& segment = *group->Children[static_cast<size_t>(index)].Expr;
  std::vector<std::string> keys = _collectKeys(segment);
  // A segment that brings no keys of its own has its fields registered under the group that holds
  // it.
  if (keys.empty()) keys.push_back(registrationKey(*group, groupKey));
  std::map<std::string, std::string> noted;
  const auto paths = segment.CollectFields();
  // Nothing here tells which key registered which path, so every pair is tried.
  for (const auto& key : keys) {
    for (const auto& path : paths) {
      // A field that is still read elsewhere keeps its registration.
      if (_fieldUsedByOthers(*group, path)) continue;
      auto [container, name] = _splitDefinorAndField(path);
      if (container.empty() || !dc_) continue;
      auto definor = dc_->ParamDefinorFromPath(container);
      if (!definor) continue;
      (void)definor->DelParam(key, name, datacontract::ParamInputType_UserInput);  // a missing one is fine
      // Containers are collected and handled after the loops, since one may hold several of the
      // removed fields: two fields of the same container lead to one cleanup.
      noted[container] = key;
    }
  }
  for (const auto& [container, key] : noted) _cleanupEmptyParents(container, key);
  // If the first child goes, the next one takes its place; its connector is kept but no longer
  // affects the result.
  group->Children.erase(group->Children.begin() + index);
  return platform::Ok();
}

Status Conditioner::ToggleSegmentConn(std::string_view label, std::string_view groupKey, int64_t index) {
  TRY_ASSIGN(groupNode* group, segmentGroup(label, groupKey));
  // The first child is refused because evaluation ignores its connector.
  if (index <= 0 || !inRange(index, *group)) return Errorf("条件段索引 {} 越界或为首位", index);
  std::string& conn = group->Children[static_cast<size_t>(index)].Conn;
  // Any text other than "or", even an empty one, counts as and, so it turns into "or".
  conn = conn == "or" ? "and" : "or";
  return platform::Ok();
}

// All checks come before the old field is released, so a refused call leaves the segment and its
// registration as they were. Only the old path is released; the new one is not registered here.
Status Conditioner::SetSegmentField(std::string_view label, std::string_view groupKey, int64_t index,
                                    std::string_view side, std::string_view path, std::string_view fieldType) {
  TRY_ASSIGN(groupNode* group, segmentGroup(label, groupKey));
  if (!inRange(index, *group)) return Errorf("条件段索引 {} 越界", index);
  exprNode* segment = group->Children[static_cast<size_t>(index)].Expr.get();
  const std::string key = registrationKey(*group, groupKey);
  if (auto* v = dynamic_cast<f2vNode*>(segment)) {
    // The check is lenient, so an empty path is accepted and unsets the field. A path that is set
    // needs an operator that fits fieldType, or the contract's type when fieldType is empty.
    if (auto msgs = _validateSingleField(path, v->Op, dc_.get(), false, fieldType); !msgs.empty()) {
      return Errorf("{}", msgs.front());
    }
    releaseUnlessShared(*group, key, v->Field);
    v->Field.assign(path);
    v->FieldType.assign(fieldType);
    return platform::Ok();
  }
  if (auto* f = dynamic_cast<f2fNode*>(segment)) {
    if (side != "left" && side != "right") return Errorf("f2f 节点的 side 应为 left 或 right，收到 {}", Quote(side));
    if (auto msgs = _validateSingleField(path, f->Op, dc_.get(), false, fieldType); !msgs.empty()) {
      return Errorf("{}", msgs.front());
    }
    const bool left = side == "left";
    // The new path and type stand in for the chosen side, and the other side keeps what it has
    // stored. For "left", path is checked against Right. If the other side is still unset, nothing
    // is compared.
    auto msgs = left ? _checkF2FTypeConsistency(path, f->Right, f->Op, dc_.get(), fieldType, f->RightType)
                     : _checkF2FTypeConsistency(f->Left, path, f->Op, dc_.get(), f->LeftType, fieldType);
    if (!msgs.empty()) return Errorf("{}", msgs.front());
    std::string& target = left ? f->Left : f->Right;
    std::string& targetType = left ? f->LeftType : f->RightType;
    // Must precede the assignment, as target still holds the old path that is to be released.
    releaseUnlessShared(*group, key, target);
    target.assign(path);
    targetType.assign(fieldType);
    return platform::Ok();
  }
  return Errorf("条件段 {} 不是 f2v/f2f 类型，不能设字段", index);
}

Status Conditioner::SetSegmentOp(std::string_view label, std::string_view groupKey, int64_t index,
                                 std::string_view op) {
  TRY_ASSIGN(groupNode* group, segmentGroup(label, groupKey));
  if (!inRange(index, *group)) return Errorf("条件段索引 {} 越界", index);
  exprNode* segment = group->Children[static_cast<size_t>(index)].Expr.get();
  if (auto* v = dynamic_cast<f2vNode*>(segment)) {
    // The operator is stored unchecked, even one that does not fit the field's type; Validate
    // reports that later.
    v->Op.assign(op);
  } else if (auto* f = dynamic_cast<f2fNode*>(segment)) {
    f->Op.assign(op);
  } else {
    return Errorf("条件段 {} 不是 f2v/f2f 类型，不能设操作符", index);
  }
  return platform::Ok();
}

Status Conditioner::SetSegmentValue(std::string_view label, std::string_view groupKey, int64_t index,
                                    const platform::Value& value) {
  TRY_ASSIGN(groupNode* group, segmentGroup(label, groupKey));
  if (!inRange(index, *group)) return Errorf("条件段索引 {} 越界", index);
  // The cast gives null for f2f and group segments, which hold no constant.
  auto* v = dynamic_cast<f2vNode*>(group->Children[static_cast<size_t>(index)].Expr.get());
  if (!v) return Errorf("条件段 {} 不是 f2v 类型，不能设值", index);
  // Null and empty text are accepted too and make Validate report the value as unset.
  v->Value = value;
  return platform::Ok();
}

Result<Conditioner::GroupView> Conditioner::GetGroup(std::string_view label, std::string_view groupKey) const {
  TRY_ASSIGN(const Branch* branch, _findBranch(label));
  const groupNode* group = branch->Root.get();
  GroupView view;
  // The empty key and the root's own key both mean the root, for which ParentGroupID is left at
  // its default.
  if (!groupKey.empty() && groupKey != branch->Root->DcfieldholderKey) {
    group = _findGroupByKey(*branch->Root, groupKey);
    if (!group) return Errorf("group {} 不存在", Quote(groupKey));
    view.ParentGroupID = _findParentKey(*branch->Root, groupKey);
  }
  view.GroupID = group->DcfieldholderKey;
  for (const auto& child : group->Children) {
    // Each child gets its own writer, so the view holds one JSON text per child, in tree order and
    // with its connector. A nested group is written out with everything below it.
    platform::JsonWriter w;
    child.Expr->writeJSON(w, &child.Conn);
    view.Children.push_back(w.Take());
  }
  return view;
}

}  // namespace flowchart::flowchartexecutors::conditionexecutor
