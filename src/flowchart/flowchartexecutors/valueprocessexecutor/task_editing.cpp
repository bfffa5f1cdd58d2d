// Editing the task list: top-level tasks, the steps of array tasks, the
// aggregations of steps and the outputs of both, with the lookups every
// editing operation shares. Operations check first and change the live
// value spec only when every check passed.
#include <fmt/format.h>

#include "flowchart/flowchartexecutors/valueprocessexecutor/compute_executor.h"
#include "platform/gofmt.h"

namespace flowchart::flowchartexecutors::valueprocessexecutor {

using platform::Errorf;
using platform::Quote;
using platform::Result;
using platform::Wrapf;

// --- Shared lookups ---

ValueSpec* ComputeExecutor::_ensureSpec() {
  spec_ = _normalizeSpec(std::move(spec_));
  dropPlan();
  return spec_.get();
}

platform::Status ComputeExecutor::_requireArrayComponent() const {
  if (!agg_) return Errorf("数组计算组件未注入");
  return platform::Ok();
}

Result<ComputeExecutor::StepRef> ComputeExecutor::_resolveStep(std::string_view taskID, std::string_view stepID) {
  TRY_ASSIGN(Task * t, _resolveTask(_ensureSpec(), taskID));
  if (!t->IsArray()) return Errorf("任务 {} 不是数组任务", Quote(taskID));
  for (const auto& s : t->Steps) {
    if (s && s->ID == stepID) return StepRef{t, s.get()};
  }
  return Errorf("子任务 {} 不存在", Quote(stepID));
}

namespace {

Result<AggSpec*> findAgg(Task* step, std::string_view aggID) {
  for (const auto& a : step->Aggs) {
    if (a && a->ID == aggID) return a.get();
  }
  return Errorf("汇聚结果 {} 不存在", Quote(aggID));
}

// An output field another writer also holds keeps its type, and one that
// another holder passes down into every record takes no second writer: the
// output is refused before anything is released. A field only the writer
// itself holds may change its type.
platform::Status mayWrite(const dc::DataContract* c, std::string_view container, std::string_view field, FieldType ft,
                          const dc::FieldMaker& maker, std::string_view what) {
  if (!c) return platform::Ok();
  auto pd = c->ParamDefinorFromPath(container);
  if (!pd) return platform::Ok();
  if (auto st = pd->CheckMaker(field, ft, maker); !st) return Wrapf(st.error(), "登记{}失败：{}", what, st.error());
  return platform::Ok();
}

}  // namespace

platform::Status ComputeExecutor::_checkAggFnForStep(std::string_view fn, const Task* step) const {
  auto r = _findCatalogReducer(fn);
  if (!r) return Errorf("规约函数 {} 不存在", Quote(fn));
  if (!step->Kind.empty()) {
    const FieldType want = step->IsString() ? dc::FieldType_String : dc::FieldType_Float;
    if (r->Element != dc::FieldType_Unknown && r->Element != want) {
      if (step->IsString()) {
        return Errorf("字符串子任务只能使用文本类规约函数，{} 要求逐项结果为 {}", Quote(fn), dc::String(r->Element));
      }
      return Errorf("数值子任务只能使用数值类规约函数，{} 要求逐项结果为 {}", Quote(fn), dc::String(r->Element));
    }
  }
  if (_formulaEmpty(step) && r->Element != dc::FieldType_Unknown) return Errorf("子任务算式为空时只能使用 Count");
  return platform::Ok();
}

std::vector<Task*> ComputeExecutor::_flattenTasks() {
  std::vector<Task*> out;
  std::function<void(const std::vector<TaskPtr>&)> walk = [&](const std::vector<TaskPtr>& tasks) {
    for (const auto& t : tasks) {
      if (!t) continue;
      if (t->IsArray()) walk(t->Steps);
      else out.push_back(t.get());
    }
  };
  walk(_ensureSpec()->Tasks);
  return out;
}

Result<ComputeExecutor::LayerRef> ComputeExecutor::_resolveAnyGroup(std::string_view groupKey) {
  const std::vector<Task*> tasks = _flattenTasks();
  for (Task* t : tasks) {
    LayerRef ref{t, nullptr, nullptr};
    if (t->IsString()) {
      StrGroup* root = t->Str ? t->Str->Root.get() : nullptr;
      if (groupKey.empty()) {
        if (!root) break;
        ref.str = root;
        return ref;
      }
      if (!root) continue;
      AnyGroup found = _findAny(root, groupKey);
      if (found) return LayerRef{t, found.num, found.str};
    } else {
      Group* root = t->Formula ? t->Formula->Root.get() : nullptr;
      if (groupKey.empty()) {
        if (!root) break;
        ref.num = root;
        return ref;
      }
      if (!root) continue;
      AnyGroup found = _findAny(root, groupKey);
      if (found) return LayerRef{t, found.num, found.str};
    }
  }
  return Errorf("算式层 {} 不存在", Quote(groupKey));
}

Result<ComputeExecutor::LayerRef> ComputeExecutor::_resolveNumericGroup(std::string_view groupKey) {
  TRY_ASSIGN(LayerRef ref, _resolveAnyGroup(groupKey));
  if (ref.str) return Errorf("算式层 {} 是字符串算式层，请使用字符串操作数接口", Quote(groupKey));
  return ref;
}

Result<ComputeExecutor::LayerRef> ComputeExecutor::_resolveStrGroup(std::string_view groupKey) {
  TRY_ASSIGN(LayerRef ref, _resolveAnyGroup(groupKey));
  if (ref.num) return Errorf("算式层 {} 是数值算式层，请使用数值操作数接口", Quote(groupKey));
  return ref;
}

std::string ComputeExecutor::_parentKeyInTask(const Task* t, std::string_view key) const {
  if (!t || key.empty()) return {};
  if (t->IsString()) return _findParentGroupKey(t->Str.get(), key);
  if (!t->Formula || !t->Formula->Root || t->Formula->Root->DcfieldholderKey == key) return {};
  return _parentKeyOf(t->Formula->Root.get(), key);
}

Task* ComputeExecutor::_arrayTaskOf(const Task* t) const {
  if (!spec_) return nullptr;
  for (const auto& top : spec_->Tasks) {
    if (!top || !top->IsArray()) continue;
    for (const auto& s : top->Steps) {
      if (s.get() == t) return top.get();
    }
  }
  return nullptr;
}

// --- Reading ---

std::vector<Task*> ComputeExecutor::GetTasks() {
  std::vector<Task*> out;
  for (const auto& t : _ensureSpec()->Tasks) out.push_back(t.get());
  return out;
}

Result<Task*> ComputeExecutor::GetTaskSpec(std::string_view taskID) { return _resolveTask(_ensureSpec(), taskID); }

std::vector<AggFuncInfo> ComputeExecutor::GetAggFuncs(std::string_view stepKind) const {
  if (!agg_) return {};
  std::vector<AggFuncInfo> out;
  const FieldType want = stepKind == "string" ? dc::FieldType_String : dc::FieldType_Float;
  for (auto& f : agg_->Funcs()) {
    if (stepKind.empty() || f.Element == dc::FieldType_Unknown || f.Element == want) out.push_back(std::move(f));
  }
  return out;
}

Result<GroupView> ComputeExecutor::GetGroup(std::string_view groupKey) {
  TRY_ASSIGN(LayerRef ref, _resolveAnyGroup(groupKey));
  GroupView v;
  v.TaskID = ref.task->ID;
  if (ref.str) {
    v.Kind = "string";
    v.GroupKey = ref.str->DcfieldholderKey;
    v.Connector = "+";
    for (const auto& op : ref.str->Operands) v.Operands.push_back(op ? ToJsonText(*op) : "null");
  } else {
    v.Kind = ref.task->Kind;
    v.GroupKey = ref.num->DcfieldholderKey;
    for (const auto& op : ref.num->Operands) v.Operands.push_back(op ? ToJsonText(*op) : "null");
  }
  v.ParentGroupKey = _parentKeyInTask(ref.task, v.GroupKey);
  return v;
}

void WriteJSON(platform::JsonWriter& w, const GroupView& v) {
  w.BeginObject();
  w.Key("taskId").String(v.TaskID);
  w.Key("kind").String(v.Kind);
  w.Key("groupKey").String(v.GroupKey);
  w.Key("parentGroupKey").String(v.ParentGroupKey);
  w.Key("connector").String(v.Connector);
  w.Key("operands");
  if (v.Operands.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& o : v.Operands) w.Raw(o);
    w.EndArray();
  }
  w.EndObject();
}

