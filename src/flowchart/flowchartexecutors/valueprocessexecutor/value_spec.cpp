/*
 * Reads a value spec from JSON into an owned tree, writes it back, and collects references, looks
 * up layers and checks structure on that tree. A spec holds tasks, a task holds a numeric or
 * string formula or nested steps, and a formula is a tree of layers whose operands can open
 * further layers. Reading picks the operand class from "kind" and then fills in that class's
 * members. It accepts incomplete trees, so ValidateStructure is the separate step that reports
 * what is unset. Layers are identified by their holder key, and a collected reference pairs a
 * field path with the key of the layer it sits in.
 */
#include "flowchart/flowchartexecutors/valueprocessexecutor/value_spec.h"

#include <cmath>

#include <fmt/format.h>

#include "platform/gofmt.h"
#include "platform/http.h"
#include "platform/ids.h"

namespace flowchart::flowchartexecutors::valueprocessexecutor {

using platform::Errorf;
using platform::Quote;
using platform::Result;
using platform::Value;
using platform::Wrapf;

// --- Kinds ---

std::string _jsonName(OperandKind k) {
  // These names are the JSON spelling: Operand's WriteJSON puts them under "kind" and
  // _operandKindFromJSON searches them on the way back. Changing one makes specs already stored
  // under the old name unreadable.
  switch (k) {
    case OperandKind_Const: return "const";
    case OperandKind_Field: return "field";
    case OperandKind_Group: return "group";
    case OperandKind_Convert: return "convert";
    case OperandKind_StringFunc: return "stringfunc";
    case OperandKind_Aggregate: return "aggregate";
  }
  // A value outside the enumerators, such as the 0 used for an unknown kind, ends up here and
  // gives an empty name.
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

// Chinese display names for people, kept apart from the JSON names so that a label can change
// without touching stored specs.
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

// Runs through the kinds and compares JSON names exactly, so "Const" does not match "const". The
// loop needs contiguous enumerators with Const first and Aggregate last; a kind added after
// Aggregate is not found until the upper bound moves. 0 means no match, and _unmarshalOperand
// turns it into an error.
OperandKind _operandKindFromJSON(std::string_view name) {
  for (int k = OperandKind_Const; k <= OperandKind_Aggregate; ++k) {
    if (_jsonName(static_cast<OperandKind>(k)) == name) return static_cast<OperandKind>(k);
  }
  return static_cast<OperandKind>(0);
}

// Same search over the string kinds, with the same need for contiguous enumerators between Const
// and Aggregate.
StrOperandKind _strOperandKindFromJSON(std::string_view name) {
  for (int k = StrOperandKind_Const; k <= StrOperandKind_Aggregate; ++k) {
    if (_jsonName(static_cast<StrOperandKind>(k)) == name) return static_cast<StrOperandKind>(k);
  }
  return static_cast<StrOperandKind>(0);
}

// 0 again stands for an unknown name; readStrArg rejects it.
StrArgKind _strArgKindFromJSON(std::string_view name) {
  if (name == "string") return StrArgKind_String;
  if (name == "number") return StrArgKind_Number;
  return static_cast<StrArgKind>(0);
}

bool _isValidOp(std::string_view op) { return op == "+" || op == "-" || op == "*" || op == "/" || op == "%"; }
bool _isValidSign(std::string_view sign) { return sign == "+" || sign == "-"; }

// Key of the outermost layer of the task's formula. A missing formula or root gives an empty
// string, which is also what an array task from NewTask gets, since it has neither formula.
std::string Task::_rootGroupKey() const {
  if (IsString()) return Str && Str->Root ? Str->Root->DcfieldholderKey : std::string();
  return Formula && Formula->Root ? Formula->Root->DcfieldholderKey : std::string();
}

// Null slots in Args are passed on as null pointers, so positions match the argument numbers.
// Callers have to cope with null: the walks return at once on it, while _parentKeyOf tests for it
// before reading the key.
std::vector<StrGroup*> OperandStringFunc::StrArgGroups() const {
  std::vector<StrGroup*> out;
  out.reserve(Args.size());
  for (const auto& a : Args) out.push_back(a.get());
  return out;
}

// Presents the per-item formula's root as an ordinary sub-layer, so the generic walks and lookups
// enter an aggregate the same way as a nested group. Null when either the formula or its root is
// missing.
Group* OperandAggregate::SubGroup() const { return PerItem ? PerItem->Root.get() : nullptr; }

// Lists the string arguments' layers in argument order and leaves out null slots, number arguments
// and arguments without a layer. With args string, number, string the result has two entries, so
// an index here is not an argument index.
std::vector<StrGroup*> StrOperandFunc::SubGroups() const {
  std::vector<StrGroup*> out;
  for (const auto& a : Args) {
    if (a && a->Kind == StrArgKind_String && a->Str) out.push_back(a->Str.get());
  }
  return out;
}

// The numeric counterpart of SubGroups: an argument appears in one of the two lists at most,
// because Kind decides which one takes it.
std::vector<Group*> StrOperandFunc::NumArgGroups() const {
  std::vector<Group*> out;
  for (const auto& a : Args) {
    if (a && a->Kind == StrArgKind_Number && a->Num) out.push_back(a->Num.get());
  }
  return out;
}

// Either one layer, the root of the per-item formula, or an empty list; a null is not put in the
// list.
std::vector<StrGroup*> StrOperandAggregate::SubGroups() const {
  if (PerItem && PerItem->Root) return {PerItem->Root.get()};
  return {};
}

// --- Keys and paths ---

std::string _generateDcfieldholderKey() { return platform::NewLayerKey(); }

// Joins path and holder key with a NUL byte, so one string can serve as a key for the pair.
// "order.total" with "k1" gives 11 + 1 + 2 = 14 bytes. The same path in two layers gives two
// different keys.
std::string _refKey(std::string_view path, std::string_view holderKey) {
  std::string k;
  k.reserve(path.size() + 1 + holderKey.size());
  k.append(path);
  k.push_back('\0');
  k.append(holderKey);
  return k;
}

// Undoes _refKey by cutting at the first NUL, which relies on the path having none. A key without
// a NUL comes back whole as the path, with an empty holder key.
std::pair<std::string, std::string> _splitRefKey(std::string_view key) {
  const auto at = key.find('\0');
  if (at == std::string_view::npos) return {std::string(key), std::string()};
  return {std::string(key.substr(0, at)), std::string(key.substr(at + 1))};
}

// Cuts at the last dot: "order.items.price" gives "order.items" and "price". Without a dot, or
// with the sole dot in front as in ".price", both halves are empty. "order." gives "order" and an
// empty field.
std::pair<std::string, std::string> _splitDefinorAndField(std::string_view path) {
  const auto at = path.rfind('.');
  if (at == std::string_view::npos || at == 0) return {};
  return {std::string(path.substr(0, at)), std::string(path.substr(at + 1))};
}

// --- Constructors ---

GroupPtr NewGroup() {
  // A new layer gets a fresh key and no operands. ValidateStructure reports such a layer as empty
  // until an operand is added.
  auto g = std::make_unique<Group>();
  g->DcfieldholderKey = _generateDcfieldholderKey();
  return g;
}

StrGroupPtr NewStrGroup() {
  auto g = std::make_unique<StrGroup>();
  g->DcfieldholderKey = _generateDcfieldholderKey();
  return g;
}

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

// A kind other than "string" or "array" falls through to a compute task, so a misspelt kind does
// not fail here. String and compute tasks start with an empty root layer; an array task gets no
// formula of its own. The task ID comes from the same generator as the layer keys.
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

// A new spec starts with one compute task, whereas ReadValueSpec on null gives a spec with none.
ValueSpecPtr NewValueSpec() {
  auto s = std::make_unique<ValueSpec>();
  s->Tasks.push_back(NewTask("compute"));
  return s;
}

// Kind and the matching layer are set together, because SubGroups, NumArgGroups and Validate look
// just at the side that Kind names.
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

// --- Writing ---

void WriteJSON(platform::JsonWriter& w, const OutputSpec& o) {
  // The four keys are written even when their values are empty, unlike the optional members of
  // operands and tasks.
  w.BeginObject();
  w.Key("mode").String(o.Mode);
  w.Key("containerPath").String(o.ContainerPath);
  w.Key("field").String(o.Field);
  w.Key("fieldType").String(o.FieldType);
  w.EndObject();
}

namespace {

// A numeric or string group: its holder key and its operands (null when
// there are none); a missing group is null.
template <class G>
void writeGroup(platform::JsonWriter& w, const G* g) {
  if (!g) {
    w.Null();
    return;
  }
  w.BeginObject();
  w.Key("dcfieldholderKey").String(g->DcfieldholderKey);
  w.Key("operands");
  // An empty layer writes "operands": null rather than []. Reader::List treats null as absent, so
  // the layer is read back as empty.
  if (g->Operands.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& op : g->Operands) {
      if (op) WriteJSON(w, *op);
      else w.Null();
    }
    w.EndArray();
  }
  w.EndObject();
}

// A numeric or string formula: {"root": its group}.
template <class F>
void writeFormula(platform::JsonWriter& w, const F& f) {
  w.BeginObject().Key("root");
  // Goes through the pointer overload, so a formula without a root writes "root": null instead of
  // dereferencing it.
  WriteJSON(w, f.Root.get());
  w.EndObject();
}

// The members that conversions and aggregates of both kinds write.
template <class Convert>
void writeConvert(platform::JsonWriter& w, const Convert& c) {
  // Empty strings are left out. Reader::String leaves the member untouched when the key is absent,
  // so an unset value survives the round trip.
  if (!c.Fn.empty()) w.Key("fn").String(c.Fn);
  if (!c.Path.empty()) w.Key("path").String(c.Path);
}

// The per-item key differs by family: numeric aggregates pass "formula" and string aggregates pass
// "str". readOperandBody and readStrOperandBody have to use the same names as the WriteOwn
// methods.
template <class Aggregate>
void writeAggregate(platform::JsonWriter& w, const Aggregate& a, std::string_view perItemKey) {
  if (!a.ArrayPath.empty()) w.Key("arrayPath").String(a.ArrayPath);
  if (!a.Fn.empty()) w.Key("fn").String(a.Fn);
  if (a.PerItem) {
    w.Key(perItemKey);
    writeFormula(w, *a.PerItem);
  }
  if (a.Arg) {
    w.Key("arg");
    WriteJSON(w, *a.Arg);
  }
}

}  // namespace

void WriteJSON(platform::JsonWriter& w, const Group* g) { writeGroup(w, g); }
void WriteJSON(platform::JsonWriter& w, const StrGroup* g) { writeGroup(w, g); }

// Writes the shared keys first and then lets the concrete class add its own through WriteOwn, all
// in one flat object. "kind" has to be there, since _unmarshalOperand fails without it.
void WriteJSON(platform::JsonWriter& w, const Operand& o) {
  w.BeginObject();
  w.Key("op").String(o.Op);
  w.Key("sign").String(o.Sign);
  w.Key("kind").String(_jsonName(o.Kind()));
  o.WriteOwn(w);
  w.EndObject();
}

// String operands carry no "op" or "sign"; those two belong to numeric operands.
void WriteJSON(platform::JsonWriter& w, const StrOperand& o) {
  w.BeginObject();
  w.Key("kind").String(_jsonName(o.Kind()));
  o.WriteOwn(w);
  w.EndObject();
}

// Both sides are written if present, whatever Kind says, so a layer left on the unused side is
// kept. readStrArg reads both back in the same way.
void WriteJSON(platform::JsonWriter& w, const StrArg& a) {
  w.BeginObject();
  w.Key("kind").String(_jsonName(a.Kind));
  if (a.Str) {
    w.Key("str");
    WriteJSON(w, a.Str.get());
  }
  if (a.Num) {
    w.Key("num");
    WriteJSON(w, a.Num.get());
  }
  w.EndObject();
}

void OperandConst::WriteOwn(platform::JsonWriter& w) const {
  // The test is for a set optional and not for a nonzero value: a constant 0 is written, an unset
  // one is omitted and later reported by Validate.
  if (Const) w.Key("const").Double(*Const);
}
void OperandField::WriteOwn(platform::JsonWriter& w) const {
  if (!Path.empty()) w.Key("path").String(Path);
}
void OperandGroup::WriteOwn(platform::JsonWriter& w) const {
  if (Sub) {
    w.Key("group");
    WriteJSON(w, Sub.get());
  }
}
void OperandConvert::WriteOwn(platform::JsonWriter& w) const { writeConvert(w, *this); }
void OperandStringFunc::WriteOwn(platform::JsonWriter& w) const {
  if (!Fn.empty()) w.Key("fn").String(Fn);
  if (!Args.empty()) {
    w.Key("args").BeginArray();
    // Passes the pointer, so a null slot becomes null in the array and the arguments after it keep
    // their positions. Reader::Items restores the null slot.
    for (const auto& a : Args) WriteJSON(w, a.get());
    w.EndArray();
  }
}
void OperandAggregate::WriteOwn(platform::JsonWriter& w) const { writeAggregate(w, *this, "formula"); }
void StrOperandConst::WriteOwn(platform::JsonWriter& w) const {
  // An empty string is a valid constant and is written as "", which keeps it distinct from an
  // unset one.
  if (Const) w.Key("const").String(*Const);
}
void StrOperandField::WriteOwn(platform::JsonWriter& w) const {
  if (!Path.empty()) w.Key("path").String(Path);
}
void StrOperandConvert::WriteOwn(platform::JsonWriter& w) const { writeConvert(w, *this); }
void StrOperandFunc::WriteOwn(platform::JsonWriter& w) const {
  if (!Fn.empty()) w.Key("fn").String(Fn);
  if (!Args.empty()) {
    w.Key("args").BeginArray();
    for (const auto& a : Args) {
      if (a) WriteJSON(w, *a);
      else w.Null();
    }
    w.EndArray();
  }
}
void StrOperandAggregate::WriteOwn(platform::JsonWriter& w) const { writeAggregate(w, *this, "str"); }

// "id", "fn" and "output" are written in every case, with null for a missing output; "arg" appears
// when there is one.
void WriteJSON(platform::JsonWriter& w, const AggSpec& a) {
  w.BeginObject();
  w.Key("id").String(a.ID);
  w.Key("fn").String(a.Fn);
  if (a.Arg) {
    w.Key("arg");
    WriteJSON(w, *a.Arg);
  }
  w.Key("output");
  if (a.Output) WriteJSON(w, *a.Output);
  else w.Null();
  w.EndObject();
}

// Only "id" and "kind" are unconditional; the other members are dropped when empty or null. Steps
// are tasks themselves, so this function calls itself for them.
void WriteJSON(platform::JsonWriter& w, const Task& t) {
  w.BeginObject();
  w.Key("id").String(t.ID);
  if (!t.Name.empty()) w.Key("name").String(t.Name);
  w.Key("kind").String(t.Kind);
  if (t.Output) {
    w.Key("output");
    WriteJSON(w, *t.Output);
  }
  if (t.Formula) {
    w.Key("formula");
    writeFormula(w, *t.Formula);
  }
  if (t.Str) {
    w.Key("str");
    writeFormula(w, *t.Str);
  }
  if (!t.OnError.empty()) w.Key("onError").String(t.OnError);
  if (!t.ArrayPath.empty()) w.Key("arrayPath").String(t.ArrayPath);
  if (!t.Steps.empty()) {
    w.Key("steps").BeginArray();
    for (const auto& s : t.Steps) {
      if (s) WriteJSON(w, *s);
      else w.Null();
    }
    w.EndArray();
  }
  if (!t.Aggs.empty()) {
    w.Key("aggs").BeginArray();
    for (const auto& a : t.Aggs) {
      if (a) WriteJSON(w, *a);
      else w.Null();
    }
    w.EndArray();
  }
  w.EndObject();
}

// "tasks" is written as an array even with no tasks, in contrast to the operands of a layer.
void WriteJSON(platform::JsonWriter& w, const ValueSpec& s) {
  w.BeginObject().Key("tasks").BeginArray();
  for (const auto& t : s.Tasks) {
    if (t) WriteJSON(w, *t);
    else w.Null();
  }
  w.EndArray().EndObject();
}

// --- Reading ---

namespace {

// JSON type word for error messages. The three number kinds share one word, a time counts as a
// string and rows count as an array.
std::string jsonKindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kDouble: return "number";
    case Value::Kind::kString:
    case Value::Kind::kTime: return "string";
    case Value::Kind::kList:
    case Value::Kind::kRows: return "array";
    case Value::Kind::kMap: return "object";
  }
  return "value";
}

