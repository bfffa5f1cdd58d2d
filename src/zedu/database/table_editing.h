// The records that carry columns and foreign keys in and out of the
// run-time table-model editors of DB, and the name rule they apply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datacontract/field_type.h"
#include "platform/error.h"
#include "platform/json.h"

namespace zedu::database {

// One column as the editors see it.
struct FieldInfo {
  std::string Name;         // "name": the column name
  std::string StructField;  // "struct_field"
  datacontract::FieldType ValueType = datacontract::FieldType_Unknown;  // "type", by code
  int MaxLength = 0;        // "max_length", left out when 0
  bool PrimaryKey = false;  // "primary_key"
  bool NotNull = false;     // "not_null"
  std::string Default;      // "default", left out when empty
};

// One foreign key as the editors see it: columns and tables by their names.
struct ForeignKeyInfo {
  std::string Name;                    // "name"
  std::vector<std::string> Fields;     // "fields": the table's own columns
  std::string RefTable;                // "ref_table"
  std::vector<std::string> RefFields;  // "ref_fields", in the same order
};

// The changes asked of one column; an absent member is not changed.
struct FieldPatch {
  std::optional<std::string> NewName = std::nullopt;
  std::optional<datacontract::FieldType> NewType = std::nullopt;
  std::optional<int> NewMaxLength = std::nullopt;
  std::optional<std::string> NewDefault = std::nullopt;
  std::optional<bool> NewNotNull = std::nullopt;
};

// What EnsureFieldEx does with a table the model lacks.
enum class MissingTable { Create, Refuse };

// The word the table manager shows for a column type code ("ID", "字符串",
// "整数", "长整", "浮点", "布尔", "时间"); "未知" for a code without one. Its
// messages name types in these words.
std::string FieldTypeLabel(int code);

// Writes the records as JSON objects with the keys above, in that order.
void WriteJson(platform::JsonWriter& w, const FieldInfo& f);
void WriteJson(platform::JsonWriter& w, const ForeignKeyInfo& fk);

// The name rule of the editors. `kind` names the kind of name in messages
// ("表名", "字段名", "目标表名", "外键名"). Refuses a blank name, a name holding
// white space, a quote, a backquote, a semicolon or another control
// character, and a name longer than 64 characters.
platform::Status _validateSchemaName(std::string_view name, std::string_view kind);

}  // namespace zedu::database
