// The saver's design-time editors: the fields and their columns, DC fields
// and defaults, the parent-field mappings, the sub-savers and the WHERE
// list, each keeping the data contract's registrations and the column usage
// records in step.
#include "zedu/datacontractexecutors/saver.h"

#include <algorithm>
#include <functional>
#include <set>

#include "platform/gofmt.h"
#include "zedu/datacontractexecutors/helpers.h"
#include "zedu/datacontractexecutors/querier.h"

namespace zedu::datacontractexecutors {

using datacontract::FieldType;
using datacontract::ParamInputType_ProcessorFilled;
using datacontract::ParamInputType_UserInput;
using platform::Errorf;
using platform::Status;
using zedu::database::Src_DC;

namespace {

// The four members of the column and DC-field editors.
enum Kind { kInserted = 0, kReturning = 1, kParent = 2, kDefault = 3 };

// Texts for one Kind of editor. An empty string marks a step that the kind does not have:
// parent-passed rows register nothing from these editors, and default-value rows have no DC-field
// editor.
struct editorNames {
  const char* setName;        // readiness name of the column setter
  const char* setNamePrefix;  // message prefix of its checks
  const char* setNameNotFound;
  const char* setNameRegister;
  const char* setDC;  // readiness name of the DC-field setter
  const char* setDCPrefix;
  const char* setDCNotFound;
  const char* setDCRegister;
  const char* clearName;
  const char* clearNameNotFound;
  const char* clearDC;
  const char* clearDCNotFound;
};

// Indexed directly by Kind, so the rows must follow the order of the enum: kReturning is 1 and
// takes the second row. Patterns ending up in seqMessage hold one placeholder for the sequence
// number.
const editorNames kNames[4] = {
    {"设置插入字段名", "设置插入字段名失败：", "设置插入字段名失败：未找到序号 {} 对应的字段", "设置插入字段名注册数据合约失败：",
     "设置插入 DC字段名", "设置 DC 字段名失败：", "设置 DC 字段名失败：未找到序号 {} 对应的字段",
     "设置 DC 字段名注册数据合约失败：", "清除插入字段名", "清除字段名失败：未找到序号 {} 对应的字段", "清除插入 DC字段名",
     "清除 DC 字段名失败：未找到序号 {} 对应的字段"},
    {"设置Returning字段名", "设置Returning字段名失败：", "设置Returning字段名失败：未找到序号 {} 对应的字段",
     "设置Returning字段名注册数据合约失败：", "设置回读 DC字段名", "设置Returning DC字段名失败：",
     "设置Returning DC字段名失败：未找到序号 {} 对应的字段", "设置Returning DC字段名注册数据合约失败：", "清除回读字段名",
     "清除Returning字段名失败：未找到序号 {} 对应的字段", "清除回读 DC字段名",
     "清除Returning DC字段名失败：未找到序号 {} 对应的字段"},
    {"设置父传递字段名", "设置父传递字段名失败：", "设置父传递字段名失败：未找到序号 {} 对应的字段", "", "设置父传递结构体字段名",
     "设置父传递结构体字段名失败：", "设置父传递结构体字段名失败：未找到序号 {} 对应的字段", "", "清除父传递字段名",
     "清除父传递字段名失败：未找到序号 {} 对应的字段", "清除父传递结构体字段名",
     "清除父传递 DC字段名失败：未找到序号 {} 对应的字段"},
    {"设置默认值字段名", "设置默认值字段名失败：", "设置默认值字段名失败：未找到序号 {} 对应的字段", "", "", "", "", "",
     "清除默认值字段名", "清除默认值字段名失败：未找到序号 {} 对应的字段", "", ""},
};

// The pattern is picked at run time, so fmt cannot check it while compiling. A pattern asking for
// a second argument would throw when the message is built.
std::string seqMessage(const char* pattern, int64_t seq) {
  return fmt::format(fmt::runtime(pattern), seq);
}

}  // namespace

// --- Fields, columns and DC fields ---

SaverFieldConfig* Saver::_fieldBySeq(int64_t seq) {
  // The result points into the fields_ vector. Adding or erasing a field can invalidate it, so
  // look it up again after such a change.
  for (auto& f : fields_)
    if (f._createSeq == seq) return &f;
  return nullptr;
}

// An empty column name matches the first row that has no column yet. Callers that may pass an
// empty name have to rule it out themselves, as _lazyAddSubSaver does.
const SaverFieldConfig* Saver::fieldByColumn(std::string_view column) const {
  for (const auto& f : fields_)
    if (f.DBFieldName == column) return &f;
  return nullptr;
}

// As with columns, an empty name finds a row whose DC field is not set; LazyAddParentField
// therefore tests for empty before it asks.
const SaverFieldConfig* Saver::fieldByDC(std::string_view dc) const {
  for (const auto& f : fields_)
    if (f.ResultsetFieldName == dc) return &f;
  return nullptr;
}

// The passed-down values are laid under each child record first and the
// record's own members over them, so a name the child record has of its own
// would carry the child's value where the parent's was meant.
std::optional<std::string> Saver::childRecordField(std::string_view name) const {
  // The path is for messages: under a definor path of a.b the name c gives a.b.c, and without a
  // path it is just c.
  const std::string base = paramDefinor_ ? paramDefinor_.GetParamNamePath() : std::string();
  auto path = [&] { return base.empty() ? std::string(name) : base + "." + std::string(name); };
  // Parent-passed rows are skipped because they refer to the alias on purpose; for them the shared
  // name is no clash.
  for (const auto& f : fields_)
    if (!f.UseType.IsFromParent() && f.ResultsetFieldName == name) return path();
  for (const auto& s : subSavers_)
    if (s.StructField == name) return path();
  if (paramDefinor_ && paramDefinor_.GetChildren().contains(name)) return path();
  return std::nullopt;
}

// Returns 0 when refused. A new row has only its usage and number; column and DC name come later
// through the setters. Fields and sub-savers draw from the same counter, so after fields 1 and 2 a
// sub-saver gets 3. Removing a field does not lower the counter, which keeps old numbers from
// being handed out again.
int64_t Saver::addField(std::string_view op, zedu::database::FieldUsage usage) {
  if (err_ || !_ensureReady(op)) return 0;
  SaverFieldConfig f;
  f.UseType = usage;
  f._createSeq = ++_nextSeq;
  fields_.push_back(std::move(f));
  return _nextSeq;
}

int64_t Saver::LazyAddFieldInserted() { return addField("添加插入字段", zedu::database::UsageInserted()); }
int64_t Saver::LazyAddFieldReturning() { return addField("添加回读字段", zedu::database::UsageReturning()); }
int64_t Saver::LazyAddFieldFromParent() { return addField("添加父传递字段", zedu::database::UsageParentPassed()); }
int64_t Saver::LazyAddDefaultField() { return addField("添加默认值字段", zedu::database::UsageDefaultOnly()); }

// All checks on the column come before the first change, so a refused column leaves the field and
// its registrations as they were. Only the contract registration at the end can fail after the
// field has changed.
Saver& Saver::setFieldName(int64_t seq, const std::string& column, int kind) {
  const editorNames& n = kNames[kind];
  if (err_ || !_ensureReady(n.setName)) return *this;
  SaverFieldConfig* f = _fieldBySeq(seq);
  if (!f) {
    setError(platform::Error(seqMessage(n.setNameNotFound, seq)));
    return *this;
  }
  if (auto st = validateDBField(column); !st) {
    setError(Errorf("{}{}", n.setNamePrefix, st.error().message()));
    return *this;
  }
  // The field itself is left out of the comparison, so setting the column it already has is not
  // taken for a duplicate.
  for (const auto& other : fields_)
    if (&other != f && other.DBFieldName == column) {
      setError(Errorf("{}字段名 '{}' 已存在", n.setNamePrefix, column));
      return *this;
    }
  if (kind == kParent && f->UseType.Source == Src_DC) {
    setError(Errorf("字段 '{}' 已通过 AddFieldInserted 注册为插入字段，不能作为父传递字段", column));
    return *this;
  }
  auto found = db_->LookupField(primaryTable_, column);
  if (!found) {
    setError(Errorf("{}{}", n.setNamePrefix, found.error().message()));
    return *this;
  }
  // The types are compared only if a DC name is set. A row without one simply takes over the type
  // of the column.
  if (!f->ResultsetFieldName.empty() && !datacontract::FieldTypesCompatible(f->ValueType, found->ValueType)) {
    setError(Errorf("{}DC 字段类型 ({}) 与数据库字段 '{}' 的类型 ({}) 不一致", n.setNamePrefix, fieldTypeWord(f->ValueType),
                    column, fieldTypeWord(found->ValueType)));
    return *this;
  }
  // This must run while the field still carries its old names, since the old registrations are
  // found through them.
  if (!f->DBFieldName.empty() || !f->ResultsetFieldName.empty()) _unregisterField(*f);
  // f->ValueType is still the old type here, so this compares old with new and must stay above the
  // assignment. A default kept for a number column, say, is dropped when the row moves to a column
  // of an incompatible type.
  if (kind == kDefault && f->UseType.HasDefault && !datacontract::FieldTypesCompatible(f->ValueType, found->ValueType)) {
    f->UseType.HasDefault = false;
    f->DefaultValue.reset();
  }
  f->DBFieldName = column;
  f->ValueType = found->ValueType;
  // Every kind writes the column, a default-value field its default: the
  // column stays while the field names it.
  recordFieldUsage(db_.get(), executorID_, primaryTable_, column);
  // The old registrations were dropped above, so a DC name set earlier has to be registered again,
  // now with the column's type. An inserted field goes through registerFieldToDC, while a
  // returning one is added as filled by the processor.
  if ((kind == kInserted || kind == kReturning) && !f->ResultsetFieldName.empty()) {
    Status st = platform::Ok();
    if (kind == kInserted) {
      st = registerFieldToDC(paramDefinor_, executorID_, dcfieldholderKey_, f->ResultsetFieldName, f->ValueType);
    } else {
      auto added = paramDefinor_.AddParamSerial(
          executorID_, dcfieldholderKey_, f->ResultsetFieldName,
          registrationType(paramDefinor_, f->ResultsetFieldName, f->ValueType), ParamInputType_ProcessorFilled,
          datacontract::RegistrationAddType_After);
      if (!added) st = std::unexpected(added.error());
    }
    if (!st) setError(Errorf("{}{}", n.setNameRegister, st.error().message()));
  }
  return *this;
}

Saver& Saver::LazySetInsertedFieldName(int64_t seq, const std::string& c) { return setFieldName(seq, c, kInserted); }
Saver& Saver::LazySetReturningFieldName(int64_t seq, const std::string& c) { return setFieldName(seq, c, kReturning); }
Saver& Saver::LazySetParentFieldName(int64_t seq, const std::string& c) { return setFieldName(seq, c, kParent); }
Saver& Saver::LazySetDefaultFieldName(int64_t seq, const std::string& c) { return setFieldName(seq, c, kDefault); }

// The counterpart of setFieldName for the DC side; either may be called first. Whichever comes
// second checks its type against the first, and the checks, including the contract's type check,
// run before the old registration is dropped.
Saver& Saver::setDCField(int64_t seq, const std::string& name, FieldType ft, int kind) {
  const editorNames& n = kNames[kind];
  if (err_ || !_ensureReady(n.setDC)) return *this;
  SaverFieldConfig* f = _fieldBySeq(seq);
  if (!f) {
    setError(platform::Error(seqMessage(n.setDCNotFound, seq)));
    return *this;
  }
  if (auto st = validateDCField(name); !st) {
    setError(Errorf("{}{}", n.setDCPrefix, st.error().message()));
    return *this;
  }
  // Parent-passed rows are exempt because the alias is exactly what they should name.
  if (kind != kParent) {
    for (const auto& p : parentFields_) {
      if (p.ChildAlias != name) continue;
      // A column meant to hold the parent's value is written by a
      // parent-passed row: say so where a written row reaches for the alias.
      if (kind == kInserted) {
        setError(Errorf("{}字段 '{}' 是父字段 '{}' 传给子记录的别名：这个列请用「父传递字段」行写入，父字段选 '{}'；"
                        "要写子记录自己的值，请换一个字段名",
                        n.setDCPrefix, name, p.ParentStructField, name));
      } else {
        setError(Errorf("{}字段 '{}' 与父字段 '{}' 传给子记录的别名同名，子记录自己的值会盖过父字段的值；"
                        "请换一个字段名，或先给该父传递字段换一个别名",
                        n.setDCPrefix, name, p.ParentStructField));
      }
      return *this;
    }
  }
  // The alias can be checked only while the parent saver is alive. If parent_ has expired or was
  // not set, any name that passed validateDCField is accepted.
  if (kind == kParent && parent_.lock()) {
    bool known = false;
    for (const auto& p : parentFields_) known = known || p.ChildAlias == name;
    if (!known) {
      setError(Errorf("设置父传递结构体字段名失败：父字段 '{}' 未在父传递字段映射(ParentFields)中配置", name));
      return *this;
    }
  }
  // Without a column there is nothing to compare with, and ft becomes the field's type further
  // down.
  if (!f->DBFieldName.empty() && !datacontract::FieldTypesCompatible(ft, f->ValueType)) {
    setError(Errorf("{} '{}' 的类型 ({}) 与数据库字段 '{}' 的类型 ({}) 不一致", kind == kParent ? "结构体字段" : "DC 字段",
                    name, fieldTypeWord(ft), f->DBFieldName, fieldTypeWord(f->ValueType)));
    return *this;
  }
  // A field of that name of another type is not taken over: the designer
  // picks the existing field instead.
  if (kind != kParent && paramDefinor_) {
    if (auto st = paramDefinor_.CheckParamType(name, ft); !st) {
      setError(Errorf("{}{}", n.setDCRegister, st.error().message()));
      return *this;
    }
  }
  // Called before the new name is stored, so that it is the old name's registration that goes.
  if (!f->DBFieldName.empty() || !f->ResultsetFieldName.empty()) _unregisterField(*f);
  if (f->DBFieldName.empty()) f->ValueType = ft;  // a column keeps its own type
  f->ResultsetFieldName = name;
  if (kind != kParent && paramDefinor_) {
    Status st = platform::Ok();
    if (kind == kInserted) {
      st = registerFieldToDC(paramDefinor_, executorID_, dcfieldholderKey_, name, ft);
    } else {
      auto added = paramDefinor_.AddParamSerial(executorID_, dcfieldholderKey_, name, ft, ParamInputType_ProcessorFilled,
                                                datacontract::RegistrationAddType_After);
      if (!added) st = std::unexpected(added.error());
    }
    if (!st) {
      setError(Errorf("{}{}", n.setDCRegister, st.error().message()));
      return *this;
    }
  }
  // The column has not changed, but _unregisterField was called on the whole field, so its usage
  // is recorded anew.
  if (!f->DBFieldName.empty() && db_) recordFieldUsage(db_.get(), executorID_, primaryTable_, f->DBFieldName);
  return *this;
}

Saver& Saver::LazySetInsertedDCField(int64_t seq, const std::string& n, FieldType ft) {
  return setDCField(seq, n, ft, kInserted);
}
Saver& Saver::LazySetReturningDCField(int64_t seq, const std::string& n, FieldType ft) {
  return setDCField(seq, n, ft, kReturning);
}
Saver& Saver::LazySetParentStructField(int64_t seq, const std::string& n, FieldType ft) {
  return setDCField(seq, n, ft, kParent);
}

// The row and its sequence number stay; only the column and its default go. A returning row just
// releases the column's usage and keeps its DC name registered, while the other kinds go through
// _unregisterField. Both need the column name, so it is cleared last.
Saver& Saver::clearFieldName(int64_t seq, int kind) {
  const editorNames& n = kNames[kind];
  if (err_ || !_ensureReady(n.clearName)) return *this;
  SaverFieldConfig* f = _fieldBySeq(seq);
  if (!f) {
    setError(platform::Error(seqMessage(n.clearNameNotFound, seq)));
    return *this;
  }
  if (kind == kReturning) {
    if (!f->DBFieldName.empty() && db_) releaseFieldUsage(db_.get(), executorID_, primaryTable_, f->DBFieldName);
  } else {
    _unregisterField(*f);
  }
  // A default belongs to the column it was set for, so it does not survive the column.
  f->UseType.HasDefault = false;
  f->DefaultValue.reset();
  f->DBFieldName.clear();
  return *this;
}

Saver& Saver::LazyClearInsertedFieldName(int64_t seq) { return clearFieldName(seq, kInserted); }
Saver& Saver::LazyClearReturningFieldName(int64_t seq) { return clearFieldName(seq, kReturning); }
Saver& Saver::LazyClearParentFieldName(int64_t seq) { return clearFieldName(seq, kParent); }
Saver& Saver::LazyClearDefaultFieldName(int64_t seq) { return clearFieldName(seq, kDefault); }

// The column, its type and any default stay on the row. The name is emptied after
// _unregisterField, which still needs it.
Saver& Saver::clearDCField(int64_t seq, int kind) {
  const editorNames& n = kNames[kind];
  if (err_ || !_ensureReady(n.clearDC)) return *this;
  SaverFieldConfig* f = _fieldBySeq(seq);
  if (!f) {
    setError(platform::Error(seqMessage(n.clearDCNotFound, seq)));
    return *this;
  }
  _unregisterField(*f);
  f->ResultsetFieldName.clear();
  return *this;
}

Saver& Saver::LazyClearInsertedDCField(int64_t seq) { return clearDCField(seq, kInserted); }
Saver& Saver::LazyClearReturningDCField(int64_t seq) { return clearDCField(seq, kReturning); }
Saver& Saver::LazyClearParentStructField(int64_t seq) { return clearDCField(seq, kParent); }

// Searches depth first: a child's own mappings, then its descendants. The first match ends the
// search and comes back as a ready message; nullopt means that no sub-saver names the field.
std::optional<std::string> Saver::_checkParentFieldReferenced(std::string_view dc) const {
  for (const auto& s : subSavers_) {
    for (const auto& p : s.SubSaver->parentFields_)
      if (p.ParentStructField == dc)
        return fmt::format("字段 '{}' 被子保存器(holderKey={})作为父传递字段引用，请先移除该子保存器中的父传递字段", dc,
                           platform::Quote(s.SubSaver->dcfieldholderKey_));
    if (auto deeper = s.SubSaver->_checkParentFieldReferenced(dc)) return deeper;
  }
  return std::nullopt;
}

// A field whose DC name a sub-saver takes from its parent is refused before anything is touched. A
// row without a DC name cannot be referenced that way and skips the search.
Saver& Saver::LazyRemoveField(int64_t seq) {
  if (err_ || !_ensureReady("删除字段")) return *this;
  SaverFieldConfig* f = _fieldBySeq(seq);
  if (!f) {
    setError(platform::Error(seqMessage("删除字段失败：未找到序号 {} 对应的字段", seq)));
    return *this;
  }
  if (!f->ResultsetFieldName.empty()) {
    if (auto refused = _checkParentFieldReferenced(f->ResultsetFieldName)) {
      setError(Errorf("删除字段失败：{}", *refused));
      return *this;
    }
  }
  _unregisterField(*f);
  // The pointer's distance from the start of the vector is the index to erase: the third field
  // gives 2. f must not be used after this.
  fields_.erase(fields_.begin() + (f - fields_.data()));
  return *this;
}

// The flag can be switched on a row that has no DC name yet; there is then nothing to register,
// and only the flag changes. Setting the value it already has returns early, which avoids a second
// registration.
Saver& Saver::LazySetReturning(int64_t seq, bool on) {
  if (err_ || !_ensureReady("切换回读标记")) return *this;
  SaverFieldConfig* f = _fieldBySeq(seq);
  if (!f) {
    setError(platform::Error(seqMessage("切换回读失败：未找到序号 {} 对应的字段", seq)));
    return *this;
  }
  if (f->UseType.IsReturning == on) return *this;
  f->UseType.IsReturning = on;
  if (f->ResultsetFieldName.empty() || !paramDefinor_) return *this;
  if (on) {
    // Only the processor-filled registration is added or removed here. When switching off, the
    // flag is already cleared by the time fillsField is asked, so this row's old state no longer
    // counts, and the registration stays if the name is still filled.
    auto added = paramDefinor_.AddParamSerial(
        executorID_, dcfieldholderKey_, f->ResultsetFieldName,
        registrationType(paramDefinor_, f->ResultsetFieldName, f->ValueType), ParamInputType_ProcessorFilled,
        datacontract::RegistrationAddType_After);
    if (!added) setError(Errorf("注册回读字段到数据合约失败：{}", added.error().message()));
  } else if (!fillsField(f->ResultsetFieldName)) {
    (void)paramDefinor_.DelParam(dcfieldholderKey_, f->ResultsetFieldName, ParamInputType_ProcessorFilled);
  }
  return *this;
}

// Switching on without a value is allowed: the field is then marked as having a default with none
// stored, and the value check is skipped. Switching off discards the stored value and ignores one
// passed in.
Saver& Saver::LazySetHasDefault(int64_t seq, bool on, std::optional<platform::Value> value) {
  if (err_ || !_ensureReady("设置默认值标记")) return *this;
  SaverFieldConfig* f = _fieldBySeq(seq);
  if (!f) {
    setError(platform::Error(seqMessage("切换默认值失败：未找到序号 {} 对应的字段", seq)));
    return *this;
  }
  // A default is written as a request's value for the column would be: one
  // the column cannot take would fail every run that needs it.
  if (on && value) {
    if (auto st = checkDefaultValue(*f, *value); !st) {
      setError(Errorf("切换默认值失败：{}", st.error().message()));
      return *this;
    }
  }
  f->UseType.HasDefault = on;
  if (on) f->DefaultValue = std::move(value);
  else f->DefaultValue.reset();
  return *this;
}

// Adds the error and readiness checks that _lazyAddSubSaver leaves to its caller; FromConfig calls
// the inner method directly. The pair holds the sequence number and the child's holder key, or 0
// and an empty string on failure.
std::pair<int64_t, std::string> Saver::LazyAddSubSaver(const std::string& name) {
  if (err_ || !_ensureReady("添加子保存器")) return {0, ""};
  return _lazyAddSubSaver(name);
}

std::pair<int64_t, std::string> Saver::_lazyAddSubSaver(const std::string& name) {
  if (auto st = validateDCField(name); !st) {
    setError(Errorf("添加子保存器错误：{}", st.error().message()));
    return {0, ""};
  }
  // Rows without a column have an empty name, so the second test keeps an empty name from matching
  // one of them.
  if (fieldByColumn(name) && !name.empty()) {
    setError(Errorf("添加子保存器错误：字段名 {} 已存在", name));
    return {0, ""};
  }
  for (const auto& s : subSavers_)
    if (s.StructField == name) {
      setError(Errorf("添加子保存器错误：子保存器 {} 已存在", name));
      return {0, ""};
    }
  if (!paramDefinor_) {
    setError(Errorf("添加子保存器 datacontract 定义器失败：{}", "数据合约定义器未设置"));
    return {0, ""};
  }
  // A new node is made as an array, but if the contract already has one of this name its kind is
  // kept. Two tests are needed: the lookup may fail, or succeed with an empty result.
  auto kind = datacontract::ParamDefinorType_Array;
  if (auto existing = paramDefinor_.GetSubDefinor(name); existing && *existing) kind = existing->GetDefinorType();
  auto child = paramDefinor_.AddSubDefinor(executorID_, dcfieldholderKey_, name, kind, ParamInputType_UserInput);
  if (!child) {
    setError(Errorf("添加子保存器 datacontract 定义器失败：{}", child.error().message()));
    return {0, ""};
  }
  // The child shares this saver's database and executor but gets its own definor. parent_ is a
  // weak reference, so parent and child do not keep each other alive. It is empty unless this
  // saver is owned by a shared_ptr, and LazyAddParentField then refuses to work on the child.
  auto sub = LazyNewSaver(executorID_);
  sub->paramDefinor_ = *child;
  sub->db_ = db_;
  sub->isSubSaver_ = true;
  sub->parent_ = weak_from_this();
  subSavers_.push_back(subSaverConfig{name, sub, ++_nextSeq});
  return {_nextSeq, sub->dcfieldholderKey_};
}

// Takes a position in subSavers_, not the sequence number that LazyAddSubSaver returned. Positions
// after the removed entry shift down by one, so an index kept from before may name another child.
Saver& Saver::LazyRemoveSubSaver(int64_t index) {
  if (err_ || !_ensureReady("删除子保存器")) return *this;
  if (index < 0 || index >= static_cast<int64_t>(subSavers_.size())) {
    setError(Errorf("删除子保存器失败：索引 {} 越界", index));
    return *this;
  }
  removeSubSaverAt(static_cast<size_t>(index));
  return *this;
}

// Called on the child, not on the parent: parentField is a DC name in the parent, and childAlias
// is the name its value gets in each child record. The mapping is stored last, after the contract
// has accepted the alias, so a refusal adds nothing.
Saver& Saver::LazyAddParentField(const std::string& parentField, const std::string& childAlias) {
  if (err_) return *this;
  if (!isSubSaver_) {
    setError(platform::Error("当前 Saver 不是子保存器，无法添加父传递字段"));
    return *this;
  }
  auto parent = parent_.lock();
  if (!parent) {
    setError(platform::Error("子保存器尚未关联父保存器实例"));
    return *this;
  }
  // The test for empty has to come first, because fieldByDC would match an empty name to a parent
  // row whose DC field is not set.
  if (parentField.empty() || !parent->fieldByDC(parentField)) {
    setError(Errorf("父字段 '{}' 在父保存器的字段中不存在", parentField));
    return *this;
  }
  // The alias names a member of every child row and of the reply.
  if (auto st = validateDCField(childAlias); !st) {
    setError(Errorf("添加父传递字段失败：{}", st.error()));
    return *this;
  }
  if (auto clash = childRecordField(childAlias)) {
    setError(Errorf("添加父传递字段失败：别名 '{}' 与子记录的字段 '{}' 同名，子记录自己的值会盖过父字段 '{}' 的值，"
                    "请换一个别名",
                    childAlias, *clash, parentField));
    return *this;
  }
  // A parent field can be mapped once only. LazyRemoveParentField depends on this, as it finds the
  // mapping by the parent field alone.
  for (const auto& p : parentFields_)
    if (p.ParentStructField == parentField) {
      setError(Errorf("父字段 '{}' 已在父传递字段映射中", parentField));
      return *this;
    }
  // The contract learns that this saver writes the alias into every child
  // record, so that no other node makes a field of that name there.
  if (paramDefinor_) {
    auto added = paramDefinor_.AddParam(executorID_, dcfieldholderKey_, childAlias, parent->passedDownType(parentField),
                                        kPassedDown);
    if (!added) {
      setError(Errorf("添加父传递字段失败：{}", added.error()));
      return *this;
    }
  }
  parentFields_.push_back(ParentFieldConfig{parentField, childAlias});
  return *this;
}

// Looks the mapping up by parent field but checks its use by alias, since the alias is what the
// rows of this saver refer to.
Saver& Saver::LazyRemoveParentField(const std::string& parentField) {
  if (err_) return *this;
  auto it = std::find_if(parentFields_.begin(), parentFields_.end(),
                         [&](const ParentFieldConfig& p) { return p.ParentStructField == parentField; });
  if (it == parentFields_.end()) {
    setError(Errorf("移除父传递字段失败：父字段 '{}' 不在父传递字段映射中", parentField));
    return *this;
  }
  // A parent-passed row still naming the alias blocks the removal; otherwise its column would
  // refer to a mapping that is gone.
  for (const auto& f : fields_)
    if (f.UseType.IsFromParent() && f.ResultsetFieldName == it->ChildAlias) {
      setError(Errorf("移除父传递字段失败：别名 '{}' 正被列 '{}' 使用，请先清除该列的父字段", it->ChildAlias,
                      f.DBFieldName));
      return *this;
    }
  // The contract entry goes first because the alias is read through the iterator, which the erase
  // below invalidates. The result is ignored, so the mapping is removed even if the contract
  // reports an error.
  if (paramDefinor_) (void)paramDefinor_.DelParam(dcfieldholderKey_, it->ChildAlias, kPassedDown);
  parentFields_.erase(it);
  return *this;
}

// Creates the builder on first use and returns the same one afterwards. The primary table and
// callbacks are passed on at creation only; a later call does not refresh them.
std::shared_ptr<condition::QuerierConditionBuilder> Saver::LazyUseWhere() {
  if (!whereBuilder_) {
    whereBuilder_ = std::make_shared<condition::QuerierConditionBuilder>(db_.get(), executorID_);
    whereBuilder_->SetPrimaryTable(primaryTable_);
    whereBuilder_->SetWhereCondCallbacks(callbacks_);
  }
  return whereBuilder_;
}

// reset gives up only this saver's reference, so the conditions are cleared first: a caller may
// still hold the pointer it got from LazyUseWhere. The next LazyUseWhere creates a new builder.
void Saver::LazyDropWhere() {
  if (!whereBuilder_) return;
  whereBuilder_->LazyClearConditions();
  whereBuilder_.reset();
}

}  // namespace zedu::datacontractexecutors