std::unexpected<platform::Error> typeError(const Value& v, std::string_view record, std::string_view key,
                                           std::string_view goType) {
  // With no key the value itself had the wrong kind; with a key the message names the member. A
  // number under "name" of a task gives "json: cannot unmarshal number into Go struct field
  // Task.name of type string".
  if (key.empty()) {
    return Errorf("json: cannot unmarshal {} into Go value of type {}", jsonKindName(v), goType);
  }
  return Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", jsonKindName(v), record, key,
                goType);
}

bool asciiEqualFold(std::string_view a, std::string_view b) { return platform::EqualFold(a, b); }

// A record read from a JSON object; reading a member of the wrong kind is the
// record's failure.
class Reader {
 public:
  // Keeps a reference to the value and a view of the record name, so a Reader must not outlive
  // either. The functions here create it as a local and drop it on return.
  Reader(const Value& v, std::string_view record) : v_(v), record_(record) {}

  platform::Status Object() const {
    // Null is rejected here too. Sub and Items deal with null before they call a reader, so a null
    // member or list item does not reach this check through them.
    if (v_.is_map()) return platform::Ok();
    return typeError(v_, "", "", fmt::format("valueprocessexecutor.{}", record_));
  }
  const Value* Get(std::string_view key) const { return _member(v_, key); }

