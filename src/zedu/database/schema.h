// The records of a DB's table model: one Schema per table with its columns,
// foreign keys, unique constraints and seed rows, and the usage-record
// interfaces a component plugs into columns.
//
// Foreign keys and unique constraints name columns by field name (the
// struct-field name of registered models, the name the editor gave for
// tables edited at run time) and the referenced table by its struct name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datacontract/field_type.h"
#include "platform/error.h"
#include "platform/value.h"

namespace zedu::database {

// The key column of every table of the model: made with the table (field
// "ID", type ID, PRIMARY KEY, NOT NULL), never renamed, retyped or removed,
// so that every table's rows can be found by it.
inline constexpr std::string_view kRowKeyColumn = "id";

// The usage record of one column, kept by the component that owns the DB.
// The storage layer never looks inside one: it stores it, saves its export
// and asks CanRemove before a column may be removed, renamed or retyped.
class FieldUsageRecorder {
 public:
  virtual ~FieldUsageRecorder() = default;
  // Whether the column may be removed, get a new name or change its type.
  virtual bool CanRemove() const = 0;
  // Restores the record from its stored form.
  virtual platform::Status LoadConfig(const platform::Map& cfg) = 0;
  // The record's stored form; nullptr when there is nothing to store.
  virtual platform::MapPtr ToExport() const = 0;
};

// The hook manager of one DB: makes usage records and counts uses into them.
class HookManage {
 public:
  virtual ~HookManage() = default;
  // A new, empty record.
  virtual std::shared_ptr<FieldUsageRecorder> CreateDefault() = 0;
  // Count one use of the column (whose record is given) by that executor.
  virtual void RecordFieldUsage(const std::string& executorID, const std::shared_ptr<FieldUsageRecorder>& rec) = 0;
  // Remove one use of the column by that executor.
  virtual void ReleaseFieldUsage(const std::string& executorID, const std::shared_ptr<FieldUsageRecorder>& rec) = 0;
  // Asked before a table edit makes `column` one that every insert into
  // `table` must name (NOT NULL without a default): a refusal, saying why,
  // when inserts that no design edit can change leave it out. Called under
  // the DB's locks: it must not reach the DB.
  virtual platform::Status CheckRequiredColumn(std::string_view table, std::string_view column) const {
    (void)table;
    (void)column;
    return platform::Ok();
  }
  // Asked before `table` is dropped or renamed: a refusal, saying why, when
  // statements that no design edit can change name it. Called under the
  // DB's locks: it must not reach the DB.
  virtual platform::Status CheckTableNamed(std::string_view table) const {
    (void)table;
    return platform::Ok();
  }
};

// The identity of a column; also embedded in other subsystems' column records.
struct FieldConfig {
  std::string DBFieldName;         // "name": the column name in SQL
  std::string ResultsetFieldName;  // "struct_field": the field the column belongs to
  datacontract::FieldType ValueType = datacontract::FieldType_Unknown;  // "type"
};

// One column of a Schema.
struct migrateFieldConfig : FieldConfig {
  int MaxLength = 0;    // "max_length": length of a bounded text column; 0 = unbounded
  bool PrimaryKey = false;
  bool NotNull = false;
  std::string Default;  // SQL default text; empty = none
  // The exported usage record ("recorder_cfg"); nullptr or empty = none.
  platform::MapPtr RecorderCfg;
  // The live usage record; never written.
  std::shared_ptr<FieldUsageRecorder> Recorder;
  // The column's name in the file before a rename that has not reached the
  // file yet ("renamed_from", written only while pending). Convergence moves
  // the stored values over and clears it.
  std::string RenamedFrom;
  // Added while a removed column of the same name was still in the file:
  // that column's values are not this one's, so convergence drops it and
  // this column starts empty ("replaces_removed", written only while
  // pending).
  bool ReplacesRemoved = false;
};

struct foreignKeyReference {
  std::string StructTableName;      // "struct_table_name": StructName of the referenced table
  std::vector<std::string> Fields;  // "ref_fields": the referenced fields, in order
};

// One foreign-key constraint.
struct foreignKeyInfo {
  std::string Name;
  std::vector<std::string> Fields;  // the local fields
  foreignKeyReference Reference;
};

// One UNIQUE constraint.
struct uniqueIndexInfo {
  std::string Name;
  std::vector<std::string> Fields;
};

enum DataOpType : int { OpNone = 0, OpSave = 1, OpDelete = 2 };
enum UpdateMode : int { UpdateIgnore = 0, UpdateOverwrite = 1 };

// The seed-row instruction a model record carries as a plain member. Its
// zero value asks for nothing.
struct ValueOperation {
  DataOpType OpType = OpNone;
  database::UpdateMode UpdateMode = UpdateIgnore;
  // The columns that identify the row, by column name or by field name.
  std::vector<std::string> DependCols;
};

// One column value of a seed row.
struct SchemaFieldValue {
  std::string Column;  // the column name
  platform::Value Value;
};

// One seed row.
struct ModelRowData {
  ValueOperation ValueOp;
  std::vector<SchemaFieldValue> Fields;
  std::string DependKey;  // the DependCols values joined by "|"
};

// One table of the model.
struct Schema {
  std::string TableName;
  std::string StructName;
  std::vector<migrateFieldConfig> Fields;
  std::vector<foreignKeyInfo> ForeignKeys;
  std::vector<uniqueIndexInfo> UniqueIndexes;
  std::vector<ModelRowData> ModelData;
  // The table's name in the file before a rename that has not reached the
  // file yet ("renamed_from", written only while pending).
  std::string RenamedFrom;
  // Made while a removed table of the same name was still in the file: that
  // table's rows are not this one's, so convergence drops it and creates
  // this one afresh ("replaces_removed", written only while pending).
  bool ReplacesRemoved = false;
};

}  // namespace zedu::database
