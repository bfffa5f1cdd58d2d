// The JSON form of a value spec: writing every node of the tree, and reading
// it back with the checks and messages of each record. The contract is in
// value_spec.h.
#include "flowchart/flowchartexecutors/valueprocessexecutor/value_spec.h"

#include <cmath>

#include <fmt/format.h>

#include "platform/gofmt.h"
#include "platform/http.h"

namespace flowchart::flowchartexecutors::valueprocessexecutor {

using platform::Errorf;
using platform::Quote;
using platform::Result;
using platform::Value;
using platform::Wrapf;

// --- Writing ---

void WriteJSON(platform::JsonWriter& w, const OutputSpec& o) {
  // All four keys are written even when empty, while most other records leave out an empty text.
  // Both forms read back the same, since Reader::String leaves the field empty for an absent key.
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
  // An empty operand list is written as null, not []. Reader::List turns that null into nullptr,
  // so the group reads back with no operands.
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
  // Passing the raw pointer selects the Group* or StrGroup* overload, which accepts nullptr. A
  // formula without a root therefore comes out as {"root": null}.
  WriteJSON(w, f.Root.get());
  w.EndObject();
}

// The members that conversions and aggregates of both kinds write.
template <class Convert>
void writeConvert(platform::JsonWriter& w, const Convert& c) {
  // An empty text is left out, so an unset "fn" or "path" and one set to "" become the same thing
  // in the JSON.
  if (!c.Fn.empty()) w.Key("fn").String(c.Fn);
  if (!c.Path.empty()) w.Key("path").String(c.Path);
}

// Both aggregate classes use the same member names, so one template serves them. Only the key of
// the per-item expression differs: "formula" for the numeric one, "str" for the string one.
template <class Aggregate>
void writeAggregate(platform::JsonWriter& w, const Aggregate& a, std::string_view perItemKey) {
  if (!a.ArrayPath.empty()) w.Key("arrayPath").String(a.ArrayPath);
  if (!a.Fn.empty()) w.Key("fn").String(a.Fn);
  // A present PerItem with no root still writes its key with {"root": null}, so it stays distinct
  // from an absent PerItem when read back.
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

// The recursion closes through these overloads: a group writes its operands, and an operand's
// WriteOwn comes back here for its nested layers.
void WriteJSON(platform::JsonWriter& w, const Group* g) { writeGroup(w, g); }
void WriteJSON(platform::JsonWriter& w, const StrGroup* g) { writeGroup(w, g); }

// The operand's object is opened and closed here. WriteOwn runs while it is open, so an override
// may only add key and value pairs. "op" and "sign" are written even when empty.
void WriteJSON(platform::JsonWriter& w, const Operand& o) {
  w.BeginObject();
  w.Key("op").String(o.Op);
  w.Key("sign").String(o.Sign);
  w.Key("kind").String(_jsonName(o.Kind()));
  o.WriteOwn(w);
  w.EndObject();
}

// A string operand has no operator or sign, so its object starts with "kind" and WriteOwn adds the
// rest under the same rule as for numeric operands.
void WriteJSON(platform::JsonWriter& w, const StrOperand& o) {
  w.BeginObject();
  w.Key("kind").String(_jsonName(o.Kind()));
  o.WriteOwn(w);
  w.EndObject();
}

void WriteJSON(platform::JsonWriter& w, const StrArg& a) {
  w.BeginObject();
  w.Key("kind").String(_jsonName(a.Kind));
  // The layers are written by presence, not by Kind. An argument that holds both keeps both, and
  // readStrArg likewise reads both.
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
  // The test is on the optional, not on the number: a constant 0 is written as 0, and only an
  // unset constant leaves out the key.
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
    // The pointer is passed on unchecked because the StrGroup* overload writes null for a missing
    // layer. The slot must be kept, or later arguments would move to another position.
    for (const auto& a : Args) WriteJSON(w, a.get());
    w.EndArray();
  }
}
void OperandAggregate::WriteOwn(platform::JsonWriter& w) const { writeAggregate(w, *this, "formula"); }
void StrOperandConst::WriteOwn(platform::JsonWriter& w) const {
  // An empty constant is written as "const": "" and stays distinct from an unset one, which has no
  // key.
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
      // StrArg has only a reference overload of WriteJSON, so a null slot must be caught before
      // the dereference.
      if (a) WriteJSON(w, *a);
      else w.Null();
    }
    w.EndArray();
  }
}
void StrOperandAggregate::WriteOwn(platform::JsonWriter& w) const { writeAggregate(w, *this, "str"); }

// "id", "fn" and "output" are always present, with null for a missing output, while a missing
// argument drops its key. ReadOutput is not called for that null, so Output reads back as nullptr.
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