  // An absent or null key succeeds and leaves out as it was, so the member keeps the value it was
  // constructed with. A missing required value is therefore not noticed on reading but in the
  // structure check.
  platform::Status String(std::string_view key, std::string& out) const {
    const Value* m = Get(key);
    if (!m || m->is_null()) return platform::Ok();
    if (!m->is_string()) return typeError(*m, record_, key, "string");
    out = m->as_string();
    return platform::Ok();
  }
  platform::Status Number(std::string_view key, std::optional<double>& out) const {
    const Value* m = Get(key);
    if (!m || m->is_null()) return platform::Ok();
    if (!m->is_number()) return typeError(*m, record_, key, "float64");
    out = m->ToDouble();
    return platform::Ok();
  }
  // The optional tells "not given" from an empty string, which String above cannot do.
  platform::Status OptString(std::string_view key, std::optional<std::string>& out) const {
    const Value* m = Get(key);
    if (!m || m->is_null()) return platform::Ok();
    if (!m->is_string()) return typeError(*m, record_, key, "string");
    out = m->as_string();
    return platform::Ok();
  }
  // A list member; nullptr when absent or null.
  Result<const platform::List*> List(std::string_view key, std::string_view goType) const {
    // nullptr inside a successful result means there is no list; callers have to test for it
    // before looping.
    const Value* m = Get(key);
    if (!m || m->is_null()) return nullptr;
    if (!m->is_list()) return typeError(*m, record_, key, goType);
    return m->if_list();
  }
  // A member read through `read` into `out`; absent or null leaves `out`.
  template <class T, class Read>
  platform::Status Sub(std::string_view key, T& out, Read read) const {
    const Value* m = Get(key);
    if (!m || m->is_null()) return platform::Ok();
    // On failure TRY_ASSIGN returns the inner error to the caller, so reading stops at the first
    // bad member.
    TRY_ASSIGN(out, read(*m));
    return platform::Ok();
  }
  // A list member read item by item through `read`; a null item stays a
  // null slot.
  template <class T, class Read>
  platform::Status Items(std::string_view key, std::string_view goType, std::vector<T>& out, Read read) const {
    TRY_ASSIGN(const platform::List* list, List(key, goType));
    if (!list) return platform::Ok();
    for (const Value& item : *list) {
      // The null slot is kept so that later items keep their numbers: the second argument is still
      // called the second in Validate's messages. It also means that code looping over these
      // vectors must test for null.
      if (item.is_null()) {
        out.push_back(nullptr);
        continue;
      }
      TRY_ASSIGN(auto x, read(item));
      out.push_back(std::move(x));
    }
    return platform::Ok();
  }

