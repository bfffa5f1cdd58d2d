// The walks over a value spec: collecting references and layer keys,
// finding layers, their parents and tasks, and the structure checks of
// formulas and operands. The contract is in value_spec.h.
#include "flowchart/flowchartexecutors/valueprocessexecutor/value_spec.h"

#include <cmath>

#include <fmt/format.h>

#include "platform/gofmt.h"

namespace flowchart::flowchartexecutors::valueprocessexecutor {

using platform::Errorf;
using platform::Quote;
using platform::Result;

// --- Reference collection ---

std::vector<std::string> _dedupStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  // The views point into the strings of `in`, which stay put for the whole call, so no second copy
  // is needed for the lookup. The first occurrence of each string wins and the input order is
  // kept.
  std::set<std::string_view> seen;
  out.reserve(in.size());
  for (const auto& s : in) {
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

// Visits a lone operand that sits in no layer of its own, so the caller supplies the key its
// direct reference is reported under. Layers nested in the operand report their own keys instead.
void _eachStrOperandRef(const StrOperand* op, const std::string& holder, const RefFn& fn) {
  if (!op) return;
  if (auto p = op->RefPath(); !p.empty()) fn(p, holder);
  for (StrGroup* g : op->SubGroups()) _eachRef(g, fn);
  for (Group* g : op->NumArgGroups()) _eachRef(g, fn);
}

// Reports each operand's own path before going down into its arguments, pairing every path with
// the key of the layer that directly holds it.
void _eachRef(const StrGroup* g, const RefFn& fn) {
  if (!g) return;
  for (const auto& op : g->Operands) {
    if (!op) continue;
    if (auto p = op->RefPath(); !p.empty()) fn(p, g->DcfieldholderKey);
    for (StrGroup* sub : op->SubGroups()) _eachRef(sub, fn);
    for (Group* num : op->NumArgGroups()) _eachRef(num, fn);
    if (op->Kind() == StrOperandKind_Aggregate) {
      // The aggregate's Arg is a bare operand without a layer key, so its reference is booked on
      // the enclosing layer.
      _eachStrOperandRef(static_cast<const StrOperandAggregate&>(*op).Arg.get(), g->DcfieldholderKey, fn);
    }
  }
}

// Goes depth first: an operand's sub-layer is finished before the next operand is looked at.
// collectFormulaRefs orders the same references differently.
void _eachRef(const Group* g, const RefFn& fn) {
  if (!g) return;
  for (const auto& op : g->Operands) {
    if (!op) continue;
    if (auto p = op->RefPath(); !p.empty()) fn(p, g->DcfieldholderKey);
    for (StrGroup* sg : op->StrArgGroups()) _eachRef(sg, fn);
    if (op->Kind() == OperandKind_Aggregate) {
      _eachStrOperandRef(static_cast<const OperandAggregate&>(*op).Arg.get(), g->DcfieldholderKey, fn);
    }
    _eachRef(op->SubGroup(), fn);
  }
}

namespace {

// Lists a whole layer before entering any of its sub-layers, hence the two loops. For operands
// field a, group holding b, field c, the result is a, c, b, where _eachRef would report a, b, c.
// Merging the loops would change the order CollectRefs returns.
void collectFormulaRefs(const Group* g, std::vector<std::string>& out) {
  if (!g) return;
  const RefFn add = [&](const std::string& p, const std::string& h) { out.push_back(_refKey(p, h)); };
  for (const auto& op : g->Operands) {
    if (!op) continue;
    if (auto p = op->RefPath(); !p.empty()) add(p, g->DcfieldholderKey);
    for (StrGroup* sg : op->StrArgGroups()) _eachRef(sg, add);
    if (op->Kind() == OperandKind_Aggregate) {
      _eachStrOperandRef(static_cast<const OperandAggregate&>(*op).Arg.get(), g->DcfieldholderKey, add);
    }
  }
  for (const auto& op : g->Operands) {
    if (op) collectFormulaRefs(op->SubGroup(), out);
  }
}

}  // namespace

std::vector<std::string> CollectRefs(const Formula* f) {
  if (!f || !f->Root) return {};
  std::vector<std::string> out;
  collectFormulaRefs(f->Root.get(), out);
  // Duplicates are judged on path and holder together, so one path used in two layers stays as two
  // entries.
  return _dedupStrings(out);
}

std::vector<std::string> CollectRefs(const StrFormula* f) {
  if (!f || !f->Root) return {};
  std::vector<std::string> out;
  _eachRef(f->Root.get(), [&](const std::string& p, const std::string& h) { out.push_back(_refKey(p, h)); });
  return _dedupStrings(out);
}

// The argument belongs to no layer, so the aggregate's ID takes the place of the holder key.
// Duplicates are left in; _refKeys removes them after joining all sources.
std::vector<std::string> _aggArgRefKeys(const AggSpec* a) {
  if (!a || !a->Arg) return {};
  std::vector<std::string> out;
  _eachStrOperandRef(a->Arg.get(), a->ID,
                     [&](const std::string& p, const std::string& h) { out.push_back(_refKey(p, h)); });
  return out;
}

namespace {

void appendTaskRefs(const Task* t, std::vector<std::string>& out) {
  if (!t) return;
  // An array task contributes only what its steps contribute, recursively; the return skips its
  // own formula and Aggs.
  if (t->IsArray()) {
    for (const auto& s : t->Steps) appendTaskRefs(s.get(), out);
    return;
  }
  auto refs = t->IsString() ? CollectRefs(t->Str.get()) : CollectRefs(t->Formula.get());
  out.insert(out.end(), refs.begin(), refs.end());
  for (const auto& a : t->Aggs) {
    auto keys = _aggArgRefKeys(a.get());
    out.insert(out.end(), keys.begin(), keys.end());
  }
}

// Declared ahead because numeric and string layers can nest in each other, so the functions below
// call one another.
void allKeys(const Group* g, std::set<std::string>& out);
void allKeys(const StrGroup* g, std::set<std::string>& out);

void allKeysOfStrOperand(const StrOperand* op, std::set<std::string>& out) {
  if (!op) return;
  for (StrGroup* s : op->SubGroups()) allKeys(s, out);
  for (Group* n : op->NumArgGroups()) allKeys(n, out);
  if (op->Kind() == StrOperandKind_Aggregate) {
    allKeysOfStrOperand(static_cast<const StrOperandAggregate&>(*op).Arg.get(), out);
  }
}

// Every layer key below and including `g`, by every road reference
// collection follows.
void allKeys(const Group* g, std::set<std::string>& out) {
  if (!g) return;
  out.insert(g->DcfieldholderKey);
  for (const auto& op : g->Operands) {
    if (!op) continue;
    allKeys(op->SubGroup(), out);
    for (StrGroup* s : op->StrArgGroups()) allKeys(s, out);
    if (op->Kind() == OperandKind_Aggregate) {
      allKeysOfStrOperand(static_cast<const OperandAggregate&>(*op).Arg.get(), out);
    }
  }
}

void allKeys(const StrGroup* g, std::set<std::string>& out) {
  if (!g) return;
  out.insert(g->DcfieldholderKey);
  for (const auto& op : g->Operands) allKeysOfStrOperand(op.get(), out);
}

void innerKeys(const Group* g, std::set<std::string>& out);
void innerKeys(const StrGroup* g, std::set<std::string>& out);

// Gathers the keys of layers lying inside an aggregate, leaving out those outside. Until an
// aggregate is met it only descends; from there allKeys takes everything. With root k1 holding
// group k2 and an aggregate whose per-item root k3 contains group k4, the result is k3 and k4.
void innerKeys(const Group* g, std::set<std::string>& out) {
  if (!g) return;
  for (const auto& op : g->Operands) {
    if (!op) continue;
    if (op->Kind() == OperandKind_Aggregate) {
      allKeys(op->SubGroup(), out);
    } else {
      innerKeys(op->SubGroup(), out);
    }
    for (StrGroup* s : op->StrArgGroups()) innerKeys(s, out);
  }
}

void innerKeys(const StrGroup* g, std::set<std::string>& out) {
  if (!g) return;
  for (const auto& op : g->Operands) {
    if (!op) continue;
    if (op->Kind() == StrOperandKind_Aggregate) {
      for (StrGroup* s : op->SubGroups()) allKeys(s, out);
      // allKeys has already taken the per-item tree whole, so the plain descent below must not run
      // for this operand.
      continue;
    }
    for (StrGroup* s : op->SubGroups()) innerKeys(s, out);
    for (Group* n : op->NumArgGroups()) innerKeys(n, out);
  }
}

}  // namespace

std::vector<std::string> _refKeys(const Task* t) {
  std::vector<std::string> out;
  appendTaskRefs(t, out);
  return _dedupStrings(out);
}

std::set<std::string> _aggInnerKeys(const Group* g) {
  std::set<std::string> out;
  innerKeys(g, out);
  return out;
}

std::set<std::string> _aggInnerKeys(const StrGroup* g) {
  std::set<std::string> out;
  innerKeys(g, out);
  return out;
}

std::set<std::string> _aggInnerKeys(const Task* t) {
  if (!t) return {};
  // The type of the conditional expression selects the StrGroup or Group overload. A missing
  // formula passes a null pointer of that type, which yields an empty set.
  if (t->IsString()) return _aggInnerKeys(t->Str ? t->Str->Root.get() : nullptr);
  return _aggInnerKeys(t->Formula ? t->Formula->Root.get() : nullptr);
}

// --- Layer lookup and walks ---

AnyGroup _findAny(Group* g, std::string_view key) {
  // An empty AnyGroup tests false, which is how the recursive calls signal "not here" and let the
  // search go on. The first match in depth-first order wins, so keys have to be unique for the
  // lookup to be exact.
  if (!g) return {};
  if (g->DcfieldholderKey == key) return AnyGroup{nullptr, g};
  for (const auto& op : g->Operands) {
    if (!op) continue;
    if (auto r = _findAny(op->SubGroup(), key)) return r;
    for (StrGroup* s : op->StrArgGroups()) {
      if (auto r = _findAny(s, key)) return r;
    }
  }
  return {};
}

// The string counterpart fills the first slot of AnyGroup, the numeric one the second, so the
// caller can tell which sort of layer was found.
AnyGroup _findAny(StrGroup* g, std::string_view key) {
  if (!g) return {};
  if (g->DcfieldholderKey == key) return AnyGroup{g, nullptr};
  for (const auto& op : g->Operands) {
    if (!op) continue;
    for (StrGroup* s : op->SubGroups()) {
      if (auto r = _findAny(s, key)) return r;
    }
    for (Group* n : op->NumArgGroups()) {
      if (auto r = _findAny(n, key)) return r;
    }
  }
  return {};
}

namespace {

// Follows SubGroup only. A layer inside a string function's argument is not reached and gives an
// empty result; _parentKeyOf covers those too.
std::string numericParent(const Group* g, std::string_view target) {
  if (!g) return {};
  for (const auto& op : g->Operands) {
    if (!op) continue;
    const Group* sub = op->SubGroup();
    if (!sub) continue;
    if (sub->DcfieldholderKey == target) return g->DcfieldholderKey;
    if (auto r = numericParent(sub, target); !r.empty()) return r;
  }
  return {};
}

}  // namespace

std::string _findParentGroupKey(const Formula* f, std::string_view target) {
  // The empty string means several things alike: no formula, an empty target, the root itself, or,
  // from the search below, a key that was not found.
  if (!f || !f->Root || target.empty() || target == f->Root->DcfieldholderKey) return {};
  return numericParent(f->Root.get(), target);
}

// Searches across both numeric and string layers, calling its StrGroup overload for arguments. The
// returned parent may therefore be of the other sort than the target: a string argument's parent
// is the numeric layer holding the function.
std::string _parentKeyOf(const Group* g, std::string_view target) {
  if (!g) return {};
  for (const auto& op : g->Operands) {
    if (!op) continue;
    if (const Group* sub = op->SubGroup()) {
      if (sub->DcfieldholderKey == target) return g->DcfieldholderKey;
      if (auto r = _parentKeyOf(sub, target); !r.empty()) return r;
    }
    for (const StrGroup* s : op->StrArgGroups()) {
      // Needed because StrArgGroups passes null arguments through, unlike SubGroups and
      // NumArgGroups used in the overload below.
      if (!s) continue;
      if (s->DcfieldholderKey == target) return g->DcfieldholderKey;
      if (auto r = _parentKeyOf(s, target); !r.empty()) return r;
    }
  }
  return {};
}

std::string _parentKeyOf(const StrGroup* g, std::string_view target) {
  if (!g) return {};
  for (const auto& op : g->Operands) {
    if (!op) continue;
    for (const Group* n : op->NumArgGroups()) {
      if (n->DcfieldholderKey == target) return g->DcfieldholderKey;
      if (auto r = _parentKeyOf(n, target); !r.empty()) return r;
    }
    for (const StrGroup* s : op->SubGroups()) {
      if (s->DcfieldholderKey == target) return g->DcfieldholderKey;
      if (auto r = _parentKeyOf(s, target); !r.empty()) return r;
    }
  }
  return {};
}

std::string _findParentGroupKey(const StrFormula* f, std::string_view target) {
  if (!f || !f->Root || target.empty() || target == f->Root->DcfieldholderKey) return {};
  return _parentKeyOf(f->Root.get(), target);
}

// Calls fn on a layer before reading its operands, so operands fn adds to or removes from that
// layer are reflected in the descent. fn must not destroy the layer it is given.
void _walk(Group* g, const std::function<void(Group*)>& fn) {
  if (!g) return;
  fn(g);
  for (const auto& op : g->Operands) {
    if (op) _walk(op->SubGroup(), fn);
  }
}

void _walkGroups(const Formula* f, const std::function<void(Group*)>& fn) {
  if (f) _walk(f->Root.get(), fn);
}

// Stays within string layers; numeric arguments are passed over and left to _walkNumArgGroups.
void _walk(StrGroup* g, const std::function<void(StrGroup*)>& fn) {
  if (!g) return;
  fn(g);
  for (const auto& op : g->Operands) {
    if (!op) continue;
    for (StrGroup* s : op->SubGroups()) _walk(s, fn);
  }
}

// Combines two walks: the outer one visits each numeric layer reached through SubGroup, the inner
// one each string layer under its arguments. Numeric arguments inside those strings are not
// entered.
void _walkStrArgGroups(Group* g, const std::function<void(StrGroup*)>& fn) {
  _walk(g, [&](Group* layer) {
    for (const auto& op : layer->Operands) {
      if (!op) continue;
      for (StrGroup* s : op->StrArgGroups()) _walk(s, fn);
    }
  });
}

void _walkNumArgGroups(StrGroup* g, const std::function<void(Group*)>& fn) {
  _walk(g, [&](StrGroup* layer) {
    for (const auto& op : layer->Operands) {
      if (!op) continue;
      // fn receives only the root layer of each numeric argument; a caller that needs the layers
      // below has to walk them itself.
      for (Group* n : op->NumArgGroups()) fn(n);
    }
  });
}

// --- Tasks ---

Task* _findTaskByID(const std::vector<TaskPtr>& tasks, std::string_view id) {
  // Searches depth first through Steps at any depth, so a step of an earlier task is found before
  // a later top-level task with the same ID.
  for (const auto& t : tasks) {
    if (!t) continue;
    if (t->ID == id) return t.get();
    if (Task* s = _findTaskByID(t->Steps, id)) return s;
  }
  return nullptr;
}

// Tells an empty spec apart from an unknown ID, each with its own message. The returned task
// remains owned by the spec.
Result<Task*> _resolveTask(const ValueSpec* s, std::string_view id) {
  if (!s || s->Tasks.empty()) return Errorf("执行器还没有任何任务");
  if (Task* t = _findTaskByID(s->Tasks, id)) return t;
  return Errorf("任务 {} 不存在", Quote(id));
}

// Prefers the task's name, then its position counted from 1. The second step of the third
// top-level task becomes "数组任务 3 的子任务 2". Only one level of steps is searched, so deeper unnamed
// tasks get the bare generic word.
std::string _taskLabel(const ValueSpec* s, const Task* t) {
  if (!t) return "任务";
  if (!t->Name.empty()) return "任务「" + t->Name + "」";
  if (!s) return "任务";
  for (size_t i = 0; i < s->Tasks.size(); ++i) {
    if (s->Tasks[i].get() == t) return fmt::format("第 {} 个任务", i + 1);
  }
  for (size_t i = 0; i < s->Tasks.size(); ++i) {
    const Task* top = s->Tasks[i].get();
    if (!top) continue;
    for (size_t j = 0; j < top->Steps.size(); ++j) {
      if (top->Steps[j].get() == t) return fmt::format("数组任务 {} 的子任务 {}", i + 1, j + 1);
    }
  }
  return "任务";
}

// --- Structure checks ---

Messages ValidateStructure(const Formula* f) {
  // An empty message list means the structure passed. Problems are collected instead of stopping
  // at the first, so a single call can report several.
  if (!f || !f->Root) return {"算式未设置"};
  Messages msgs;
  _validateStructure(f->Root.get(), "顶层", msgs);
  return msgs;
}

Messages ValidateStructure(const StrFormula* f) {
  if (!f || !f->Root) return {"字符串算式未设置"};
  Messages msgs;
  _validateStructure(f->Root.get(), "顶层", msgs);
  return msgs;
}

// Recurses together with Validate: this loop names the position, and an operand with nested layers
// calls back with a longer label. The second operand at the top is "顶层算式第 2 个操作数", and the first
// one inside it "顶层算式第 2 个操作数的算式第 1 个操作数".
void _validateStructure(const Group* g, const std::string& label, Messages& msgs) {
  if (!g || g->Operands.empty()) {
    msgs.push_back(label + "算式不能为空");
    return;
  }
  for (size_t i = 0; i < g->Operands.size(); ++i) {
    const std::string pos = fmt::format("{}算式第 {} 个操作数", label, i + 1);
    if (!g->Operands[i]) {
      msgs.push_back(pos + "为空");
      // A null operand is reported and skipped, so the ones after it are still checked and
      // numbered by their real position.
      continue;
    }
    g->Operands[i]->Validate(pos, msgs);
  }
}

void _validateStructure(const StrGroup* g, const std::string& label, Messages& msgs) {
  if (!g || g->Operands.empty()) {
    msgs.push_back(label + "字符串算式不能为空");
    return;
  }
  for (size_t i = 0; i < g->Operands.size(); ++i) {
    const std::string pos = fmt::format("{}字符串算式第 {} 个操作数", label, i + 1);
    if (!g->Operands[i]) {
      msgs.push_back(pos + "为空");
      continue;
    }
    g->Operands[i]->Validate(pos, msgs);
  }
}

namespace {

// Applies to numeric operands, each of which must carry both an operator and a sign, the first in
// a layer included. String operands have no such check. Unset and illegal values get different
// messages, and the illegal one is quoted.
void validateBase(const Operand& o, const std::string& pos, Messages& msgs) {
  if (!_isValidOp(o.Op)) {
    msgs.push_back(o.Op.empty() ? pos + "的运算符未设置" : fmt::format("{}的运算符 {} 非法", pos, Quote(o.Op)));
  }
  if (!_isValidSign(o.Sign)) {
    msgs.push_back(o.Sign.empty() ? pos + "的符号未设置" : fmt::format("{}的符号 {} 非法", pos, Quote(o.Sign)));
  }
}

}  // namespace

void OperandConst::Validate(const std::string& pos, Messages& msgs) const {
  validateBase(*this, pos, msgs);
  // Tests whether a value is present, not what it is, so a constant 0 passes. The second test
  // rejects NaN and the infinities.
  if (!Const) msgs.push_back(pos + "（常量）未设置取值");
  else if (!std::isfinite(*Const)) msgs.push_back(pos + "（常量）取值不是有限数字");
}

void OperandField::Validate(const std::string& pos, Messages& msgs) const {
  validateBase(*this, pos, msgs);
  if (Path.empty()) msgs.push_back(pos + "（字段）未设置字段路径");
}

void OperandGroup::Validate(const std::string& pos, Messages& msgs) const {
  validateBase(*this, pos, msgs);
  // The null check comes first so that a missing sub-formula gets its own message instead of the
  // one for an empty layer.
  if (!Sub) msgs.push_back(pos + "（子算式）为空");
  else _validateStructure(Sub.get(), pos + "的", msgs);
}

void OperandConvert::Validate(const std::string& pos, Messages& msgs) const {
  validateBase(*this, pos, msgs);
  if (Fn.empty()) msgs.push_back(pos + "（转换）未设置转换函数");
  if (Path.empty()) msgs.push_back(pos + "（转换）未设置字段路径");
}

void OperandStringFunc::Validate(const std::string& pos, Messages& msgs) const {
  validateBase(*this, pos, msgs);
  // Stops here because the messages that follow print the function name.
  if (Fn.empty()) {
    msgs.push_back(pos + "（字符串函数）未设置函数名");
    return;
  }
  if (Args.empty()) {
    msgs.push_back(fmt::format("{}（字符串函数 {}）缺少实参", pos, Fn));
    return;
  }
  for (size_t i = 0; i < Args.size(); ++i) {
    const std::string label = fmt::format("{}（字符串函数 {}）的第 {} 个实参", pos, Fn, i + 1);
    if (!Args[i]) msgs.push_back(label + "为空");
    else _validateStructure(Args[i].get(), label, msgs);
  }
}

void OperandAggregate::Validate(const std::string& pos, Messages& msgs) const {
  validateBase(*this, pos, msgs);
  // These checks do not return early: an aggregate lacking array, function and per-item formula
  // produces all three messages at once.
  if (ArrayPath.empty()) msgs.push_back(pos + "（聚合）未设置数组");
  if (Fn.empty()) msgs.push_back(pos + "（聚合）未设置函数");
  if (!PerItem || !PerItem->Root) msgs.push_back(pos + "（聚合）的按项算式未设置");
  else _validateStructure(PerItem->Root.get(), pos + "（聚合）的按项", msgs);
}

void StrOperandConst::Validate(const std::string& pos, Messages& msgs) const {
  // Only an unset constant is an error; an empty string that was set is accepted.
  if (!Const) msgs.push_back(pos + "（常量）未设置取值");
}

void StrOperandField::Validate(const std::string& pos, Messages& msgs) const {
  if (Path.empty()) msgs.push_back(pos + "（字段）未设置字段路径");
}

void StrOperandConvert::Validate(const std::string& pos, Messages& msgs) const {
  if (Fn.empty()) msgs.push_back(pos + "（转换）未设置转换函数");
  if (Path.empty()) msgs.push_back(pos + "（转换）未设置字段路径");
}

// Each argument must have the tree that matches its Kind; a tree stored under the other member
// does not count. A present tree is then checked recursively, with the argument's position as the
// label.
void StrOperandFunc::Validate(const std::string& pos, Messages& msgs) const {
  if (Fn.empty()) {
    msgs.push_back(pos + "（函数）未设置函数名");
    return;
  }
  if (Args.empty()) {
    msgs.push_back(fmt::format("{}（函数 {}）缺少实参", pos, Fn));
    return;
  }
  for (size_t i = 0; i < Args.size(); ++i) {
    const std::string label = fmt::format("{}（函数 {}）的第 {} 个实参", pos, Fn, i + 1);
    const StrArg* a = Args[i].get();
    if (!a) {
      msgs.push_back(label + "为空");
    } else if (a->Kind == StrArgKind_String) {
      if (!a->Str) msgs.push_back(label + "（字符串）未配置");
      else _validateStructure(a->Str.get(), label, msgs);
    } else if (a->Kind == StrArgKind_Number) {
      if (!a->Num) msgs.push_back(label + "（数值）未配置");
      else _validateStructure(a->Num.get(), label, msgs);
    } else {
      // Reached when Kind is neither string nor number, whichever trees the argument holds.
      msgs.push_back(label + "的类型未设置");
    }
  }
}

void StrOperandAggregate::Validate(const std::string& pos, Messages& msgs) const {
  if (ArrayPath.empty()) msgs.push_back(pos + "（聚合）未设置数组");
  if (Fn.empty()) msgs.push_back(pos + "（聚合）未设置函数");
  // Both pointers are tested because PerItem can exist without a root, and the branch below
  // dereferences both.
  if (!PerItem || !PerItem->Root) msgs.push_back(pos + "（聚合）的按项算式未设置");
  else _validateStructure(PerItem->Root.get(), pos + "（聚合）的按项", msgs);
}

}  // namespace flowchart::flowchartexecutors::valueprocessexecutor