// --- Tasks ---

Result<std::string> ComputeExecutor::AddTask(std::string_view kind) {
  if (kind != "compute" && kind != "string") return Errorf("未知的任务类型 {}", Quote(kind));
  ValueSpec* s = _ensureSpec();
  TaskPtr t = NewTask(kind);
  t->Name = fmt::format("任务 {}", s->Tasks.size() + 1);
  std::string id = t->ID;
  s->Tasks.push_back(std::move(t));
  return id;
}

Result<std::string> ComputeExecutor::AddArrayTask() {
  TRY(_requireArrayComponent());
  ValueSpec* s = _ensureSpec();
  TaskPtr t = NewArrayTask();
  t->Name = fmt::format("数组任务 {}", s->Tasks.size() + 1);
  std::string id = t->ID;
  s->Tasks.push_back(std::move(t));
  return id;
}

platform::Status ComputeExecutor::RemoveTask(std::string_view taskID) {
  ValueSpec* s = _ensureSpec();
  if (s->Tasks.size() <= 1) return Errorf("至少要保留一个任务");
  TRY_ASSIGN(Task * t, _resolveTask(s, taskID));
  auto it = std::find_if(s->Tasks.begin(), s->Tasks.end(), [t](const TaskPtr& p) { return p.get() == t; });
  if (it == s->Tasks.end()) return Errorf("任务 {} 不是顶层任务（子任务请使用 RemoveStep）", Quote(taskID));
  _unregisterTaskOutputs(t);
  _diffRefs(_refKeys(t), {});
  s->Tasks.erase(it);
  return platform::Ok();
}

