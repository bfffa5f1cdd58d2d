// The stored JSON form of condition lists and builders.
#include <cmath>

#include "platform/gofmt.h"
#include "platform/http.h"
#include "zedu/datacontractexecutors/condition/query_condition.h"

namespace zedu::datacontractexecutors::condition {

using platform::Errorf;
using platform::JsonWriter;
using platform::Status;
using platform::Value;

namespace {

// --- Writing ---

void OptString(JsonWriter& w, std::string_view key, const std::string& s) {
  // Leaving out an empty string loses nothing, since ReadString keeps a missing member at its
  // empty default.
  if (!s.empty()) w.Key(key).String(s);
}
// Zero stands for no sequence number, so it is left out and ReadSeq leaves the field at zero
// again.
void OptSeq(JsonWriter& w, int64_t seq) {
  if (seq != 0) w.Key("seq").Int(seq);
}

// The field, operator and value are written even when empty; the optional members vanish when
// empty or zero. The order of the calls is the order of the members in the text.
void WriteItem(JsonWriter& w, const FieldToValueCondition& c) {
  w.BeginObject();
  OptSeq(w, c.Seq);
  OptString(w, "logic", c.Logic);
  OptString(w, "table", c.Table);
  w.Key("field").String(c.Field);
  OptString(w, "field_type", c.FieldType);
  w.Key("operator").String(c.Operator);
  w.Key("value").Write(c.Value);
  w.EndObject();
}

// The member order differs from the overload above: field_type comes last here, so the overloads
// cannot be merged without changing the stored text.
void WriteItem(JsonWriter& w, const FieldToDynamicValueCondition& c) {
  w.BeginObject();
  OptSeq(w, c.Seq);
  OptString(w, "logic", c.Logic);
  OptString(w, "table", c.Table);
  w.Key("field").String(c.Field);
  w.Key("operator").String(c.Operator);
  w.Key("dynamic_key").String(c.DynamicKey);
  OptString(w, "field_type", c.FieldType);
  w.EndObject();
}

void WriteItem(JsonWriter& w, const FieldToFieldCondition& c) {
  w.BeginObject();
  OptString(w, "logic", c.Logic);
  OptString(w, "left_table", c.LeftTable);
  w.Key("left_field").String(c.LeftField);
  w.Key("operator").String(c.Operator);
  OptString(w, "right_table", c.RightTable);
  w.Key("right_field").String(c.RightField);
  OptSeq(w, c.Seq);
  w.EndObject();
}

void WriteItem(JsonWriter& w, const FieldToParentFieldCondition& c) {
  w.BeginObject();
  OptString(w, "logic", c.Logic);
  OptString(w, "table", c.Table);
  w.Key("field").String(c.Field);
  w.Key("operator").String(c.Operator);
  w.Key("parent_field").String(c.ParentField);
  OptSeq(w, c.Seq);
  w.EndObject();
}

// Recurses through WriteConditions, so nested items carry their own type tags at each depth. An
// empty group still writes "conditions":[].
void WriteItem(JsonWriter& w, const ConditionGroup& g) {
  w.BeginObject();
  OptSeq(w, g.Seq);
  OptString(w, "dcfieldholder_key", g.DcfieldholderKey);
  w.Key("conditions");
  WriteConditions(w, g.Conditions);
  w.Key("logic_op").String(g.LogicOp);
  w.EndObject();
}

// These strings are the stored type tags and must equal the ones ReadEntries compares with. A new
// alternative of the variant needs an overload here, a WriteItem and a branch in ReadEntries.
std::string_view Tag(const QueryCondition& c) {
  struct Visitor {
    std::string_view operator()(const FieldToValueCondition&) const { return "field_to_value"; }
    std::string_view operator()(const FieldToDynamicValueCondition&) const { return "field_to_dynamic"; }
    std::string_view operator()(const FieldToFieldCondition&) const { return "field_to_field"; }
    std::string_view operator()(const FieldToParentFieldCondition&) const { return "field_to_parent"; }
    std::string_view operator()(const ConditionGroup&) const { return "group"; }
  };
  return std::visit(Visitor{}, c.variant());
}

// --- Reading: a member matches its exact key, else the first key that
// differs only in ASCII letter case; unknown members are ignored, null or
// missing ones keep the zero value, a wrong kind is an error. ---

std::string_view JsonKind(const Value& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_bool()) return "bool";
  if (v.is_list() || v.is_rows()) return "array";
  if (v.is_map()) return "object";
  return "null";
}

// Null and missing look the same to the callers. An exact key wins even when its value is null:
// {"seq":null,"SEQ":5} yields nullptr, not 5. The result points into the map and lives no longer
// than it.
const Value* Member(const platform::Map& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) {
    for (auto i = m.begin(); i != m.end(); ++i) {
      if (platform::EqualFold(i->first, key)) {
        it = i;
        break;
      }
    }
  }
  if (it == m.end() || it->second.is_null()) return nullptr;
  return &it->second;
}

