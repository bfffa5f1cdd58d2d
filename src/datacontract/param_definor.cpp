/*
 * Edits a contract tree through handles that each stand for one object or array node. Additions
 * either create a child with one registration or join an existing child by adding a registration,
 * after checks on kind, type, depth and passed-down values. Removals take registrations away and
 * drop nodes left without them. All handles on a node work on the same children map and
 * registration lists, so a change made through one shows in the others. The checks run before the
 * first change, so a refused addition leaves the tree as it was.
 */
#include "datacontract/param_definor.h"

#include <algorithm>

#include "platform/gofmt.h"
#include "platform/trim_space.h"

namespace datacontract {

using platform::Errorf;
using platform::Result;
using platform::Status;

namespace {

// A static map, because GetChildren returns a reference that must outlive the call.
const Children& EmptyChildren() {
  static const Children empty;
  return empty;
}

ParamRegistration MakeRegistration(std::string_view executorID, std::string_view holderKey, ParamInputType t) {
  return ParamRegistration{std::string(holderKey), std::string(executorID), t};
}

bool HasHolderAndType(const std::vector<ParamRegistration>& regs, std::string_view holderKey, ParamInputType t) {
  return std::any_of(regs.begin(), regs.end(), [&](const ParamRegistration& r) {
    return r.DcfieldholderKey == holderKey && r.InputType == t;
  });
}

// Joining: a registration with the same holder key and input type already
// there means nothing changes; the executor ID is not compared.
void Join(std::vector<ParamRegistration>& regs, std::string_view executorID, std::string_view holderKey,
          ParamInputType t) {
  if (!HasHolderAndType(regs, holderKey, t)) regs.push_back(MakeRegistration(executorID, holderKey, t));
}

}  // namespace

// With executor "n1", holder key "a" and own keys {"b"}, registrations n1/a and n1/b are the
// maker's, while n2/a and n1/c are not. The input type plays no part.
bool FieldMaker::Owns(const ParamRegistration& r) const {
  if (r.ExecutorID != executorID) return false;
  return r.DcfieldholderKey == holderKey || std::find(ownKeys.begin(), ownKeys.end(), r.DcfieldholderKey) != ownKeys.end();
}

// Under "data.order" the key "id" gives "data.order.id"; under an empty handle or a node without a
// path it is the bare key.
std::string ParamDefinor::childPath(std::string_view key) const {
  if (!thisNode_ || thisNode_->namepath_.empty()) return std::string(key);
  return thisNode_->namepath_ + "." + std::string(key);
}

Status ParamDefinor::checkPassedDown(const NodeItem& node, std::string_view key, std::string_view executorID,
                                     std::string_view dcfieldholderKey, ParamInputType inputType,
                                     std::string_view what) const {
  // A registration that does not write the field cannot clash with a passed-down value, so readers
  // go through unchecked.
  if (!IsProcessorFilled(inputType)) return platform::Ok();
  for (const auto& r : node.registrations_) {
    // The holder that passes the value down may also write the field itself. It is recognised by
    // holder key alone, not by executor.
    if (!IsPassedDown(r.InputType) || r.DcfieldholderKey == dcfieldholderKey) continue;
    return Errorf("字段 {} 由节点 {} 作为父记录传下的值写入每条记录，节点 {}{}{} 再写它会被传下的值盖过，请换一个字段名",
                  childPath(key), platform::Quote(r.ExecutorID), platform::Quote(executorID), what.empty() ? "" : " 的",
                  what);
  }
  return platform::Ok();
}

std::string ParamDefinor::GetParamNamePath() const { return thisNode_ ? thisNode_->namepath_ : std::string(); }

ParamDefinorType ParamDefinor::GetDefinorType() const {
  if (!thisNode_) return ParamDefinorType_Unknown;
  switch (thisNode_->type()) {
    case NodeType::Object: return ParamDefinorType_Object;
    case NodeType::Array: return ParamDefinorType_Array;
    default: return ParamDefinorType_Unknown;
  }
}

// This is the live map, so additions and removals through other handles show in it, and erasing a
// child while iterating over it invalidates that iterator.
const Children& ParamDefinor::GetChildren() const { return thisNode_ ? thisNode_->children_ : EmptyChildren(); }

std::vector<ParamRegistration> ParamDefinor::GetRegistrations() const {
  return thisNode_ ? thisNode_->registrations_ : std::vector<ParamRegistration>{};
}

// An existing child is joined when its kind fits, otherwise refused; a missing one is created.
// Joining does not deepen the tree, so the level limit is checked for creation only.
Result<ParamDefinor> ParamDefinor::AddSubDefinor(std::string_view executorID, std::string_view dcfieldholderKey,
                                                 std::string_view key, ParamDefinorType definorType,
                                                 ParamInputType paramInputType) const {
  if (!thisNode_) return Errorf("无效的参数定义器，thisNode为空");
  auto& children = thisNode_->children_;
  if (auto it = children.find(key); it != children.end()) {
    NodeItem& existing = *it->second;
    if (existing.type() == NodeType::Field) return Errorf("字段 {} 已经存在，并且是一个值类型，添加出错", key);
    if (definorType == ParamDefinorType_Object) {
      if (existing.type() == NodeType::Array) return Errorf("字段 {} 已经存在，并且是一个数组类型，添加出错", key);
    } else if (definorType == ParamDefinorType_Array) {
      if (existing.type() == NodeType::Object) return Errorf("字段 {} 已经存在，并且是一个对象类型，添加出错", key);
    } else {
      return Errorf("未知的参数定义器类型");
    }
    // Joining accepts any holder key, the empty one included.
    Join(existing.registrations_, executorID, dcfieldholderKey, paramInputType);
    // The cast holds because a field child was refused above, which leaves object and array nodes.
    return static_cast<ComplexNode&>(existing).GetParamDefinor();
  }
  if (dcfieldholderKey.empty()) return Errorf("dcfieldholderKey 不能为空");
  // Level() is that of the parent: from level 63 a child at level 64 is still allowed, from level
  // 64 nothing more is added.
  if (Level() >= kMaxContractLevels) return std::unexpected(ContractTooDeepError());
  std::vector<ParamRegistration> regs{MakeRegistration(executorID, dcfieldholderKey, paramInputType)};
  std::string path = thisNode_->namepath_ + "." + std::string(key);
  std::shared_ptr<ComplexNode> child;
  if (definorType == ParamDefinorType_Object) {
    child = ObjectNode::Make(thisNode_, std::string(key), std::move(regs), std::move(path));
  } else if (definorType == ParamDefinorType_Array) {
    child = ArrayNode::Make(thisNode_, std::string(key), std::move(regs), std::move(path));
  } else {
    return Errorf("未知的参数定义器类型");
  }
  // From here the tree owns the child. The earlier lookup found no such key, so the emplace cannot
  // be turned down by a duplicate.
  children.emplace(std::string(key), child);
  return child->GetParamDefinor();
}

// A missing child is not an error, so callers have to test the returned handle as well as the
// result.
Result<ParamDefinor> ParamDefinor::GetSubDefinor(std::string_view key) const {
  if (!thisNode_) return Errorf("参数定义器的节点为空");
  auto it = thisNode_->children_.find(key);
  if (it == thisNode_->children_.end()) return ParamDefinor();
  NodeItem& child = *it->second;
  if (!child.is_complex()) return Errorf("字段节点不具有参数定义器");
  // A borrowed handle must hand out borrowed ones; a sharing handle would count references on the
  // node and on its whole ancestor chain.
  if (borrowed_) return Borrow(static_cast<ComplexNode&>(child));
  return static_cast<ComplexNode&>(child).GetParamDefinor();
}

// The pointer is non-null although it owns nothing, so the handle tests as true. No ancestor chain
// is stored either: the tree itself has to keep the node and its parents alive.
ParamDefinor ParamDefinor::Borrow(ComplexNode& node) {
  ParamDefinor pd;
  // An alias without an owner: copies of it count nothing.
  pd.thisNode_ = std::shared_ptr<ComplexNode>(std::shared_ptr<void>(), &node);
  pd.borrowed_ = true;
  return pd;
}

// For a node at "data.order.items" the chain holds "order" and then "data". A root handle stores
// no chain. Handles are not kept in nodes, so these owning pointers upwards form no cycle with the
// children maps.
ParamDefinor::ParamDefinor(std::shared_ptr<ComplexNode> node) : thisNode_(std::move(node)) {
  if (!thisNode_) return;
  auto parent = thisNode_->GetParent();
  if (!parent) return;
  auto chain = std::make_shared<std::vector<std::shared_ptr<ComplexNode>>>();
  for (; parent; parent = parent->GetParent()) chain->push_back(parent);
  ancestors_ = std::move(chain);
}

platform::Error ContractTooDeepError() {
  return Errorf("数据合约层级过深：最多 {} 层", kMaxContractLevels).error();
}

// The level is counted by walking the parent links each time, giving 2 for a child of the root.
// Removing a node does not clear its parent link, so a detached node still counts its former
// ancestors while they live.
size_t ParamDefinor::Level() const {
  size_t level = 0;
  for (auto n = thisNode_; n; n = n->GetParent()) ++level;
  return level;
}

Result<ParamDefinor> ParamDefinor::GetParentDefinor() const {
  if (!thisNode_) return Errorf("参数定义器的节点为空");
  auto parent = thisNode_->GetParent();
  // An empty handle also results when the parent no longer exists, so it does not prove that the
  // node is a root.
  if (!parent) return ParamDefinor();
  if (borrowed_) return Borrow(*parent);
  return parent->GetParamDefinor();
}

// Creates the field with its first registration, or joins an existing field of exactly the same
// type. The arguments and the handle are checked before the lookup, so those refusals do not
// depend on what the node contains.
Result<std::shared_ptr<FieldNode>> ParamDefinor::AddParam(std::string_view executorID,
                                                          std::string_view dcfieldholderKey, std::string_view key,
                                                          FieldType fieldType, ParamInputType paramInputType,
                                                          const platform::Value& /*data*/) const {
  if (dcfieldholderKey.empty()) return Errorf("dcfieldholderKey 不能为空");
  if (!thisNode_) return Errorf("无效的参数定义器，thisNode为空");
  if (fieldType == FieldType_Unknown) return Errorf("添加的参数类型应该是已知的");
  auto& children = thisNode_->children_;
  auto it = children.find(key);
  if (it == children.end()) {
    if (Level() >= kMaxContractLevels) return std::unexpected(ContractTooDeepError());
    auto field = FieldNode::Make(thisNode_, std::string(key),
                                 {MakeRegistration(executorID, dcfieldholderKey, paramInputType)}, fieldType);
    children.emplace(std::string(key), field);
    return field;
  }
  // This must come before the cast below: it refuses an object or array child, for which the cast
  // to FieldNode would be undefined behaviour.
  TRY(CheckParamType(key, fieldType));
  auto field = std::static_pointer_cast<FieldNode>(it->second);
  // Checked before Join, so that a refused writer leaves no registration behind.
  TRY(checkPassedDown(*field, key, executorID, dcfieldholderKey, paramInputType, {}));
  Join(field->registrations_, executorID, dcfieldholderKey, paramInputType);
  return field;
}

// Types must be equal, not merely compatible: a string field refuses FieldType_ID, and an int
// field refuses FieldType_Long. An empty handle or a missing child passes, since there is nothing
// to conflict with.
Status ParamDefinor::CheckParamType(std::string_view key, FieldType fieldType) const {
  auto existing = thisNode_ ? thisNode_->GetSubNode(key) : nullptr;
  if (!existing) return platform::Ok();
  if (existing->type() != NodeType::Field) return Errorf("字段 {} 已经存在，并且是一个对象类型，添加出错", key);
  const FieldType has = static_cast<const FieldNode&>(*existing).GetFieldType();
  if (has == fieldType) return platform::Ok();
  return Errorf("字段 {} 已经存在，类型为 {}，与要创建的类型 {} 不一致，添加出错", childPath(key), String(has),
                String(fieldType));
}

Status ParamDefinor::CheckMaker(std::string_view key, FieldType fieldType, const FieldMaker& maker) const {
  auto existing = thisNode_ ? thisNode_->GetSubNode(key) : nullptr;
  if (!existing) return platform::Ok();
  if (existing->type() != NodeType::Field) return CheckParamType(key, fieldType);
  // This goes first because sole ownership does not lift it. Just the maker's current holder key
  // is exempt, so a value passed down under one of its other own keys still refuses the write.
  TRY(checkPassedDown(*existing, key, maker.executorID, maker.holderKey, ParamInputType_ProcessorFilled, maker.what));
  // A field with no registrations at all counts as the maker's too, because all_of is true for an
  // empty list.
  const auto& regs = existing->registrations_;
  // A field only this maker holds is its own to retype.
  if (std::all_of(regs.begin(), regs.end(), [&](const ParamRegistration& r) { return maker.Owns(r); }))
    return platform::Ok();
  return CheckParamType(key, fieldType);
}

// Works in three steps: CheckMaker decides without changing anything, the field takes the new type
// if it exists, and AddParam creates or joins it. The retyping has to precede AddParam, whose own
// type check would otherwise refuse the change of type.
Result<std::shared_ptr<FieldNode>> ParamDefinor::MakeParam(std::string_view key, FieldType fieldType,
                                                           const FieldMaker& maker) const {
  if (maker.holderKey.empty()) return Errorf("dcfieldholderKey 不能为空");
  TRY(CheckMaker(key, fieldType, maker));
  // AddParam refuses FieldType_Unknown below; without this test the existing field would already
  // have lost its type by then.
  if (fieldType != FieldType_Unknown && thisNode_) {
    if (auto existing = thisNode_->GetSubNode(key); existing && existing->type() == NodeType::Field)
      static_cast<FieldNode&>(*existing).fieldType_ = fieldType;  // CheckMaker let it: only the maker holds it
  }
  return AddParam(maker.executorID, maker.holderKey, key, fieldType, ParamInputType_ProcessorFilled);
}

Result<std::shared_ptr<FieldNode>> ParamDefinor::AddParamSerial(std::string_view executorID,
                                                                std::string_view dcfieldholderKey,
                                                                std::string_view key, FieldType fieldType,
                                                                ParamInputType inputType, RegistrationAddType addType,
                                                                const platform::Value& data) const {
  if (dcfieldholderKey.empty()) return Errorf("AddParamSerial 要求非空的 dcfieldholderKey");
  if (fieldType == FieldType_Unknown) return Errorf("添加的参数类型应该是已知的");
  auto existing = thisNode_ ? thisNode_->GetSubNode(key) : nullptr;
  // AddParam also reports the empty handle, which ends up here because it has no child to find.
  if (!existing) return AddParam(executorID, dcfieldholderKey, key, fieldType, inputType, data);
  if (existing->type() != NodeType::Field) {
    return Errorf("字段 {} 不是值类型，AddParamSerial 只能用于 FieldNode", key);
  }
  TRY(CheckParamType(key, fieldType));
  auto field = std::static_pointer_cast<FieldNode>(existing);
  auto& regs = field->registrations_;
  // Repeating a registration that is already there succeeds and leaves its position alone,
  // whatever addType says. It also skips the passed-down check, as nothing new is written.
  if (HasHolderAndType(regs, dcfieldholderKey, inputType)) return field;
  TRY(checkPassedDown(*field, key, executorID, dcfieldholderKey, inputType, {}));
  auto same = [&](const ParamRegistration& r) { return r.DcfieldholderKey == dcfieldholderKey; };
  // With holder keys a, b, b, c, a new registration for b goes to index 1 before the group, or to
  // index 3 with RegistrationAddType_After. A key not yet present goes to the end. The position
  // counts because NodeItem::GetInputType reads the first registration.
  auto first = std::find_if(regs.begin(), regs.end(), same);
  auto reg = MakeRegistration(executorID, dcfieldholderKey, inputType);
  if (first == regs.end()) {
    regs.push_back(std::move(reg));
  } else if (addType != RegistrationAddType_After) {
    regs.insert(first, std::move(reg));
  } else {
    auto last = std::find_if(regs.rbegin(), regs.rend(), same).base();  // one past the last match
    regs.insert(last, std::move(reg));
  }
  return field;
}

// Matches by holder key and input type whatever the executor, and looks at the direct child only,
// not at what lies below it.
Status ParamDefinor::DelParam(std::string_view dcfieldholderKey, std::string_view key,
                              ParamInputType inputType) const {
  if (dcfieldholderKey.empty()) return Errorf("dcfieldholderKey 不能为空");
  if (!thisNode_) return Errorf("参数定义器的节点为空");
  auto& children = thisNode_->children_;
  auto it = children.find(key);
  if (it == children.end()) return Errorf("字段 {} 不存在", key);
  NodeItem& child = *it->second;
  bool emptyComplex = child.is_complex() && static_cast<ComplexNode&>(child).children_.empty();
  auto& regs = child.registrations_;
  std::erase_if(regs, [&](const ParamRegistration& r) {
    return r.DcfieldholderKey == dcfieldholderKey && r.InputType == inputType;
  });
  // An object or array that still has children stays even with no registrations left. The test
  // does not ask whether something was removed just now, so a child that had no registrations
  // before goes as well.
  if (regs.empty() && (!child.is_complex() || emptyComplex)) children.erase(it);
  return platform::Ok();
}

// Does the work of both bulk removals, level by level. Unlike DelParam, it drops an object or
// array left without registrations even when it has children, including children registered by
// other executors.
int ParamDefinor::delParamsMatching(std::string_view executorID, std::string_view dcfieldholderKey,
                                    bool byHolderKey) const {
  if (!thisNode_) return 0;
  auto& children = thisNode_->children_;
  int count = 0;
  // The names are copied first because the loop erases from the map. Each name is still present
  // when its turn comes, since the recursion changes only the child's own subtree; that is why the
  // lookup below is used without a test for end().
  std::vector<std::string> keys;
  keys.reserve(children.size());
  for (const auto& [k, _] : children) keys.push_back(k);
  for (const auto& k : keys) {
    auto it = children.find(k);
    std::shared_ptr<NodeItem> child = it->second;  // keeps a removed subtree alive for the walk below
    count += static_cast<int>(std::erase_if(child->registrations_, [&](const ParamRegistration& r) {
      return r.ExecutorID == executorID && (!byHolderKey || r.DcfieldholderKey == dcfieldholderKey);
    }));
    // This also catches a node that had no registrations to begin with, such as an object DelParam
    // kept for its children.
    if (child->registrations_.empty()) children.erase(it);
    // A subtree just dropped is walked too, so that the count is complete: an object and its two
    // fields, each with one registration of the executor, give 3. Handles still held on that
    // subtree see the registrations gone as well.
    if (child->is_complex()) {
      count += std::static_pointer_cast<ComplexNode>(child)->GetParamDefinor().delParamsMatching(
          executorID, dcfieldholderKey, byHolderKey);
    }
  }
  return count;
}

int ParamDefinor::DelParamsByExecutorID(std::string_view executorID) const {
  // With byHolderKey false the empty key is not compared, so registrations under every holder key
  // match.
  return delParamsMatching(executorID, {}, false);
}

int ParamDefinor::DelParamsByHolderKey(std::string_view executorID, std::string_view dcfieldholderKey) const {
  // AddSubDefinor can join a node under an empty holder key. Such a registration is out of reach
  // here and for DelParam, but DelParamsByExecutorID removes it.
  if (dcfieldholderKey.empty()) return 0;
  return delParamsMatching(executorID, dcfieldholderKey, true);
}

// Here a missing child is an error, unlike in GetSubDefinor. The returned pointer shares the
// field, which therefore outlives its removal from the tree.
Result<std::shared_ptr<FieldNode>> ParamDefinor::GetParam(std::string_view key) const {
  if (!thisNode_) return Errorf("参数定义器的节点为空");
  auto child = thisNode_->GetSubNode(key);
  if (!child) return Errorf("字段 {} 不存在", key);
  if (child->type() != NodeType::Field) return Errorf("{} 不是一个值类型的字段，获取出错", key);
  return std::static_pointer_cast<FieldNode>(child);
}

// The trimming is particular to this method: " id " is found here when "id" exists, while GetParam
// looks the key up as given. An empty handle answers false, not an error.
Result<bool> ParamDefinor::CheckExists(std::string_view key) const {
  std::string_view trimmed = platform::TrimSpace(key);
  if (trimmed.empty()) return Errorf("待检查的key不能为空");
  return thisNode_ && thisNode_->GetSubNode(trimmed) != nullptr;
}

// The list is a snapshot of shared pointers, so a caller may remove fields from the node while
// going through it.
std::vector<std::shared_ptr<FieldNode>> ParamDefinor::GetParams() const {
  std::vector<std::shared_ptr<FieldNode>> fields;
  // The children map is sorted by byte order already.
  for (const auto& [_, child] : GetChildren()) {
    if (child->type() == NodeType::Field) fields.push_back(std::static_pointer_cast<FieldNode>(child));
  }
  return fields;
}

}  // namespace datacontract
