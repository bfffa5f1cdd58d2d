// The stateless steps that turn model records into schemas and seed rows:
// reading field tags, checking foreign keys and unique constraints between
// the models of one registration, ordering tables by dependency, and
// extracting, checking and restoring seed rows.
//
// All functions are pure: they read what they are given and change nothing
// outside their results (FixSchemaFieldValueTypes changes only the row it is
// given).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"
#include "zedu/database/model.h"
#include "zedu/database/schema.h"

namespace zedu::database {

using platform::Result;
using platform::Status;

struct MigratorHelper {
  // --- Registration from field tags ---

  // The record type a model stands for.
  static const ModelInfo& ModelItem(const ModelValue& model) { return model.info(); }

  // A new Schema from the model's tagged fields, or the first failure.
  static Result<Schema> Parse(const ModelInfo& model);

  static Result<std::string> _parseTableName(std::string_view tagValue);
  static Result<migrateFieldConfig> _parseField(std::string_view tagValue, const FieldDecl& field);
  // The length inside the first "(...)" of a type text; 0 when there is none
  // or it is not a plain signed decimal number.
  static int _extractLength(std::string_view typeText);
  static Result<foreignKeyInfo> _parseForeignKey(std::string_view tagValue);
  static Result<uniqueIndexInfo> _parseUniqueIndex(std::string_view tagValue);

  // Every foreign key must reference a model of the same set, by field
  // names of matching types.
  static Status ResolveTableReferences(const std::vector<Schema>& schemas);
  static Status _validateForeignKey(const Schema& schema, const foreignKeyInfo& fk, const std::vector<Schema>& schemas);
  // Every unique constraint must name fields of its own model.
  static Status ResolveUniqueIndexes(const std::vector<Schema>& schemas);
  static Status _validateUniqueIndex(const Schema& schema, const uniqueIndexInfo& idx);
  // The schemas with every referenced table before the tables referencing
  // it (breadth-first, starting names in registration order).
  static Result<std::vector<Schema>> SortByDependencies(const std::vector<Schema>& schemas);

  // --- Seed rows ---

  // One data item of a model: a record, or nullptr for a list element that
  // points nowhere.
  struct DataItem {
    const ModelInfo* info = nullptr;
    const void* data = nullptr;
  };

  static std::vector<DataItem> ExtractDataFromModel(const ModelValue& model);
  static Result<ValueOperation> GetValueOperationFromData(const DataItem& item);
  static Status ValidateValueOperation(const ValueOperation& op, const Schema& schema);
  static Result<std::string> GetDataDependKey(const DataItem& item, const Schema& schema,
                                              const std::vector<std::string>& dependCols);
  static bool IsEmptyValue(const platform::Value& v);
  static std::vector<SchemaFieldValue> ExtractColumnsAndValues(const DataItem& item, const Schema& schema);
  static Result<std::vector<ModelRowData>> ExtractModelData(const ModelValue& model, const Schema& schema);
  // The "col = excluded.col" list for the written columns that are not
  // conflict columns.
  static std::string GetUpdateColumns(const std::vector<std::string>& writtenColumns,
                                      const std::vector<std::string>& dependCols, const Schema& schema);
  // Restores the value types of a row read back from JSON (numbers of
  // integer columns become integers again).
  static void FixSchemaFieldValueTypes(ModelRowData& row, const Schema& schema);
  static platform::Value _convertFieldValue(const platform::Value& v, datacontract::FieldType ft);

  // The first column whose column name or field name equals the entry.
  static const migrateFieldConfig* FindDependColumn(const Schema& schema, std::string_view entry);
};

}  // namespace zedu::database
