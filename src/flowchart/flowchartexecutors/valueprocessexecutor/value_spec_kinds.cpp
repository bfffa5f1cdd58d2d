// The value spec's kinds and their JSON names, the layer keys and reference
// paths, and the constructors of empty trees. The contract is in value_spec.h.
#include "flowchart/flowchartexecutors/valueprocessexecutor/value_spec.h"

#include "platform/ids.h"

namespace flowchart::flowchartexecutors::valueprocessexecutor {

// --- Kinds ---

std::string _jsonName(OperandKind k) {
  // There is no default case, so a value matching none of the listed kinds leaves the switch and
  // gives the empty string. _operandKindFromJSON compares against these same strings, so changing
  // one changes both writing and reading.
  switch (k) {
    case OperandKind_Const: return "const";
    case OperandKind_Field: return "field";
    case OperandKind_Group: return "group";
    case OperandKind_Convert: return "convert";
    case OperandKind_StringFunc: return "stringfunc";
    case OperandKind_Aggregate: return "aggregate";
  }
  return "";
}

std::string _jsonName(StrOperandKind k) {
  switch (k) {
    case StrOperandKind_Const: return "const";
    case StrOperandKind_Field: return "field";
    case StrOperandKind_Convert: return "convert";
    case StrOperandKind_Func: return "func";
    case StrOperandKind_Aggregate: return "aggregate";
  }
  return "";
}

std::string _jsonName(StrArgKind k) {
  switch (k) {
    case StrArgKind_String: return "string";
    case StrArgKind_Number: return "number";
  }
  return "";
}

// Text for people, kept apart from _jsonName; an unlisted value gives a visible word here instead
// of an empty string.
std::string ToString(OperandKind k) {
  switch (k) {
    case OperandKind_Const: return "常量";
    case OperandKind_Field: return "字段";
    case OperandKind_Group: return "子算式";
    case OperandKind_Convert: return "转换";
    case OperandKind_StringFunc: return "字符串函数";
    case OperandKind_Aggregate: return "聚合";
  }
  return "未知";
}

std::string ToString(StrOperandKind k) {
  switch (k) {
    case StrOperandKind_Const: return "常量";
    case StrOperandKind_Field: return "字段";
    case StrOperandKind_Convert: return "转换";
    case StrOperandKind_Func: return "函数";
    case StrOperandKind_Aggregate: return "聚合";
  }
  return "未知";
}

// Inverts _jsonName by trying each value from Const to Aggregate. This relies on the enumerators
// being consecutive, with those two at the ends: a kind numbered outside that range would not be
// recognised. A name that matches nothing comes back as the value 0.
OperandKind _operandKindFromJSON(std::string_view name) {
  for (int k = OperandKind_Const; k <= OperandKind_Aggregate; ++k) {
    if (_jsonName(static_cast<OperandKind>(k)) == name) return static_cast<OperandKind>(k);
  }
  return static_cast<OperandKind>(0);
}

StrOperandKind _strOperandKindFromJSON(std::string_view name) {
  for (int k = StrOperandKind_Const; k <= StrOperandKind_Aggregate; ++k) {
    if (_jsonName(static_cast<StrOperandKind>(k)) == name) return static_cast<StrOperandKind>(k);
  }
  return static_cast<StrOperandKind>(0);
}

// Unlike the two parsers above, this one spells the names out itself, so they must stay in step
// with _jsonName(StrArgKind).
StrArgKind _strArgKindFromJSON(std::string_view name) {
  if (name == "string") return StrArgKind_String;
  if (name == "number") return StrArgKind_Number;
  return static_cast<StrArgKind>(0);
}

bool _isValidOp(std::string_view op) { return op == "+" || op == "-" || op == "*" || op == "/" || op == "%"; }
bool _isValidSign(std::string_view sign) { return sign == "+" || sign == "-"; }

// Gives the empty string when the tree or its root is unset, as with the array task that NewTask
// builds without either formula.
std::string Task::_rootGroupKey() const {
  if (IsString()) return Str && Str->Root ? Str->Root->DcfieldholderKey : std::string();
  return Formula && Formula->Root ? Formula->Root->DcfieldholderKey : std::string();
}

// Null arguments are kept as null entries, so index i here is index i in Args. Callers must
// therefore cope with null; the pointers stay owned by Args.
std::vector<StrGroup*> OperandStringFunc::StrArgGroups() const {
  std::vector<StrGroup*> out;
  out.reserve(Args.size());
  for (const auto& a : Args) out.push_back(a.get());
  return out;
}

// Exposing the per-item root as the sub-layer lets walks that follow SubGroup enter an aggregate
// just as they enter a parenthesised group.
Group* OperandAggregate::SubGroup() const { return PerItem ? PerItem->Root.get() : nullptr; }

// Takes only the string arguments and drops null ones, so positions do not match Args, but callers
// may dereference each entry unchecked. NumArgGroups does the same for the numeric arguments.
std::vector<StrGroup*> StrOperandFunc::SubGroups() const {
  std::vector<StrGroup*> out;
  for (const auto& a : Args) {
    if (a && a->Kind == StrArgKind_String && a->Str) out.push_back(a->Str.get());
  }
  return out;
}

std::vector<Group*> StrOperandFunc::NumArgGroups() const {
  std::vector<Group*> out;
  for (const auto& a : Args) {
    if (a && a->Kind == StrArgKind_Number && a->Num) out.push_back(a->Num.get());
  }
  return out;
}

std::vector<StrGroup*> StrOperandAggregate::SubGroups() const {
  if (PerItem && PerItem->Root) return {PerItem->Root.get()};
  return {};
}

// --- Keys and paths ---

std::string _generateDcfieldholderKey() { return platform::NewLayerKey(); }

// Joins path and layer key with a NUL byte: path "a.b" and key "k1" make a six-byte string. The
// separator is pushed as a char because appending it as a C string would add nothing.
std::string _refKey(std::string_view path, std::string_view holderKey) {
  std::string k;
  k.reserve(path.size() + 1 + holderKey.size());
  k.append(path);
  k.push_back('\0');
  k.append(holderKey);
  return k;
}

// Splits at the first NUL, so a path must not contain one. Without a NUL the whole input is taken
// as the path and the holder is empty.
std::pair<std::string, std::string> _splitRefKey(std::string_view key) {
  const auto at = key.find('\0');
  if (at == std::string_view::npos) return {std::string(key), std::string()};
  return {std::string(key.substr(0, at)), std::string(key.substr(at + 1))};
}

// Cuts at the last dot: "a.b.c" gives "a.b" and "c". With no dot, or only a leading one, both
// halves are empty, while "a." gives "a" and an empty field.
std::pair<std::string, std::string> _splitDefinorAndField(std::string_view path) {
  const auto at = path.rfind('.');
  if (at == std::string_view::npos || at == 0) return {};
  return {std::string(path.substr(0, at)), std::string(path.substr(at + 1))};
}

// --- Constructors ---

GroupPtr NewGroup() {
  auto g = std::make_unique<Group>();
  g->DcfieldholderKey = _generateDcfieldholderKey();
  return g;
}

StrGroupPtr NewStrGroup() {
  auto g = std::make_unique<StrGroup>();
  g->DcfieldholderKey = _generateDcfieldholderKey();
  return g;
}

// The root layer exists from the start but has no operands, so ValidateStructure reports the
// formula as empty until one is added.
FormulaPtr NewFormula() {
  auto f = std::make_unique<Formula>();
  f->Root = NewGroup();
  return f;
}

StrFormulaPtr NewStrFormula() {
  auto f = std::make_unique<StrFormula>();
  f->Root = NewStrGroup();
  return f;
}

// A kind other than "string" or "array" ends up as a compute task, so a misspelt kind is not
// reported here. An array task gets neither formula; its work lives in Steps.
TaskPtr NewTask(std::string_view kind) {
  auto t = std::make_unique<Task>();
  t->ID = _generateDcfieldholderKey();
  t->OnError = "fail";
  if (kind == "string") {
    t->Kind = "string";
    t->Str = NewStrFormula();
  } else if (kind == "array") {
    t->Kind = "array";
  } else {
    t->Kind = "compute";
    t->Formula = NewFormula();
  }
  return t;
}

TaskPtr NewArrayTask() { return NewTask("array"); }

// Starts with one compute task, so _resolveTask does not meet an empty task list on a new spec.
ValueSpecPtr NewValueSpec() {
  auto s = std::make_unique<ValueSpec>();
  s->Tasks.push_back(NewTask("compute"));
  return s;
}

// Kind and Str are set together because SubGroups and Validate look at Str only when Kind says
// string.
StrArgPtr NewStrArgString() {
  auto a = std::make_unique<StrArg>();
  a->Kind = StrArgKind_String;
  a->Str = NewStrGroup();
  return a;
}

StrArgPtr NewStrArgNumber() {
  auto a = std::make_unique<StrArg>();
  a->Kind = StrArgKind_Number;
  a->Num = NewGroup();
  return a;
}

}  // namespace flowchart::flowchartexecutors::valueprocessexecutor