 private:
  const Value& v_;
  std::string_view record_;
};

Result<StrFormulaPtr> readStrFormula(const Value& v) {
  Reader r(v, "StrFormula");
  TRY(r.Object());
  auto f = std::make_unique<StrFormula>();
  // A missing root leaves Root null, which ValidateStructure later reports as an unset formula.
  TRY(r.Sub("root", f->Root, ReadStrGroup));
  return f;
}

// An absent or null "arg" gives no extra argument.
Result<StrOperandPtr> readRawArg(const Reader& r) {
  const Value* arg = r.Get("arg");
  // The null pointer is a success. A present argument is parsed as a full string operand with its
  // own "kind".
  if (!arg || arg->is_null()) return StrOperandPtr();
  return _unmarshalStrOperand(*arg);
}

Result<StrArgPtr> readStrArg(const Value& v) {
  auto a = std::make_unique<StrArg>();
  const Value* kind = _member(v, "kind");
  // A usable "kind" marks the current form. A map without it, or with a null one, goes to the
  // bare-layer path below, so "kind" must be written for the argument to be recognised.
  if (v.is_map() && kind && !kind->is_null()) {
    if (!kind->is_string()) {
      return Errorf("函数实参类型必须是字符串：json: cannot unmarshal {} into Go value of type string",
                    jsonKindName(*kind));
    }
    a->Kind = _strArgKindFromJSON(kind->as_string());
    // Must come before the sides are read: an unknown name is an error and does not fall back to
    // the bare layer.
    if (a->Kind == 0) return Errorf("未知的函数实参类型 {}", Quote(kind->as_string()));
    Reader r(v, "StrArg");
    TRY(r.Sub("str", a->Str, ReadStrGroup));
    TRY(r.Sub("num", a->Num, ReadGroup));
    return a;
  }
  // The older form: a bare string layer.
  a->Kind = StrArgKind_String;
  // ReadStrGroup fails for a value that is not an object, so a plain string or number as an
  // argument ends here with a type error.
  TRY_ASSIGN(a->Str, ReadStrGroup(v));
  return a;
}

// Needs an object, but none of its members: missing strings stay untouched and a missing output or
// argument stays null.
Result<AggPtr> readAgg(const Value& v) {
  Reader r(v, "AggSpec");
  TRY(r.Object());
  auto a = std::make_unique<AggSpec>();
  TRY(r.String("id", a->ID));
  TRY(r.String("fn", a->Fn));
  TRY(r.Sub("output", a->Output, ReadOutput));
  TRY_ASSIGN(a->Arg, readRawArg(r));
  return a;
}

// The shapes that numeric and string operands share.

// A conversion: "fn" and "path".
template <class Convert>
platform::Status readConvert(const Value& v, std::string_view record, Convert& c) {
  // Neither value is required while reading; Validate reports an empty function or path.
  Reader r(v, record);
  TRY(r.String("fn", c.Fn));
  return r.String("path", c.Path);
}

// A function call: "fn" and the "args" read through `readArg`.
template <class Func, class ReadArg>
platform::Status readFunc(const Value& v, std::string_view record, std::string_view argsType, Func& f,
                          ReadArg readArg) {
  // readArg decides the argument shape: numeric string-functions pass ReadStrGroup, string
  // functions pass readStrArg, which also accepts number arguments.
  Reader r(v, record);
  TRY(r.String("fn", f.Fn));
  return r.Items("args", argsType, f.Args, readArg);
}

// An aggregate over an array: "arrayPath", "fn", the per-item expression
// under `perItemKey` and the extra argument.
template <class Aggregate, class ReadPerItem>
platform::Status readAggregate(const Value& v, std::string_view record, std::string_view perItemKey, Aggregate& a,
                               ReadPerItem readPerItem) {
  Reader r(v, record);
  TRY(r.String("arrayPath", a.ArrayPath));
  TRY(r.String("fn", a.Fn));
  TRY(r.Sub(perItemKey, a.PerItem, readPerItem));
  TRY_ASSIGN(a.Arg, readRawArg(r));
  return platform::Ok();
}