// On null or a missing member the output is left untouched, so the default comes from the fresh
// struct the caller passes in.
Status ReadString(const platform::Map& m, std::string_view key, std::string& out) {
  const Value* v = Member(m, key);
  if (!v) return platform::Ok();
  if (!v->is_string()) return Errorf("json: cannot unmarshal {} into field {} of type string", JsonKind(*v), key);
  out = v->as_string();
  return platform::Ok();
}

// Integers are taken as they are; a floating-point number passes only when it is whole: 3.0 gives
// 3, while 3.5 is an error.
Status ReadSeq(const platform::Map& m, int64_t& out) {
  const Value* v = Member(m, "seq");
  if (!v) return platform::Ok();
  if (const int64_t* i = v->if_int()) {
    out = *i;
    return platform::Ok();
  }
  const double* d = v->if_double();
  // Converting a double outside the int64 range is undefined, so the bound sits just under the
  // limit of about 9.22e18. NaN fails the first comparison because it differs from itself, and
  // infinity fails the bound.
  if (!d || std::trunc(*d) != *d || std::fabs(*d) > 9.2e18)
    return Errorf("json: cannot unmarshal {} into field seq of type int64", JsonKind(*v));
  out = static_cast<int64_t>(*d);
  return platform::Ok();
}

// The returned pointer refers to the map held by the value, which must outlive it.
platform::Result<const platform::Map*> AsObject(const Value& v, std::string_view type) {
  if (const platform::Map* m = v.if_map()) return m;
  return Errorf("json: cannot unmarshal {} into value of type {}", JsonKind(v), type);
}

// Null data yields a condition with default members instead of an error; the other item readers do
// the same. Required members are not checked here, so an incomplete condition can be loaded.
platform::Result<FieldToValueCondition> ReadF2V(const Value& v) {
  FieldToValueCondition c;
  if (v.is_null()) return c;
  TRY_ASSIGN(const platform::Map* m, AsObject(v, "FieldToValueCondition"));
  TRY(ReadSeq(*m, c.Seq));
  TRY(ReadString(*m, "logic", c.Logic));
  TRY(ReadString(*m, "table", c.Table));
  TRY(ReadString(*m, "field", c.Field));
  TRY(ReadString(*m, "field_type", c.FieldType));
  TRY(ReadString(*m, "operator", c.Operator));
  // Any kind of value is accepted, lists and objects included, because its fit depends on the
  // operator, which is not examined here.
  if (const Value* val = Member(*m, "value")) c.Value = *val;
  return c;
}

platform::Result<FieldToDynamicValueCondition> ReadF2DV(const Value& v) {
  FieldToDynamicValueCondition c;
  if (v.is_null()) return c;
  TRY_ASSIGN(const platform::Map* m, AsObject(v, "FieldToDynamicValueCondition"));
  TRY(ReadSeq(*m, c.Seq));
  TRY(ReadString(*m, "logic", c.Logic));
  TRY(ReadString(*m, "table", c.Table));
  TRY(ReadString(*m, "field", c.Field));
  TRY(ReadString(*m, "operator", c.Operator));
  TRY(ReadString(*m, "dynamic_key", c.DynamicKey));
  TRY(ReadString(*m, "field_type", c.FieldType));
  return c;
}

platform::Result<FieldToFieldCondition> ReadF2F(const Value& v) {
  FieldToFieldCondition c;
  if (v.is_null()) return c;
  TRY_ASSIGN(const platform::Map* m, AsObject(v, "FieldToFieldCondition"));
  TRY(ReadString(*m, "logic", c.Logic));
  TRY(ReadString(*m, "left_table", c.LeftTable));
  TRY(ReadString(*m, "left_field", c.LeftField));
  TRY(ReadString(*m, "operator", c.Operator));
  TRY(ReadString(*m, "right_table", c.RightTable));
  TRY(ReadString(*m, "right_field", c.RightField));
  TRY(ReadSeq(*m, c.Seq));
  return c;
}

