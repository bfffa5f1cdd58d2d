// The saver's designer views (JSON texts) and its validation.
#include <algorithm>
#include <cctype>

#include "zedu/datacontractexecutors/helpers.h"
#include "zedu/datacontractexecutors/condition/condition_list_view.h"
#include "zedu/datacontractexecutors/saver.h"

namespace zedu::datacontractexecutors {

using platform::Errorf;
using platform::JsonWriter;
using platform::Status;
using platform::Value;
using zedu::database::Src_Constant;
using zedu::database::Src_None;
using zedu::database::Src_Parent;

namespace {

// No default, or an empty text; a null is a value (it inserts NULL).
bool emptyDefault(const std::optional<platform::Value>& v) { return !v || (v->is_string() && v->as_string().empty()); }

}  // namespace

// A null `whereBuilder_` or an unset definer is reported, not refused: the flag turns false and
// the path becomes an empty text, so a half-configured saver can still be shown.
std::string Saver::GetSaverInfo() const {
  JsonWriter w;
  w.BeginObject();
  w.Key("definer_path").String(paramDefinor_ ? paramDefinor_.GetParamNamePath() : std::string());
  w.Key("has_field").Bool(!fields_.empty());
  w.Key("has_sub").Bool(!subSavers_.empty());
  w.Key("has_where").Bool(whereBuilder_ != nullptr);
  w.Key("is_sub_saver").Bool(isSubSaver_);
  w.Key("primary_table").String(primaryTable_);
  w.Key("saverkey").String(dcfieldholderKey_);
  w.EndObject();
  return w.Take();
}

// Builds one list out of two: each field and each sub-saver is written to its own JSON text, then
// the texts are sorted by creation number and joined. With fields numbered 1 and 3 and a sub-saver
// numbered 2, the result is field, sub, field.
std::string Saver::GetSaverFieldsAndSubSavers() const {
  struct item {
    int64_t seq;
    std::string json;
  };
  std::vector<item> items;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const auto& f = fields_[i];
    JsonWriter w;
    w.BeginObject();
    w.Key("_type").String("field");
    w.Key("seq").Int(f._createSeq);
    // The index is left out for the first field, so a reader must take a missing `_fieldIndex` as
    // 0. It is the position in `fields_`, which can differ from the place in the sorted list.
    if (i != 0) w.Key("_fieldIndex").Int(static_cast<int64_t>(i));
    if (!f.DBFieldName.empty()) w.Key("db_field").String(f.DBFieldName);
    if (!f.ResultsetFieldName.empty()) w.Key("dc_field").String(f.ResultsetFieldName);
    w.Key("usage");
    zedu::database::WriteJson(w, f.UseType);
    w.Key("field_type").Int(static_cast<int64_t>(f.ValueType));
    // A default that holds null is still written, as a JSON null; the key is missing only when no
    // default is set.
    if (f.DefaultValue) w.Key("default_value").Raw(platform::ToJson(*f.DefaultValue));
    w.EndObject();
    items.push_back({f._createSeq, w.Take()});
  }
  for (size_t i = 0; i < subSavers_.size(); ++i) {
    const auto& s = subSavers_[i];
    JsonWriter w;
    w.BeginObject();
    w.Key("_type").String("sub");
    w.Key("seq").Int(s._createSeq);
    if (i != 0) w.Key("_subIndex").Int(static_cast<int64_t>(i));
    // A sub-saver has no usage or type of its own, so it gets zeros under the same keys as a
    // field, and both kinds of item share one shape.
    w.Key("usage").BeginObject().Key("source").Int(0).EndObject();
    w.Key("field_type").Int(0);
    w.Key("struct_field").String(s.StructField);
    w.Key("dcfieldholderKey").String(s.SubSaver->dcfieldholderKey_);
    if (!s.SubSaver->parentFields_.empty()) {
      w.Key("parent_fields").BeginArray();
      for (const auto& p : s.SubSaver->parentFields_) {
        w.BeginObject();
        w.Key("parent_struct_field").String(p.ParentStructField);
        w.Key("child_alias").String(p.ChildAlias);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
    items.push_back({s._createSeq, w.Take()});
  }
  // With nothing to list, `items` is null rather than an empty array.
  if (items.empty()) return R"({"items":null})";
  // The sort is stable, so items with equal numbers keep the order they were added in: fields
  // before sub-savers.
  std::stable_sort(items.begin(), items.end(), [](const item& a, const item& b) { return a.seq < b.seq; });
  std::string out = R"({"items":[)";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i].json;
  }
  out += "]}";
  return out;
}