// Reads the operand's own keys; the kind is already known.
platform::Status readOperandBody(const Value& v, Operand& o) {
  // Reads the keys that numeric operands share. This Reader's record name appears in the errors
  // for "op", "sign" and "group"; the other cases use a reader named after their own class.
  Reader r(v, "operandBase");
  TRY(r.String("op", o.Op));
  TRY(r.String("sign", o.Sign));
  // The casts below rely on Kind() matching the object's real class, which holds for an object
  // fresh from makeOperand.
  switch (o.Kind()) {
    case OperandKind_Const: {
      Reader c(v, "OperandConst");
      return c.Number("const", static_cast<OperandConst&>(o).Const);
    }
    case OperandKind_Field: {
      Reader c(v, "OperandField");
      return c.String("path", static_cast<OperandField&>(o).Path);
    }
    case OperandKind_Group:
      return r.Sub("group", static_cast<OperandGroup&>(o).Sub, ReadGroup);
    case OperandKind_Convert:
      return readConvert(v, "OperandConvert", static_cast<OperandConvert&>(o));
    case OperandKind_StringFunc:
      return readFunc(v, "OperandStringFunc", "[]*valueprocessexecutor.StrGroup", static_cast<OperandStringFunc&>(o),
                      ReadStrGroup);
    case OperandKind_Aggregate:
      return readAggregate(v, "OperandAggregate", "formula", static_cast<OperandAggregate&>(o), ReadFormula);
  }
  return platform::Ok();
}

platform::Status readStrOperandBody(const Value& v, StrOperand& o) {
  // The string family has no shared keys, so the switch comes first. The casts again depend on
  // Kind() agreeing with the class.
  switch (o.Kind()) {
    case StrOperandKind_Const: {
      Reader r(v, "StrOperandConst");
      return r.OptString("const", static_cast<StrOperandConst&>(o).Const);
    }
    case StrOperandKind_Field: {
      Reader r(v, "StrOperandField");
      return r.String("path", static_cast<StrOperandField&>(o).Path);
    }
    case StrOperandKind_Convert:
      return readConvert(v, "StrOperandConvert", static_cast<StrOperandConvert&>(o));
    case StrOperandKind_Func:
      return readFunc(v, "StrOperandFunc", "[]*valueprocessexecutor.StrArg", static_cast<StrOperandFunc&>(o),
                      readStrArg);
    case StrOperandKind_Aggregate:
      return readAggregate(v, "StrOperandAggregate", "str", static_cast<StrOperandAggregate&>(o), readStrFormula);
  }
  return platform::Ok();
}

// Creates an empty operand of the matching class. A new kind needs a case here, in _jsonName and
// in readOperandBody, as well as inside the range that _operandKindFromJSON searches.
OperandPtr makeOperand(OperandKind k) {
  switch (k) {
    case OperandKind_Const: return std::make_unique<OperandConst>();
    case OperandKind_Field: return std::make_unique<OperandField>();
    case OperandKind_Group: return std::make_unique<OperandGroup>();
    case OperandKind_Convert: return std::make_unique<OperandConvert>();
    case OperandKind_StringFunc: return std::make_unique<OperandStringFunc>();
    case OperandKind_Aggregate: return std::make_unique<OperandAggregate>();
  }
  // _unmarshalOperand dereferences the result unchecked, so it has to reject kind 0 before
  // calling.
  return nullptr;
}

StrOperandPtr makeStrOperand(StrOperandKind k) {
  switch (k) {
    case StrOperandKind_Const: return std::make_unique<StrOperandConst>();
    case StrOperandKind_Field: return std::make_unique<StrOperandField>();
    case StrOperandKind_Convert: return std::make_unique<StrOperandConvert>();
    case StrOperandKind_Func: return std::make_unique<StrOperandFunc>();
    case StrOperandKind_Aggregate: return std::make_unique<StrOperandAggregate>();
  }
  return nullptr;
}

}  // namespace

// Returns a pointer into obj, valid as long as obj is alive and unchanged, or null if obj is not a
// map or has no such key.
const Value* _member(const Value& obj, std::string_view key) {
  const platform::Map* m = obj.if_map();
  if (!m) return nullptr;
  if (auto it = m->find(key); it != m->end()) return &it->second;
  // Second chance without regard to case: "Kind" is found for "kind", but an exact "kind" wins if
  // both exist. Among several such spellings the first in map order is taken.
  for (const auto& [k, v] : *m) {
    if (asciiEqualFold(k, key)) return &v;
  }
  return nullptr;
}

// Turns one JSON value into an operand in two steps: "kind" picks the class, then readOperandBody
// fills it from the same object. Null passes the first test, has no "kind" and so fails as an
// unknown kind, which means a layer cannot be read with a null operand in it.
Result<OperandPtr> _unmarshalOperand(const Value& v) {
  if (!v.is_map() && !v.is_null()) {
    return Errorf("解析操作数失败：json: cannot unmarshal {} into Go value of type struct {{ Kind "
                  "valueprocessexecutor.OperandKind \"json:\\\"kind\\\"\" }}",
                  jsonKindName(v));
  }
  const Value* kind = _member(v, "kind");
  if (!kind || kind->is_null()) return Errorf("未知的操作数类型 {}", 0);
  if (!kind->is_string()) {
    return Errorf("解析操作数失败：操作数类型必须是字符串：json: cannot unmarshal {} into Go value of type string",
                  jsonKindName(*kind));
  }
  const OperandKind k = _operandKindFromJSON(kind->as_string());
  if (k == 0) return Errorf("解析操作数失败：未知的操作数类型 {}", Quote(kind->as_string()));
  OperandPtr o = makeOperand(k);
  // The prefix is added at each operand level. A bad kind inside one nested group already carries
  // it once and gets it again from the enclosing operand, so the message shows it twice.
  if (auto st = readOperandBody(v, *o); !st) return Wrapf(st.error(), "解析操作数失败：{}", st.error());
  return o;
}

