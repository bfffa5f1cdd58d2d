// The saver's stored configuration: its JSON form, ToConfig and the restore.
#include "platform/gofmt.h"
#include "platform/request_record.h"
#include "zedu/datacontractexecutors/saver.h"

namespace zedu::datacontractexecutors {

using platform::Errorf;
using platform::JsonWriter;
using platform::Status;

// v is assigned only after the parse succeeds, so failing text leaves the earlier value in place.
// The text null is stored as a parsed null, which keeps a default of null apart from having no
// default.
platform::Status presentValue::DecodeJson(std::string_view json) {
  TRY_ASSIGN(platform::Value parsed, platform::ParseJson(json));
  v = std::move(parsed);
  return platform::Ok();
}

namespace {

// Writes only the array, so the caller must have written the key just before. Write calls this for
// non-empty lists only, and an empty mapping therefore leaves no key in the JSON.
void WriteParentFields(JsonWriter& w, const std::vector<ParentFieldConfig>& list) {
  w.BeginArray();
  for (const auto& p : list) {
    w.BeginObject();
    w.Key("parent_struct_field").String(p.ParentStructField);
    w.Key("child_alias").String(p.ChildAlias);
    w.EndObject();
  }
  w.EndArray();
}

// JsonFields pairs each key with the address of a member, so decoding fills this object in place.
// The keys must stay equal to those WriteParentFields emits, or a saved mapping no longer loads.
struct rawParentField {
  std::string parent_struct_field, child_alias;
  platform::Fields JsonFields() {
    return {{"parent_struct_field", &parent_struct_field}, {"child_alias", &child_alias}};
  }
};

// Mirrors one entry of the "fields" array that SaverConfig::Write produces. usage stays an
// undecoded value here because UnmarshalJSON converts it separately and has to tell null from a
// real usage.
struct rawField {
  std::string db_field, dc_field;
  platform::Value usage;
  int field_type = 0;
  presentValue default_value;
  int64_t seq = 0;
  platform::Fields JsonFields() {
    return {{"db_field", &db_field}, {"dc_field", &dc_field}, {"usage", &usage},
            {"field_type", &field_type}, {"default_value", &default_value}, {"seq", &seq}};
  }
};

// One entry of "sub_savers". The nested saver is optional so that an entry without one can still
// be decoded; UnmarshalJSON turns its absence into a null pointer, which FromConfig later reports
// as an error.
struct rawSub {
  std::string struct_field;
  std::vector<rawParentField> parent_fields;
  std::optional<SaverConfig> saver;
  std::string dcfieldholderKey;
  int64_t seq = 0;
  platform::Fields JsonFields() {
    return {{"struct_field", &struct_field}, {"parent_fields", &parent_fields}, {"saver", &saver},
            {"dcfieldholderKey", &dcfieldholderKey}, {"seq", &seq}};
  }
};

// Staging form of the whole configuration. where is kept as a plain value so that a failure to
// rebuild the condition gets its own message instead of a general decoding error.
struct rawConfig {
  std::string definer_path, primary_table;
  std::vector<rawField> fields;
  platform::Value where;
  std::vector<rawSub> sub_savers;
  std::vector<rawParentField> parent_fields;
  std::string dcfieldholderKey;
  bool is_sub_saver = false;
  int64_t next_seq = 0;
  platform::Fields JsonFields() {
    return {{"definer_path", &definer_path}, {"primary_table", &primary_table}, {"fields", &fields},
            {"where", &where},           {"sub_savers", &sub_savers},   {"parent_fields", &parent_fields},
            {"dcfieldholderKey", &dcfieldholderKey}, {"is_sub_saver", &is_sub_saver}, {"next_seq", &next_seq}};
  }
};

std::vector<ParentFieldConfig> TakeParentFields(const std::vector<rawParentField>& raw) {
  std::vector<ParentFieldConfig> out;
  for (const auto& r : raw) out.push_back(ParentFieldConfig{r.parent_struct_field, r.child_alias});
  return out;
}

}  // namespace

// Children are written by recursion into the same writer. A failure returns at once and leaves w
// with a half-written object, so the caller must drop the output whenever the status is an error.
Status SaverConfig::Write(JsonWriter& w) const {
  w.BeginObject();
  if (!DefinerPath.empty()) w.Key("definer_path").String(DefinerPath);
  w.Key("primary_table").String(PrimaryTable);
  w.Key("fields");
  // An empty list is written as null, not as an empty array, and the "fields" key is present
  // either way.
  if (Fields.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& f : Fields) {
      w.BeginObject();
      w.Key("db_field").String(f.DBField);
      w.Key("dc_field").String(f.DCField);
      w.Key("usage");
      zedu::database::WriteJson(w, f.Usage);
      w.Key("field_type").Int(f.FieldType);
      // The test is for the presence of a default, not for its content, so the key is left out
      // only when no default is stored.
      if (f.DefaultValue) w.Key("default_value").Raw(platform::ToJson(*f.DefaultValue));
      w.Key("seq").Int(f.Seq);
      w.EndObject();
    }
    w.EndArray();
  }
  // The condition is turned into text before its key is written, because that step can fail; the
  // finished JSON is then inserted as it stands.
  if (Where) {
    auto where = Where->MarshalJSON();
    if (!where) return platform::Wrapf(where.error(), "序列化 WHERE 条件失败: {}", where.error().message());
    w.Key("where").Raw(*where);
  }
  if (!SubSavers.empty()) {
    w.Key("sub_savers").BeginArray();
    for (const auto& s : SubSavers) {
      w.BeginObject();
      w.Key("struct_field").String(s.StructField);
      // The child's mapping appears here and again inside its nested saver object. FromConfig
      // restores the child from the nested copy, so the two have to agree.
      if (!s.ParentFields.empty()) {
        w.Key("parent_fields");
        WriteParentFields(w, s.ParentFields);
      }
      if (s.Saver) {
        w.Key("saver");
        TRY(s.Saver->Write(w));
      }
      if (!s.DcfieldholderKey.empty()) w.Key("dcfieldholderKey").String(s.DcfieldholderKey);
      w.Key("seq").Int(s.Seq);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!ParentFields.empty()) {
    w.Key("parent_fields");
    WriteParentFields(w, ParentFields);
  }
  if (!DcfieldholderKey.empty()) w.Key("dcfieldholderKey").String(DcfieldholderKey);
  w.Key("is_sub_saver").Bool(IsSubSaver);
  w.Key("next_seq").Int(NextSeq);
  w.EndObject();
  return platform::Ok();
}

// Errors arrive in two ways: as the status from Write, and as an error the writer has recorded
// itself. Both are checked before the text is taken, so partial JSON is not returned.
platform::Result<std::string> SaverConfig::MarshalJSON() const {
  JsonWriter w;
  TRY(Write(w));
  if (const platform::Error* e = w.error()) return std::unexpected(*e);
  return w.Take();
}

// Everything is built in the local c and moved into this object at the end, so input that fails
// halfway leaves the current configuration unchanged.
Status SaverConfig::UnmarshalJSON(std::string_view data) {
  rawConfig raw;
  TRY(platform::DecodeJson(data, raw));
  SaverConfig c;
  c.DefinerPath = raw.definer_path;
  c.PrimaryTable = raw.primary_table;
  for (const auto& f : raw.fields) {
    SaverFieldConfigDTO d;
    d.DBField = f.db_field;
    d.DCField = f.dc_field;
    // A null usage skips the conversion, and the field keeps the usage a new SaverFieldConfigDTO
    // starts with.
    if (!f.usage.is_null()) {
      TRY_ASSIGN(d.Usage, zedu::database::FieldUsageFromValue(f.usage));
    }
    d.FieldType = f.field_type;
    d.DefaultValue = f.default_value.v;
    d.Seq = f.seq;
    c.Fields.push_back(std::move(d));
  }
  if (!raw.where.is_null()) {
    condition::ConditionBuilderConfig where;
    if (auto st = where.FromValue(raw.where); !st)
      return platform::Wrapf(st.error(), "反序列化 WHERE 条件失败: {}", st.error().message());
    c.Where = std::move(where);
  }
  for (const auto& s : raw.sub_savers)
    c.SubSavers.push_back(
        SubSaverConfigDTO{s.struct_field, TakeParentFields(s.parent_fields),
                          s.saver ? std::make_shared<SaverConfig>(std::move(*s.saver)) : nullptr, s.dcfieldholderKey, s.seq});
  c.ParentFields = TakeParentFields(raw.parent_fields);
  c.DcfieldholderKey = raw.dcfieldholderKey;
  c.IsSubSaver = raw.is_sub_saver;
  c.NextSeq = raw.next_seq;
  *this = std::move(c);
  return platform::Ok();
}

// Takes a snapshot by value, except that child configurations are held by shared pointer. The
// sequence numbers and the counter are copied too, so numbers handed out before saving still find
// their fields after FromConfig.
SaverConfig Saver::ToConfig() const {
  SaverConfig c;
  c.PrimaryTable = primaryTable_;
  c.ParentFields = parentFields_;
  c.DcfieldholderKey = dcfieldholderKey_;
  c.IsSubSaver = isSubSaver_;
  if (paramDefinor_) c.DefinerPath = paramDefinor_.GetParamNamePath();
  if (whereBuilder_) c.Where = whereBuilder_->ToConfig();
  for (const auto& f : fields_)
    c.Fields.push_back(SaverFieldConfigDTO{f.DBFieldName, f.ResultsetFieldName, f.UseType,
                                           static_cast<int>(f.ValueType), f.DefaultValue, f._createSeq});
  for (const auto& s : subSavers_)
    c.SubSavers.push_back(SubSaverConfigDTO{s.StructField, s.SubSaver->parentFields_,
                                            std::make_shared<SaverConfig>(s.SubSaver->ToConfig()),
                                            s.SubSaver->dcfieldholderKey_, s._createSeq});
  c.NextSeq = _nextSeq;
  return c;
}

// A null configuration changes nothing. Errors are left in err_ and stop the restore where they
// occur, so what was restored before that point stays; callers must check the error state, not the
// returned reference.
Saver& Saver::FromConfig(const SaverConfig* cfg) {
  if (!cfg) return *this;
  // An empty stored key keeps the one this saver already has, since registrations in the data
  // contract are made under it.
  if (!cfg->DcfieldholderKey.empty()) dcfieldholderKey_ = cfg->DcfieldholderKey;
  isSubSaver_ = cfg->IsSubSaver;
  primaryTable_ = cfg->PrimaryTable;
  parentFields_ = cfg->ParentFields;
  fields_.clear();
  for (const auto& d : cfg->Fields) {
    SaverFieldConfig& f = fields_.emplace_back();
    f.DBFieldName = d.DBField;
    f.ResultsetFieldName = d.DCField;
    f.ValueType = static_cast<datacontract::FieldType>(d.FieldType);
    f.DefaultValue = d.DefaultValue;
    f.UseType = d.Usage;
    f._createSeq = d.Seq;
  }
  _nextSeq = cfg->NextSeq;
  // The primary table must be assigned before this call, because LazyUseWhere hands primaryTable_
  // to the builder when it creates it.
  if (cfg->Where) LazyUseWhere()->FromConfig(*cfg->Where);
  if (!cfg->SubSavers.empty() && !paramDefinor_) {
    // The child arrays live under the definor; without it they cannot be
    // registered, so the restore stops.
    setError(Errorf("恢复子保存器失败：数据合约路径 {} 无法解析", platform::Quote(cfg->DefinerPath)));
    return *this;
  }
  for (const auto& s : cfg->SubSavers) {
    if (!s.Saver) {
      setError(Errorf("子保存器 {} 缺少 Saver 配置", platform::Quote(s.StructField)));
      return *this;
    }
    // _lazyAddSubSaver draws a new number, but a restored child must keep its saved one. With a
    // saved counter of 5 and a child numbered 3, the call makes both 6; the counter then goes back
    // to 5 and the entry to 3.
    const int64_t seqBefore = _nextSeq;
    auto [seq, key] = _lazyAddSubSaver(s.StructField);
    if (err_) return *this;
    _nextSeq = seqBefore;
    auto& entry = subSavers_.back();
    entry._createSeq = s.Seq;
    auto child = entry.SubSaver;
    // The stored key goes in before the child's own restore, which registers any grandchildren
    // under it.
    if (!s.DcfieldholderKey.empty()) child->dcfieldholderKey_ = s.DcfieldholderKey;
    if (!s.Saver->PrimaryTable.empty()) child->SetSaverPrimaryTable(s.Saver->PrimaryTable);
    // Skipped if setting the table already failed, so that the first error is the one passed up
    // below.
    if (!child->err_) child->FromConfig(s.Saver.get());
    if (child->err_) {
      // The child's error becomes this saver's own, so a failure deep in the tree reaches the root
      // through each level of the recursion.
      err_ = child->err_;
      return *this;
    }
  }
  return *this;
}

}  // namespace zedu::datacontractexecutors
