// The JSON state of a DB: {"config", "schemas", "revision"}, with every
// table, column, constraint and seed row of the model and each column's
// exported usage record. Members are written in a fixed order; optional
// members are left out when empty. Reading matches a member by its exact key
// or, failing that, by the key that differs only in ASCII letter case;
// unknown members are ignored, missing or null ones keep their zero value.
#include <cctype>
#include <cmath>

#include "platform/gofmt.h"
#include "platform/json.h"
#include "zedu/database/db.h"
#include "zedu/database/migrator_helper.h"

namespace zedu::database {

using platform::Errorf;
using platform::JsonWriter;
using platform::Value;

namespace {

// --- Writing ---

void WriteStrings(JsonWriter& w, const std::vector<std::string>& list) {
  // An empty list becomes [] here, not a missing member, so a caller that wants it left out tests
  // for that first, as WriteSchema does with DependCols.
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// Works from RecorderCfg alone and never looks at the live Recorder, so MarshalJSON must have
// refreshed RecorderCfg before this runs.
void WriteField(JsonWriter& w, const migrateFieldConfig& f) {
  w.BeginObject();
  w.Key("name").String(f.DBFieldName);
  w.Key("struct_field").String(f.ResultsetFieldName);
  // The type is stored as its number, and ReadField casts that number straight back. Renumbering
  // the enumerators would therefore change the meaning of states already saved.
  w.Key("type").Int(static_cast<int>(f.ValueType));
  if (f.MaxLength != 0) w.Key("max_length").Int(f.MaxLength);
  w.Key("primary_key").Bool(f.PrimaryKey);
  w.Key("not_null").Bool(f.NotNull);
  if (!f.Default.empty()) w.Key("default").String(f.Default);
  if (f.RecorderCfg && !f.RecorderCfg->empty()) w.Key("recorder_cfg").Write(Value(f.RecorderCfg));
  if (!f.RenamedFrom.empty()) w.Key("renamed_from").String(f.RenamedFrom);
  if (f.ReplacesRemoved) w.Key("replaces_removed").Bool(true);
  w.EndObject();
}

// Each key must be followed by exactly one value, and each Begin needs its End on every path. The
// fields array is written even when the table has no columns, unlike the constraint and seed lists
// below it.
void WriteSchema(JsonWriter& w, const Schema& s) {
  w.BeginObject();
  w.Key("table_name").String(s.TableName);
  w.Key("struct_name").String(s.StructName);
  w.Key("fields").BeginArray();
  for (const auto& f : s.Fields) WriteField(w, f);
  w.EndArray();
  if (!s.ForeignKeys.empty()) {
    w.Key("foreign_keys").BeginArray();
    for (const auto& fk : s.ForeignKeys) {
      w.BeginObject();
      w.Key("name").String(fk.Name);
      w.Key("fields");
      WriteStrings(w, fk.Fields);
      // The reference object is written even when its table name and field list are empty, so
      // every foreign key has the same shape.
      w.Key("reference").BeginObject();
      w.Key("struct_table_name").String(fk.Reference.StructTableName);
      w.Key("ref_fields");
      WriteStrings(w, fk.Reference.Fields);
      w.EndObject();
      w.EndObject();
    }
    w.EndArray();
  }
  if (!s.UniqueIndexes.empty()) {
    w.Key("unique_indexes").BeginArray();
    for (const auto& idx : s.UniqueIndexes) {
      w.BeginObject();
      w.Key("name").String(idx.Name);
      w.Key("fields");
      WriteStrings(w, idx.Fields);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!s.ModelData.empty()) {
    w.Key("model_data").BeginArray();
    for (const auto& row : s.ModelData) {
      w.BeginObject();
      w.Key("value_op").BeginObject();
      // Both codes of the operation are stored as numbers, like a column's type, and ReadSchema
      // casts them back the same way.
      w.Key("op_type").Int(static_cast<int>(row.ValueOp.OpType));
      w.Key("update_mode").Int(static_cast<int>(row.ValueOp.UpdateMode));
      if (!row.ValueOp.DependCols.empty()) {
        w.Key("depend_cols");
        WriteStrings(w, row.ValueOp.DependCols);
      }
      w.EndObject();
      w.Key("fields").BeginArray();
      for (const auto& fv : row.Fields) {
        w.BeginObject();
        w.Key("column").String(fv.Column);
        // JSON does not carry the column's type with the value. That is why UnmarshalJSON passes
        // every row through MigratorHelper::FixSchemaFieldValueTypes after decoding.
        w.Key("value").Write(fv.Value);
        w.EndObject();
      }
      w.EndArray();
      if (!row.DependKey.empty()) w.Key("depend_key").String(row.DependKey);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!s.RenamedFrom.empty()) w.Key("renamed_from").String(s.RenamedFrom);
  if (s.ReplacesRemoved) w.Key("replaces_removed").Bool(true);
  w.EndObject();
}

// A number that JSON cannot hold would be written as something else; the
// state is refused instead of being changed on its way out.
platform::Status CheckEncodable(const Value& v) {
  // NaN and both infinities are refused. The checks below recurse through lists, maps and rows, so
  // one such number at any depth fails the whole value; the other kinds of value pass.
  if (const double* d = v.if_double(); d && !std::isfinite(*d))
    return Errorf("json: unsupported value: {}", platform::GoFloat(*d));
  if (const platform::List* l = v.if_list())
    for (const auto& e : *l) TRY(CheckEncodable(e));
  if (const platform::Map* m = v.if_map())
    for (const auto& [k, e] : *m) TRY(CheckEncodable(e));
  // Rows hold pointers to maps, and a null one has nothing to check, so it is skipped.
  if (const platform::Rows* r = v.if_rows())
    for (const auto& m : *r)
      if (m) TRY(CheckEncodable(Value(m)));
  return platform::Ok();
}

// --- Reading ---

bool EqualFold(std::string_view a, std::string_view b) {
  // Comparing the lengths first keeps b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  // The casts are needed because std::tolower is undefined for negative values, which a plain char
  // can hold for bytes above 127.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The member of an object under `key`, or nullptr when it is missing or null.
const Value* Member(const platform::Map& m, std::string_view key) {
  // The exact key is tried first so that it wins over a variant: with both "Name" and "name"
  // present, asking for "name" gives the latter. Among variants alone, the first in the map's
  // iteration order is taken.
  auto it = m.find(key);
  if (it == m.end()) {
    for (auto i = m.begin(); i != m.end(); ++i) {
      if (EqualFold(i->first, key)) {
        it = i;
        break;
      }
    }
  }
  // An exact key holding null ends the search: {"name": null, "Name": "x"} counts as having no
  // name.
  if (it == m.end() || it->second.is_null()) return nullptr;
  // The pointer leads into the map itself, so it may be used only while that map is alive and
  // unchanged.
  return &it->second;
}

// The pointer returned belongs to v and must not outlive it. The argument what only names the
// offending part in the error message.
platform::Result<const platform::Map*> AsObject(const Value& v, std::string_view what) {
  if (const platform::Map* m = v.if_map()) return m;
  return Errorf("{} 应为对象，得到 {}", what, platform::TypeName(v));
}

// A missing member succeeds and leaves out untouched, so the value the caller initialised it with
// serves as the default. ReadBool and the other readers follow the same rule.
platform::Status ReadString(const platform::Map& m, std::string_view key, std::string& out) {
  const Value* v = Member(m, key);
  if (!v) return platform::Ok();
  if (!v->is_string()) return Errorf("\"{}\" 应为文本，得到 {}", key, platform::TypeName(*v));
  out = v->as_string();
  return platform::Ok();
}

platform::Status ReadBool(const platform::Map& m, std::string_view key, bool& out) {
  const Value* v = Member(m, key);
  if (!v) return platform::Ok();
  if (!v->is_bool()) return Errorf("\"{}\" 应为布尔值，得到 {}", key, platform::TypeName(*v));
  out = v->as_bool();
  return platform::Ok();
}

// Accepts a number in either representation, provided it is whole and within lo and hi, both
// inclusive. With the 32-bit bounds of ReadInt32, 3.0 gives 3, while 3.5 and 2147483648 are
// refused.
platform::Status ReadInt(const platform::Map& m, std::string_view key, int64_t lo, int64_t hi, int64_t& out) {
  const Value* v = Member(m, key);
  if (!v) return platform::Ok();
  double d = 0;
  if (const double* p = v->if_double()) d = *p;
  else if (const int64_t* i = v->if_int()) d = static_cast<double>(*i);
  else return Errorf("\"{}\" 应为整数，得到 {}", key, platform::TypeName(*v));
  if (std::trunc(d) != d || d < static_cast<double>(lo) || d > static_cast<double>(hi))
    return Errorf("\"{}\" 应为整数，得到 {}", key, platform::GoFloat(d));
  out = static_cast<int64_t>(d);
  return platform::Ok();
}

template <class T>
platform::Status ReadInt32(const platform::Map& m, std::string_view key, T& out) {
  // Starting from the current value means that a missing member writes the same value back. T may
  // be an enum as well as an integer, hence the casts both ways.
  int64_t n = static_cast<int64_t>(out);
  TRY(ReadInt(m, key, INT32_MIN, INT32_MAX, n));
  out = static_cast<T>(n);
  return platform::Ok();
}

platform::Status ReadStrings(const platform::Map& m, std::string_view key, std::vector<std::string>& out) {
  const Value* v = Member(m, key);
  if (!v) return platform::Ok();
  const platform::List* l = v->if_list();
  if (!l) return Errorf("\"{}\" 应为数组，得到 {}", key, platform::TypeName(*v));
  // Cleared only once the member is known to be an array, so the result replaces the old content
  // instead of adding to it. A null element is an error here, whereas ReadObjects accepts one.
  out.clear();
  for (const auto& e : *l) {
    if (!e.is_string()) return Errorf("\"{}\" 的元素应为文本，得到 {}", key, platform::TypeName(e));
    out.push_back(e.as_string());
  }
  return platform::Ok();
}

// Calls fn for each object of the array under `key`.
template <class Fn>
platform::Status ReadObjects(const platform::Map& m, std::string_view key, Fn fn) {
  // The first error, whether from an element's kind or from fn, stops the walk and is returned.
  // Elements handled before it have already taken effect in whatever fn fills.
  const Value* v = Member(m, key);
  if (!v) return platform::Ok();
  const platform::List* l = v->if_list();
  if (!l) return Errorf("\"{}\" 应为数组，得到 {}", key, platform::TypeName(*v));
  for (const auto& e : *l) {
    // A null element is handled as an empty object, so it still counts: "fields": [null] yields
    // one field with its initial values.
    if (e.is_null()) {
      TRY(fn(platform::Map{}));
      continue;
    }
    TRY_ASSIGN(const platform::Map* obj, AsObject(e, fmt::format("\"{}\" 的元素", key)));
    TRY(fn(*obj));
  }
  return platform::Ok();
}

platform::Status ReadField(const platform::Map& m, migrateFieldConfig& f) {
  TRY(ReadString(m, "name", f.DBFieldName));
  TRY(ReadString(m, "struct_field", f.ResultsetFieldName));
  TRY(ReadInt32(m, "type", f.ValueType));
  TRY(ReadInt32(m, "max_length", f.MaxLength));
  TRY(ReadBool(m, "primary_key", f.PrimaryKey));
  TRY(ReadBool(m, "not_null", f.NotNull));
  TRY(ReadString(m, "default", f.Default));
  // Only the stored record is taken over here. The Recorder is built from it later, in
  // UnmarshalJSON, where the hooks are at hand.
  if (const Value* cfg = Member(m, "recorder_cfg")) {
    if (!cfg->is_map()) return Errorf("\"recorder_cfg\" 应为对象，得到 {}", platform::TypeName(*cfg));
    f.RecorderCfg = cfg->as_map();
  }
  TRY(ReadString(m, "renamed_from", f.RenamedFrom));
  TRY(ReadBool(m, "replaces_removed", f.ReplacesRemoved));
  return platform::Ok();
}

// Entries are appended to the lists of s, so s must be freshly constructed. Each entry is pushed
// only after it has been read in full, and an error inside a lambda travels through ReadObjects to
// the caller.
platform::Status ReadSchema(const platform::Map& m, Schema& s) {
  TRY(ReadString(m, "table_name", s.TableName));
  TRY(ReadString(m, "struct_name", s.StructName));
  TRY(ReadObjects(m, "fields", [&](const platform::Map& o) -> platform::Status {
    migrateFieldConfig f;
    TRY(ReadField(o, f));
    s.Fields.push_back(std::move(f));
    return platform::Ok();
  }));
  TRY(ReadObjects(m, "foreign_keys", [&](const platform::Map& o) -> platform::Status {
    foreignKeyInfo fk;
    TRY(ReadString(o, "name", fk.Name));
    TRY(ReadStrings(o, "fields", fk.Fields));
    if (const Value* ref = Member(o, "reference")) {
      TRY_ASSIGN(const platform::Map* r, AsObject(*ref, "\"reference\""));
      TRY(ReadString(*r, "struct_table_name", fk.Reference.StructTableName));
      TRY(ReadStrings(*r, "ref_fields", fk.Reference.Fields));
    }
    s.ForeignKeys.push_back(std::move(fk));
    return platform::Ok();
  }));
  TRY(ReadObjects(m, "unique_indexes", [&](const platform::Map& o) -> platform::Status {
    uniqueIndexInfo idx;
    TRY(ReadString(o, "name", idx.Name));
    TRY(ReadStrings(o, "fields", idx.Fields));
    s.UniqueIndexes.push_back(std::move(idx));
    return platform::Ok();
  }));
  TRY(ReadObjects(m, "model_data", [&](const platform::Map& o) -> platform::Status {
    ModelRowData row;
    if (const Value* op = Member(o, "value_op")) {
      TRY_ASSIGN(const platform::Map* p, AsObject(*op, "\"value_op\""));
      TRY(ReadInt32(*p, "op_type", row.ValueOp.OpType));
      TRY(ReadInt32(*p, "update_mode", row.ValueOp.UpdateMode));
      TRY(ReadStrings(*p, "depend_cols", row.ValueOp.DependCols));
    }
    TRY(ReadObjects(o, "fields", [&](const platform::Map& fo) -> platform::Status {
      SchemaFieldValue fv;
      TRY(ReadString(fo, "column", fv.Column));
      // A missing or null value leaves fv.Value as constructed, yet the entry is still pushed, so
      // the row keeps the column.
      if (const Value* v = Member(fo, "value")) fv.Value = *v;
      row.Fields.push_back(std::move(fv));
      return platform::Ok();
    }));
    TRY(ReadString(o, "depend_key", row.DependKey));
    s.ModelData.push_back(std::move(row));
    return platform::Ok();
  }));
  TRY(ReadString(m, "renamed_from", s.RenamedFrom));
  TRY(ReadBool(m, "replaces_removed", s.ReplacesRemoved));
  return platform::Ok();
}

// Holds the whole decoded state apart from the DB, so an error halfway through the text cannot
// leave a half-replaced model.
struct DecodedState {
  database::Config config;
  std::vector<Schema> schemas;
  int64_t revision = 0;
  bool has_schemas = false;  // the state carries a table list
  bool incomplete = false;   // stored by a model that did not know the whole file
};

// The pointers used below lead into root, which lives until the return; what is kept is copied
// into st. The text null is accepted and gives an empty state with has_schemas false.
platform::Result<DecodedState> DecodeState(std::string_view data) {
  TRY_ASSIGN(Value root, platform::ParseJson(data));
  DecodedState st;
  if (root.is_null()) return st;
  TRY_ASSIGN(const platform::Map* m, AsObject(root, "DB 状态"));
  if (const Value* cfg = Member(*m, "config")) {
    TRY_ASSIGN(const platform::Map* c, AsObject(*cfg, "\"config\""));
    TRY(ReadString(*c, "driver", st.config.Driver));
    TRY(ReadString(*c, "dsn", st.config.DSN));
  }
  // Asked separately because ReadObjects treats a missing list and an empty one alike: "schemas":
  // [] sets this to true, while a missing or null member leaves it false.
  st.has_schemas = Member(*m, "schemas") != nullptr;
  TRY(ReadObjects(*m, "schemas", [&](const platform::Map& o) -> platform::Status {
    Schema s;
    TRY(ReadSchema(o, s));
    st.schemas.push_back(std::move(s));
    return platform::Ok();
  }));
  TRY(ReadInt(*m, "revision", INT64_MIN, INT64_MAX, st.revision));
  TRY(ReadBool(*m, "incomplete_model", st.incomplete));
  return st;
}

}  // namespace

// Takes schemaMu_ before model_mu_, the same order as UnmarshalJSON; reversing it in one of them
// could deadlock the two.
Result<std::string> DB::MarshalJSON() {
  std::lock_guard schema_lock(schemaMu_);
  database::Config cfg = Config();
  std::unique_lock lock(model_mu_);
  // The model in memory is not the stored one: writing it would replace the
  // stored state with what the failed restore left.
  if (restore_failed_)
    return Errorf("DB 状态恢复失败，恢复成功之前不能保存：{}", *restore_failed_);
  // This changes the model, so it needs the exclusive lock. It must come before the check and the
  // writing, which see only RecorderCfg. A field without a Recorder keeps the record it was
  // restored with, which is then saved again.
  for (auto& s : sortedSchemas_)
    for (auto& f : s.Fields)
      if (f.Recorder) f.RecorderCfg = f.Recorder->ToExport();
  // Everything is checked before the writer starts, so a single NaN in a seed row or a usage
  // record makes the save fail with no partial text.
  for (const auto& s : sortedSchemas_) {
    for (const auto& row : s.ModelData)
      for (const auto& fv : row.Fields)
        if (auto st = CheckEncodable(fv.Value); !st) return Errorf("序列化 DB 状态失败：{}", st.error());
    for (const auto& f : s.Fields)
      if (f.RecorderCfg)
        if (auto st = CheckEncodable(Value(f.RecorderCfg)); !st) return Errorf("序列化 DB 状态失败：{}", st.error());
  }
  JsonWriter w;
  w.BeginObject();
  w.Key("config").BeginObject();
  w.Key("driver").String(cfg.Driver);
  w.Key("dsn").String(cfg.DSN);
  w.EndObject();
  w.Key("schemas").BeginArray();
  for (const auto& s : sortedSchemas_) WriteSchema(w, s);
  w.EndArray();
  w.Key("revision").Int(revision_);
  // A model that does not know the whole file says so: restored from this
  // state, it would otherwise take itself for the whole model, and the next
  // start would drop every table and column of the file it lacks, rows and
  // all.
  if (!model_loaded_ && !file_within_model_) w.Key("incomplete_model").Bool(true);
  w.EndObject();
  return w.Take();
}

// Decoding runs before any lock is taken. On failure the model in memory stays as it was and only
// restore_failed_ is set, which makes MarshalJSON refuse to save until a later restore succeeds.
Status DB::UnmarshalJSON(std::string_view data) {
  auto decoded = DecodeState(data);
  if (!decoded) {
    auto err = Errorf("反序列化 DB 状态失败：{}", decoded.error());
    std::unique_lock lock(model_mu_);
    restore_failed_ = err.error();
    return err;
  }
  std::lock_guard schema_lock(schemaMu_);
  // The decoded tables are still private to this call, so they can be changed without model_mu_.
  // Each row is given together with its table, whose columns tell the types.
  for (auto& s : decoded->schemas)
    for (auto& row : s.ModelData) MigratorHelper::FixSchemaFieldValueTypes(row, s);
  std::shared_ptr<HookManage> hooks = Hooks();
  // Without hooks no Recorder is created, but RecorderCfg stays in place, so the next save writes
  // the records back.
  if (hooks) {
    for (auto& s : decoded->schemas) {
      for (auto& f : s.Fields) {
        if (!f.RecorderCfg || f.RecorderCfg->empty()) continue;
        f.Recorder = hooks->CreateDefault();
        // A record that cannot be read starts empty; its stored form is
        // replaced at the next save.
        if (f.Recorder) (void)f.Recorder->LoadConfig(*f.RecorderCfg);
      }
    }
  }
  // The tables and the fields that describe them change under one hold of the lock, so no other
  // holder of model_mu_ sees new tables with old bookkeeping.
  std::unique_lock lock(model_mu_);
  sortedSchemas_ = std::move(decoded->schemas);
  revision_ = decoded->revision;
  alignedRevision_ = -1;
  all_changed_ = true;
  // True only for a state that has a table list and is not marked incomplete: {"schemas": []}
  // gives true, {} gives false. With file_within_model_ false below, saving a state restored as
  // incomplete marks it incomplete again while both flags stay false.
  model_loaded_ = decoded->has_schemas && !decoded->incomplete;
  file_within_model_ = false;
  // Lifts the refusal in MarshalJSON left by an earlier failed restore, now that the model matches
  // a state that was read in full.
  restore_failed_.reset();
  dropped_tables_.clear();
  dropped_columns_.clear();
  return platform::Ok();
}

}  // namespace zedu::database