// Same two steps for the string family, with its own kind names and message prefix.
Result<StrOperandPtr> _unmarshalStrOperand(const Value& v) {
  if (!v.is_map() && !v.is_null()) {
    return Errorf("解析字符串操作数失败：json: cannot unmarshal {} into Go value of type struct {{ Kind "
                  "valueprocessexecutor.StrOperandKind \"json:\\\"kind\\\"\" }}",
                  jsonKindName(v));
  }
  const Value* kind = _member(v, "kind");
  if (!kind || kind->is_null()) return Errorf("未知的字符串操作数类型 {}", 0);
  if (!kind->is_string()) {
    return Errorf(
        "解析字符串操作数失败：字符串操作数类型必须是字符串：json: cannot unmarshal {} into Go value of type string",
        jsonKindName(*kind));
  }
  const StrOperandKind k = _strOperandKindFromJSON(kind->as_string());
  if (k == 0) return Errorf("解析字符串操作数失败：未知的字符串操作数类型 {}", Quote(kind->as_string()));
  StrOperandPtr o = makeStrOperand(k);
  if (auto st = readStrOperandBody(v, *o); !st) return Wrapf(st.error(), "解析字符串操作数失败：{}", st.error());
  return o;
}

namespace {

// A numeric or string group: its holder key and its operands, each read
// through `readOperand` (a null operand is the reader's to judge).
template <class G, class ReadOperand>
Result<std::unique_ptr<G>> readGroup(const Value& v, std::string_view record, ReadOperand readOperand) {
  Reader r(v, record);
  TRY(r.Object());
  auto g = std::make_unique<G>();
  // A missing key is not replaced by a generated one; the layer keeps what it was constructed
  // with.
  TRY(r.String("dcfieldholderKey", g->DcfieldholderKey));
  TRY_ASSIGN(const platform::List* ops, r.List("operands", "[]json.RawMessage"));
  if (ops) {
    for (const Value& item : *ops) {
      // Unlike Reader::Items this passes null on to the operand reader, and both readers given
      // here refuse it.
      TRY_ASSIGN(auto o, readOperand(item));
      g->Operands.push_back(std::move(o));
    }
  }
  return g;
}

}  // namespace

Result<GroupPtr> ReadGroup(const Value& v) { return readGroup<Group>(v, "Group", _unmarshalOperand); }
Result<StrGroupPtr> ReadStrGroup(const Value& v) { return readGroup<StrGroup>(v, "StrGroup", _unmarshalStrOperand); }

// Needs an object but no root; a formula without one is read with Root null.
Result<FormulaPtr> ReadFormula(const Value& v) {
  Reader r(v, "Formula");
  TRY(r.Object());
  auto f = std::make_unique<Formula>();
  TRY(r.Sub("root", f->Root, ReadGroup));
  return f;
}

Result<OutputPtr> ReadOutput(const Value& v) {
  Reader r(v, "OutputSpec");
  TRY(r.Object());
  auto o = std::make_unique<OutputSpec>();
  TRY(r.String("mode", o->Mode));
  TRY(r.String("containerPath", o->ContainerPath));
  TRY(r.String("field", o->Field));
  TRY(r.String("fieldType", o->FieldType));
  return o;
}

// Reads the members whatever the kind is and does not check the kind itself. The task is made
// directly and not through NewTask, so no ID is generated and no "fail" is filled in for a missing
// "onError". Steps go through this same function and may nest.
Result<TaskPtr> ReadTask(const Value& v) {
  Reader r(v, "Task");
  TRY(r.Object());
  auto t = std::make_unique<Task>();
  TRY(r.String("id", t->ID));
  TRY(r.String("name", t->Name));
  TRY(r.String("kind", t->Kind));
  TRY(r.String("onError", t->OnError));
  TRY(r.String("arrayPath", t->ArrayPath));
  TRY(r.Sub("output", t->Output, ReadOutput));
  TRY(r.Sub("formula", t->Formula, ReadFormula));
  TRY(r.Sub("str", t->Str, readStrFormula));
  TRY(r.Items("steps", "[]*valueprocessexecutor.Task", t->Steps, ReadTask));
  TRY(r.Items("aggs", "[]*valueprocessexecutor.AggSpec", t->Aggs, readAgg));
  return t;
}

Result<ValueSpecPtr> ReadValueSpec(const Value& v) {
  auto s = std::make_unique<ValueSpec>();
  // Null counts as an empty spec and has to be handled before Object(), which would reject it.
  if (v.is_null()) return s;
  Reader r(v, "ValueSpec");
  TRY(r.Object());
  TRY(r.Items("tasks", "[]*valueprocessexecutor.Task", s->Tasks, ReadTask));
  return s;
}

// --- Reference collection ---

std::vector<std::string> _dedupStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  // The views point into the input strings, which stay in place during the loop. The first
  // occurrence keeps its position: a, b, a gives a, b.
  std::set<std::string_view> seen;
  out.reserve(in.size());
  for (const auto& s : in) {
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

// Covers an operand that hangs outside a layer's operand list, such as an aggregate's extra
// argument. Its own path is reported under the holder key passed in, while references in its
// sub-layers are reported under those layers' own keys.
void _eachStrOperandRef(const StrOperand* op, const std::string& holder, const RefFn& fn) {
  if (!op) return;
  if (auto p = op->RefPath(); !p.empty()) fn(p, holder);
  for (StrGroup* g : op->SubGroups()) _eachRef(g, fn);
  for (Group* g : op->NumArgGroups()) _eachRef(g, fn);
}

// Goes depth first: an operand's own path, then its string and numeric layers, before the next
// operand. fn gets the path and the key of the layer holding the operand.
void _eachRef(const StrGroup* g, const RefFn& fn) {
  if (!g) return;
  for (const auto& op : g->Operands) {
    if (!op) continue;
    if (auto p = op->RefPath(); !p.empty()) fn(p, g->DcfieldholderKey);
    for (StrGroup* sub : op->SubGroups()) _eachRef(sub, fn);
    for (Group* num : op->NumArgGroups()) _eachRef(num, fn);
    if (op->Kind() == StrOperandKind_Aggregate) {
      // The argument has no layer of its own, so its path is reported under the key of the layer
      // that holds the aggregate.
      _eachStrOperandRef(static_cast<const StrOperandAggregate&>(*op).Arg.get(), g->DcfieldholderKey, fn);
    }
  }
}

// Numeric side of the same walk. The two overloads call each other, since string functions open
// string layers inside numeric formulas and number arguments do the reverse. A null layer ends the
// recursion.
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

// Finishes the operands of one layer before going down, which sets the order of the result. For a
// group holding x followed by field y, y is listed before x; _eachRef would report x first.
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
  // This second pass must stay separate, otherwise references from inner layers would mix with
  // those of the current one.
  for (const auto& op : g->Operands) {
    if (op) collectFormulaRefs(op->SubGroup(), out);
  }
}

}  // namespace

