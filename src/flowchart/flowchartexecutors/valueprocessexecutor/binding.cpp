// Keeping the data contract's registrations in step with the value spec
// while the designer edits it: fields read by formulas (input type 1, held by
// the layer of the reading operand), output fields (input type 2, held by the
// task's root layer or the aggregation), and the objects made on the way.
// Design time only; runs never change registrations.
#include <fmt/format.h>

#include "datacontract/path.h"
#include "flowchart/flowchartexecutors/valueprocessexecutor/compute_executor.h"
#include "platform/gofmt.h"

namespace flowchart::flowchartexecutors::valueprocessexecutor {

using platform::Errorf;
using platform::Quote;

// Creates the missing objects along a path, level by level: "data.a.b" checks data.a, then
// data.a.b, while "a.b" starts at a. Objects that already exist are left as they are and gain no
// registration for this holder. An empty path, "data" alone or an absent contract succeeds with
// nothing done.
platform::Status ComputeExecutor::_ensurePath(std::string_view path, std::string_view holder) {
  if (path.empty() || path == "data") return platform::Ok();
  const auto c = _dc();
  if (!c) return platform::Ok();
  const std::string node = _nodeID();
  dc::ParamDefinor root = c->ParamDefinor();
  std::string walked;
  bool first = true;
  for (std::string_view seg : dc::SplitDots(path)) {
    if (seg == "data") {
      if (!first) {
        return Errorf("字段路径 {} 非法：{} 只能作为数据合约根名出现在首段", Quote(path), Quote("data"));
      }
      walked = "data";
      first = false;
      continue;
    }
    first = false;
    const std::string current = walked.empty() ? std::string(seg) : walked + "." + std::string(seg);
    if (!c->ParamDefinorFromPath(current)) {
      dc::ParamDefinor parent = root;
      if (!walked.empty() && walked != "data") {
        // The previous turn found or created this level, so the lookup is expected to succeed; a
        // failure ends the walk with its error.
        TRY_ASSIGN(parent, c->ParamDefinorFromPath(walked));
      }
      TRY(parent.AddSubDefinor(node, holder, seg, dc::ParamDefinorType_Object, dc::ParamInputType_UserInput));
    }
    walked = current;
  }
  return platform::Ok();
}

// Climbs from the given container towards the root, giving up this holder's objects: for
// "data.a.b" it removes b from data.a, then a from data. The root itself is not removed.
void ComputeExecutor::_cleanupEmptyParents(std::string_view path, std::string_view holder) {
  const auto c = _dc();
  if (!c) return;
  std::string p(path);
  while (!p.empty() && p != "data") {
    auto [parent, name] = _splitDefinorAndField(p);
    if (parent.empty() || name.empty()) return;
    auto pd = c->ParamDefinorFromPath(parent);
    if (!pd) return;
    // A refusal only means there was nothing of ours to remove.
    (void)pd->DelParam(holder, name, dc::ParamInputType_UserInput);
    auto exists = pd->CheckExists(name);
    // An object that is still there after the removal needs its parents, so the climb ends. A
    // check that fails does not end it.
    if (exists && *exists) return;
    p = parent;
  }
}

void ComputeExecutor::_registerRef(std::string_view key) {
  const auto c = _dc();
  if (!c) return;
  auto [path, holder] = _splitRefKey(key);
  if (!_checkFieldPath(path)) return;
  auto [container, name] = _splitDefinorAndField(path);
  if (container.empty() || name.empty()) return;
  if (!_ensurePath(container, holder)) return;
  auto pd = c->ParamDefinorFromPath(container);
  if (!pd) return;
  // A reference key carries only a path and a holder, so the type comes from the field already in
  // the contract; a field with no known type is registered as a string.
  FieldType ft = dc::FieldType_Unknown;
  if (auto f = pd->GetParam(name)) ft = (*f)->GetFieldType();
  if (ft == dc::FieldType_Unknown) ft = dc::FieldType_String;
  // A field that cannot be registered is reported by validation.
  (void)pd->AddParam(_nodeID(), holder, name, ft, dc::ParamInputType_UserInput);
}

void ComputeExecutor::_unregisterRef(std::string_view key) {
  const auto c = _dc();
  if (!c) return;
  auto [path, holder] = _splitRefKey(key);
  auto [container, name] = _splitDefinorAndField(path);
  if (container.empty() || name.empty()) return;
  auto pd = c->ParamDefinorFromPath(container);
  if (!pd) return;
  (void)pd->DelParam(holder, name, dc::ParamInputType_UserInput);
  // Has to follow the deletion, since the field would otherwise still occupy the container.
  _cleanupEmptyParents(container, holder);
}

// Touches only the difference: going from {A, B} to {B, C} unregisters A, registers C and leaves B
// alone. Removals come first. The sets merely view the strings, so both lists must stay unchanged
// during the call.
void ComputeExecutor::_diffRefs(const std::vector<std::string>& oldKeys, const std::vector<std::string>& newKeys) {
  const std::set<std::string_view> o(oldKeys.begin(), oldKeys.end());
  const std::set<std::string_view> n(newKeys.begin(), newKeys.end());
  for (const auto& k : oldKeys) {
    if (!n.contains(k)) _unregisterRef(k);
  }
  for (const auto& k : newKeys) {
    if (!o.contains(k)) _registerRef(k);
  }
}

// The new keys are read from the task as it now stands, so the caller must collect oldKeys before
// editing it.
void ComputeExecutor::_resyncTaskRefs(const Task* t, const std::vector<std::string>& oldKeys) {
  _diffRefs(oldKeys, _refKeys(t));
}

platform::Result<std::string> ComputeExecutor::AddInputField(std::string_view groupKey, std::string_view containerPath,
                                                            std::string_view field, std::string_view fieldType) {
  if (containerPath.empty() || field.empty()) return Errorf("containerPath/field 不能为空");
  const FieldType ft = dc::FieldTypeFromStr(fieldType);
  if (ft == dc::FieldType_Unknown) return Errorf("不支持的字段类型: {}", fieldType);
  // The group key becomes the holder of the new field, so one that does not resolve is refused
  // before the contract is touched.
  TRY(_resolveAnyGroup(groupKey));
  const std::string path = fmt::format("{}.{}", containerPath, field);
  TRY(_checkFieldPath(path));
  const auto c = _dc();
  if (!c) return Errorf("DataContract 未就绪");
  TRY(_ensurePath(containerPath, groupKey));
  TRY_ASSIGN(auto pd, c->ParamDefinorFromPath(containerPath));
  if (auto added = pd.AddParam(_nodeID(), groupKey, field, ft, dc::ParamInputType_UserInput); !added) {
    return platform::Wrapf(added.error(), "新建字段 {} 失败：{}", Quote(field), added.error());
  }
  return path;
}

// Names who makes the output: the task's root group as holder, plus the holders of the references
// the task reads. For a null task holderKey is not set here, and with an empty holder
// _registerOutputAt registers nothing.
dc::FieldMaker ComputeExecutor::_outputMaker(const Task* t) const {
  dc::FieldMaker m;
  m.executorID = _nodeID();
  if (!t) return m;
  m.holderKey = t->_rootGroupKey();
  for (const auto& key : _refKeys(t)) m.ownKeys.push_back(_splitRefKey(key).second);
  m.what = fmt::format("{} {}", _arrayTaskOf(t) ? "子任务" : "任务", Quote(t->Name));
  return m;
}

dc::FieldMaker ComputeExecutor::_aggMaker(const AggSpec* a) const {
  dc::FieldMaker m;
  m.executorID = _nodeID();
  if (!a) return m;
  m.holderKey = a->ID;
  m.what = fmt::format("汇聚结果 {}", Quote(a->ID));
  return m;
}

platform::Status ComputeExecutor::_registerOutputAt(std::string_view container, std::string_view field,
                                                    std::string_view typeWord, const dc::FieldMaker& maker) {
  const auto c = _dc();
  // An output still lacking its container, field or holder counts as success, so a half-filled
  // task can be edited without errors.
  if (container.empty() || field.empty() || maker.holderKey.empty() || !c) return platform::Ok();
  TRY(_ensurePath(container, maker.holderKey));
  TRY_ASSIGN(auto pd, c->ParamDefinorFromPath(container));
  FieldType ft = dc::FieldTypeFromStr(typeWord);
  // A missing or unknown type word falls back to float, unlike references, which fall back to
  // string.
  if (ft == dc::FieldType_Unknown) ft = dc::FieldType_Float;
  TRY(pd.MakeParam(field, ft, maker));
  return platform::Ok();
}

// Deletes under the processor-filled input type, while _unregisterRef uses the user-input type;
// the two kinds of registration are given up separately.
void ComputeExecutor::_unregisterOutputAt(std::string_view container, std::string_view field, std::string_view holder) {
  const auto c = _dc();
  if (container.empty() || field.empty() || holder.empty() || !c) return;
  auto pd = c->ParamDefinorFromPath(container);
  if (!pd) return;
  (void)pd->DelParam(holder, field, dc::ParamInputType_ProcessorFilled);
  _cleanupEmptyParents(container, holder);
}

platform::Status ComputeExecutor::_registerOutput(const Task* t) {
  if (!t || !t->Output) return platform::Ok();
  return _registerOutputAt(t->Output->ContainerPath, t->Output->Field, t->Output->FieldType, _outputMaker(t));
}

// Takes the field's address from the task, so it must run before the output is changed or cleared;
// afterwards the old address is lost.
void ComputeExecutor::_unregisterOutput(const Task* t) {
  if (!t || !t->Output) return;
  _unregisterOutputAt(t->Output->ContainerPath, t->Output->Field, t->_rootGroupKey());
}

platform::Status ComputeExecutor::_registerAggOutput(const AggSpec* a) {
  if (!a || !a->Output) return platform::Ok();
  return _registerOutputAt(a->Output->ContainerPath, a->Output->Field, a->Output->FieldType, _aggMaker(a));
}

void ComputeExecutor::_unregisterTaskOutputs(const Task* t) {
  if (!t) return;
  // An array task hands the work to its steps, recursively, and its own Output and Aggs are not
  // looked at. For other tasks the output goes under the root group and each aggregation's output
  // under that aggregation's ID.
  if (t->IsArray()) {
    for (const auto& s : t->Steps) _unregisterTaskOutputs(s.get());
    return;
  }
  _unregisterOutput(t);
  for (const auto& a : t->Aggs) {
    if (a && a->Output) _unregisterOutputAt(a->Output->ContainerPath, a->Output->Field, a->ID);
  }
}

}  // namespace flowchart::flowchartexecutors::valueprocessexecutor