namespace {

// Exchanges the entry at i with the one `delta` places away when that place
// exists. The place is checked before it is computed: a delta near the ends
// of int64 must not overflow.
template <class V>
void swapBy(V& list, size_t i, int64_t delta) {
  const int64_t from = static_cast<int64_t>(i);
  if (delta < -from || delta >= static_cast<int64_t>(list.size()) - from) return;
  std::swap(list[i], list[static_cast<size_t>(from + delta)]);
}

}  // namespace

platform::Status ComputeExecutor::MoveTask(std::string_view taskID, int64_t delta) {
  ValueSpec* s = _ensureSpec();
  for (size_t i = 0; i < s->Tasks.size(); ++i) {
    if (s->Tasks[i] && s->Tasks[i]->ID == taskID) {
      swapBy(s->Tasks, i, delta);
      return platform::Ok();
    }
  }
  return Errorf("任务 {} 不存在", Quote(taskID));
}

platform::Status ComputeExecutor::RenameTask(std::string_view taskID, std::string_view name) {
  TRY_ASSIGN(Task * t, _resolveTask(_ensureSpec(), taskID));
  t->Name = std::string(name);
  return platform::Ok();
}

platform::Status ComputeExecutor::SetOutput(std::string_view taskID, std::string_view containerPath,
                                            std::string_view field, std::string_view fieldType) {
  TRY_ASSIGN(Task * t, _resolveTask(_ensureSpec(), taskID));
  if (t->IsArray()) return Errorf("数组任务本身不能设置输出目标（请在它的子任务上设置项内输出）");
  if (containerPath.empty()) return Errorf("输出层路径不能为空");
  TRY(_checkFieldPath(containerPath));
  if (field.empty()) return Errorf("输出字段名不能为空");
  if (field.find('.') != std::string_view::npos) return Errorf("输出字段名 {} 不能包含 .", Quote(field));
  TRY(_checkOutputContainer(containerPath));
  if (Task* array = _arrayTaskOf(t); array && !array->ArrayPath.empty()) {
    TRY(_checkItemOutputContainer(_dc().get(), array->ArrayPath, containerPath));
  }
  const FieldType ft = dc::FieldTypeFromStr(fieldType);
  if (t->IsString()) {
    if (ft != dc::FieldType_String) return Errorf("字符串任务的输出字段类型必须是 string，实际为 {}", Quote(fieldType));
  } else if (!dc::IsNumeric(ft)) {
    return Errorf("数值任务的输出字段类型必须是可计算类型（int/long/float），实际为 {}", Quote(fieldType));
  }
  auto out = std::make_unique<OutputSpec>();
  out->Mode = "new";
  if (auto pd = _dc()->ParamDefinorFromPath(containerPath); pd && pd->GetParam(field)) out->Mode = "existing";
  out->ContainerPath = std::string(containerPath);
  out->Field = std::string(field);
  out->FieldType = dc::String(ft);
  TRY(mayWrite(_dc().get(), containerPath, field, ft, _outputMaker(t), "输出字段"));

  _unregisterOutput(t);
  OutputPtr previous = std::move(t->Output);
  t->Output = std::move(out);
  if (auto st = _registerOutput(t); !st) {
    // Refused: take back what the attempt registered and restore the
    // previous output with its registration.
    _unregisterOutput(t);
    t->Output = std::move(previous);
    (void)_registerOutput(t);
    return Wrapf(st.error(), "登记输出字段失败：{}", st.error());
  }
  return platform::Ok();
}

