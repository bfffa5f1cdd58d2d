// The usage-record slots of the model's columns and the column look-up the
// data operations use.
#include "platform/gofmt.h"
#include "zedu/database/db.h"

namespace zedu::database {

using platform::Errorf;

namespace {

// Stops at the first column whose DBFieldName matches. A null schema gives null, so callers can
// pass the result of FindSchemaLocked straight in. The pointer leads into the schema's own Fields,
// so use it only while model_mu_ is held.
template <class S>
auto* FindColumn(S* schema, std::string_view columnName) {
  using F = std::conditional_t<std::is_const_v<S>, const migrateFieldConfig, migrateFieldConfig>;
  F* found = nullptr;
  if (!schema) return found;
  for (auto& f : schema->Fields) {
    if (f.DBFieldName == columnName) {
      found = &f;
      break;
    }
  }
  return found;
}

}  // namespace

// Recorders already placed in columns stay as they are; the new manager serves only later
// EnsureFieldRecorder calls.
void DB::SetHookManage(std::shared_ptr<HookManage> hm) {
  std::unique_lock lock(model_mu_);
  hookManage_ = std::move(hm);
}

std::shared_ptr<HookManage> DB::Hooks() const {
  std::shared_lock lock(model_mu_);
  return hookManage_;
}

std::shared_ptr<FieldUsageRecorder> DB::EnsureFieldRecorder(std::string_view tableName, std::string_view columnName) {
  // Exclusive, because the column's Recorder slot may be filled below; checking and filling under
  // one lock gives concurrent callers the same recorder.
  std::unique_lock lock(model_mu_);
  if (!hookManage_) return nullptr;
  auto* f = FindColumn(FindSchemaLocked(tableName), columnName);
  if (!f) return nullptr;
  if (!f->Recorder) f->Recorder = hookManage_->CreateDefault();
  return f->Recorder;
}

std::shared_ptr<FieldUsageRecorder> DB::FindFieldRecorder(std::string_view tableName,
                                                          std::string_view columnName) const {
  std::shared_lock lock(model_mu_);
  const auto* f = FindColumn(FindSchemaLocked(tableName), columnName);
  return f ? f->Recorder : nullptr;
}

// For callers already holding model_mu_. An unknown column, or one that never got a recorder,
// counts as removable.
bool DB::CanRemoveFieldLocked(std::string_view tableName, std::string_view columnName) const {
  const auto* f = FindColumn(FindSchemaLocked(tableName), columnName);
  if (!f || !f->Recorder) return true;
  return f->Recorder->CanRemove();
}

bool DB::CanRemoveField(std::string_view tableName, std::string_view columnName) const {
  std::shared_lock lock(model_mu_);
  return CanRemoveFieldLocked(tableName, columnName);
}

void DB::ForEachField(const std::function<void(const std::string&, const std::string&,
                                               const std::shared_ptr<FieldUsageRecorder>&)>& fn) const {
  struct Entry {
    std::string table, column;
    std::shared_ptr<FieldUsageRecorder> rec;
  };
  // The entries are copied under the lock and fn runs after its release, so fn may call methods
  // that lock model_mu_, such as EnsureFieldRecorder. It may therefore see a column the model has
  // since dropped, and a null recorder where none was created.
  std::vector<Entry> entries;
  {
    std::shared_lock lock(model_mu_);
    for (const auto& s : sortedSchemas_)
      for (const auto& f : s.Fields) entries.push_back(Entry{s.TableName, f.DBFieldName, f.Recorder});
  }
  for (const auto& e : entries) fn(e.table, e.column, e.rec);
}

Result<FieldLookup> DB::LookupField(std::string_view tableName, std::string_view columnName) const {
  // Held across both look-ups, so the schema found first cannot be replaced before its column is
  // read.
  std::shared_lock lock(model_mu_);
  const Schema* s = FindSchemaLocked(tableName);
  if (!s) return Errorf("表 {} 未在 Schema 中定义", platform::Quote(tableName));
  const auto* f = FindColumn(s, columnName);
  if (!f) return Errorf("表 {} 中不存在字段 {}", platform::Quote(tableName), platform::Quote(columnName));
  return FieldLookup{f->ValueType, f->ResultsetFieldName};
}

}  // namespace zedu::database
