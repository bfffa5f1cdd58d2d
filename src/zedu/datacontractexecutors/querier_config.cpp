// The JSON form of a querier's stored configuration.
#include "platform/request_record.h"
#include "zedu/datacontractexecutors/querier.h"

namespace zedu::datacontractexecutors {

using platform::Errorf;
using platform::JsonWriter;
using platform::Status;

// The type is stored as its number, so the numeric values of FieldType are part of the stored
// format: renumbering them would change what existing configurations say. rawParentField reads the
// same four keys back.
void WriteParentField(JsonWriter& w, const SelectFieldConfig& f) {
  w.BeginObject();
  w.Key("name").String(f.DBFieldName);
  w.Key("struct_field").String(f.ResultsetFieldName);
  w.Key("type").Int(static_cast<int64_t>(f.ValueType));
  w.Key("table").String(f.Table);
  w.EndObject();
}

namespace {

// Writes a list of any length, giving [] for an empty one. Leaving the key out for an empty list
// is decided by Write before it calls this.
void WriteParentFields(JsonWriter& w, const std::vector<SelectFieldConfig>& list) {
  w.BeginArray();
  for (const auto& f : list) WriteParentField(w, f);
  w.EndArray();
}

// Gives [] for an empty list; the null that "tables" takes instead is chosen by the caller.
void WriteStrings(JsonWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// --- Reading: the decoder's records ---

struct rawParentField {
  std::string name, struct_field, table;
  int type = 0;
  // The result points into this record, so it may be used only while the record stays alive and in
  // place. The keys must match those WriteParentField puts down.
  platform::Fields JsonFields() {
    return {{"name", &name}, {"struct_field", &struct_field}, {"type", &type}, {"table", &table}};
  }
  // Turns the stored number back into a FieldType by a plain cast. _createSeq has no key in this
  // record, so a parent field comes back with seq 0.
  SelectFieldConfig Take() const {
    SelectFieldConfig f;
    f.DBFieldName = name;
    f.ResultsetFieldName = struct_field;
    f.ValueType = static_cast<datacontract::FieldType>(type);
    f.Table = table;
    return f;
  }
};

struct rawField {
  std::string table, db_field, dc_field;
  // Starts at 0, as value_type does: the value Write leaves out for a field.
  int64_t seq = 0;
  int value_type = 0;
  platform::Fields JsonFields() {
    return {{"table", &table}, {"db_field", &db_field}, {"dc_field", &dc_field}, {"seq", &seq},
            {"value_type", &value_type}};
  }
};

struct rawJoin {
  std::string type, table;
  // Kept as a plain value at this stage; UnmarshalJSON decodes it into conditions afterwards, and
  // only when it is not null.
  platform::Value on;
  int64_t seq = 0;
  platform::Fields JsonFields() { return {{"type", &type}, {"table", &table}, {"on", &on}, {"seq", &seq}}; }
};

struct rawOrder {
  std::string field, order, table;
  int64_t seq = 0;
  platform::Fields JsonFields() { return {{"field", &field}, {"order", &order}, {"table", &table}, {"seq", &seq}}; }
};

struct rawSub {
  std::string struct_field;
  std::vector<rawParentField> parent_fields;
  // A sub-level is decoded through QuerierConfig::DecodeJson, which calls UnmarshalJSON again, so
  // a tree is read by recursion and a failure in an inner level fails the outer one.
  std::optional<QuerierConfig> querier;
  std::string dcfieldholderKey;
  int64_t seq = 0;
  platform::Fields JsonFields() {
    return {{"struct_field", &struct_field}, {"parent_fields", &parent_fields}, {"querier", &querier},
            {"dcfieldholderKey", &dcfieldholderKey}, {"seq", &seq}};
  }
};

// One level as the decoder fills it, with the keys that Write uses. The conditions wait here as
// plain values for the second step in UnmarshalJSON.
struct rawConfig {
  std::string primary_table;
  std::vector<std::string> tables;
  std::vector<rawField> fields;
  std::vector<rawJoin> joins;
  platform::Value where;
  platform::Value having;
  std::vector<rawOrder> order_by;
  // Optional, so that a stored 0 and no limit at all stay two different things.
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
  std::vector<std::string> group_by;
  std::vector<rawParentField> parent_fields;
  std::vector<rawSub> sub_queriers;
  std::string input_path, output_field_name, dcfieldholderKey;
  bool is_sub_querier = false;
  int64_t next_seq = 0;
  platform::Fields JsonFields() {
    return {{"primary_table", &primary_table},
            {"tables", &tables},
            {"fields", &fields},
            {"joins", &joins},
            {"where", &where},
            {"having", &having},
            {"order_by", &order_by},
            {"limit", &limit},
            {"offset", &offset},
            {"group_by", &group_by},
            {"parent_fields", &parent_fields},
            {"sub_queriers", &sub_queriers},
            {"input_path", &input_path},
            {"output_field_name", &output_field_name},
            {"dcfieldholderKey", &dcfieldholderKey},
            {"is_sub_querier", &is_sub_querier},
            {"next_seq", &next_seq}};
  }
};

std::vector<SelectFieldConfig> TakeParentFields(const std::vector<rawParentField>& raw) {
  std::vector<SelectFieldConfig> out;
  out.reserve(raw.size());
  for (const auto& r : raw) out.push_back(r.Take());
  return out;
}

}  // namespace

// Writes one level and calls itself for the levels below. "tables" and "fields" are written even
// when empty, as null, while the other lists are then left out. When a condition cannot be
// serialized it returns at once with objects still open in `w`, so the caller must discard what
// the writer holds.
Status QuerierConfig::Write(JsonWriter& w) const {
  w.BeginObject();
  w.Key("primary_table").String(PrimaryTable);
  w.Key("tables");
  if (Tables.empty()) w.Null();
  else WriteStrings(w, Tables);
  w.Key("fields");
  if (Fields.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& f : Fields) {
      w.BeginObject();
      w.Key("table").String(f.Table);
      w.Key("db_field").String(f.DBField);
      w.Key("dc_field").String(f.DCField);
      // Zero numbers are left out: a field with seq 3 and type 0 ends with "seq":3 and has no
      // "value_type".
      if (f.Seq != 0) w.Key("seq").Int(f.Seq);
      if (f.ValueType != 0) w.Key("value_type").Int(f.ValueType);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!Joins.empty()) {
    w.Key("joins").BeginArray();
    for (const auto& j : Joins) {
      w.BeginObject();
      w.Key("type").String(j.Type);
      w.Key("table").String(j.Table);
      // Unlike "where", this key is written for a join without conditions too, with null as its
      // value.
      w.Key("on");
      if (j.On) {
        auto on = j.On->MarshalJSON();
        if (!on) return platform::Wrapf(on.error(), "序列化 JOIN ON 条件失败: {}", on.error().message());
        // MarshalJSON already returned JSON text, so it is spliced in as it stands; String would
        // store it as one quoted string.
        w.Raw(*on);
      } else {
        w.Null();
      }
      if (j.Seq != 0) w.Key("seq").Int(j.Seq);
      w.EndObject();
    }
    w.EndArray();
  }
  // Presence decides here, not content: a WHERE configuration that is set but holds no conditions
  // is still written.
  if (Where) {
    auto where = Where->MarshalJSON();
    if (!where) return platform::Wrapf(where.error(), "序列化 WHERE 条件失败: {}", where.error().message());
    w.Key("where").Raw(*where);
  }
  if (!Having.empty()) {
    auto having = condition::MarshalConditions(&Having);
    if (!having) return platform::Wrapf(having.error(), "序列化 HAVING 条件失败: {}", having.error().message());
    w.Key("having").Raw(*having);
  }
  if (!OrderBy.empty()) {
    w.Key("order_by").BeginArray();
    for (const auto& o : OrderBy) {
      w.BeginObject();
      w.Key("field").String(o.Field);
      w.Key("order").String(o.Order);
      if (!o.Table.empty()) w.Key("table").String(o.Table);
      if (o.Seq != 0) w.Key("seq").Int(o.Seq);
      w.EndObject();
    }
    w.EndArray();
  }
  // Tests whether a limit is set, not its value, so a limit of 0 is written as "limit":0, where a
  // seq of 0 would be left out.
  if (Limit) w.Key("limit").Int(*Limit);
  if (Offset) w.Key("offset").Int(*Offset);
  if (!GroupBy.empty()) {
    w.Key("group_by");
    WriteStrings(w, GroupBy);
  }
  if (!ParentFields.empty()) {
    w.Key("parent_fields");
    WriteParentFields(w, ParentFields);
  }
  if (!SubQueriers.empty()) {
    w.Key("sub_queriers").BeginArray();
    for (const auto& s : SubQueriers) {
      w.BeginObject();
      w.Key("struct_field").String(s.StructField);
      if (!s.ParentFields.empty()) {
        w.Key("parent_fields");
        WriteParentFields(w, s.ParentFields);
      }
      w.Key("querier");
      // A sub-level writes its own complete object as the value of the key just written, which is
      // why null has to stand in when there is none.
      if (s.Querier) TRY(s.Querier->Write(w));
      else w.Null();
      if (!s.DcfieldholderKey.empty()) w.Key("dcfieldholderKey").String(s.DcfieldholderKey);
      if (s.Seq != 0) w.Key("seq").Int(s.Seq);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!InputPath.empty()) w.Key("input_path").String(InputPath);
  if (!OutputFieldName.empty()) w.Key("output_field_name").String(OutputFieldName);
  if (!DcfieldholderKey.empty()) w.Key("dcfieldholderKey").String(DcfieldholderKey);
  if (IsSubQuerier) w.Key("is_sub_querier").Bool(true);
  if (NextSeq != 0) w.Key("next_seq").Int(NextSeq);
  w.EndObject();
  return platform::Ok();
}

platform::Result<std::string> QuerierConfig::MarshalJSON() const {
  JsonWriter w;
  TRY(Write(w));
  // The calls in Write do not look at the writer's own error, so it is checked once here, before
  // the text is taken.
  if (const platform::Error* e = w.error()) return std::unexpected(*e);
  return w.Take();
}

// Works in two steps: the decoder fills a rawConfig, then the members are carried over and the
// conditions decoded. All of it goes into the local `c`, which replaces *this only at the end, so
// input that fails leaves the configuration as it was.
Status QuerierConfig::UnmarshalJSON(std::string_view data) {
  rawConfig raw;
  TRY(platform::DecodeJson(data, raw));
  QuerierConfig c;
  c.PrimaryTable = raw.primary_table;
  c.Tables = raw.tables;
  for (const auto& f : raw.fields) c.Fields.push_back(SelectFieldConfigDTO{f.table, f.db_field, f.dc_field, f.seq, f.value_type});
  for (const auto& o : raw.order_by) c.OrderBy.push_back(OrderByConfig{o.field, o.order, o.table, o.seq});
  c.Limit = raw.limit;
  c.Offset = raw.offset;
  c.GroupBy = raw.group_by;
  c.ParentFields = TakeParentFields(raw.parent_fields);
  // The loop variable is not const because each nested configuration is moved out of `raw`, which
  // saves copying whole subtrees. The raw sub-queriers must not be read after this.
  for (auto& s : raw.sub_queriers)
    c.SubQueriers.push_back(
        SubQuerierConfigDTO{s.struct_field, TakeParentFields(s.parent_fields),
                            s.querier ? std::make_shared<QuerierConfig>(std::move(*s.querier)) : nullptr,
                            s.dcfieldholderKey, s.seq});
  c.InputPath = raw.input_path;
  c.OutputFieldName = raw.output_field_name;
  c.DcfieldholderKey = raw.dcfieldholderKey;
  c.IsSubQuerier = raw.is_sub_querier;
  c.NextSeq = raw.next_seq;
  // A null value leaves Where unset, the state that Write expresses by leaving the key out.
  if (!raw.where.is_null()) {
    ConditionBuilderConfig where;
    if (auto st = where.FromValue(raw.where); !st)
      return platform::Wrapf(st.error(), "反序列化 WHERE 条件失败: {}", st.error().message());
    c.Where = std::move(where);
  }
  if (!raw.having.is_null()) {
    auto having = condition::ConditionsFromValue(raw.having);
    if (!having) return platform::Wrapf(having.error(), "反序列化 HAVING 条件失败: {}", having.error().message());
    // The outer result tells whether decoding failed, the inner optional whether there is a list.
    // Without one, Having stays empty.
    if (*having) c.Having = std::move(**having);
  }
  // Joins keep their stored order, and one ON that cannot be decoded fails the whole
  // configuration.
  for (const auto& j : raw.joins) {
    JoinConfigDTO d{j.type, j.table, std::nullopt, j.seq};
    if (!j.on.is_null()) {
      ConditionBuilderConfig on;
      if (auto st = on.FromValue(j.on); !st)
        return platform::Wrapf(st.error(), "反序列化 JOIN ON 条件失败: {}", st.error().message());
      d.On = std::move(on);
    }
    c.Joins.push_back(std::move(d));
  }
  *this = std::move(c);
  return platform::Ok();
}

}  // namespace zedu::datacontractexecutors