platform::Status ComputeExecutor::SetArrayPath(std::string_view taskID, std::string_view path) {
  TRY_ASSIGN(Task * t, _resolveTask(_ensureSpec(), taskID));
  if (!t->IsArray()) return Errorf("任务 {} 不是数组任务", Quote(taskID));
  if (path.empty()) return Errorf("输入数组路径不能为空");
  TRY(_checkFieldPath(path));
  const auto c = _dc();
  if (!c) return Errorf("数据契约不可用");
  auto pd = c->ParamDefinorFromPath(path);
  if (!pd) return Errorf("输入数组路径 {} 在数据契约中不存在", Quote(path));
  if (pd->GetDefinorType() != dc::ParamDefinorType_Array) return Errorf("输入数组路径 {} 不是数组节点", Quote(path));
  t->ArrayPath = std::string(path);
  return platform::Ok();
}

// --- Steps ---

Result<std::string> ComputeExecutor::AddStep(std::string_view taskID, std::string_view kind) {
  TRY(_requireArrayComponent());
  if (kind != "compute" && kind != "string") return Errorf("未知的子任务类型 {}", Quote(kind));
  TRY_ASSIGN(Task * t, _resolveTask(_ensureSpec(), taskID));
  if (!t->IsArray()) return Errorf("任务 {} 不是数组任务", Quote(taskID));
  TaskPtr step = NewTask(kind);
  step->Name = fmt::format("子任务 {}", t->Steps.size() + 1);
  std::string id = step->ID;
  t->Steps.push_back(std::move(step));
  return id;
}

platform::Status ComputeExecutor::RemoveStep(std::string_view taskID, std::string_view stepID) {
  TRY_ASSIGN(StepRef ref, _resolveStep(taskID, stepID));
  _unregisterTaskOutputs(ref.step);
  _diffRefs(_refKeys(ref.step), {});
  auto& steps = ref.array->Steps;
  steps.erase(std::find_if(steps.begin(), steps.end(), [&](const TaskPtr& p) { return p.get() == ref.step; }));
  return platform::Ok();
}

platform::Status ComputeExecutor::MoveStep(std::string_view taskID, std::string_view stepID, int64_t delta) {
  TRY_ASSIGN(StepRef ref, _resolveStep(taskID, stepID));
  auto& steps = ref.array->Steps;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].get() == ref.step) {
      swapBy(steps, i, delta);
      break;
    }
  }
  return platform::Ok();
}

// --- Aggregations ---

Result<std::string> ComputeExecutor::AddAgg(std::string_view taskID, std::string_view stepID, std::string_view fn) {
  TRY(_requireArrayComponent());
  TRY_ASSIGN(StepRef ref, _resolveStep(taskID, stepID));
  auto a = std::make_unique<AggSpec>();
  a->ID = _generateDcfieldholderKey();
  a->Fn = std::string(fn);
  std::string id = a->ID;
  ref.step->Aggs.push_back(std::move(a));
  return id;
}

platform::Status ComputeExecutor::RemoveAgg(std::string_view taskID, std::string_view stepID, std::string_view aggID) {
  TRY_ASSIGN(StepRef ref, _resolveStep(taskID, stepID));
  TRY_ASSIGN(AggSpec * a, findAgg(ref.step, aggID));
  if (a->Output) _unregisterOutputAt(a->Output->ContainerPath, a->Output->Field, a->ID);
  _diffRefs(_aggArgRefKeys(a), {});
  auto& aggs = ref.step->Aggs;
  aggs.erase(std::find_if(aggs.begin(), aggs.end(), [a](const AggPtr& p) { return p.get() == a; }));
  return platform::Ok();
}

