// The deleter's designer views: its summary, its fields and injections, its
// WHERE list, and the parent-field options of a sub-deleter.
#include "platform/gofmt.h"
#include "zedu/datacontractexecutors/helpers.h"
#include "zedu/datacontractexecutors/deleter.h"

namespace zedu::datacontractexecutors {

using condition::ConditionList;
using condition::FieldToDynamicValueCondition;
using condition::FieldToParentFieldCondition;
using platform::JsonWriter;
using platform::Value;


// The returning field name is reported as it stands, whether or not a returning definor is set, so
// has_returning is the key that tells if there is one.
std::string Deleter::GetDeleterInfo() const {
  platform::Map m;
  m["deleterkey"] = dcfieldholderKey_;
  m["input_path"] = GetDefinerPath();
  // The definor is asked for its path only when it is set; without one the key is still written,
  // with an empty text.
  m["returning_path"] = returningDefinor_ ? returningDefinor_.GetParamNamePath() : std::string();
  m["returning_field_name"] = returningFieldName_;
  m["has_returning"] = static_cast<bool>(returningDefinor_);
  m["primary_table"] = primaryTable_;
  m["is_sub_deleter"] = isSubDeleter_;
  m["has_field"] = !fields_.empty();
  m["has_where"] = whereBuilder_.has_value();
  m["has_sub"] = !subDeleters_.empty();
  return platform::ToJson(Value(platform::MakeRef<platform::Map>(std::move(m))));
}

namespace {

void WriteInjections(JsonWriter& w, const std::vector<DeleterParentFieldConfig>& list) {
  w.BeginArray();
  for (const auto& p : list) {
    w.BeginObject();
    w.Key("parent_table").String(p.ParentTable);
    w.Key("parent_db_field").String(p.ParentDBField);
    w.Key("parent_dc_field").String(p.ParentDCField);
    // A zero sequence is left out, so a missing "seq" means 0.
    if (p.Seq != 0) w.Key("seq").Int(p.Seq);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

// Merges the fields and the sub-deleters into one list in order of their creation numbers: fields
// numbered 1 and 3 and a sub-deleter numbered 2 come out as field, sub, field.
std::string Deleter::GetDeleterFields() const {
  // Exactly one of the two pointers is set, so the code below tests `field` alone. Both point into
  // the member vectors, which must not change while the items are in use.
  struct item {
    int64_t seq;
    const DeleteFieldConfig* field;
    const subDeleterConfig* sub;
  };
  std::vector<item> items;
  for (const auto& f : fields_) items.push_back({f._createSeq, &f, nullptr});
  for (const auto& s : subDeleters_) items.push_back({s._createSeq, nullptr, &s});
  // The sort must be stable: on equal numbers the fields, pushed first, stay ahead of the
  // sub-deleters, and each kind keeps the order of its vector.
  std::stable_sort(items.begin(), items.end(), [](const item& a, const item& b) { return a.seq < b.seq; });
  JsonWriter w;
  w.BeginObject().Key("items").BeginArray();
  for (const auto& it : items) {
    w.BeginObject();
    w.Key("_type").String(it.field ? "field" : "sub");
    w.Key("seq").Int(it.seq);
    if (it.field) {
      if (!it.field->DBFieldName.empty()) w.Key("db_field").String(it.field->DBFieldName);
      if (!it.field->ResultsetFieldName.empty()) w.Key("dc_field").String(it.field->ResultsetFieldName);
      w.Key("field_type").Int(static_cast<int64_t>(it.field->ValueType));
    } else {
      const Deleter& child = *it.sub->SubDeleter;
      // A sub-deleter has no value type of its own; 0 is written so that both kinds of item carry
      // the key.
      w.Key("field_type").Int(0);
      if (!it.sub->StructField.empty()) w.Key("struct_field").String(it.sub->StructField);
      if (!child.dcfieldholderKey_.empty()) w.Key("dcfieldholderKey").String(child.dcfieldholderKey_);
      if (!child.primaryTable_.empty()) w.Key("table").String(child.primaryTable_);
      if (!child.parentFields_.empty()) {
        w.Key("parent_fields");
        WriteInjections(w, child.parentFields_);
      }
    }
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

bool Deleter::readsDynamicKey(std::string_view key) const {
  return whereBuilder_ && usesDynamicKey(whereBuilder_->Inner().get(), key);
}

// Searches the tree depth first. Only a member whose key equals `holderKey` tests its own names,
// but the search goes on into the sub-deleters whether or not the key matched here.
bool Deleter::UsesContractField(std::string_view parentPath, std::string_view name, std::string_view holderKey) const {
  if (holderKey == dcfieldholderKey_) {
    // Read from the input: the dynamic values, and the returning list's name.
    std::vector<std::string_view> input{returningFieldName_};
    // `name` joins the list only when the WHERE builder reads it, so memberUsesField then finds it
    // by equality and just the holder key and the path are left to decide.
    if (readsDynamicKey(name)) input.push_back(name);
    if (memberUsesField(holderKey, parentPath, name, dcfieldholderKey_, inputParamDefinor_, input)) return true;
    // Written into each returned row.
    std::vector<std::string_view> returned{returningFieldName_};
    for (const auto& f : fields_) returned.push_back(f.ResultsetFieldName);
    for (const auto& p : parentFields_) returned.push_back(p.ParentDCField);
    for (const auto& s : subDeleters_) returned.push_back(s.StructField);
    if (memberUsesField(holderKey, parentPath, name, dcfieldholderKey_, returningDefinor_, returned)) return true;
  }
  for (const auto& s : subDeleters_)
    if (s.SubDeleter && s.SubDeleter->UsesContractField(parentPath, name, holderKey)) return true;
  return false;
}

// Turns each top-level condition into a flat map: its marshalled "data" plus a "_type" tag and the
// key names the views use.
std::string Deleter::GetDeleterConditions() {
  if (!whereBuilder_) return R"({"items":[]})";
  const condition::ConditionList list = whereBuilder_->ToConfig().Conditions;
  std::vector<platform::MapPtr> items;
  for (const auto& c : list) {
    // Each condition is marshalled in a list of its own, so the first parsed entry belongs to `c`,
    // whose C++ type then picks the tag.
    condition::ConditionList one{c};
    auto text = condition::MarshalConditions(&one);
    // A condition that fails to marshal or parse leaves `m` empty. It is still listed, with its
    // "_type" and, for a group, a count of 0.
    auto parsed = text ? platform::ParseJson(*text) : platform::Result<Value>(Value());
    auto m = platform::MakeRef<platform::Map>();
    if (parsed && parsed->if_list() && !parsed->if_list()->empty()) {
      const Value& entry = parsed->if_list()->front();
      if (auto* e = entry.if_map()) {
        if (auto it = e->find("data"); it != e->end() && it->second.if_map()) *m = *it->second.if_map();
      }
    }
    // The source key stays beside the new one, and a missing source adds nothing.
    auto copy = [&](const char* from, const char* to) {
      if (auto it = m->find(from); it != m->end()) m->insert_or_assign(to, Value(it->second));
    };
    if (c.IsGroup()) {
      (*m)["_type"] = "group";
      int64_t n = 0;
      // Counts direct entries only: a group holding one condition and one nested group gives 2,
      // whatever the nested group contains.
      if (auto it = m->find("conditions"); it != m->end() && it->second.if_list())
        n = static_cast<int64_t>(it->second.if_list()->size());
      (*m)["condition_count"] = n;
    } else if (c.As<FieldToParentFieldCondition>()) {
      (*m)["_type"] = "f2p";
      copy("operator", "op");
      copy("parent_field", "parentField");
    } else if (c.As<FieldToDynamicValueCondition>()) {
      (*m)["_type"] = "f2dv";
      copy("operator", "op");
      copy("dynamic_key", "key");
    } else {
      (*m)["_type"] = "f2v";
      copy("operator", "op");
    }
    items.push_back(std::move(m));
  }
  // A condition without "seq" sorts as 0: sequences 2, none and 1 come out as none, 1, 2. Equal
  // ones keep the builder's order.
  auto seqOf = [](const platform::MapPtr& m) {
    auto it = m->find("seq");
    return it == m->end() ? 0.0 : it->second.ToDouble();
  };
  std::stable_sort(items.begin(), items.end(),
                   [&](const platform::MapPtr& a, const platform::MapPtr& b) { return seqOf(a) < seqOf(b); });
  JsonWriter w;
  w.BeginObject().Key("items").BeginArray();
  for (const auto& m : items) w.Write(Value(m));
  w.EndArray().EndObject();
  return w.Take();
}

namespace {

// Without a parent "fields" is an empty list, while WriteOptions writes null for a parent that
// yields no options; a reader of these views meets both forms.
constexpr std::string_view kNoParent = R"({"parent_table":"","fields":[]})";

struct option {
  std::string structField;
  int64_t type;
  std::string name;
};

std::string WriteOptions(const std::string& parentTable, const std::vector<option>& fields) {
  JsonWriter w;
  w.BeginObject();
  w.Key("fields");
  if (fields.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& f : fields) {
      w.BeginObject();
      w.Key("field_type").Int(f.type);
      w.Key("name").String(f.name);
      w.Key("struct_field").String(f.structField);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("parent_table").String(parentTable);
  w.EndObject();
  return w.Take();
}

}  // namespace

// Offers the parent's fields that have a contract name; the others are skipped, since their
// "struct_field" would be empty.
std::string Deleter::GetParentFieldOptions() const {
  if (!parent_) return std::string(kNoParent);
  std::vector<option> out;
  for (const auto& f : parent_->fields_)
    if (!f.ResultsetFieldName.empty())
      out.push_back({f.ResultsetFieldName, static_cast<int64_t>(f.ValueType), f.DBFieldName});
  return WriteOptions(parent_->primaryTable_, out);
}

// Lists the links this deleter already holds, in their own order, rather than all that the parent
// could offer.
std::string Deleter::GetSubDeleterParentFieldOptions() const {
  if (!parent_) return std::string(kNoParent);
  std::vector<option> out;
  for (const auto& p : parentFields_) {
    // The type comes from the first parent field with the link's contract name. A link that
    // matches none is still listed, with type 0.
    int64_t type = 0;
    for (const auto& f : parent_->fields_)
      if (f.ResultsetFieldName == p.ParentDCField) {
        type = static_cast<int64_t>(f.ValueType);
        break;
      }
    out.push_back({p.ParentDCField, type, p.ParentDBField});
  }
  return WriteOptions(parent_->primaryTable_, out);
}

std::string Deleter::GetSubDeleterParentReturningStatus() const {
  // The parent is tested first, so `has` also guards the use of `parent_` below.
  const bool has = parent_ && parent_->returningDefinor_;
  platform::Map m;
  m["parent_has_returning"] = has;
  m["parent_returning_path"] = has ? parent_->returningDefinor_.GetParamNamePath() : std::string();
  return platform::ToJson(Value(platform::MakeRef<platform::Map>(std::move(m))));
}

}  // namespace zedu::datacontractexecutors
