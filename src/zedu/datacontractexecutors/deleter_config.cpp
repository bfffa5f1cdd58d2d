// The deleter's stored configuration: its JSON form, and a tree made from it
// and back.
#include "platform/gofmt.h"
#include "platform/request_record.h"
#include "zedu/datacontractexecutors/deleter.h"
#include "zedu/datacontractexecutors/helpers.h"

namespace zedu::datacontractexecutors {

using platform::JsonWriter;
using platform::Status;

// --- JSON form ---

void DeleterConfig::WriteJson(JsonWriter& w) const {
  // Empty top-level strings and lists are left out, except primary_table and fields, which appear
  // whatever they hold. UnmarshalJSON starts from defaults, so an omitted key reads back as empty.
  // Sub-deleters write their own objects into this same writer, which makes the output nest as the
  // tree does.
  w.BeginObject();
  if (!InputPath.empty()) w.Key("input_path").String(InputPath);
  if (!ReturningFieldName.empty()) w.Key("returning_field_name").String(ReturningFieldName);
  w.Key("primary_table").String(PrimaryTable);
  w.Key("fields");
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
      w.Key("seq").Int(f.Seq);
      w.EndObject();
    }
    w.EndArray();
  }
  // Where already holds JSON text, so it goes in raw; writing it with String would turn the object
  // into one escaped string.
  if (!Where.empty()) w.Key("where").Raw(Where);
  if (!SubDeleters.empty()) {
    w.Key("sub_deleters").BeginArray();
    for (const auto& s : SubDeleters) {
      w.BeginObject();
      w.Key("struct_field").String(s.StructField);
      // A null Deleter writes no key and reads back as null, and RestoreFromConfig refuses such an
      // entry.
      if (s.Deleter) {
        w.Key("deleter");
        s.Deleter->WriteJson(w);
      }
      if (!s.DcfieldholderKey.empty()) w.Key("dcfieldholderKey").String(s.DcfieldholderKey);
      w.Key("seq").Int(s.Seq);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!ParentFields.empty()) {
    w.Key("parent_fields").BeginArray();
    for (const auto& p : ParentFields) {
      w.BeginObject();
      w.Key("parent_table").String(p.ParentTable);
      w.Key("parent_db_field").String(p.ParentDBField);
      w.Key("parent_dc_field").String(p.ParentDCField);
      // Zero and false are the defaults in rawParentField, so leaving them out loses nothing on
      // reading.
      if (p.Seq != 0) w.Key("seq").Int(p.Seq);
      if (p.UseCounted) w.Key("use_counted").Bool(true);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!DcfieldholderKey.empty()) w.Key("dcfieldholderKey").String(DcfieldholderKey);
  w.Key("is_sub_deleter").Bool(IsSubDeleter);
  w.Key("next_seq").Int(NextSeq);
  w.EndObject();
}

platform::Result<std::string> DeleterConfig::MarshalJSON() const {
  JsonWriter w;
  WriteJson(w);
  // Nested levels share this writer, so one check after the whole tree is written also covers a
  // failure in a sub-deleter.
  if (w.error()) return std::unexpected(*w.error());
  return w.Take();
}

namespace {

// The "where" member kept as its raw JSON text.
struct rawJson {
  std::string text;
  Status DecodeJson(std::string_view json) {
    text = json == "null" ? std::string() : std::string(json);
    return platform::Ok();
  }
};

struct rawField {
  std::string db_field, dc_field;
  platform::Value usage;
  int field_type = 0;
  int64_t seq = 0;
  platform::Fields JsonFields() {
    return {{"db_field", &db_field}, {"dc_field", &dc_field}, {"usage", &usage}, {"field_type", &field_type},
            {"seq", &seq}};
  }
};

struct rawParentField {
  std::string parent_table, parent_db_field, parent_dc_field;
  int64_t seq = 0;
  bool use_counted = false;  // absent in injections stored before uses were counted
  platform::Fields JsonFields() {
    return {{"parent_table", &parent_table}, {"parent_db_field", &parent_db_field},
            {"parent_dc_field", &parent_dc_field}, {"seq", &seq}, {"use_counted", &use_counted}};
  }
};

struct rawSub {
  std::string struct_field, key;
  // Optional, so that an entry without a deleter stays distinct from one with an empty
  // configuration.
  std::optional<DeleterConfig> deleter;
  int64_t seq = 0;
  platform::Fields JsonFields() {
    return {{"struct_field", &struct_field}, {"deleter", &deleter}, {"dcfieldholderKey", &key}, {"seq", &seq}};
  }
};

}  // namespace

// Old contents are dropped first, so absent keys end as defaults. Plain members are decoded
// straight into this object, while lists go through the raw structs and are converted afterwards.
// After an error the object may be partly filled and must not be used.
Status DeleterConfig::UnmarshalJSON(std::string_view data) {
  *this = DeleterConfig{};
  std::vector<rawField> fields;
  std::vector<rawSub> subs;
  std::vector<rawParentField> parents;
  rawJson where;
  TRY(platform::DecodeRecord(data, {{"input_path", &InputPath},
                                    {"returning_field_name", &ReturningFieldName},
                                    {"primary_table", &PrimaryTable},
                                    {"fields", &fields},
                                    {"where", &where},
                                    {"sub_deleters", &subs},
                                    {"parent_fields", &parents},
                                    {"dcfieldholderKey", &DcfieldholderKey},
                                    {"is_sub_deleter", &IsSubDeleter},
                                    {"next_seq", &NextSeq}}));
  for (auto& f : fields) {
    DeleterFieldConfigDTO dto{f.db_field, f.dc_field, {}, f.field_type, f.seq};
    if (!f.usage.is_null()) {
      TRY_ASSIGN(dto.Usage, zedu::database::FieldUsageFromValue(f.usage));
    }
    Fields.push_back(std::move(dto));
  }
  if (!where.text.empty()) {
    // Checked now, so a broken member fails the read rather than the restore.
    condition::ConditionBuilderConfig probe;
    if (auto st = probe.UnmarshalJSON(where.text); !st)
      return platform::Wrapf(st.error(), "反序列化 WHERE 条件失败: {}", st.error());
    // The text is kept as it was read; the probe is thrown away and RestoreFromConfig parses the
    // text again.
    Where = where.text;
  }
  for (auto& s : subs) {
    SubDeleterConfigDTO dto;
    dto.StructField = s.struct_field;
    if (s.deleter) dto.Deleter = std::make_shared<DeleterConfig>(std::move(*s.deleter));
    dto.DcfieldholderKey = s.key;
    dto.Seq = s.seq;
    SubDeleters.push_back(std::move(dto));
  }
  for (auto& p : parents)
    ParentFields.push_back({p.parent_table, p.parent_db_field, p.parent_dc_field, p.seq, p.use_counted});
  return platform::Ok();
}

// --- The tree from its configuration, and back ---

DeleterConfig Deleter::ToConfig() {
  // A snapshot of this level and, by recursion, of the sub-deleters below it. Sequence numbers and
  // holder keys are included, because editors and registered parameters refer to items by them.
  DeleterConfig cfg;
  cfg.PrimaryTable = primaryTable_;
  cfg.DcfieldholderKey = dcfieldholderKey_;
  cfg.IsSubDeleter = isSubDeleter_;
  cfg.NextSeq = _nextSeq;
  if (inputParamDefinor_) cfg.InputPath = inputParamDefinor_.GetParamNamePath();
  cfg.ReturningFieldName = returningFieldName_;
  cfg.ParentFields = parentFields_;
  if (whereBuilder_) {
    auto text = whereBuilder_->ToConfig().MarshalJSON();
    if (text) cfg.Where = *text;
  }
  for (const auto& f : fields_)
    cfg.Fields.push_back({f.DBFieldName, f.ResultsetFieldName, f.Usage, static_cast<int>(f.ValueType), f._createSeq});
  // The child's key is stored twice, in the entry and inside the child's own configuration.
  // RestoreFromConfig applies the entry's first, since it is needed before the child is restored.
  for (auto& s : subDeleters_)
    cfg.SubDeleters.push_back({s.StructField, std::make_shared<DeleterConfig>(s.SubDeleter->ToConfig()),
                               s.SubDeleter->dcfieldholderKey_, s._createSeq});
  return cfg;
}

void Deleter::_addFieldRestore(const std::string& column, const std::string& dcField, int64_t seq,
                               datacontract::FieldType valueType) {
  // Errors are sticky: after the first failure nothing more is added.
  if (err_) return;
  if (!column.empty()) {
    if (auto st = validateDBField(column); !st) {
      fail(platform::Error(fmt::format("添加 RETURNING 字段失败：{}", st.error())));
      return;
    }
  }
  if (!dcField.empty()) {
    if (auto st = validateDCField(dcField); !st) {
      fail(platform::Error(fmt::format("添加 RETURNING 字段失败：{}", st.error())));
      return;
    }
  }
  // Two stored rows for one column merge if the first has no DC name or has the same one. Rows
  // (id, "", seq 1) and (id, "ID", seq 2) become one field named "ID" that keeps seq 1; (id, "ID")
  // followed by (id, "Key") fails. Rows without a column are appended unmerged.
  if (!column.empty()) {
    for (auto& f : fields_) {
      if (f.DBFieldName != column) continue;
      if (f.ResultsetFieldName.empty() || f.ResultsetFieldName == dcField) {
        f.ResultsetFieldName = dcField;
        f.Usage.IsReturning = true;
        f.ValueType = valueType;
        return;
      }
      fail(platform::Error(
          fmt::format("字段 '{}' 的 DC 字段名已存在且不匹配 ({} vs {})", column, f.ResultsetFieldName, dcField)));
      return;
    }
  }
  DeleteFieldConfig f;
  f.DBFieldName = column;
  f.ResultsetFieldName = dcField;
  f.ValueType = valueType;
  f._createSeq = seq;
  fields_.push_back(std::move(f));
}

// Rebuilds fields, conditions and sub-deleters. The PrimaryTable, InputPath and ReturningFieldName
// in cfg are not applied to this level, so the caller sets them beforehand; for children the loop
// below sets table and returning name. A null cfg changes nothing, and an error leaves the tree
// partly restored with err_ set.
Deleter& Deleter::RestoreFromConfig(const DeleterConfig* cfg) {
  if (!cfg) return *this;
  if (!cfg->DcfieldholderKey.empty()) dcfieldholderKey_ = cfg->DcfieldholderKey;
  // A deleter that has a parent stays a sub-deleter even if the stored flag says otherwise.
  isSubDeleter_ = cfg->IsSubDeleter || parent_ != nullptr;
  parentFields_ = cfg->ParentFields;
  fields_.clear();
  for (const auto& f : cfg->Fields) {
    _addFieldRestore(f.DBField, f.DCField, f.Seq, static_cast<datacontract::FieldType>(f.FieldType));
    if (err_) return *this;
  }
  if (!cfg->Where.empty()) {
    condition::ConditionBuilderConfig where;
    if (auto st = where.UnmarshalJSON(cfg->Where); !st) {
      fail(platform::Error(fmt::format("反序列化 WHERE 条件失败: {}", st.error()), st.error()));
      return *this;
    }
    // This needs the primary table and the input definor to be set already, or it fails with an
    // error in err_.
    auto b = LazyUseWhere();
    if (err_) return *this;
    if (b) b->FromConfig(where);
  }
  subDeleters_.clear();
  for (const auto& s : cfg->SubDeleters) {
    if (!s.Deleter) {
      fail(platform::Error(fmt::format("子删除器 {} 缺少 Deleter 配置", platform::Quote(s.StructField))));
      return *this;
    }
    // Adding a child uses up a sequence number, but the stored one must win. With _nextSeq at 0,
    // the add makes it 1, it goes back to 0, and the entry takes its stored seq, say 5.
    const int64_t before = _nextSeq;
    auto [seq, key] = _lazyAddSubDeleter(s.StructField);
    if (err_) return *this;
    _nextSeq = before;
    auto& entry = subDeleters_.back();
    entry._createSeq = s.Seq;
    auto child = entry.SubDeleter;
    // The key comes before the returning name, because the returning list is registered under it.
    // The table comes before the child's own restore, whose conditions need it. A child's
    // returning name is refused unless this level already has its returning list.
    if (!s.DcfieldholderKey.empty()) child->dcfieldholderKey_ = s.DcfieldholderKey;
    if (!s.Deleter->PrimaryTable.empty()) child->LazySetDeleterPrimaryTable(s.Deleter->PrimaryTable);
    if (!child->err_ && !s.Deleter->ReturningFieldName.empty())
      child->LazySetDeleterReturningFieldName(s.Deleter->ReturningFieldName);
    if (!child->err_) child->RestoreFromConfig(s.Deleter.get());
    if (child->err_) {
      // The child's error is copied up, so at any depth it reaches the deleter on which the
      // restore was started.
      err_ = child->err_;
      return *this;
    }
  }
  // This is the last number handed out, not the next free one: with 7 stored, the next added field
  // gets 8.
  _nextSeq = cfg->NextSeq;
  return *this;
}

}  // namespace zedu::datacontractexecutors
