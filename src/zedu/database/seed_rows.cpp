// Seed rows: the data items a model is handed in with, their instructions,
// and the values they carry.
#include <cmath>

#include "platform/gofmt.h"
#include "zedu/database/migrator_helper.h"
#include "zedu/database/sql_text.h"

namespace zedu::database {

using platform::Errorf;
using platform::Value;

namespace {

// Leads from a schema column back to the record member that holds its value: a column's
// ResultsetFieldName is the declared field name.
const FieldDecl* FindDecl(const ModelInfo& info, std::string_view name) {
  for (const auto& d : info.fields())
    if (d.name == name) return &d;
  return nullptr;
}

// The plain text of a key value: decimal integers, true/false, texts as
// they are, anything else in its default text.
std::string KeyText(const Value& v) {
  if (auto s = v.if_string()) return *s;
  if (auto i = v.if_int()) return std::to_string(*i);
  if (auto u = v.if_uint()) return std::to_string(*u);
  if (auto b = v.if_bool()) return *b ? "true" : "false";
  return platform::GoV(v);
}

}  // namespace

// An entry may be a column name or a field name, as in "id" or "ID". The first column in schema
// order that matches either wins; the pointer refers into schema.Fields.
const migrateFieldConfig* MigratorHelper::FindDependColumn(const Schema& schema, std::string_view entry) {
  for (const auto& f : schema.Fields)
    if (f.DBFieldName == entry || f.ResultsetFieldName == entry) return &f;
  return nullptr;
}

// The items borrow raw pointers from the model, which must outlive them. A list element that
// pointed nowhere becomes an item with null data, kept so that the later steps can refuse it.
std::vector<MigratorHelper::DataItem> MigratorHelper::ExtractDataFromModel(const ModelValue& model) {
  std::vector<DataItem> out;
  out.reserve(model.items().size());
  for (const auto& item : model.items()) out.push_back(DataItem{&model.info(), item.get()});
  return out;
}

Result<ValueOperation> MigratorHelper::GetValueOperationFromData(const DataItem& item) {
  if (!item.data || !item.info) return Errorf("数据指针为 nil");
  // Field sets value_op only for a ValueOperation member, so a filled function identifies the
  // instruction whatever the member is called. The first one counts, and the caller gets a copy.
  for (const auto& d : item.info->fields())
    if (d.value_op) return *d.value_op(item.data);
  return Errorf("未找到 ValueOperation 字段");
}

// Checks the instruction against the schema only, not the row's values; empty key values are found
// by GetDataDependKey.
Status MigratorHelper::ValidateValueOperation(const ValueOperation& op, const Schema& schema) {
  auto check_columns = [&]() -> Status {
    for (const auto& entry : op.DependCols)
      if (!FindDependColumn(schema, entry))
        return Errorf("DependCols 中的字段 {} 不存在于表 {}", entry, schema.TableName);
    return platform::Ok();
  };
  switch (op.OpType) {
    // Nothing will be done with the row, so its DependCols are not looked at, even when they name
    // unknown columns.
    case OpNone:
      return platform::Ok();
    case OpSave:
      // Overwriting needs columns that tell which row is meant. With UpdateIgnore the list may
      // stay empty, and check_columns then has nothing to refuse.
      if (op.UpdateMode == UpdateOverwrite && op.DependCols.empty())
        return Errorf("UpdateMode 为 UpdateOverwrite 时必须指定 DependCols");
      return check_columns();
    case OpDelete:
      if (op.DependCols.empty()) return Errorf("删除操作必须指定 DependCols 用于定位记录");
      return check_columns();
  }
  // Reached only by a value outside the enumerators, such as a number cast to DataOpType.
  return Errorf("未知的 OpType: {}", static_cast<int>(op.OpType));
}

// Zero, false and empty text count as empty, not just null, so a key column holding 0 makes
// GetDataDependKey fail. A time is never empty, whatever its value.
bool MigratorHelper::IsEmptyValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return true;
    case Value::Kind::kBool: return !v.as_bool();
    case Value::Kind::kInt: return v.as_int() == 0;
    case Value::Kind::kUint: return v.as_uint() == 0;
    case Value::Kind::kDouble: return v.as_double() == 0;
    case Value::Kind::kString: return v.as_string().empty();
    case Value::Kind::kList: return v.as_list()->empty();
    case Value::Kind::kMap: return v.as_map()->empty();
    case Value::Kind::kRows: return v.as_rows()->empty();
    case Value::Kind::kTime: return false;
  }
  return false;
}