platform::Result<FieldToParentFieldCondition> ReadF2P(const Value& v) {
  FieldToParentFieldCondition c;
  if (v.is_null()) return c;
  TRY_ASSIGN(const platform::Map* m, AsObject(v, "FieldToParentFieldCondition"));
  TRY(ReadString(*m, "logic", c.Logic));
  TRY(ReadString(*m, "table", c.Table));
  TRY(ReadString(*m, "field", c.Field));
  TRY(ReadString(*m, "operator", c.Operator));
  TRY(ReadString(*m, "parent_field", c.ParentField));
  TRY(ReadSeq(*m, c.Seq));
  return c;
}

// Declared ahead because ReadGroup and ReadEntries call each other for nested groups.
platform::Result<ConditionList> ReadEntries(const Value& v);

platform::Result<ConditionGroup> ReadGroup(const Value& v) {
  ConditionGroup g;
  if (v.is_null()) return g;
  TRY_ASSIGN(const platform::Map* m, AsObject(v, "ConditionGroup"));
  TRY(ReadString(*m, "logic_op", g.LogicOp));
  TRY(ReadSeq(*m, g.Seq));
  TRY(ReadString(*m, "dcfieldholder_key", g.DcfieldholderKey));
  // With "conditions" missing or null the group stays empty; any other value that is not an array
  // makes ReadEntries fail, and the whole group with it.
  if (const Value* conds = Member(*m, "conditions")) {
    TRY_ASSIGN(g.Conditions, ReadEntries(*conds));
  }
  return g;
}

// Puts the label before the reader's message. Labels pile up with nesting: a bad item two groups
// deep reports the group label twice before its own.
template <class T, class Reader>
Status AppendItem(ConditionList& out, const Value& data, Reader read, std::string_view what) {
  auto item = read(data);
  if (!item) return platform::Wrapf(item.error(), "{}: {}", what, item.error().message());
  out.emplace_back(std::move(*item));
  return platform::Ok();
}

// Keeps the order of the array and stops at the first bad entry, returning no partial list.
platform::Result<ConditionList> ReadEntries(const Value& v) {
  const platform::List* l = v.if_list();
  if (!l) return Errorf("json: cannot unmarshal {} into value of type []conditionEntry", JsonKind(v));
  ConditionList out;
  out.reserve(l->size());
  for (const Value& e : *l) {
    std::string type;
    Value data;
    // A null entry leaves the type empty and so ends in the unknown-type error below. An entry
    // without "data" passes null to its reader: {"type":"group"} becomes an empty group.
    if (!e.is_null()) {
      TRY_ASSIGN(const platform::Map* m, AsObject(e, "conditionEntry"));
      TRY(ReadString(*m, "type", type));
      if (const Value* d = Member(*m, "data")) data = *d;
    }
    // Tags are compared exactly, unlike member names: "Group" is refused, while a key spelled
    // "Type" is accepted.
    if (type == "group") {
      TRY((AppendItem<ConditionGroup>(out, data, ReadGroup, "反序列化条件组失败")));
    } else if (type == "field_to_field") {
      TRY((AppendItem<FieldToFieldCondition>(out, data, ReadF2F, "反序列化 field_to_field 条件失败")));
    } else if (type == "field_to_value") {
      TRY((AppendItem<FieldToValueCondition>(out, data, ReadF2V, "反序列化 field_to_value 条件失败")));
    } else if (type == "field_to_parent") {
      TRY((AppendItem<FieldToParentFieldCondition>(out, data, ReadF2P, "反序列化 field_to_parent 条件失败")));
    } else if (type == "field_to_dynamic") {
      TRY((AppendItem<FieldToDynamicValueCondition>(out, data, ReadF2DV, "反序列化 field_to_dynamic 条件失败")));
    } else {
      return Errorf("未知的条件类型: {}", platform::Quote(type));
    }
  }
  return out;
}

}  // namespace