// Reference keys in the order found, without repeats. The same path used in two layers stays as
// two entries, because the holder key is part of the key.
std::vector<std::string> CollectRefs(const Formula* f) {
  if (!f || !f->Root) return {};
  std::vector<std::string> out;
  collectFormulaRefs(f->Root.get(), out);
  return _dedupStrings(out);
}

std::vector<std::string> CollectRefs(const StrFormula* f) {
  if (!f || !f->Root) return {};
  std::vector<std::string> out;
  _eachRef(f->Root.get(), [&](const std::string& p, const std::string& h) { out.push_back(_refKey(p, h)); });
  return _dedupStrings(out);
}

std::vector<std::string> _aggArgRefKeys(const AggSpec* a) {
  if (!a || !a->Arg) return {};
  std::vector<std::string> out;
  // This argument belongs to no layer, so the AggSpec's ID takes the place of the holder key.
  // Repeats are left in; _refKeys removes them.
  _eachStrOperandRef(a->Arg.get(), a->ID,
                     [&](const std::string& p, const std::string& h) { out.push_back(_refKey(p, h)); });
  return out;
}

namespace {

void appendTaskRefs(const Task* t, std::vector<std::string>& out) {
  if (!t) return;
  if (t->IsArray()) {
    // An array task is represented by the references of its steps, at whatever depth they nest.
    for (const auto& s : t->Steps) appendTaskRefs(s.get(), out);
    return;
  }
  auto refs = t->IsString() ? CollectRefs(t->Str.get()) : CollectRefs(t->Formula.get());
  // Repeats between a formula and the aggregate arguments, or between steps, are still possible
  // here and go away in _refKeys.
  out.insert(out.end(), refs.begin(), refs.end());
  for (const auto& a : t->Aggs) {
    auto keys = _aggArgRefKeys(a.get());
    out.insert(out.end(), keys.begin(), keys.end());
  }
}

// Declared ahead because allKeysOfStrOperand calls both overloads, and they call it in turn.
void allKeys(const Group* g, std::set<std::string>& out);
void allKeys(const StrGroup* g, std::set<std::string>& out);

void allKeysOfStrOperand(const StrOperand* op, std::set<std::string>& out) {
  if (!op) return;
  for (StrGroup* s : op->SubGroups()) allKeys(s, out);
  for (Group* n : op->NumArgGroups()) allKeys(n, out);
  if (op->Kind() == StrOperandKind_Aggregate) {
    // The argument is an operand and not a layer, so it adds no key itself, just those of the
    // layers below it.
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

// Looks for aggregates and collects the layer keys inside their per-item formulas. With root k0, a
// plain group k1 in it and in k1 an aggregate whose per-item root is k2, the result is k2 alone,
// as k0 and k1 lie outside the aggregate.
void innerKeys(const Group* g, std::set<std::string>& out) {
  if (!g) return;
  for (const auto& op : g->Operands) {
    if (!op) continue;
    if (op->Kind() == OperandKind_Aggregate) {
      // From here down the layers are inside the aggregate, so allKeys takes them without further
      // tests. Outside an aggregate the search just goes on.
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
      // The per-item layers were taken whole by allKeys, so the search below is skipped for this
      // operand.
      continue;
    }
    for (StrGroup* s : op->SubGroups()) innerKeys(s, out);
    for (Group* n : op->NumArgGroups()) innerKeys(n, out);
  }
}

}  // namespace

// Removes repeats over the whole task, including its steps and aggregate arguments. A null task
// gives an empty list.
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
  // The conditional has the type of the group pointer, so the right overload is picked even when
  // it is null; a bare nullptr would be ambiguous. Steps of an array task are not visited.
  if (t->IsString()) return _aggInnerKeys(t->Str ? t->Str->Root.get() : nullptr);
  return _aggInnerKeys(t->Formula ? t->Formula->Root.get() : nullptr);
}

// --- Layer lookup and walks ---

AnyGroup _findAny(Group* g, std::string_view key) {
  // The result has one of two slots set, the string layer first and the numeric one second, and an
  // empty result tests false. A layer is compared before those below it, so with duplicate keys
  // the outer one wins.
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

// Continues the search on the string side and crosses back into numeric layers through number
// arguments.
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

// Follows nested groups and per-item formulas but not string arguments, so a string layer's key is
// not found here. An empty result means "not here" and lets the loop go on to the next operand.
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
  // The root has no parent. An empty target is refused because it would match a layer without a
  // key.
  if (!f || !f->Root || target.empty() || target == f->Root->DcfieldholderKey) return {};
  return numericParent(f->Root.get(), target);
}

// Crosses into string arguments as well, unlike numericParent. If root k0 has a string function
// whose argument layer is k1, asking for k1 returns k0.
std::string _parentKeyOf(const Group* g, std::string_view target) {
  if (!g) return {};
  for (const auto& op : g->Operands) {
    if (!op) continue;
    if (const Group* sub = op->SubGroup()) {
      if (sub->DcfieldholderKey == target) return g->DcfieldholderKey;
      if (auto r = _parentKeyOf(sub, target); !r.empty()) return r;
    }
    for (const StrGroup* s : op->StrArgGroups()) {
      // Needed because StrArgGroups keeps null slots and the key is read directly below.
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
    // No null test here or in the loop below: StrOperandFunc and StrOperandAggregate leave nulls
    // out of the lists they return. An override that returns one would crash on the key.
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

void _walk(Group* g, const std::function<void(Group*)>& fn) {
  if (!g) return;
  // Parent before children. The callback gets a mutable layer and its operands are looped over
  // afterwards, so fn may edit them but must not destroy the layer, nor add or remove operands in
  // a layer further up whose loop is still running.
  fn(g);
  for (const auto& op : g->Operands) {
    if (op) _walk(op->SubGroup(), fn);
  }
}

void _walkGroups(const Formula* f, const std::function<void(Group*)>& fn) {
  if (f) _walk(f->Root.get(), fn);
}

// Stays on the string side; numeric layers under number arguments are left to _walkNumArgGroups.
void _walk(StrGroup* g, const std::function<void(StrGroup*)>& fn) {
  if (!g) return;
  fn(g);
  for (const auto& op : g->Operands) {
    if (!op) continue;
    for (StrGroup* s : op->SubGroups()) _walk(s, fn);
  }
}

// Combines both walks: for each numeric layer reached from g it visits the string argument layers
// and the string layers nested in them.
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
      // Hands over the argument's top layer without going down into it, unlike _walkStrArgGroups,
      // which walks the layers below too.
      for (Group* n : op->NumArgGroups()) fn(n);
    }
  });
}