// Joins the key values in the order of dependCols, not of the schema: values 7 and "a" give "7|a",
// and swapping the entries gives "a|7". One unknown or empty column fails the whole key, so no
// partial key is returned.
Result<std::string> MigratorHelper::GetDataDependKey(const DataItem& item, const Schema& schema,
                                                     const std::vector<std::string>& dependCols) {
  if (!item.data || !item.info) return Errorf("数据指针为 nil");
  std::string key;
  for (size_t i = 0; i < dependCols.size(); ++i) {
    const auto& entry = dependCols[i];
    const auto* col = FindDependColumn(schema, entry);
    if (!col) return Errorf("DependCols 中的字段 {} 未找到", entry);
    // Two lookups are needed: the entry may be a column name, while the record's declarations are
    // known by field name only.
    const auto* decl = FindDecl(*item.info, col->ResultsetFieldName);
    if (!decl) return Errorf("DependCols 中的字段 {} 在结构体中不存在", entry);
    Value v = decl->get(item.data);
    if (IsEmptyValue(v)) return Errorf("DependCols 中的字段 {} 值为空", entry);
    if (i > 0) key += '|';
    key += KeyText(v);
  }
  return key;
}

// Values come out in schema order under their SQL names. A column the record does not declare is
// left out rather than given a null.
std::vector<SchemaFieldValue> MigratorHelper::ExtractColumnsAndValues(const DataItem& item, const Schema& schema) {
  std::vector<SchemaFieldValue> out;
  if (!item.data || !item.info) return out;
  for (const auto& col : schema.Fields) {
    const auto* decl = FindDecl(*item.info, col.ResultsetFieldName);
    if (!decl) continue;
    out.push_back(SchemaFieldValue{col.DBFieldName, decl->get(item.data)});
  }
  return out;
}

// Turns each data item into one seed row, in order; the first failure discards them all. A model
// without items gives an empty list and so needs no ValueOperation member, whereas a null item or
// a record lacking that member is an error.
Result<std::vector<ModelRowData>> MigratorHelper::ExtractModelData(const ModelValue& model, const Schema& schema) {
  std::vector<ModelRowData> rows;
  for (const auto& item : ExtractDataFromModel(model)) {
    TRY_ASSIGN(ValueOperation op, GetValueOperationFromData(item));
    ModelRowData row;
    row.Fields = ExtractColumnsAndValues(item, schema);
    // Without DependCols the key stays empty, which is no error here; ValidateValueOperation
    // decides which operations require them.
    if (!op.DependCols.empty()) {
      auto key = GetDataDependKey(item, schema, op.DependCols);
      if (!key) return Errorf("计算 DependKey 失败：{}", key.error());
      row.DependKey = std::move(*key);
    }
    // Moved last, because the key above is still computed from op.DependCols.
    row.ValueOp = std::move(op);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Builds the assignments of an upsert, where "excluded" names the row that was to be inserted.
// Written columns id and name with DependCols "ID" give only name = excluded.name, with the names
// quoted. The result is empty when every written column is a key column.
std::string MigratorHelper::GetUpdateColumns(const std::vector<std::string>& writtenColumns,
                                             const std::vector<std::string>& dependCols, const Schema& schema) {
  std::vector<std::string> conflict;
  // Entries may be field names, while writtenColumns holds column names, so they are translated
  // before the comparison. An entry that matches no column is passed over.
  for (const auto& entry : dependCols)
    if (const auto* col = FindDependColumn(schema, entry)) conflict.push_back(col->DBFieldName);
  std::string out;
  for (const auto& w : writtenColumns) {
    bool is_conflict = false;
    for (const auto& c : conflict) is_conflict = is_conflict || c == w;
    if (is_conflict) continue;
    if (!out.empty()) out += ", ";
    out += _quoteIdent(w) + " = excluded." + _quoteIdent(w);
  }
  return out;
}

// Only doubles bound for an integer column change, losing their fraction towards zero: 3.9 becomes
// 3 and -3.9 becomes -3. Every other value is returned as it came.
Value MigratorHelper::_convertFieldValue(const Value& v, datacontract::FieldType ft) {
  const double* d = v.if_double();
  if (!d) return v;
  switch (ft) {
    case datacontract::FieldType_Int:
    case datacontract::FieldType_Long: {
      // Values beyond the int64 range cannot be integers; keep them as read.
      double t = std::trunc(*d);
      // The lower bound is -2^63 and included; the upper is 2^63 and excluded, since the largest
      // int64 has no exact double. Written as a negated range so that NaN, which fails every
      // comparison, is also kept as it is; casting it would be undefined.
      if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return v;
      return Value(static_cast<int64_t>(t));
    }
    default:
      return v;
  }
}

// Rewrites the row in place, matching by SQL column name. A value whose column is not in the
// schema stays untouched.
void MigratorHelper::FixSchemaFieldValueTypes(ModelRowData& row, const Schema& schema) {
  for (auto& fv : row.Fields) {
    for (const auto& col : schema.Fields) {
      if (col.DBFieldName == fv.Column) {
        fv.Value = _convertFieldValue(fv.Value, col.ValueType);
        break;
      }
    }
  }
}

}  // namespace zedu::database