// Wraps each item as {"type":...,"data":...}; the tag is what lets ReadEntries choose the right
// reader.
void WriteConditions(JsonWriter& w, const ConditionList& list) {
  w.BeginArray();
  for (const auto& item : list) {
    w.BeginObject();
    w.Key("type").String(Tag(item));
    w.Key("data");
    // The static type of the visited item selects the WriteItem overload; for a group this leads
    // back into WriteConditions.
    std::visit([&](const auto& c) { WriteItem(w, c); }, item.variant());
    w.EndObject();
  }
  w.EndArray();
}

// A null pointer becomes null and an empty list becomes [], a difference UnmarshalConditions
// preserves as nullopt against an empty list.
platform::Result<std::string> MarshalConditions(const ConditionList* list) {
  if (!list) return std::string("null");
  JsonWriter w;
  WriteConditions(w, *list);
  // The writer keeps its error, so one check after the last write covers the nested items too.
  if (const platform::Error* e = w.error()) return Errorf("序列化条件失败: {}", e->message());
  return w.Take();
}

platform::Result<std::optional<ConditionList>> ConditionsFromValue(const Value& v) {
  if (v.is_null()) return std::optional<ConditionList>();
  TRY_ASSIGN(ConditionList list, ReadEntries(v));
  return std::optional<ConditionList>(std::move(list));
}

platform::Result<std::optional<ConditionList>> UnmarshalConditions(std::string_view data) {
  // Only the bare text null gives nullopt. With spaces around it the result is an empty list that
  // is present, so this comparison must come before parsing.
  if (data == "null") return std::optional<ConditionList>();
  TRY_ASSIGN(Value v, platform::ParseJson(data));
  if (v.is_null()) return std::optional<ConditionList>(ConditionList{});  // null with spaces around it
  return ConditionsFromValue(v);
}

// Writes the bare group object without the type and data wrapper; only the items inside it are
// tagged.
platform::Result<std::string> ConditionGroup::MarshalJSON() const {
  JsonWriter w;
  WriteItem(w, *this);
  if (const platform::Error* e = w.error()) return Errorf("序列化条件失败: {}", e->message());
  return w.Take();
}

Status ConditionGroup::UnmarshalJSON(std::string_view data) {
  TRY_ASSIGN(Value v, platform::ParseJson(data));
  // Reading into a separate group leaves this object unchanged on failure. The text null succeeds
  // and resets it to an empty group.
  TRY_ASSIGN(ConditionGroup g, ReadGroup(v));
  *this = std::move(g);
  return platform::Ok();
}

// An empty list is left out altogether, while next_seq is written even when it is zero.
platform::Result<std::string> ConditionBuilderConfig::MarshalJSON() const {
  JsonWriter w;
  w.BeginObject();
  if (!Conditions.empty()) {
    w.Key("conditions");
    WriteConditions(w, Conditions);
  }
  w.Key("next_seq").Int(NextSeq);
  w.EndObject();
  if (const platform::Error* e = w.error()) return Errorf("序列化条件失败: {}", e->message());
  return w.Take();
}

// Merges into the existing object: null changes nothing, and a missing member keeps its current
// value.
Status ConditionBuilderConfig::FromValue(const Value& v) {
  if (v.is_null()) return platform::Ok();
  TRY_ASSIGN(const platform::Map* m, AsObject(v, "ConditionBuilderConfig"));
  // Held back until the conditions have been read, so an error in either member leaves both fields
  // as they were.
  int64_t next = NextSeq;
  if (const Value* n = Member(*m, "next_seq")) {
    // ReadSeq looks for the key "seq", so the number is wrapped under that name to reuse its
    // rules; the error is then worded again to name next_seq.
    platform::Map only{{"seq", *n}};
    if (auto st = ReadSeq(only, next); !st) return Errorf("json: cannot unmarshal {} into field next_seq of type int64", JsonKind(*n));
  }
  const Value* conds = Member(*m, "conditions");
  if (conds) {
    const platform::List* l = conds->if_list();
    // An empty array leaves Conditions as they are. A value that is no list goes on to
    // ReadEntries, which produces the error.
    if (!l || !l->empty()) {
      TRY_ASSIGN(ConditionList list, ReadEntries(*conds));
      Conditions = std::move(list);
    }
  }
  NextSeq = next;
  return platform::Ok();
}

Status ConditionBuilderConfig::UnmarshalJSON(std::string_view data) {
  TRY_ASSIGN(Value v, platform::ParseJson(data));
  return FromValue(v);
}

}  // namespace zedu::datacontractexecutors::condition
