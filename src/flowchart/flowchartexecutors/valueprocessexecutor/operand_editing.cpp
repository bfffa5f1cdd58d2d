// Editing the operands of one numeric or string layer, found by its layer
// key, and the checks that tie operands to their context. Each operation
// checks first, then changes the layer in place, then brings the contract's
// registrations in step with the holding task's reference keys.
#include <utility>

#include <fmt/format.h>

#include "flowchart/flowchartexecutors/valueprocessexecutor/compute_executor.h"
#include "platform/gofmt.h"

namespace flowchart::flowchartexecutors::valueprocessexecutor {

using platform::Errorf;
using platform::Quote;
using platform::Result;

namespace {

// Inserts `item` before `index`, or appends it when `index` is out of range.
template <class List, class Item>
typename List::iterator insertAt(List& list, int64_t index, Item item) {
  if (index >= 0 && index < static_cast<int64_t>(list.size())) return list.insert(list.begin() + index, std::move(item));
  list.push_back(std::move(item));
  return list.end() - 1;
}

platform::Status checkIndex(int64_t index, size_t size) {
  if (index < 0 || index >= static_cast<int64_t>(size)) return Errorf("操作数索引 {} 越界", index);
  return platform::Ok();
}

platform::Status checkConvertInput(FieldType ft, std::string_view path, std::string_view fn, const ConvFuncInfo& e) {
  if (ft != e.Input) {
    return Errorf("字段 {} 类型为 {}，与转换函数 {} 要求的输入类型 {} 不匹配", Quote(path), dc::String(ft), Quote(fn),
                  dc::String(e.Input));
  }
  return platform::Ok();
}

}  // namespace

// --- Context checks ---

platform::Status ComputeExecutor::_checkAggregateContext(const Task* t) {
  TRY(_requireArrayComponent());
  if (Task* array = _arrayTaskOf(t)) {
    return Errorf("聚合操作数仅支持标量上下文（当前任务锚定在数组 {} 上）", Quote(array->ArrayPath));
  }
  return platform::Ok();
}

Result<ConvFuncInfo> ComputeExecutor::_requireNumericConvertFn(std::string_view fn) const {
  if (!conv_) return Errorf("类型转换组件未注入，无法设置转换函数");
  auto info = conv_->FindFunc(fn);
  if (!info) return Errorf("转换函数 {} 不存在", Quote(fn));
  if (!dc::IsNumeric(info->Output)) {
    return Errorf("转换函数 {} 的输出类型 {} 不是可计算类型", Quote(fn), dc::String(info->Output));
  }
  return *info;
}

Result<StrFuncInfo> ComputeExecutor::_requireNumericStringFn(std::string_view fn) const {
  if (!str_) return Errorf("字符串处理组件未注入，无法设置字符串函数");
  auto info = str_->FindFunc(fn);
  if (!info) return Errorf("字符串处理函数 {} 不存在", Quote(fn));
  if (!dc::IsNumeric(info->Output) && info->Output != dc::FieldType_Bool) {
    return Errorf("字符串处理函数 {} 的输出类型 {} 不能参与数值运算", Quote(fn), dc::String(info->Output));
  }
  return *info;
}

Result<StrFuncInfo> ComputeExecutor::_requireStringFn(std::string_view fn) const {
  if (!str_) return Errorf("字符串处理组件未注入，无法设置字符串函数");
  auto info = str_->FindFunc(fn);
  if (!info) return Errorf("字符串处理函数 {} 不存在", Quote(fn));
  if (info->Output != dc::FieldType_String) {
    return Errorf("函数 {} 的输出类型 {} 不是字符串，不能在字符串任务里作为操作数", Quote(fn), dc::String(info->Output));
  }
  return *info;
}

// --- Numeric operands ---

namespace {

struct NumOperandRef {
  Task* task;
  Group* layer;
  OperandPtr* slot;
};

}  // namespace

#define RESOLVE_NUM(ref, groupKey, index)                        \
  TRY_ASSIGN(LayerRef ref##_layer, _resolveNumericGroup(groupKey)); \
  TRY(checkIndex(index, ref##_layer.num->Operands.size()));        \
  NumOperandRef ref{ref##_layer.task, ref##_layer.num, &ref##_layer.num->Operands[static_cast<size_t>(index)]}

Result<std::string> ComputeExecutor::AddOperand(std::string_view groupKey, int64_t index, OperandKind kind,
                                                std::string_view op) {
  const std::string o = op.empty() ? "+" : std::string(op);
  if (!_isValidOp(o)) return Errorf("运算符 {} 非法，应为 + - * / % 之一", Quote(op));
  TRY_ASSIGN(LayerRef ref, _resolveNumericGroup(groupKey));
  const auto old = _refKeys(ref.task);
  OperandPtr made;
  std::string key;
  switch (kind) {
    case OperandKind_Const: made = std::make_unique<OperandConst>(); break;
    case OperandKind_Field: made = std::make_unique<OperandField>(); break;
    case OperandKind_Group: {
      auto g = std::make_unique<OperandGroup>();
      g->Sub = NewGroup();
      key = g->Sub->DcfieldholderKey;
      made = std::move(g);
      break;
    }
    case OperandKind_Convert: made = std::make_unique<OperandConvert>(); break;
    case OperandKind_StringFunc: made = std::make_unique<OperandStringFunc>(); break;
    case OperandKind_Aggregate: {
      TRY(_checkAggregateContext(ref.task));
      auto a = std::make_unique<OperandAggregate>();
      a->PerItem = NewFormula();
      key = a->PerItem->Root->DcfieldholderKey;
      made = std::move(a);
      break;
    }
    default: return Errorf("未知的操作数类型 {}", static_cast<int>(kind));
  }
  made->Op = o;
  made->Sign = std::string(1, '+');
  auto& ops = ref.num->Operands;
  const auto at = insertAt(ops, index, std::move(made));
  if (auto st = _checkStoredDepth(); !st) {
    ops.erase(at);
    return std::unexpected(st.error());
  }
  _resyncTaskRefs(ref.task, old);
  return key;
}

platform::Status ComputeExecutor::RemoveOperand(std::string_view groupKey, int64_t index) {
  RESOLVE_NUM(ref, groupKey, index);
  const auto old = _refKeys(ref.task);
  ref.layer->Operands.erase(ref.layer->Operands.begin() + index);
  _resyncTaskRefs(ref.task, old);
  return platform::Ok();
}

namespace {

// Puts `made` in place of the operand in `slot`, keeping its operator and
// sign.
void replaceKeepingOpSign(OperandPtr& slot, OperandPtr made) {
  made->Op = slot->Op;
  made->Sign = slot->Sign;
  slot = std::move(made);
}

}  // namespace

platform::Status ComputeExecutor::SetOperandConst(std::string_view groupKey, int64_t index, double value) {
  RESOLVE_NUM(ref, groupKey, index);
  const auto old = _refKeys(ref.task);
  auto c = std::make_unique<OperandConst>();
  c->Const = value;
  replaceKeepingOpSign(*ref.slot, std::move(c));
  _resyncTaskRefs(ref.task, old);
  return platform::Ok();
}

platform::Status ComputeExecutor::SetOperandField(std::string_view groupKey, int64_t index,
                                                  std::string_view fieldPath) {
  TRY_ASSIGN(const FieldType ft, _lookupFieldType(fieldPath));
  if (!dc::IsNumeric(ft)) {
    return Errorf("字段 {} 类型为 {}，不是可计算类型（int/long/float）", Quote(fieldPath), dc::String(ft));
  }
  RESOLVE_NUM(ref, groupKey, index);
  const auto old = _refKeys(ref.task);
  auto f = std::make_unique<OperandField>();
  f->Path = std::string(fieldPath);
  replaceKeepingOpSign(*ref.slot, std::move(f));
  _resyncTaskRefs(ref.task, old);
  return platform::Ok();
}

platform::Status ComputeExecutor::SetOperandConvert(std::string_view groupKey, int64_t index, std::string_view fn,
                                                    std::string_view fieldPath) {
  TRY_ASSIGN(const ConvFuncInfo entry, _requireNumericConvertFn(fn));
  TRY_ASSIGN(const FieldType ft, _lookupFieldType(fieldPath));
  TRY(checkConvertInput(ft, fieldPath, fn, entry));
  RESOLVE_NUM(ref, groupKey, index);
  const auto old = _refKeys(ref.task);
  auto c = std::make_unique<OperandConvert>();
  c->Fn = std::string(fn);
  c->Path = std::string(fieldPath);
  replaceKeepingOpSign(*ref.slot, std::move(c));
  _resyncTaskRefs(ref.task, old);
  return platform::Ok();
}

platform::Status ComputeExecutor::SetOperandConvertFn(std::string_view groupKey, int64_t index, std::string_view fn) {
  TRY_ASSIGN(const ConvFuncInfo entry, _requireNumericConvertFn(fn));
  RESOLVE_NUM(ref, groupKey, index);
  Operand& op = **ref.slot;
  if (op.Kind() != OperandKind_Convert) {
    return Errorf("第 {} 个操作数不是转换操作数（当前类型 {}）", index + 1, ToString(op.Kind()));
  }
  auto& c = static_cast<OperandConvert&>(op);
  if (!c.Path.empty()) {
    TRY_ASSIGN(const FieldType ft, _lookupFieldType(c.Path));
    TRY(checkConvertInput(ft, c.Path, fn, entry));
  }
  c.Fn = std::string(fn);
  return platform::Ok();
}

platform::Status ComputeExecutor::SetOperandConvertField(std::string_view groupKey, int64_t index,
                                                         std::string_view fieldPath) {
  RESOLVE_NUM(ref, groupKey, index);
  Operand& op = **ref.slot;
  if (op.Kind() != OperandKind_Convert) {
    return Errorf("第 {} 个操作数不是转换操作数（当前类型 {}）", index + 1, ToString(op.Kind()));
  }
  auto& c = static_cast<OperandConvert&>(op);
  TRY_ASSIGN(const FieldType ft, _lookupFieldType(fieldPath));
  if (!c.Fn.empty()) {
    TRY_ASSIGN(const ConvFuncInfo entry, _requireNumericConvertFn(c.Fn));
    TRY(checkConvertInput(ft, fieldPath, c.Fn, entry));
  }
  const auto old = _refKeys(ref.task);
  c.Path = std::string(fieldPath);
  _resyncTaskRefs(ref.task, old);
  return platform::Ok();
}

platform::Status ComputeExecutor::SetOperandStringFunc(std::string_view groupKey, int64_t index, std::string_view fn) {
  TRY_ASSIGN(const StrFuncInfo info, _requireNumericStringFn(fn));
  RESOLVE_NUM(ref, groupKey, index);
  Operand& op = **ref.slot;
  if (op.Kind() != OperandKind_StringFunc) {
    return Errorf("第 {} 个操作数不是字符串函数操作数（当前类型 {}）", index + 1, ToString(op.Kind()));
  }
  auto& f = static_cast<OperandStringFunc&>(op);
  if (f.Fn == fn) return platform::Ok();
  const auto old = _refKeys(ref.task);
  std::string oldFn = std::exchange(f.Fn, std::string(fn));
  auto oldArgs = std::exchange(f.Args, {});
  for (size_t i = 0; i < info.Params.size(); ++i) f.Args.push_back(NewStrGroup());
  if (auto st = _checkStoredDepth(); !st) {
    f.Fn = std::move(oldFn);
    f.Args = std::move(oldArgs);
    return st;
  }
  _resyncTaskRefs(ref.task, old);
  return platform::Ok();
}

platform::Status ComputeExecutor::SetOperandSign(std::string_view groupKey, int64_t index, std::string_view sign) {
  if (sign.empty()) return Errorf("符号不能为空，应为 + 或 -");
  if (!_isValidSign(sign)) return Errorf("符号 {} 非法，应为 + 或 -", Quote(sign));
  RESOLVE_NUM(ref, groupKey, index);
  (*ref.slot)->Sign = std::string(sign);
  return platform::Ok();
}

platform::Status ComputeExecutor::SetOperandOp(std::string_view groupKey, int64_t index, std::string_view op) {
  if (op.empty()) return Errorf("运算符不能为空，应为 + - * / % 之一");
  if (!_isValidOp(op)) return Errorf("运算符 {} 非法，应为 + - * / % 之一", Quote(op));
  RESOLVE_NUM(ref, groupKey, index);
  (*ref.slot)->Op = std::string(op);
  return platform::Ok();
}

platform::Status ComputeExecutor::SetOperandAggregateArray(std::string_view groupKey, int64_t index,
                                                           std::string_view arrayPath) {
  RESOLVE_NUM(ref, groupKey, index);
  Operand& op = **ref.slot;
  if (op.Kind() != OperandKind_Aggregate) {
    return Errorf("第 {} 个操作数不是聚合操作数（当前类型 {}）", index + 1, ToString(op.Kind()));
  }
  TRY(_checkAggregateContext(ref.task));
  TRY(_checkAggregateArray(arrayPath));
  static_cast<OperandAggregate&>(op).ArrayPath = std::string(arrayPath);
  return platform::Ok();
}

platform::Status ComputeExecutor::SetOperandAggregateFn(std::string_view groupKey, int64_t index, std::string_view fn) {
  RESOLVE_NUM(ref, groupKey, index);
  Operand& op = **ref.slot;
  if (op.Kind() != OperandKind_Aggregate) {
    return Errorf("第 {} 个操作数不是聚合操作数（当前类型 {}）", index + 1, ToString(op.Kind()));
  }
  TRY(_requireAggFn(fn, false));
  static_cast<OperandAggregate&>(op).Fn = std::string(fn);
  return platform::Ok();
}

#undef RESOLVE_NUM

// --- String operands ---

#define RESOLVE_STR(ref, groupKey, index)                         \
  TRY_ASSIGN(LayerRef ref, _resolveStrGroup(groupKey));           \
  TRY(checkIndex(index, ref.str->Operands.size()));               \
  StrOperandPtr& ref##_slot = ref.str->Operands[static_cast<size_t>(index)]

platform::Status ComputeExecutor::AddStrOperand(std::string_view groupKey, int64_t index, StrOperandKind kind) {
  TRY_ASSIGN(LayerRef ref, _resolveStrGroup(groupKey));
  const auto old = _refKeys(ref.task);
  StrOperandPtr made;
  switch (kind) {
    case StrOperandKind_Const: made = std::make_unique<StrOperandConst>(); break;
    case StrOperandKind_Field: made = std::make_unique<StrOperandField>(); break;
    case StrOperandKind_Convert: made = std::make_unique<StrOperandConvert>(); break;
    case StrOperandKind_Func: made = std::make_unique<StrOperandFunc>(); break;
    case StrOperandKind_Aggregate: {
      TRY(_checkAggregateContext(ref.task));
      auto a = std::make_unique<StrOperandAggregate>();
      a->PerItem = NewStrFormula();
      made = std::move(a);
      break;
    }
    default: return Errorf("未知的字符串操作数类型 {}", static_cast<int>(kind));
  }
  auto& ops = ref.str->Operands;
  const auto at = insertAt(ops, index, std::move(made));
  if (auto st = _checkStoredDepth(); !st) {
    ops.erase(at);
    return st;
  }
  _resyncTaskRefs(ref.task, old);
  return platform::Ok();
}

platform::Status ComputeExecutor::RemoveStrOperand(std::string_view groupKey, int64_t index) {
  RESOLVE_STR(ref, groupKey, index);
  (void)ref_slot;
  const auto old = _refKeys(ref.task);
  ref.str->Operands.erase(ref.str->Operands.begin() + index);
  _resyncTaskRefs(ref.task, old);
  return platform::Ok();
}

platform::Status ComputeExecutor::SetStrConst(std::string_view groupKey, int64_t index, std::string_view value) {
  RESOLVE_STR(ref, groupKey, index);
  const auto old = _refKeys(ref.task);
  auto c = std::make_unique<StrOperandConst>();
  c->Const = std::string(value);
  ref_slot = std::move(c);
  _resyncTaskRefs(ref.task, old);
  return platform::Ok();
}

platform::Status ComputeExecutor::SetStrField(std::string_view groupKey, int64_t index, std::string_view fieldPath) {
  TRY_ASSIGN(const FieldType ft, _lookupFieldType(fieldPath));
  if (ft != dc::FieldType_String && ft != dc::FieldType_ID) {
    return Errorf("字段 {} 类型为 {}，不是字符串类型（string/id），请改用「转换」并挂一个转字符串函数", Quote(fieldPath),
                  dc::String(ft));
  }
  RESOLVE_STR(ref, groupKey, index);
  const auto old = _refKeys(ref.task);
  auto f = std::make_unique<StrOperandField>();
  f->Path = std::string(fieldPath);
  ref_slot = std::move(f);
  _resyncTaskRefs(ref.task, old);
  return platform::Ok();
}

platform::Status ComputeExecutor::SetStrConvert(std::string_view groupKey, int64_t index, std::string_view fn,
                                                std::string_view fieldPath) {
  if (!conv_) return Errorf("类型转换组件未注入，无法设置转换函数");
  auto entry = conv_->FindFunc(fn);
  if (!entry) return Errorf("转换函数 {} 不存在", Quote(fn));
  if (entry->Output != dc::FieldType_String) {
    return Errorf("转换函数 {} 的输出类型 {} 不是字符串", Quote(fn), dc::String(entry->Output));
  }
  TRY_ASSIGN(const FieldType ft, _lookupFieldType(fieldPath));
  TRY(checkConvertInput(ft, fieldPath, fn, *entry));
  RESOLVE_STR(ref, groupKey, index);
  const auto old = _refKeys(ref.task);
  auto c = std::make_unique<StrOperandConvert>();
  c->Fn = std::string(fn);
  c->Path = std::string(fieldPath);
  ref_slot = std::move(c);
  _resyncTaskRefs(ref.task, old);
  return platform::Ok();
}

namespace {

Result<StrOperandFunc*> asFunc(StrOperand& op, int64_t index) {
  if (op.Kind() != StrOperandKind_Func) {
    return Errorf("第 {} 个操作数不是字符串函数操作数（当前类型 {}）", index + 1, ToString(op.Kind()));
  }
  return &static_cast<StrOperandFunc&>(op);
}

Result<StrOperandAggregate*> asStrAgg(StrOperand& op, int64_t index) {
  if (op.Kind() != StrOperandKind_Aggregate) {
    return Errorf("第 {} 个操作数不是聚合操作数（当前类型 {}）", index + 1, ToString(op.Kind()));
  }
  return &static_cast<StrOperandAggregate&>(op);
}

}  // namespace

platform::Status ComputeExecutor::SetStrFunc(std::string_view groupKey, int64_t index, std::string_view fn) {
  TRY_ASSIGN(const StrFuncInfo info, _requireStringFn(fn));
  RESOLVE_STR(ref, groupKey, index);
  TRY_ASSIGN(StrOperandFunc * f, asFunc(*ref_slot, index));
  if (f->Fn == fn) return platform::Ok();
  const auto old = _refKeys(ref.task);
  std::string oldFn = std::exchange(f->Fn, std::string(fn));
  auto oldArgs = std::exchange(f->Args, {});
  for (const auto& p : info.Params) f->Args.push_back(_newStrArgForParam(p.Type));
  if (auto st = _checkStoredDepth(); !st) {
    f->Fn = std::move(oldFn);
    f->Args = std::move(oldArgs);
    return st;
  }
  _resyncTaskRefs(ref.task, old);
  return platform::Ok();
}

platform::Status ComputeExecutor::AddStrFuncArg(std::string_view groupKey, int64_t index, int64_t argIndex) {
  RESOLVE_STR(ref, groupKey, index);
  TRY_ASSIGN(StrOperandFunc * f, asFunc(*ref_slot, index));
  TRY_ASSIGN(const StrFuncInfo info, _requireStringFn(f->Fn));
  if (info.Params.empty() || !info.Params.back().Variadic) {
    return Errorf("函数 {} 的形参个数固定（{} 个），不能增加实参", Quote(f->Fn), info.Params.size());
  }
  const auto old = _refKeys(ref.task);
  const auto at = insertAt(f->Args, argIndex, _newStrArgForParam(info.Params.back().Type));
  if (auto st = _checkStoredDepth(); !st) {
    f->Args.erase(at);
    return st;
  }
  _resyncTaskRefs(ref.task, old);
  return platform::Ok();
}

platform::Status ComputeExecutor::RemoveStrFuncArg(std::string_view groupKey, int64_t index, int64_t argIndex) {
  RESOLVE_STR(ref, groupKey, index);
  TRY_ASSIGN(StrOperandFunc * f, asFunc(*ref_slot, index));
  TRY_ASSIGN(const StrFuncInfo info, _requireStringFn(f->Fn));
  if (f->Args.size() > info.Params.size()) {
    if (argIndex < 0 || argIndex >= static_cast<int64_t>(f->Args.size())) {
      return Errorf("实参索引 {} 越界", argIndex);
    }
    const auto old = _refKeys(ref.task);
    f->Args.erase(f->Args.begin() + argIndex);
    _resyncTaskRefs(ref.task, old);
    return platform::Ok();
  }
  if (!info.Params.empty() && info.Params.back().Variadic) {
    return Errorf("函数 {} 至少需要 {} 个实参", Quote(f->Fn), info.Params.size());
  }
  return Errorf("函数 {} 的形参个数固定（{} 个），不能删除实参", Quote(f->Fn), info.Params.size());
}

platform::Status ComputeExecutor::SetStrAggregateArray(std::string_view groupKey, int64_t index,
                                                       std::string_view arrayPath) {
  RESOLVE_STR(ref, groupKey, index);
  TRY_ASSIGN(StrOperandAggregate * a, asStrAgg(*ref_slot, index));
  TRY(_checkAggregateContext(ref.task));
  TRY(_checkAggregateArray(arrayPath));
  a->ArrayPath = std::string(arrayPath);
  return platform::Ok();
}

platform::Status ComputeExecutor::SetStrAggregateFn(std::string_view groupKey, int64_t index, std::string_view fn) {
  RESOLVE_STR(ref, groupKey, index);
  TRY_ASSIGN(StrOperandAggregate * a, asStrAgg(*ref_slot, index));
  TRY(_requireAggFn(fn, true));
  a->Fn = std::string(fn);
  return platform::Ok();
}

platform::Status ComputeExecutor::SetStrAggregateArg(std::string_view groupKey, int64_t index, StrOperandPtr arg) {
  RESOLVE_STR(ref, groupKey, index);
  TRY_ASSIGN(StrOperandAggregate * a, asStrAgg(*ref_slot, index));
  const auto old = _refKeys(ref.task);
  std::swap(a->Arg, arg);
  if (auto st = _checkStoredDepth(); !st) {
    std::swap(a->Arg, arg);
    return st;
  }
  _resyncTaskRefs(ref.task, old);
  return platform::Ok();
}

#undef RESOLVE_STR

}  // namespace flowchart::flowchartexecutors::valueprocessexecutor