// --- Tasks ---

Task* _findTaskByID(const std::vector<TaskPtr>& tasks, std::string_view id) {
  for (const auto& t : tasks) {
    if (!t) continue;
    if (t->ID == id) return t.get();
    if (Task* s = _findTaskByID(t->Steps, id)) return s;
  }
  return nullptr;
}

Result<Task*> _resolveTask(const ValueSpec* s, std::string_view id) {
  // An empty spec gets its own message, so that it is not confused with a wrong ID.
  if (!s || s->Tasks.empty()) return Errorf("执行器还没有任何任务");
  if (Task* t = _findTaskByID(s->Tasks, id)) return t;
  return Errorf("任务 {} 不存在", Quote(id));
}

// Name for messages: the task's own name if it has one, otherwise its position, found by comparing
// addresses and counted from 1. Tasks[1]->Steps[0] becomes "数组任务 2 的子任务 1". Steps nested deeper,
// or a task from another spec, get the plain word.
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
  // An empty list means the structure passed; a missing formula or root is one message and ends
  // the check.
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

// Adds a message per problem and carries on, so one run shows them together. The label grows with
// depth: an operand "顶层算式第 2 个操作数" passes itself plus "的" down, which gives "顶层算式第 2 个操作数的算式第 1
// 个操作数".
void _validateStructure(const Group* g, const std::string& label, Messages& msgs) {
  if (!g || g->Operands.empty()) {
    msgs.push_back(label + "算式不能为空");
    return;
  }
  for (size_t i = 0; i < g->Operands.size(); ++i) {
    const std::string pos = fmt::format("{}算式第 {} 个操作数", label, i + 1);
    // Has to precede the virtual Validate call, which needs an object.
    if (!g->Operands[i]) {
      msgs.push_back(pos + "为空");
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

// The checks common to numeric operands. Operator and sign are tested separately, so both can be
// reported, and the first operand of a layer needs an operator too.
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
  // Zero passes, as the first test is for an unset optional. Infinity and NaN are refused by the
  // second.
  if (!Const) msgs.push_back(pos + "（常量）未设置取值");
  else if (!std::isfinite(*Const)) msgs.push_back(pos + "（常量）取值不是有限数字");
}

void OperandField::Validate(const std::string& pos, Messages& msgs) const {
  validateBase(*this, pos, msgs);
  if (Path.empty()) msgs.push_back(pos + "（字段）未设置字段路径");
}

void OperandGroup::Validate(const std::string& pos, Messages& msgs) const {
  validateBase(*this, pos, msgs);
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
  if (Fn.empty()) {
    msgs.push_back(pos + "（字符串函数）未设置函数名");
    // Stops early because the messages below quote the function name. Whether the name is a known
    // function is not tested here.
    return;
  }
  if (Args.empty()) {
    msgs.push_back(fmt::format("{}（字符串函数 {}）缺少实参", pos, Fn));
    return;
  }
  for (size_t i = 0; i < Args.size(); ++i) {
    const std::string label = fmt::format("{}（字符串函数 {}）的第 {} 个实参", pos, Fn, i + 1);
    // Null slots kept by Reader::Items show up here under their original number.
    if (!Args[i]) msgs.push_back(label + "为空");
    else _validateStructure(Args[i].get(), label, msgs);
  }
}

void OperandAggregate::Validate(const std::string& pos, Messages& msgs) const {
  validateBase(*this, pos, msgs);
  if (ArrayPath.empty()) msgs.push_back(pos + "（聚合）未设置数组");
  if (Fn.empty()) msgs.push_back(pos + "（聚合）未设置函数");
  // Tests formula and root together, since the next line dereferences both.
  if (!PerItem || !PerItem->Root) msgs.push_back(pos + "（聚合）的按项算式未设置");
  else _validateStructure(PerItem->Root.get(), pos + "（聚合）的按项", msgs);
}

void StrOperandConst::Validate(const std::string& pos, Messages& msgs) const {
  // An empty string passes; just an unset constant is reported.
  if (!Const) msgs.push_back(pos + "（常量）未设置取值");
}

void StrOperandField::Validate(const std::string& pos, Messages& msgs) const {
  if (Path.empty()) msgs.push_back(pos + "（字段）未设置字段路径");
}

void StrOperandConvert::Validate(const std::string& pos, Messages& msgs) const {
  if (Fn.empty()) msgs.push_back(pos + "（转换）未设置转换函数");
  if (Path.empty()) msgs.push_back(pos + "（转换）未设置字段路径");
}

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
    // Kind decides which side is checked, the same choice SubGroups and NumArgGroups make. A layer
    // on the other side is ignored.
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
      // readStrArg yields one of the two known kinds, so this branch is for arguments built in
      // code without a kind.
      msgs.push_back(label + "的类型未设置");
    }
  }
}

// Same checks as the numeric aggregate without operator and sign; the per-item layer is checked as
// a string layer.
void StrOperandAggregate::Validate(const std::string& pos, Messages& msgs) const {
  if (ArrayPath.empty()) msgs.push_back(pos + "（聚合）未设置数组");
  if (Fn.empty()) msgs.push_back(pos + "（聚合）未设置函数");
  if (!PerItem || !PerItem->Root) msgs.push_back(pos + "（聚合）的按项算式未设置");
  else _validateStructure(PerItem->Root.get(), pos + "（聚合）的按项", msgs);
}

}  // namespace flowchart::flowchartexecutors::valueprocessexecutor
