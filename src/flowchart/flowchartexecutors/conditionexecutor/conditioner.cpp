/*
 * Builds condition trees, picks a branch by evaluating them in order, and keeps contract
 * registrations matched to the fields the trees read. NewBranch returns a ConditionBuilder whose
 * root group is the same object stored in branches_, so comparisons added to the builder land in
 * the branch with no commit step; the caller undoes a failed build with AbandonBranch.
 * UpdateBranch instead takes a JSON tree and applies the difference between old and new (path,
 * holder key) pairs. The tree helpers at the end supply those pairs, keys and types. Releases are
 * worked out from the trees, so they must run before a branch is dropped or replaced.
 */
#include "flowchart/flowchartexecutors/conditionexecutor/conditioner.h"

#include <algorithm>
#include <set>

#include "datacontract/field_type.h"
#include "flowchart/flowchartexecutors/conditionexecutor/condition_value.h"
#include "platform/gofmt.h"
#include "platform/ids.h"

namespace flowchart::flowchartexecutors::conditionexecutor {

using datacontract::ParamInputType_ProcessorFilled;
using datacontract::ParamInputType_UserInput;
using platform::Errorf;
using platform::Quote;
using platform::Result;
using platform::Status;

namespace {

// The default branch as BranchDetails lists it.
constexpr std::string_view kDefaultRoot = R"({"type":"group","logic":"and","children":[]})";

// Keeps empty segments: "data..x" gives "data", "" and "x", and an empty path gives one empty
// segment. The result therefore has at least one element, and reading parts[0] is valid for any
// input.
std::vector<std::string> splitAll(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    parts.emplace_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Joins the first `count` segments; `count` must not exceed parts.size(). From "data", "order",
// "items" a count of 2 gives "data.order", and 0 gives an empty string.
std::string joinParts(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '.';
    out += parts[i];
  }
  return out;
}

// Turns a null contract into an ordinary error, so callers deal with "no contract" and "no such
// path" in a single test.
Result<datacontract::ParamDefinor> definorAt(const std::shared_ptr<datacontract::DataContract>& dc,
                                             std::string_view path) {
  if (!dc) return Errorf("数据合约为空");
  return dc->ParamDefinorFromPath(path);
}

// Every holder key of a tree combined with every field path of it, keeping
// paths that split into container and field name.
std::vector<fieldKeyPair> keyPathProduct(const exprNode& root) {
  std::vector<fieldKeyPair> out;
  const auto paths = root.CollectFields();
  // This is a cross product, not the real pairing: a tree with keys K1 and K2 and paths data.a and
  // data.b gives four pairs, even if data.a is read under K1 alone. Code that deletes by these
  // pairs must therefore accept that some were never registered.
  for (const auto& key : _collectKeys(root)) {
    for (const auto& path : paths) {
      if (!_splitDefinorAndField(path).first.empty()) out.push_back({path, key});
    }
  }
  return out;
}

}  // namespace

// --- ConditionBuilder ---

ConditionBuilder::ConditionBuilder(std::shared_ptr<datacontract::DataContract> dc, Conditioner* conditioner,
                                   std::string executorID, std::shared_ptr<std::vector<std::string>> keys)
    : dc_(std::move(dc)),
      root_(std::make_shared<groupNode>()),
      conditioner_(conditioner),
      executorID_(std::move(executorID)),
      dcfieldholderKey_(_generateDcfieldholderKey()),
      keys_(keys ? std::move(keys) : std::make_shared<std::vector<std::string>>()) {
  root_->Logic = "and";
  // The group stores the same key that _incrFieldRef registers fields under. Releases read the key
  // back from the tree, so if the two differed the registrations could no longer be found.
  root_->DcfieldholderKey = dcfieldholderKey_;
  // keys_ is one list shared by the outermost builder and the builders nested in it, since Group
  // passes its own list down. A nested key is thus on record before its group is attached, which
  // is what lets AbandonBranch find it.
  keys_->push_back(dcfieldholderKey_);
}

// The null key list makes the constructor start a new one, which marks this builder as the
// outermost of its tree.
ConditionBuilder newConditionBuilder(std::shared_ptr<datacontract::DataContract> dc, Conditioner* conditioner,
                                     std::string executorID) {
  return ConditionBuilder(std::move(dc), conditioner, std::move(executorID), nullptr);
}

// Splits the path, finds the container in the contract, then the field in it, and last checks the
// operator against the field's type. "data.count" looks up "count" in "data"; a bare "count" has
// no container and is refused before any lookup.
Status ConditionBuilder::validateField(std::string_view path, std::string_view op) const {
  auto [container, name] = _splitDefinorAndField(path);
  if (container.empty()) return Errorf("字段路径 {} 必须包含 definor 路径（如 \"data.count\"）", Quote(path));
  auto definor = definorAt(dc_, container);
  if (!definor) return platform::Wrapf(definor.error(), "路径 {} 不存在于数据契约中：{}", Quote(container), definor.error());
  auto field = definor->GetParam(name);
  if (!field) return platform::Wrapf(field.error(), "字段 {} 未在数据契约中定义：{}", Quote(path), field.error());
  const auto ft = (*field)->GetFieldType();
  if (!opCompatible(op, ft)) return Errorf("操作符 {} 不适用于字段类型 {}", Quote(op), datacontract::String(ft));
  return platform::Ok();
}

// Gives an empty string where validateField would give an error. With SkipValidate set, a
// comparison can thus be built on an unknown field, and the empty type is then ignored by
// _collectFieldTypes.
std::string ConditionBuilder::_getFieldType(std::string_view path) const {
  auto [container, name] = _splitDefinorAndField(path);
  auto definor = definorAt(dc_, container);
  if (container.empty() || !definor) return "";
  auto field = definor->GetParam(name);
  if (!field) return "";
  return datacontract::String((*field)->GetFieldType());
}

// Registers a path in the contract on its first use in this group; later uses only raise the
// count. Two comparisons on data.count take the count to 1, which registers, and then to 2, which
// returns early. The count goes up before registration is tried, so it stays raised if that fails.
Status ConditionBuilder::_incrFieldRef(const std::string& path) {
  const int64_t count = ++root_->FieldRefCount[path];
  if (count != 1 || _skipDC) return platform::Ok();
  auto [container, name] = _splitDefinorAndField(path);
  auto definor = definorAt(dc_, container);
  if (!definor) return platform::Wrapf(definor.error(), "获取 definor {} 失败：{}", Quote(container), definor.error());
  auto field = definor->GetParam(name);
  if (!field) return platform::Wrapf(field.error(), "获取字段 {} 失败：{}", Quote(name), field.error());
  // The type is copied from the field already in the contract, so this adds the group as one more
  // user of an existing field and cannot introduce a new one.
  auto added = definor->AddParam(executorID_, dcfieldholderKey_, name, (*field)->GetFieldType(), ParamInputType_UserInput);
  if (!added) return platform::Wrapf(added.error(), "注册字段 {} 失败：{}", Quote(path), added.error());
  return platform::Ok();
}

ConditionBuilder& ConditionBuilder::FieldVsValue(std::string_view path, std::string_view op,
                                                 const platform::Value& value, std::string_view logic) {
  if (err_) return *this;
  if (!SkipValidate) {
    if (auto st = validateField(path, op); !st) {
      err_ = st.error();
      return *this;
    }
  }
  auto node = std::make_shared<f2vNode>();
  node->Field.assign(path);
  node->FieldType = _getFieldType(path);
  node->Op.assign(op);
  node->Value = value;
  // The child joins the tree before its field is registered. An error from _incrFieldRef therefore
  // leaves the comparison in root_ with err_ set, and the caller has to check Error() before
  // keeping the branch.
  root_->Children.push_back(childNode{std::move(node), std::string(logic)});
  if (auto st = _incrFieldRef(std::string(path)); !st) err_ = st.error();
  return *this;
}

ConditionBuilder& ConditionBuilder::FieldVsField(std::string_view leftPath, std::string_view op,
                                                 std::string_view rightPath, std::string_view logic) {
  if (err_) return *this;
  if (!SkipValidate) {
    // The operator must suit both sides, and the right side is looked at only if the left passed.
    // The two types are not compared with each other here.
    auto st = validateField(leftPath, op);
    if (st) st = validateField(rightPath, op);
    if (!st) {
      err_ = st.error();
      return *this;
    }
  }
  auto node = std::make_shared<f2fNode>();
  node->Left.assign(leftPath);
  node->LeftType = _getFieldType(leftPath);
  node->Op.assign(op);
  node->Right.assign(rightPath);
  node->RightType = _getFieldType(rightPath);
  root_->Children.push_back(childNode{std::move(node), std::string(logic)});
  auto st = _incrFieldRef(std::string(leftPath));
  // The right path is registered only once the left one succeeded. If the right one fails, the
  // left registration remains until the branch is abandoned or released.
  if (st) st = _incrFieldRef(std::string(rightPath));
  if (!st) err_ = st.error();
  return *this;
}

// Attaches the nested builder's root by shared pointer, not as a copy. Group has already returned
// if this builder had failed, so taking over the nested error cannot overwrite an earlier one.
ConditionBuilder& ConditionBuilder::addGroup(const ConditionBuilder& sub, std::string_view logic) {
  if (sub.err_) {
    err_ = sub.err_;
    return *this;
  }
  root_->Children.push_back(childNode{sub.root_, std::string(logic)});
  return *this;
}

// --- Conditioner: evaluation and the stored form ---

Conditioner::Conditioner(std::shared_ptr<datacontract::DataContract> dc,
                         std::shared_ptr<fcc::ConditionNodeBackend> backend)
    : dc_(std::move(dc)), backend_(std::move(backend)) {}

std::string Conditioner::nodeID() const { return backend_ ? backend_->NodeID() : std::string(); }

Result<std::string> Conditioner::Evaluate(const datacontract::DataBoard* board) const {
  for (const auto& branch : branches_) {
    // A branch that cannot be evaluated ends the search instead of counting as false; otherwise a
    // later branch could be chosen although an earlier one might have applied.
    auto holds = branch.Root->Evaluate(dc_.get(), board);
    if (!holds) return platform::Wrapf(holds.error(), "分支 {} 求值失败：{}", Quote(branch.Label), holds.error());
    if (*holds) return branch.Label;
  }
  return std::string();
}

std::vector<std::string> Conditioner::Validate() const {
  std::vector<std::string> msgs;
  for (const auto& branch : branches_) {
    auto more = branch.Root->Validate(dc_.get(), true);
    msgs.insert(msgs.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return msgs;
}

std::vector<std::string> Conditioner::BranchLabels() const {
  std::vector<std::string> labels;
  labels.reserve(branches_.size());
  for (const auto& branch : branches_) labels.push_back(branch.Label);
  return labels;
}

std::vector<std::string> Conditioner::UnconditionedLabels() const {
  std::vector<std::string> labels;
  for (const auto& branch : branches_)
    if (branch.Root->Children.empty()) labels.push_back(branch.Label);
  return labels;
}

std::vector<std::string> Conditioner::PendingLabels() const {
  std::vector<std::string> labels;
  if (!backend_) return labels;
  // An ID counts as pending when _findBranch has no branch for it. Without a backend there are no
  // IDs to ask for, so the list is empty.
  for (auto& id : backend_->ConditionIDs())
    if (!_findBranch(id)) labels.push_back(std::move(id));
  return labels;
}

std::vector<BranchDetail> Conditioner::BranchDetails() const {
  std::vector<BranchDetail> out;
  out.push_back({"", std::string(kDefaultRoot)});
  for (const auto& branch : branches_) {
    // A tree that cannot be written is listed as "null", so the other branches still show.
    // ToConfig returns the error instead, because a stored form must not lose a condition
    // unnoticed.
    auto json = branch.Root->exprMarshalJSON();
    out.push_back({branch.Label, json ? std::move(*json) : std::string("null")});
  }
  return out;
}

Result<ConditionerConfig> Conditioner::ToConfig() const {
  ConditionerConfig config;
  for (const auto& branch : branches_) {
    TRY_ASSIGN(std::string json, branch.Root->exprMarshalJSON());
    config.Branches.push_back({branch.Label, std::move(json)});
  }
  return config;
}

Status Conditioner::FromConfig(const ConditionerConfig& config) {
  for (const auto& item : config.Branches) {
    auto root = unmarshalExprNode(item.Root);
    if (!root) return platform::Wrapf(root.error(), "解析表达式失败：{}", root.error());
    // The root has to be a group because the branch operations rely on its Children and its holder
    // key. A lone comparison at the top is refused even though it parses.
    auto group = std::dynamic_pointer_cast<groupNode>(*root);
    if (!group) return Errorf("根表达式应为 group 类型");
    branches_.push_back(Branch{item.Label, std::move(group)});
  }
  return platform::Ok();
}

void Conditioner::Clear() {
  for (const auto& branch : branches_) {
    // A branch still connected in the chart keeps its entry there.
    if (backend_) (void)backend_->UnregisterConditionID(branch.Label);
  }
  // Must come before branches_.clear(), since it reads paths and keys from the trees.
  UnregisterFromDC();
  branches_.clear();
  // Sweeps up what the trees no longer mention, such as a field made by AddField that no
  // comparison reads. It needs a backend because nodeID() is empty without one, and the deletion
  // would then go by an empty executor ID.
  if (dc_ && backend_) dc_->ParamDefinor().DelParamsByExecutorID(nodeID());
}

// --- Branches ---

Result<Branch*> Conditioner::_findBranch(std::string_view label) {
  // The pointer returned refers into branches_, so it goes stale as soon as a branch is appended
  // or erased.
  for (auto& branch : branches_) {
    if (branch.Label == label) return &branch;
  }
  return Errorf("分支 {} 不存在", Quote(label));
}

Result<const Branch*> Conditioner::_findBranch(std::string_view label) const {
  for (const auto& branch : branches_) {
    if (branch.Label == label) return &branch;
  }
  return Errorf("分支 {} 不存在", Quote(label));
}

// Refuses a label that already has a branch, registers it with the chart if it is new there, then
// stores a branch sharing the builder's root. Registration comes first, so a refusal by the chart
// leaves branches_ as it was.
Result<ConditionBuilder> Conditioner::NewBranch(std::string_view label) {
  if (!backend_) return Errorf("条件节点 backend 未设置");
  if (_findBranch(label)) return Errorf("条件 ID {} 重复", Quote(label));
  // An ID the chart holds already without a branch here (added on the node
  // itself) becomes this branch, keeping its target.
  const auto pending = PendingLabels();
  if (std::find(pending.begin(), pending.end(), label) == pending.end()) TRY(backend_->RegisterConditionID(label));
  ConditionBuilder builder = newConditionBuilder(dc_, this, nodeID());
  builder.label_.assign(label);
  branches_.push_back(Branch{std::string(label), builder.root_});
  return builder;
}

void Conditioner::AbandonBranch(const ConditionBuilder& builder) {
  // Matches by root object, not by label. If the branch's tree has been replaced or removed since,
  // nothing matches and the call changes nothing.
  auto it = std::find_if(branches_.begin(), branches_.end(),
                         [&](const Branch& b) { return b.Root == builder.root(); });
  if (it == branches_.end()) return;
  // The label was registered by NewBranch just now and has no target yet.
  if (backend_) (void)backend_->UnregisterConditionID(it->Label);
  branches_.erase(it);
  if (!dc_) return;
  // The builders' keys are fresh, so these are exactly the registrations the
  // failed build made, nested groups that were never added included.
  const auto root = dc_->ParamDefinor();
  for (const auto& key : builder.allKeys()) root.DelParamsByHolderKey(nodeID(), key);
}

// Order matters here: the chart is asked first, and if it refuses, neither the contract nor the
// branch list has been touched. After that the fields are released, emptied parents are pruned,
// and the branch is erased last because the pairs come from its tree.
Status Conditioner::RemoveBranch(std::string_view label) {
  auto found = _findBranch(label);
  if (!found) {
    // A branch the chart alone holds goes from the chart.
    const auto pending = PendingLabels();
    if (std::find(pending.begin(), pending.end(), label) != pending.end()) return backend_->UnregisterConditionID(label);
    return std::unexpected(found.error());
  }
  Branch* branch = *found;
  if (backend_) TRY(backend_->UnregisterConditionID(label));
  std::map<std::string, std::string> noted;
  for (const auto& pair : keyPathProduct(*branch->Root)) {
    auto [container, name] = _splitDefinorAndField(pair.Path);
    auto definor = definorAt(dc_, container);
    if (!definor) continue;
    (void)definor->DelParam(pair.Key, name, ParamInputType_UserInput);  // a missing registration is fine
    noted[container] = pair.Key;
  }
  for (const auto& [container, key] : noted) _cleanupEmptyParents(container, key);
  // Pointer arithmetic turns the branch into an index. This holds because nothing since the lookup
  // has added to or erased from branches_.
  branches_.erase(branches_.begin() + (branch - branches_.data()));
  return platform::Ok();
}

// Works in stages: parse, compare old and new pairs, check placement, release what is gone,
// register what is new, swap the root. Errors are returned from the stages before the first
// release; after that point a failing step is passed over and the swap still happens.
Status Conditioner::UpdateBranch(std::string_view label, std::string_view rootJSON) {
  TRY_ASSIGN(Branch* branch, _findBranch(label));
  auto parsed = unmarshalExprNode(rootJSON);
  if (!parsed) return platform::Wrapf(parsed.error(), "解析表达式失败：{}", parsed.error());
  auto root = std::dynamic_pointer_cast<groupNode>(*parsed);
  if (!root) return Errorf("根表达式应为 group 类型");

  std::vector<fieldKeyPair> newPairs;
  // Fields with no holder key anywhere above them, and paths without a container, are left out of
  // the registrations but stay in the tree.
  for (auto& pair : _collectFieldsWithKeys(*root, "")) {
    if (!pair.Key.empty() && !_splitDefinorAndField(pair.Path).first.empty()) newPairs.push_back(std::move(pair));
  }
  const std::vector<fieldKeyPair> oldPairs = keyPathProduct(*branch->Root);
  // The sets decide what moves. If the old tree reads data.a and data.b under K and the new one
  // data.b and data.c under K, data.a is released, data.c is registered and data.b is left alone.
  const std::set<fieldKeyPair> oldSet(oldPairs.begin(), oldPairs.end());
  const std::set<fieldKeyPair> newSet(newPairs.begin(), newPairs.end());

  // Every new field must have a place in the contract before anything
  // changes; a field that cannot be registered is refused, not dropped.
  for (const auto& pair : newPairs) {
    if (!oldSet.contains(pair)) TRY(checkPlacement(pair.Path));
  }

  // Containers are noted here and pruned after the loop, once the dropped fields are out. If
  // data.order.a and data.order.b both go, the climb from data.order starts when neither
  // registration is left under that key.
  std::map<std::string, std::vector<std::string>> noted;
  for (const auto& pair : oldPairs) {
    if (newSet.contains(pair)) continue;
    auto [container, name] = _splitDefinorAndField(pair.Path);
    auto definor = definorAt(dc_, container);
    if (!definor) continue;
    (void)definor->DelParam(pair.Key, name, ParamInputType_UserInput);  // a missing registration is fine
    noted[container].push_back(pair.Key);
  }
  for (const auto& [container, keys] : noted) {
    for (const auto& key : keys) _cleanupEmptyParents(container, key);
  }

  const auto types = _collectFieldTypes(*root);
  for (const auto& pair : newPairs) {
    if (oldSet.contains(pair)) continue;
    auto [container, name] = _splitDefinorAndField(pair.Path);
    // Has to follow the pruning above: a container emptied by the release may be needed again by a
    // new field, and is then created afresh.
    if (!_ensurePath(container, pair.Key)) continue;
    auto definor = definorAt(dc_, container);
    if (!definor) continue;
    // The type is settled in three steps: the contract's own type if the field exists, else the
    // type recorded in the new tree, else string. A type in the JSON thus cannot override one the
    // contract already has.
    datacontract::FieldType ft = datacontract::FieldType_Unknown;
    if (auto field = definor->GetParam(name)) {
      ft = (*field)->GetFieldType();
    } else if (auto it = types.find(pair.Path); it != types.end()) {
      ft = datacontract::FieldTypeFromStr(it->second);
    }
    if (ft == datacontract::FieldType_Unknown) ft = datacontract::FieldType_String;
    // Checked by checkPlacement above; a registration already there is kept.
    (void)definor->AddParam(nodeID(), pair.Key, name, ft, ParamInputType_UserInput);
  }
  // The branch now points at a different group. A ConditionBuilder still holding the old root no
  // longer reaches this branch.
  branch->Root = std::move(root);
  return platform::Ok();
}

// A dry run of _ensurePath followed by AddParam, reading the contract without changing it. For
// data.order.amount it steps from "data" to "order" and then looks at "amount".
Status Conditioner::checkPlacement(std::string_view path) const {
  auto [container, name] = _splitDefinorAndField(path);
  const auto parts = splitAll(container);
  if (!dc_ || parts.empty() || parts[0] != "data") return platform::Ok();  // never registered; validation reports it
  auto current = dc_->ParamDefinor().node();
  for (size_t i = 1; i < parts.size(); ++i) {
    auto child = current->GetSubNode(parts[i]);
    if (!child) return platform::Ok();  // the rest is created
    // A value field cannot hold children. If data.order is a plain number, data.order.amount has
    // nowhere to go and is refused.
    if (!child->is_complex()) {
      return Errorf("创建中间路径 {} 失败：字段 {} 已经存在，并且是一个值类型，添加出错", Quote(joinParts(parts, i + 1)),
                    parts[i]);
    }
    // The static cast is valid only because is_complex() was checked just above.
    current = std::static_pointer_cast<datacontract::ComplexNode>(child);
  }
  // The last segment must be free or a value field. An existing value field is fine, as the
  // condition then joins it; an object of that name is not.
  if (auto child = current->GetSubNode(name); child && child->is_complex()) {
    return Errorf("注册字段 {} 失败：字段 {} 已经存在，并且是一个对象类型，添加出错", Quote(path), name);
  }
  return platform::Ok();
}

// Unlike _ensurePath, this creates no parents: parentPath must already resolve. With parent
// "data.order" and name "amount" the result is "data.order.amount".
Result<std::string> Conditioner::AddField(std::string_view key, std::string_view parentPath,
                                          std::string_view fieldName, datacontract::FieldType fieldType) {
  if (key.empty()) return Errorf("dcfieldholderKey 不能为空");
  if (parentPath.empty()) return Errorf("parentPath 不能为空");
  // The check covers the parent itself as well as its ancestors, so a field cannot be added
  // directly to an array either.
  TRY(_checkPathNotCrossArray(parentPath));
  auto parent = definorAt(dc_, parentPath);
  if (!parent) return platform::Wrapf(parent.error(), "父路径 {} 无效：{}", Quote(parentPath), parent.error());
  auto added = parent->AddParam(nodeID(), key, fieldName, fieldType, ParamInputType_UserInput);
  if (!added) return platform::Wrapf(added.error(), "新建字段 {} 失败：{}", Quote(fieldName), added.error());
  return std::string(parentPath) + "." + std::string(fieldName);
}

// An empty argument, a path without container and an unknown container all count as nothing to
// release and return Ok. Emptied parents are not pruned here.
Status Conditioner::DelField(std::string_view key, std::string_view fieldPath) {
  if (key.empty() || fieldPath.empty()) return platform::Ok();
  auto [container, name] = _splitDefinorAndField(fieldPath);
  if (container.empty()) return platform::Ok();
  auto definor = definorAt(dc_, container);
  if (!definor) return platform::Ok();
  (void)definor->DelParam(key, name, ParamInputType_UserInput);  // releasing is best effort
  return platform::Ok();
}

// Leaves branches_ as it is and deletes only registrations. It splits with splitAll, so index
// segments stay in the path, while _splitDefinorAndField would drop them.
void Conditioner::UnregisterFromDC() {
  for (const auto& branch : branches_) {
    for (const auto& pair : keyPathProduct(*branch.Root)) {
      const auto parts = splitAll(pair.Path);
      // Also protects the subtractions below: with fewer than two segments, parts.size() - 2 would
      // wrap around to a huge index.
      if (parts.size() < 2) continue;
      if (auto definor = definorAt(dc_, joinParts(parts, parts.size() - 1))) {
        (void)definor->DelParam(pair.Key, parts.back(), ParamInputType_UserInput);
        (void)definor->DelParam(pair.Key, parts.back(), ParamInputType_ProcessorFilled);
      }
      // Climbs from the field's container towards "data". For data.order.amount there is one step,
      // i = 1, which looks for "order" in "data"; for data.count i starts at 0 and the loop is
      // skipped. The test i >= 1 ends it before the unsigned index can wrap.
      for (size_t i = parts.size() - 2; i >= 1; --i) {
        if (auto parent = definorAt(dc_, joinParts(parts, i))) {
          (void)parent->DelParam(pair.Key, parts[i], ParamInputType_ProcessorFilled);
        }
      }
    }
  }
}

// Creates missing containers from the top down, since each needs its parent in place. For
// data.order.items it looks at data.order first and then data.order.items, adding an object where
// the lookup fails; containers already there gain no registration under `key`.
Status Conditioner::_ensurePath(std::string_view containerPath, std::string_view key) {
  if (containerPath.empty() || containerPath == "data") return platform::Ok();
  const auto parts = splitAll(containerPath);
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string path = joinParts(parts, i + 1);
    if (definorAt(dc_, path)) continue;
    const std::string parentPath = joinParts(parts, i);
    auto parent = definorAt(dc_, parentPath);
    if (!parent) return platform::Wrapf(parent.error(), "父路径 {} 获取失败：{}", Quote(parentPath), parent.error());
    auto made = parent->AddSubDefinor(nodeID(), key, parts[i], datacontract::ParamDefinorType_Object,
                                      ParamInputType_UserInput);
    if (!made) return platform::Wrapf(made.error(), "创建中间路径 {} 失败：{}", Quote(path), made.error());
  }
  return platform::Ok();
}

// Climbs one level at a time, releasing each container under `key` and stopping at the first that
// survives. From data.order.items it tries "items" in data.order, then "order" in data, and ends
// on reaching "data", which is never removed.
void Conditioner::_cleanupEmptyParents(std::string_view containerPath, std::string_view key) {
  std::string path(containerPath);
  while (path != "data") {
    auto [parentPath, last] = _splitDefinorAndField(path);
    if (parentPath.empty() || last.empty()) return;
    auto parent = definorAt(dc_, parentPath);
    if (!parent) return;
    (void)parent->DelParam(key, last, ParamInputType_UserInput);  // a missing registration is fine
    if (parent->node()->GetSubNode(last)) return;                 // kept by another use or a child
    path = std::move(parentPath);
  }
}

// Tests each prefix, the full path included. If data.items is an array, data.items.name fails at
// the second prefix. A prefix that does not resolve is passed over, so success does not mean the
// path exists.
Status Conditioner::_checkPathNotCrossArray(std::string_view path) const {
  const auto parts = splitAll(path);
  for (size_t i = 1; i <= parts.size(); ++i) {
    const std::string prefix = joinParts(parts, i);
    auto definor = definorAt(dc_, prefix);
    if (definor && definor->GetDefinorType() == datacontract::ParamDefinorType_Array) {
      return Errorf("路径 {} 跨越 array 节点 {}，条件字段路径不能跨 array", Quote(path), Quote(prefix));
    }
  }
  return platform::Ok();
}

// --- Tree helpers ---

std::string _generateDcfieldholderKey() { return platform::NewLayerKey(); }

void _collectKeysRecursive(const exprNode& node, std::vector<std::string>& out) {
  const auto* group = dynamic_cast<const groupNode*>(&node);
  if (!group) return;
  // Searching a vector, not using a set, keeps the keys in the order they are first met. The cost
  // is a linear scan per group.
  if (!group->DcfieldholderKey.empty() &&
      std::find(out.begin(), out.end(), group->DcfieldholderKey) == out.end()) {
    out.push_back(group->DcfieldholderKey);
  }
  for (const auto& child : group->Children) _collectKeysRecursive(*child.Expr, out);
}

std::vector<std::string> _collectKeys(const exprNode& node) {
  std::vector<std::string> out;
  _collectKeysRecursive(node, out);
  return out;
}

// Pairs each field with the key of the nearest enclosing group that has one. Under a root with K1,
// a nested group without a key passes on K1, while one with K2 uses K2. A bare comparison as
// `node` gives nothing, and repeated fields are kept.
std::vector<fieldKeyPair> _collectFieldsWithKeys(const exprNode& node, const std::string& inheritedKey) {
  std::vector<fieldKeyPair> out;
  const auto* group = dynamic_cast<const groupNode*>(&node);
  if (!group) return out;
  const std::string& key = group->DcfieldholderKey.empty() ? inheritedKey : group->DcfieldholderKey;
  for (const auto& child : group->Children) {
    if (const auto* v = dynamic_cast<const f2vNode*>(child.Expr.get())) {
      out.push_back({v->Field, key});
    } else if (const auto* f = dynamic_cast<const f2fNode*>(child.Expr.get())) {
      out.push_back({f->Left, key});
      out.push_back({f->Right, key});
    } else {
      auto more = _collectFieldsWithKeys(*child.Expr, key);
      out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
  }
  return out;
}

// When a path occurs more than once, the last non-empty type met wins; an empty type does not
// erase one already found.
void _collectFieldTypesRec(const exprNode& node, std::map<std::string, std::string>& out) {
  if (const auto* v = dynamic_cast<const f2vNode*>(&node)) {
    if (!v->FieldType.empty()) out[v->Field] = v->FieldType;
  } else if (const auto* f = dynamic_cast<const f2fNode*>(&node)) {
    if (!f->LeftType.empty()) out[f->Left] = f->LeftType;
    if (!f->RightType.empty()) out[f->Right] = f->RightType;
  } else if (const auto* g = dynamic_cast<const groupNode*>(&node)) {
    for (const auto& child : g->Children) _collectFieldTypesRec(*child.Expr, out);
  }
}

std::map<std::string, std::string> _collectFieldTypes(const exprNode& node) {
  std::map<std::string, std::string> out;
  _collectFieldTypesRec(node, out);
  return out;
}

// Counts occurrences over the group's children, so one use is taken as the asker's own and only a
// second makes the answer true. Ask while that child is still in the group, or a single remaining
// use would go unnoticed.
bool _fieldUsedByOthers(const groupNode& group, std::string_view path) {
  if (path.empty()) return false;
  int uses = 0;
  for (const auto& child : group.Children) {
    for (const auto& field : child.Expr->CollectFields()) uses += field == path ? 1 : 0;
  }
  return uses > 1;
}

// Searches depth first and returns the first match, as a pointer the tree still owns. An empty key
// matches the first group that has no key, so callers that mean the root by "" must handle that
// themselves.
groupNode* _findGroupByKey(groupNode& group, std::string_view key) {
  if (group.DcfieldholderKey == key) return &group;
  for (auto& child : group.Children) {
    if (auto* sub = dynamic_cast<groupNode*>(child.Expr.get())) {
      if (auto* found = _findGroupByKey(*sub, key)) return found;
    }
  }
  return nullptr;
}

// An empty result has several meanings: the key is empty, is the root's own, is not in the tree,
// or belongs to a group whose parent has no key.
std::string _findParentKey(const groupNode& root, std::string_view key) {
  if (key.empty() || key == root.DcfieldholderKey) return "";
  for (const auto& child : root.Children) {
    const auto* sub = dynamic_cast<const groupNode*>(child.Expr.get());
    if (!sub) continue;
    if (sub->DcfieldholderKey == key) return root.DcfieldholderKey;
    if (auto found = _findParentKey(*sub, key); !found.empty()) return found;
  }
  return "";
}

}  // namespace flowchart::flowchartexecutors::conditionexecutor