// Steps are tasks too, so this calls itself for them. Apart from "id" and "kind", a member that is
// empty or missing gets no key.
void WriteJSON(platform::JsonWriter& w, const Task& t) {
  w.BeginObject();
  w.Key("id").String(t.ID);
  if (!t.Name.empty()) w.Key("name").String(t.Name);
  w.Key("kind").String(t.Kind);
  if (t.Output) {
    w.Key("output");
    WriteJSON(w, *t.Output);
  }
  // The formulas are written by presence and not by Kind, so a task that holds both a numeric and
  // a string formula loses neither.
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

void WriteJSON(platform::JsonWriter& w, const ValueSpec& s) {
  // An empty task list is written as [], unlike the operands of a group, which become null. A null
  // task keeps its slot as null and Reader::Items restores it.
  w.BeginObject().Key("tasks").BeginArray();
  for (const auto& t : s.Tasks) {
    if (t) WriteJSON(w, *t);
    else w.Null();
  }
  w.EndArray().EndObject();
}

// --- Reading ---

namespace {

// Gives the JSON word for a value in the error texts, which follow the wording of Go's
// encoding/json. Several kinds share one word: the three numeric kinds are all "number", a time is
// "string" and rows are "array".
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

// An empty key means the value as a whole is wrong; otherwise the member is named. A number under
// "mode" of an output gives "json: cannot unmarshal number into Go struct field OutputSpec.mode of
// type string".
std::unexpected<platform::Error> typeError(const Value& v, std::string_view record, std::string_view key,
                                           std::string_view goType) {
  if (key.empty()) {
    return Errorf("json: cannot unmarshal {} into Go value of type {}", jsonKindName(v), goType);
  }
  return Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", jsonKindName(v), record, key,
                goType);
}

// A record read from a JSON object; reading a member of the wrong kind is the
// record's failure.
class Reader {
 public:
  Reader(const Value& v, std::string_view record) : v_(v), record_(record) {}

  // Must run before the members are read unless the caller already knows the value is an object.
  // Get finds nothing in other kinds, so a bare string would otherwise pass as a record with every
  // member absent.
  platform::Status Object() const {
    if (v_.is_map()) return platform::Ok();
    return typeError(v_, "", "", fmt::format("valueprocessexecutor.{}", record_));
  }
  const Value* Get(std::string_view key) const { return _member(v_, key); }

  platform::Status String(std::string_view key, std::string& out) const {
    const Value* m = Get(key);
    // Absent and null both succeed and leave `out` untouched, so the field keeps the value it was
    // constructed with. Only a present value of another type fails.
    if (!m || m->is_null()) return platform::Ok();
    if (!m->is_string()) return typeError(*m, record_, key, "string");
    out = m->as_string();
    return platform::Ok();
  }
  platform::Status Number(std::string_view key, std::optional<double>& out) const {
    const Value* m = Get(key);
    if (!m || m->is_null()) return platform::Ok();
    // Integers are accepted as well as fractions and converted to double, so an integer beyond
    // 2^53 may be rounded.
    if (!m->is_number()) return typeError(*m, record_, key, "float64");
    out = m->ToDouble();
    return platform::Ok();
  }
  platform::Status OptString(std::string_view key, std::optional<std::string>& out) const {
    const Value* m = Get(key);
    // Leaves the optional unset for an absent or null member, while "" sets it to an empty text.
    // The writer relies on the same distinction.
    if (!m || m->is_null()) return platform::Ok();
    if (!m->is_string()) return typeError(*m, record_, key, "string");
    out = m->as_string();
    return platform::Ok();
  }
  // A list member; nullptr when absent or null.
  Result<const platform::List*> List(std::string_view key, std::string_view goType) const {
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
    TRY_ASSIGN(out, read(*m));
    return platform::Ok();
  }
  // A list member read item by item through `read`; a null item stays a
  // null slot.
  template <class T, class Read>
  platform::Status Items(std::string_view key, std::string_view goType, std::vector<T>& out, Read read) const {
    // Stops at the first bad item, with the earlier ones already in `out`. The callers then return
    // the error and drop the record they were building.
    TRY_ASSIGN(const platform::List* list, List(key, goType));
    if (!list) return platform::Ok();
    for (const Value& item : *list) {
      // Null is handled before `read` because readers such as ReadTask and ReadStrGroup reject
      // anything but an object. A list of one object and one null gives two entries, the second a
      // null pointer.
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
  // Both members are borrowed. A Reader must not outlive the value it reads, and the record names
  // passed in are string literals.
  const Value& v_;
  std::string_view record_;
};

Result<StrFormulaPtr> readStrFormula(const Value& v) {
  Reader r(v, "StrFormula");
  TRY(r.Object());
  auto f = std::make_unique<StrFormula>();
  // A missing root is not an error at this point: Root stays nullptr, and only a root of the wrong
  // shape fails.
  TRY(r.Sub("root", f->Root, ReadStrGroup));
  return f;
}

// An absent or null "arg" gives no extra argument.
Result<StrOperandPtr> readRawArg(const Reader& r) {
  // The extra argument is a string operand for numeric aggregates too, so all callers share this
  // reader.
  const Value* arg = r.Get("arg");
  if (!arg || arg->is_null()) return StrOperandPtr();
  return _unmarshalStrOperand(*arg);
}

Result<StrArgPtr> readStrArg(const Value& v) {
  auto a = std::make_unique<StrArg>();
  const Value* kind = _member(v, "kind");
  // A non-null "kind" marks the current form. A string layer has only "dcfieldholderKey" and
  // "operands", so the two forms cannot be confused. Everything else, including a value that is no
  // object, goes to ReadStrGroup below, which reports a wrong type itself.
  if (v.is_map() && kind && !kind->is_null()) {
    if (!kind->is_string()) {
      return Errorf("函数实参类型必须是字符串：json: cannot unmarshal {} into Go value of type string",
                    jsonKindName(*kind));
    }
    a->Kind = _strArgKindFromJSON(kind->as_string());
    if (a->Kind == 0) return Errorf("未知的函数实参类型 {}", Quote(kind->as_string()));
    Reader r(v, "StrArg");
    // Neither layer is required or compared with the kind, so the layer that belongs to the kind
    // may still be nullptr afterwards.
    TRY(r.Sub("str", a->Str, ReadStrGroup));
    TRY(r.Sub("num", a->Num, ReadGroup));
    return a;
  }
  // The older form: a bare string layer.
  a->Kind = StrArgKind_String;
  // The result carries a kind, so writing it again produces the current form with "kind" and
  // "str".
  TRY_ASSIGN(a->Str, ReadStrGroup(v));
  return a;
}

Result<AggPtr> readAgg(const Value& v) {
  Reader r(v, "AggSpec");
  TRY(r.Object());
  auto a = std::make_unique<AggSpec>();
  // The order of the reads decides which error is reported when several members are wrong: here
  // "id" first and "arg" last.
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
  // There is no Object() check because the operand's "kind" was already found in this value, which
  // only a map can give. The same holds for readFunc and readAggregate.
  Reader r(v, record);
  TRY(r.String("fn", c.Fn));
  return r.String("path", c.Path);
}

// A function call: "fn" and the "args" read through `readArg`.
template <class Func, class ReadArg>
platform::Status readFunc(const Value& v, std::string_view record, std::string_view argsType, Func& f,
                          ReadArg readArg) {
  Reader r(v, record);
  TRY(r.String("fn", f.Fn));
  // The element type of f.Args decides what `readArg` must return: string layers for numeric
  // operands, StrArg for string ones. `argsType` only appears in the error text.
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
  // Errors in the shared keys name the record "operandBase", while those in the operand's own keys
  // name its concrete record.
  Reader r(v, "operandBase");
  TRY(r.String("op", o.Op));
  TRY(r.String("sign", o.Sign));
  // The static_casts below are valid because each class returns one fixed constant from Kind(). A
  // new kind needs a case here and in makeOperand, and its class must return the matching
  // constant.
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
      // The shared reader will do here, since Sub never reports a type error under its own record
      // name. ReadGroup names "Group" itself.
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

// "op" and "sign" are not read for string operands, so such keys in the JSON are ignored without
// an error.
platform::Status readStrOperandBody(const Value& v, StrOperand& o) {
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

// Must stay in step with the Kind() overrides, since the kind of the new object selects the cast
// in readOperandBody. The caller dereferences the result at once and so has to reject an unknown
// kind first.
OperandPtr makeOperand(OperandKind k) {
  switch (k) {
    case OperandKind_Const: return std::make_unique<OperandConst>();
    case OperandKind_Field: return std::make_unique<OperandField>();
    case OperandKind_Group: return std::make_unique<OperandGroup>();
    case OperandKind_Convert: return std::make_unique<OperandConvert>();
    case OperandKind_StringFunc: return std::make_unique<OperandStringFunc>();
    case OperandKind_Aggregate: return std::make_unique<OperandAggregate>();
  }
  return nullptr;
}

// The numbers of the two kind enums do not match: a conversion is 4 for numeric operands but 3 for
// string ones. A kind must therefore come from the lookup that belongs to its own enum.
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

const Value* _member(const Value& obj, std::string_view key) {
  const platform::Map* m = obj.if_map();
  if (!m) return nullptr;
  // The exact match goes first so that it wins over a variant: with both "Kind" and "kind"
  // present, asking for "kind" gives the latter. Among several variants without an exact match,
  // the first in the map's order is taken.
  if (auto it = m->find(key); it != m->end()) return &it->second;
  for (const auto& [k, v] : *m) {
    if (platform::EqualFold(k, key)) return &v;
  }
  return nullptr;
}

Result<OperandPtr> _unmarshalOperand(const Value& v) {
  // Null is let through on purpose of the message: it has no members, so it ends in the
  // unknown-kind error below rather than in a type error.
  if (!v.is_map() && !v.is_null()) {
    // The doubled braces are fmt escapes and print as single ones; only the plain {} takes the
    // kind name.
    return Errorf("解析操作数失败：json: cannot unmarshal {} into Go value of type struct {{ Kind "
                  "valueprocessexecutor.OperandKind \"json:\\\"kind\\\"\" }}",
                  jsonKindName(v));
  }
  const Value* kind = _member(v, "kind");
  // A missing kind is reported as the number 0, giving "未知的操作数类型 0" without the prefix that the
  // other failures carry.
  if (!kind || kind->is_null()) return Errorf("未知的操作数类型 {}", 0);
  if (!kind->is_string()) {
    return Errorf("解析操作数失败：操作数类型必须是字符串：json: cannot unmarshal {} into Go value of type string",
                  jsonKindName(*kind));
  }
  const OperandKind k = _operandKindFromJSON(kind->as_string());
  if (k == 0) return Errorf("解析操作数失败：未知的操作数类型 {}", Quote(kind->as_string()));
  OperandPtr o = makeOperand(k);
  // Each operand level adds its own prefix. A bad constant inside a sub-formula passes through two
  // operands, so the message starts with "解析操作数失败：" twice.
  if (auto st = readOperandBody(v, *o); !st) return Wrapf(st.error(), "解析操作数失败：{}", st.error());
  return o;
}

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
  // As with numeric operands, the prefix is added once per nested string operand. The half-read
  // operand is destroyed on return.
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
  TRY(r.String("dcfieldholderKey", g->DcfieldholderKey));
  // The list is walked by hand instead of through Items, because a null operand must reach
  // `readOperand`. There it fails as an unknown kind, whereas a null in "args" is kept as a null
  // slot.
  TRY_ASSIGN(const platform::List* ops, r.List("operands", "[]json.RawMessage"));
  if (ops) {
    for (const Value& item : *ops) {
      TRY_ASSIGN(auto o, readOperand(item));
      g->Operands.push_back(std::move(o));
    }
  }
  return g;
}

}  // namespace

// Numeric and string layers can nest in each other through function arguments, so these two
// readers may call one another by way of the operand readers, as deep as the JSON goes.
Result<GroupPtr> ReadGroup(const Value& v) { return readGroup<Group>(v, "Group", _unmarshalOperand); }
Result<StrGroupPtr> ReadStrGroup(const Value& v) { return readGroup<StrGroup>(v, "StrGroup", _unmarshalStrOperand); }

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
  // Only the types are checked. An absent or unfamiliar mode or field type is accepted and kept as
  // it stands.
  TRY(r.String("mode", o->Mode));
  TRY(r.String("containerPath", o->ContainerPath));
  TRY(r.String("field", o->Field));
  TRY(r.String("fieldType", o->FieldType));
  return o;
}

Result<TaskPtr> ReadTask(const Value& v) {
  Reader r(v, "Task");
  TRY(r.Object());
  auto t = std::make_unique<Task>();
  // No member is required, and Kind is not compared with the formulas present: an empty object
  // reads as a task with empty texts and null pointers.
  TRY(r.String("id", t->ID));
  TRY(r.String("name", t->Name));
  TRY(r.String("kind", t->Kind));
  TRY(r.String("onError", t->OnError));
  TRY(r.String("arrayPath", t->ArrayPath));
  TRY(r.Sub("output", t->Output, ReadOutput));
  TRY(r.Sub("formula", t->Formula, ReadFormula));
  TRY(r.Sub("str", t->Str, readStrFormula));
  // Steps go through this same function, so the reader accepts steps within steps and keeps a null
  // step as a null slot.
  TRY(r.Items("steps", "[]*valueprocessexecutor.Task", t->Steps, ReadTask));
  TRY(r.Items("aggs", "[]*valueprocessexecutor.AggSpec", t->Aggs, readAgg));
  return t;
}

Result<ValueSpecPtr> ReadValueSpec(const Value& v) {
  auto s = std::make_unique<ValueSpec>();
  // A null spec gives an empty one, never a null pointer. The test has to precede Object(), which
  // would reject null.
  if (v.is_null()) return s;
  Reader r(v, "ValueSpec");
  TRY(r.Object());
  // Null entries stay in Tasks as null pointers, so code that walks the list has to allow for
  // them.
  TRY(r.Items("tasks", "[]*valueprocessexecutor.Task", s->Tasks, ReadTask));
  return s;
}

}  // namespace flowchart::flowchartexecutors::valueprocessexecutor