platform::Status ComputeExecutor::SetAggFn(std::string_view taskID, std::string_view stepID, std::string_view aggID,
                                           std::string_view fn) {
  TRY(_requireArrayComponent());
  TRY_ASSIGN(StepRef ref, _resolveStep(taskID, stepID));
  TRY_ASSIGN(AggSpec * a, findAgg(ref.step, aggID));
  TRY(_checkAggFnForStep(fn, ref.step));
  a->Fn = std::string(fn);
  return platform::Ok();
}

platform::Status ComputeExecutor::SetAggArg(std::string_view taskID, std::string_view stepID, std::string_view aggID,
                                            StrOperandPtr arg) {
  TRY_ASSIGN(StepRef ref, _resolveStep(taskID, stepID));
  TRY_ASSIGN(AggSpec * a, findAgg(ref.step, aggID));
  const auto old = _refKeys(ref.step);
  std::swap(a->Arg, arg);
  if (auto st = _checkStoredDepth(); !st) {
    std::swap(a->Arg, arg);
    return st;
  }
  _resyncTaskRefs(ref.step, old);
  return platform::Ok();
}

platform::Status ComputeExecutor::SetAggOutput(std::string_view taskID, std::string_view stepID,
                                               std::string_view aggID, std::string_view containerPath,
                                               std::string_view field, std::string_view fieldType) {
  TRY_ASSIGN(StepRef ref, _resolveStep(taskID, stepID));
  TRY_ASSIGN(AggSpec * a, findAgg(ref.step, aggID));
  if (containerPath.empty()) return Errorf("汇聚落点层路径不能为空");
  TRY(_checkFieldPath(containerPath));
  if (field.empty()) return Errorf("汇聚落点字段名不能为空");
  if (field.find('.') != std::string_view::npos) return Errorf("汇聚落点字段名 {} 不能包含 .", Quote(field));
  TRY(_checkOutputContainer(containerPath));
  if (ref.array->ArrayPath.empty()) return Errorf("数组任务未设置输入数组");
  const auto c = _dc();
  if (!c) return Errorf("数据契约不可用");
  TRY(_checkAggOutputContainer(c.get(), ref.array->ArrayPath, containerPath));
  const FieldType ft = dc::FieldTypeFromStr(fieldType);
  if (auto r = _findCatalogReducer(a->Fn); r && !a->Fn.empty()) {
    if (r->Output == dc::FieldType_String) {
      if (ft != dc::FieldType_String) {
        return Errorf("汇聚函数 {} 输出文本，落点字段类型必须是 string，实际为 {}", Quote(a->Fn), Quote(fieldType));
      }
    } else if (!dc::IsNumeric(ft)) {
      return Errorf("汇聚函数 {} 输出数值，落点字段类型必须是可计算类型（int/long/float），实际为 {}", Quote(a->Fn),
                    Quote(fieldType));
    }
  }
  auto out = std::make_unique<OutputSpec>();
  out->Mode = "new";
  if (auto pd = c->ParamDefinorFromPath(containerPath); pd && pd->GetParam(field)) out->Mode = "existing";
  out->ContainerPath = std::string(containerPath);
  out->Field = std::string(field);
  out->FieldType = dc::String(ft);
  TRY(mayWrite(c.get(), containerPath, field, ft == dc::FieldType_Unknown ? dc::FieldType_Float : ft, _aggMaker(a),
               "汇聚落点"));

  if (a->Output) _unregisterOutputAt(a->Output->ContainerPath, a->Output->Field, a->ID);
  OutputPtr previous = std::move(a->Output);
  a->Output = std::move(out);
  if (auto st = _registerAggOutput(a); !st) {
    // Refused: take back what the attempt registered and restore the
    // previous output with its registration.
    _unregisterOutputAt(a->Output->ContainerPath, a->Output->Field, a->ID);
    a->Output = std::move(previous);
    (void)_registerAggOutput(a);
    return Wrapf(st.error(), "登记汇聚落点失败：{}", st.error());
  }
  return platform::Ok();
}

}  // namespace flowchart::flowchartexecutors::valueprocessexecutor