// Searches the saver tree depth first. The names are compared only at a level whose own key equals
// `holderKey`; without a match there, the search still goes on into its sub-savers.
bool Saver::UsesContractField(std::string_view parentPath, std::string_view name, std::string_view holderKey) const {
  if (holderKey == dcfieldholderKey_) {
    std::vector<std::string_view> names;
    for (const auto& f : fields_) names.push_back(f.ResultsetFieldName);
    for (const auto& s : subSavers_) names.push_back(s.StructField);
    // A dynamic key of the WHERE counts as a use too, though no field or sub-saver carries its
    // name.
    if (usesDynamicKey(whereBuilder_.get(), name)) names.push_back(name);
    if (memberUsesField(holderKey, parentPath, name, dcfieldholderKey_, paramDefinor_, names)) return true;
  }
  for (const auto& s : subSavers_)
    if (s.SubSaver && s.SubSaver->UsesContractField(parentPath, name, holderKey)) return true;
  return false;
}

std::string Saver::GetSaverConditions() const {
  if (!whereBuilder_) return R"({"items":[]})";
  return condition::SerializeConditions(whereBuilder_->ToConfig().Conditions);
}

// `parent_fields` is null when nothing is taken from the parent. Otherwise each entry also gets
// the type of the parent's field, or 0 if the parent is gone or has no such field.
std::string Saver::GetParentFieldInfo() const {
  JsonWriter w;
  w.BeginObject().Key("parent_fields");
  if (parentFields_.empty()) {
    w.Null();
  } else {
    // The locked pointer must outlive the loop, since `pf` points into the parent.
    auto parent = parent_.lock();
    w.BeginArray();
    for (const auto& p : parentFields_) {
      const SaverFieldConfig* pf = parent ? parent->fieldByDC(p.ParentStructField) : nullptr;
      w.BeginObject();
      w.Key("parent_field").String(p.ParentStructField);
      w.Key("child_alias").String(p.ChildAlias);
      w.Key("field_type").Int(pf ? static_cast<int64_t>(pf->ValueType) : 0);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

// The two empty answers differ: no living parent gives an empty array, while a parent without a
// single named field gives null. That is why the array is opened only at the first named field.
std::string Saver::GetParentFieldOptions() const {
  auto parent = parent_.lock();
  if (!parent) return R"({"fields":[]})";
  JsonWriter w;
  w.BeginObject().Key("fields");
  bool any = false;
  for (const auto& f : parent->fields_) {
    if (f.ResultsetFieldName.empty()) continue;
    if (!any) w.BeginArray();
    any = true;
    w.BeginObject();
    w.Key("struct_field").String(f.ResultsetFieldName);
    w.Key("field_type").Int(static_cast<int64_t>(f.ValueType));
    w.EndObject();
  }
  if (any) w.EndArray();
  else w.Null();
  w.EndObject();
  return w.Take();
}

// What a field must have depends on its source: a constant needs its value, every other source a
// `ResultsetFieldName`. An explicit null passes as a value; only a missing default or an empty
// text is refused.
Status SaverFieldConfig::Validate() const {
  if (DBFieldName.empty()) return Errorf("数据库字段名未设置");
  switch (UseType.Source) {
    case Src_Constant:
      if (emptyDefault(DefaultValue)) return Errorf("常量值未设置");
      break;
    case Src_Parent:
      if (ResultsetFieldName.empty()) return Errorf("父字段名未设置");
      break;
    default:
      if (ResultsetFieldName.empty()) return Errorf("DC 字段名未设置");
      // The default is checked only if the usage claims one: `HasDefault` with an empty text
      // fails, while an unclaimed default is ignored here.
      if (UseType.HasDefault && emptyDefault(DefaultValue)) return Errorf("默认值未设置");
  }
  return platform::Ok();
}

// Finds the field by its creation number, not by its index in `fields_`.
Status Saver::ValidateField(int64_t seq) const {
  for (const auto& f : fields_)
    if (f._createSeq == seq) return f.Validate();
  return Errorf("未找到序号 {} 对应的字段", seq);
}

// Tries the conversion to the stored form only for its error; the converted value is dropped.
Status Saver::checkDefaultValue(const SaverFieldConfig& f, const Value& v) const {
  datacontract::FieldType type = f.ValueType;
  if (db_ && !f.DBFieldName.empty()) {
    // The column's type in the database wins over the one configured. If the lookup fails, the
    // configured type stands and no error is raised here.
    if (auto found = db_->LookupField(primaryTable_, f.DBFieldName)) type = found->ValueType;
  }
  TRY(StoredForm(v, type, f.DBFieldName.empty() ? f.ResultsetFieldName : f.DBFieldName));
  return platform::Ok();
}

// Skips fields without a default or a column, and those of `Src_None`, which take no part in the
// INSERT. The first default that does not convert ends the check.
Status Saver::CheckDefaults() const {
  for (const auto& f : fields_)
    if (f.DefaultValue && !f.DBFieldName.empty() && f.UseType.Source != Src_None)
      TRY(checkDefaultValue(f, *f.DefaultValue));
  return platform::Ok();
}

// Stops at the first error. The three settings are checked first because the later steps use them:
// the column lookups need the connection and table, the key check needs the definer.
Status Saver::Validate() const {
  if (!db_) return Errorf("校验失败：数据库连接未设置");
  if (primaryTable_.empty()) return Errorf("校验失败：主表名未设置");
  if (!paramDefinor_) return Errorf("校验失败：数据合约定义器未设置");
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (auto st = fields_[i].Validate(); !st) return platform::Wrapf(st.error(), "字段[{}]校验失败：{}", i, st.error().message());
    if (auto found = db_->LookupField(primaryTable_, fields_[i].DBFieldName); !found)
      return platform::Wrapf(found.error(), "字段 {}.{}：{}", primaryTable_, fields_[i].DBFieldName,
                             found.error().message());
  }
  const SaverFieldConfig* pk = nullptr;
  for (const auto& f : fields_) {
    std::string lower = f.DBFieldName;
    // The cast to `unsigned char` is needed because `std::tolower` is undefined for negative
    // values, which bytes of non-ASCII names can be.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Both conditions must hold: `ID` or `Id` of the ID type is accepted, a column `id` of another
    // type is not. The first match is taken.
    if (f.ValueType == datacontract::FieldType_ID && lower == "id") {
      pk = &f;
      break;
    }
  }
  if (!pk) return Errorf("表 {} 未配置主键 id 字段", primaryTable_);
  if (pk->UseType.Source == Src_None)
    return Errorf("表 {} 的主键 id 字段必须参与INSERT，当前为 RETURNING 模式", primaryTable_);
  // An id without a default must come from the data contract, so its name has to be among the
  // registered parameters. A constant id never gets in here, as its field check above already
  // required a value.
  if (!pk->UseType.HasDefault && !pk->DefaultValue) {
    bool found = false;
    for (const auto& p : paramDefinor_.GetParams()) found = found || p->GetName() == pk->ResultsetFieldName;
    if (!found)
      return Errorf("表 {} 的主键 id 字段参与INSERT但无默认值，且 DC 字段 {} 未在数据合约中注册", primaryTable_,
                    pk->ResultsetFieldName);
  }
  // The WHERE is optional; without a builder this check is skipped.
  if (whereBuilder_) {
    auto st = condition::SaverConditionBuilder::Wrap(whereBuilder_, executorID_).Validate();
    if (!st) return platform::Wrapf(st.error(), "WHERE校验失败：{}", st.error().message());
  }
  return platform::Ok();
}

}  // namespace zedu::datacontractexecutors
