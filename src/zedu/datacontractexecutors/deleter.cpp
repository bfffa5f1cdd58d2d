// The deleter's model: its stored configuration, life cycle, restore, the
// parent-field injections of a sub-deleter and the validation of a tree.
#include "zedu/datacontractexecutors/deleter.h"

#include "platform/gofmt.h"
#include "platform/request_record.h"
#include "zedu/datacontractexecutors/helpers.h"

namespace zedu::datacontractexecutors {

using datacontract::ParamInputType_ProcessorFilled;
using datacontract::ParamInputType_UserInput;
using platform::Errorf;
using platform::JsonWriter;
using platform::Status;

// --- Stored configuration ---

void DeleterConfig::WriteJson(JsonWriter& w) const {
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
  if (!Where.empty()) w.Key("where").Raw(Where);
  if (!SubDeleters.empty()) {
    w.Key("sub_deleters").BeginArray();
    for (const auto& s : SubDeleters) {
      w.BeginObject();
      w.Key("struct_field").String(s.StructField);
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
      if (p.Seq != 0) w.Key("seq").Int(p.Seq);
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
  platform::Fields JsonFields() {
    return {{"parent_table", &parent_table}, {"parent_db_field", &parent_db_field},
            {"parent_dc_field", &parent_dc_field}, {"seq", &seq}};
  }
};

struct rawSub {
  std::string struct_field, key;
  std::optional<DeleterConfig> deleter;
  int64_t seq = 0;
  platform::Fields JsonFields() {
    return {{"struct_field", &struct_field}, {"deleter", &deleter}, {"dcfieldholderKey", &key}, {"seq", &seq}};
  }
};

}  // namespace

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
  for (auto& p : parents) ParentFields.push_back({p.parent_table, p.parent_db_field, p.parent_dc_field, p.seq});
  return platform::Ok();
}

// --- Life cycle ---

Deleter::Deleter(std::string executorID)
    : dcfieldholderKey_(generateDcfieldholderKey()), executorID_(std::move(executorID)) {}

std::shared_ptr<Deleter> Deleter::LazyNewDeleter(std::string executorID) {
  return std::shared_ptr<Deleter>(new Deleter(std::move(executorID)));
}

void Deleter::_injectDB(const std::shared_ptr<zedu::database::DB>& db) {
  db_ = db;
  for (auto& s : subDeleters_) s.SubDeleter->_injectDB(db);
}

void Deleter::InjectDB(const std::shared_ptr<zedu::database::DB>& db) { _injectDB(db); }

bool Deleter::CheckReady() {
  if (!db_) fail(platform::Error("数据库连接未设置"));
  else if (primaryTable_.empty()) fail(platform::Error("主表名未设置"));
  else if (!inputParamDefinor_) fail(platform::Error("输入定义器未设置"));
  else return true;
  return false;
}

bool Deleter::_ensureReady(std::string_view op) {
  if (!db_) fail(platform::Error(fmt::format("{}失败：数据库连接未设置", op)));
  else if (primaryTable_.empty()) fail(platform::Error(fmt::format("{}失败：主表名未设置", op)));
  else if (!inputParamDefinor_) fail(platform::Error(fmt::format("{}失败：输入定义器未设置", op)));
  else return true;
  return false;
}

void Deleter::ReleaseUsage() {
  if (!db_) return;
  for (const auto& f : fields_)
    if (!f.DBFieldName.empty()) releaseFieldUsage(db_.get(), executorID_, primaryTable_, f.DBFieldName);
  if (whereBuilder_)
    for (const auto& tf : collectConditionFieldsNow()) releaseFieldUsage(db_.get(), executorID_, tf.Table, tf.Field);
  for (auto& s : subDeleters_) s.SubDeleter->ReleaseUsage();
}

std::vector<condition::TableField> Deleter::collectConditionFieldsNow() const {
  return condition::collectConditionFields(currentConditions());
}

void Deleter::_unregisterField(const DeleteFieldConfig& f) {
  if (!f.DBFieldName.empty() && db_) releaseFieldUsage(db_.get(), executorID_, primaryTable_, f.DBFieldName);
  if (!f.ResultsetFieldName.empty() && returningDefinor_)
    (void)returningDefinor_.DelParam(dcfieldholderKey_, f.ResultsetFieldName, ParamInputType_ProcessorFilled);
}

void Deleter::Clear() {
  err_.reset();
  for (int i = static_cast<int>(subDeleters_.size()) - 1; i >= 0; --i) removeSubDeleterAt(static_cast<size_t>(i));
  for (const auto& f : fields_) _unregisterField(f);
  fields_.clear();
  err_.reset();
  if (whereBuilder_) {
    whereBuilder_->LazyClearConditions();
    whereBuilder_.reset();
  }
  primaryTable_.clear();
  _nextSeq = 0;
  if (isSubDeleter_) return;
  if (inputParamDefinor_ && !returningFieldName_.empty()) {
    (void)inputParamDefinor_.DelParam(dcfieldholderKey_, returningFieldName_, ParamInputType_ProcessorFilled);
    (void)inputParamDefinor_.DelParam(dcfieldholderKey_, returningFieldName_, ParamInputType_UserInput);
  }
  if (inputParamDefinor_) {
    auto parent = inputParamDefinor_.GetParentDefinor();
    const std::string path = inputParamDefinor_.GetParamNamePath();
    const auto dot = path.rfind('.');
    if (parent && *parent && dot != std::string::npos) {
      const std::string name = path.substr(dot + 1);
      (void)parent->DelParam(dcfieldholderKey_, name, ParamInputType_UserInput);
      (void)parent->DelParam(dcfieldholderKey_, name, ParamInputType_ProcessorFilled);
    }
  }
  inputParamDefinor_ = {};
  returningDefinor_ = {};
  returningFieldName_.clear();
}

Status Deleter::Begin() {
  if (!db_) return Errorf("数据库连接未设置");
  if (db_->IsInTransaction()) return Errorf("当前 Deleter 已处于事务中");
  if (auto st = db_->Begin(); !st) return Errorf("开启事务失败：{}", st.error());
  return platform::Ok();
}

Status Deleter::Commit() {
  if (!db_ || !db_->IsInTransaction()) return Errorf("当前不在事务中");
  if (auto st = db_->Commit(); !st) return Errorf("提交事务失败：{}", st.error());
  return platform::Ok();
}

Status Deleter::Rollback() {
  if (!db_ || !db_->IsInTransaction()) return Errorf("当前不在事务中");
  if (auto st = db_->Rollback(); !st) return Errorf("回滚事务失败：{}", st.error());
  return platform::Ok();
}

std::shared_ptr<Deleter> Deleter::GetDeleterByKey(std::string_view key) {
  if (dcfieldholderKey_ == key) return shared_from_this();
  for (auto& s : subDeleters_) {
    if (s.SubDeleter->dcfieldholderKey_ == key) return s.SubDeleter;
    if (auto found = s.SubDeleter->GetDeleterByKey(key)) return found;
  }
  return nullptr;
}

// --- Parent-field injections ---

Deleter& Deleter::AddParentField(const std::string& parentTable, const std::string& parentDBField,
                                 const std::string& parentDCField) {
  if (err_) return *this;
  if (!parent_) {
    fail(platform::Error("添加父字段注入失败：当前删除器不是子删除器"));
    return *this;
  }
  if (auto st = validateDCField(parentDCField); !st) {
    fail(platform::Error(fmt::format("添加父字段注入失败：{}", st.error())));
    return *this;
  }
  // The table and column end up in the statement text: the parent's own
  // primary table and one of its columns only.
  if (auto st = validateIdentifier(parentTable, "父表名"); !st) {
    fail(platform::Error(fmt::format("添加父字段注入失败：{}", st.error())));
    return *this;
  }
  if (parentTable != parent_->primaryTable_) {
    fail(platform::Error(
        fmt::format("添加父字段注入失败：父表 '{}' 不是父删除器的主表 '{}'", parentTable, parent_->primaryTable_)));
    return *this;
  }
  if (auto st = validateDBField(parentDBField); !st) {
    fail(platform::Error(fmt::format("添加父字段注入失败：{}", st.error())));
    return *this;
  }
  if (auto type = columnType(parentTable, parentDBField); !type) {
    fail(platform::Error(fmt::format("添加父字段注入失败：{}", type.error())));
    return *this;
  }
  bool returned = false;
  for (const auto& f : parent_->fields_)
    if (f.ResultsetFieldName == parentDCField) returned = true;
  if (!returned) {
    fail(platform::Error(fmt::format("添加父字段注入失败：父删除器未返回字段 '{}'，请先在父删除器配置返回值字段",
                                     parentDCField)));
    return *this;
  }
  for (const auto& p : parentFields_) {
    if (p.ParentDCField == parentDCField) {
      fail(platform::Error(fmt::format("添加父字段注入失败：父字段 '{}' 已在注入配置中", parentDCField)));
      return *this;
    }
  }
  ++_nextSeq;
  parentFields_.push_back({parentTable, parentDBField, parentDCField, _nextSeq});
  return *this;
}

Deleter& Deleter::RemoveParentField(const std::string& parentDCField) {
  if (err_) return *this;
  auto it = parentFields_.begin();
  for (; it != parentFields_.end(); ++it)
    if (it->ParentDCField == parentDCField) break;
  if (it == parentFields_.end()) {
    fail(platform::Error(fmt::format("删除父字段注入失败：父字段 '{}' 不存在", parentDCField)));
    return *this;
  }
  if (whereBuilder_) {
    for (const auto& c : whereBuilder_->GetConditions()) {
      const auto* p = c.As<condition::FieldToParentFieldCondition>();
      if (!p) continue;
      if (it->ParentDBField == p->ParentField) {
        bool other = false;
        for (const auto& q : parentFields_)
          if (&q != &*it && q.ParentDBField == it->ParentDBField) other = true;
        if (!other) {
          fail(platform::Error(fmt::format(
              "删除父字段注入失败：父字段 '{}' 是关联条件（{}）的主关联注入，请先移除关联条件或保留该注入",
              parentDCField, p->ParentField)));
          return *this;
        }
      }
      break;  // only the first field-to-parent condition is the reference
    }
  }
  parentFields_.erase(it);
  return *this;
}

// --- Stored configuration ---

DeleterConfig Deleter::ToConfig() {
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
  for (auto& s : subDeleters_)
    cfg.SubDeleters.push_back({s.StructField, std::make_shared<DeleterConfig>(s.SubDeleter->ToConfig()),
                               s.SubDeleter->dcfieldholderKey_, s._createSeq});
  return cfg;
}

void Deleter::_addFieldRestore(const std::string& column, const std::string& dcField, int64_t seq,
                               datacontract::FieldType valueType) {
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

Deleter& Deleter::RestoreFromConfig(const DeleterConfig* cfg) {
  if (!cfg) return *this;
  if (!cfg->DcfieldholderKey.empty()) dcfieldholderKey_ = cfg->DcfieldholderKey;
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
    const int64_t before = _nextSeq;
    auto [seq, key] = _lazyAddSubDeleter(s.StructField);
    if (err_) return *this;
    _nextSeq = before;
    auto& entry = subDeleters_.back();
    entry._createSeq = s.Seq;
    auto child = entry.SubDeleter;
    if (!s.DcfieldholderKey.empty()) child->dcfieldholderKey_ = s.DcfieldholderKey;
    if (!s.Deleter->PrimaryTable.empty()) child->LazySetDeleterPrimaryTable(s.Deleter->PrimaryTable);
    if (!child->err_ && !s.Deleter->ReturningFieldName.empty())
      child->LazySetDeleterReturningFieldName(s.Deleter->ReturningFieldName);
    if (!child->err_) child->RestoreFromConfig(s.Deleter.get());
    if (child->err_) {
      err_ = child->err_;
      return *this;
    }
  }
  _nextSeq = cfg->NextSeq;
  return *this;
}

// --- Validation ---

platform::Result<datacontract::FieldType> Deleter::columnType(std::string_view table, std::string_view column) const {
  if (!db_) return Errorf("数据库连接未设置");
  TRY_ASSIGN(auto found, db_->LookupField(table, column));
  return found.ValueType;
}

Status Deleter::validateTree(bool strictConditions) const {
  if (!db_) return platform::Ok();
  if (primaryTable_.empty()) return Errorf("校验失败：主表名未设置");
  if (!inputParamDefinor_) return Errorf("校验失败：输入定义器未设置");
  for (const auto& f : fields_) {
    if (f.DBFieldName.empty()) continue;
    if (auto found = db_->LookupField(primaryTable_, f.DBFieldName); !found)
      return platform::Wrapf(found.error(), "字段 {}.{}：{}", primaryTable_, f.DBFieldName, found.error());
  }
  if (whereBuilder_ && strictConditions) {
    if (auto st = ValidateConditions(true); !st) return platform::Wrapf(st.error(), "WHERE 校验失败：{}", st.error());
  }
  for (const auto& s : subDeleters_) TRY(s.SubDeleter->validateTree(strictConditions));
  return platform::Ok();
}

Status Deleter::Validate() { return validateTree(true); }

}  // namespace zedu::datacontractexecutors
