// Turning model records into schemas: tag reading, cross-model checks and
// the dependency order of tables.
#include <charconv>
#include <deque>
#include <map>
#include <set>

#include "zedu/database/migrator_helper.h"
#include "zedu/database/sql_text.h"
#include "zedu/database/struct_tag.h"

namespace zedu::database {

using platform::Errorf;

namespace {

// Splits at "," and trims each element; "" gives one empty element.
std::vector<std::string> SplitTrim(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    // Without a comma left, find gives npos and substr takes the whole rest, so the last element
    // is stored before the loop ends: "a, b" gives "a" and "b", while "a," gives "a" and "".
    size_t comma = s.find(',');
    out.emplace_back(TrimSpace(s.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// Matches on the struct-field name, not the SQL column name, because foreign keys and unique
// constraints name columns that way. The result points into s.Fields, so it holds only while that
// vector is unchanged; nullptr means no such field.
const migrateFieldConfig* FindByFieldName(const Schema& s, std::string_view name) {
  for (const auto& f : s.Fields)
    if (f.ResultsetFieldName == name) return &f;
  return nullptr;
}

}  // namespace

// The first table option decides, and later ones are not read. A value that is present but empty
// is returned as it is; Parse then refuses it through its own check for an empty table name.
Result<std::string> MigratorHelper::_parseTableName(std::string_view tagValue) {
  for (const auto& opt : ParseTagOptions(tagValue)) {
    if (opt.key != "table") continue;
    if (!opt.has_value) return Errorf("table 选项需要值");
    return opt.value;
  }
  return Errorf("标签中未指定表名");
}

// Reads the number between the first "(" and the next ")", so "VARCHAR(50)" gives 50. Text without
// such a number gives 0, which MaxLength takes as unbounded, so a malformed length is no error
// here.
int MigratorHelper::_extractLength(std::string_view typeText) {
  size_t open = typeText.find('(');
  if (open == std::string_view::npos) return 0;
  size_t close = typeText.find(')', open + 1);
  if (close == std::string_view::npos) return 0;
  std::string_view inner = typeText.substr(open + 1, close - open - 1);
  // from_chars accepts no leading plus sign, so one is dropped first and "(+50)" still reads as
  // 50.
  if (!inner.empty() && inner.front() == '+') inner.remove_prefix(1);
  int n = 0;
  auto [ptr, ec] = std::from_chars(inner.data(), inner.data() + inner.size(), n);
  // The whole inner text must be consumed: "10,2" stops at the comma and gives 0, as does a number
  // too large for int.
  if (ec != std::errc() || ptr != inner.data() + inner.size() || inner.empty()) return 0;
  return n;
}

// Starts from what the declaration itself tells (field name and declared type) and lets the tag's
// options override it. Options apply in tag order, so a repeated one replaces the earlier; unknown
// keys are ignored.
Result<migrateFieldConfig> MigratorHelper::_parseField(std::string_view tagValue, const FieldDecl& field) {
  migrateFieldConfig f;
  f.DBFieldName = field.name;
  f.ResultsetFieldName = field.name;
  f.ValueType = datacontract::FieldTypeFromReflect(field.declared);
  for (const auto& opt : ParseTagOptions(tagValue)) {
    if (opt.key == "type") {
      if (opt.value.empty()) return Errorf("type 选项需要值");
      f.MaxLength = _extractLength(opt.value);
      // A type text that maps to no known field type leaves the type derived from the C++ member
      // in place instead of overwriting it with Unknown.
      if (auto ft = datacontract::FieldTypeFromStr(opt.value); ft != datacontract::FieldType_Unknown) f.ValueType = ft;
    } else if (opt.key == "column") {
      if (opt.value.empty()) return Errorf("column 选项需要值");
      f.DBFieldName = opt.value;
    } else if (opt.key == "default") {
      if (opt.value.empty()) return Errorf("default 选项需要值");
      TRY(CheckDefaultLiteral(opt.value));
      f.Default = opt.value;
    } else if (opt.key == "notnull" || opt.key == "not null") {
      f.NotNull = true;
    } else if (opt.key == "primaryKey") {
      f.PrimaryKey = true;
    }
  }
  // DBFieldName began as the field name, so finding it unchanged is how a missing column option is
  // noticed. A column option spelled exactly like the field is refused too; field "ID" with column
  // "id" passes because the comparison is case-sensitive.
  if (f.DBFieldName == field.name) return Errorf("字段 {} 必须在 zedu 标签中指定列名", field.name);
  return f;
}

// Collects the three parts in whatever order the tag gives them and checks completeness only after
// the loop. Whether the named struct and fields exist cannot be told from one tag;
// _validateForeignKey checks that against all the schemas.
Result<foreignKeyInfo> MigratorHelper::_parseForeignKey(std::string_view tagValue) {
  foreignKeyInfo fk;
  bool has_fields = false;
  bool has_reference = false;
  for (const auto& opt : ParseTagOptions(tagValue)) {
    if (opt.key == "fk") {
      if (opt.value.empty()) return Errorf("fk 选项需要值");
      fk.Name = opt.value;
    } else if (opt.key == "fields") {
      if (opt.value.empty()) return Errorf("fields 选项需要值");
      fk.Fields = ParseTagList(opt.value);
      has_fields = true;
    } else if (opt.key == "reference") {
      if (opt.value.empty()) return Errorf("reference 选项需要值");
      std::string_view ref = opt.value;
      size_t open = ref.find('(');
      // back() needs a non-empty string, which the check for an empty value above ensures.
      if (open == std::string_view::npos || ref.back() != ')')
        return Errorf("无效的引用格式，期望 Table(Field) 或 Table(Field1,Field2)");
      fk.Reference.StructTableName = std::string(ref.substr(0, open));
      // For "Order(ID)" open is 5 and the size is 9, so this takes 9 - 5 - 2 = 2 characters from
      // position 6: "ID". The 2 stands for the two parentheses.
      fk.Reference.Fields = SplitTrim(ref.substr(open + 1, ref.size() - open - 2));
      has_reference = true;
    }
  }
  if (fk.Name.empty()) return Errorf("外键必须指定名称");
  if (!has_fields) return Errorf("外键必须指定字段");
  // The flag alone is not enough: "(ID)" is well formed for the test above but leaves the struct
  // name empty.
  if (!has_reference || fk.Reference.StructTableName.empty()) return Errorf("外键必须指定引用表和字段");
  // Local and referenced fields pair up by position, so the two lists must be equally long.
  if (fk.Fields.size() != fk.Reference.Fields.size())
    return Errorf("外键字段数量不匹配：本地 ({}) vs 引用 ({})", fk.Fields.size(), fk.Reference.Fields.size());
  return fk;
}

Result<uniqueIndexInfo> MigratorHelper::_parseUniqueIndex(std::string_view tagValue) {
  uniqueIndexInfo idx;
  bool has_fields = false;
  for (const auto& opt : ParseTagOptions(tagValue)) {
    if (opt.key == "index") {
      if (opt.value.empty()) return Errorf("index 选项需要值");
      idx.Name = opt.value;
    } else if (opt.key == "fields") {
      if (opt.value.empty()) return Errorf("fields 选项需要值");
      idx.Fields = ParseTagList(opt.value);
      has_fields = true;
    }
  }
  if (idx.Name.empty()) return Errorf("唯一索引必须指定名称");
  if (!has_fields) return Errorf("唯一索引必须指定字段");
  return idx;
}

// Builds the schema from the tags alone, in declaration order, and stops at the first field that
// fails. The type_name strings compared here are those TypeNameOf produces, so a marker renamed
// there must be renamed here too, or its tag would be parsed as a column.
Result<Schema> MigratorHelper::Parse(const ModelInfo& model) {
  Schema s;
  s.StructName = model.name();
  for (const auto& field : model.fields()) {
    auto tag = LookupTag(field.tag, "zedu");
    // Fields without a zedu tag never reach the schema; this is how a plain ValueOperation member
    // stays out of the columns.
    if (!tag || tag->empty()) continue;
    if (field.type_name == "TableName") {
      auto name = _parseTableName(*tag);
      if (!name) return Errorf("解析模型 {} 出错，表名解析错误：{}", s.StructName, name.error());
      s.TableName = *name;
    } else if (field.type_name == "ForeignKey") {
      auto fk = _parseForeignKey(*tag);
      if (!fk) return Errorf("解析模型 {} 出错，外键 {} 解析错误：{}", s.StructName, field.name, fk.error());
      s.ForeignKeys.push_back(std::move(*fk));
    } else if (field.type_name == "Unique") {
      auto idx = _parseUniqueIndex(*tag);
      if (!idx) return Errorf("解析模型 {} 出错，唯一索引 {} 解析错误：{}", s.StructName, field.name, idx.error());
      s.UniqueIndexes.push_back(std::move(*idx));
    } else {
      auto col = _parseField(*tag, field);
      if (!col) return Errorf("解析模型 {} 出错，字段 {} 解析错误：{}", s.StructName, field.name, col.error());
      s.Fields.push_back(std::move(*col));
    }
  }
  // Catches both a model without a tagged TableName marker and one whose table option is empty.
  if (s.TableName.empty())
    return Errorf("解析模型 {} 出错，结构体 {} 未提供表名。请使用 zedu.TableName 约定表名。", s.StructName, s.StructName);
  return s;
}

// The referenced table is found by struct name, and each local field is compared with the
// referenced field at the same position. A table that references itself is found like any other,
// provided schemas contains it.
Status MigratorHelper::_validateForeignKey(const Schema& schema, const foreignKeyInfo& fk,
                                           const std::vector<Schema>& schemas) {
  const Schema* ref = nullptr;
  for (const auto& s : schemas) {
    if (s.StructName == fk.Reference.StructTableName) {
      ref = &s;
      break;
    }
  }
  if (!ref) return Errorf("引用的结构体 '{}' 未找到", fk.Reference.StructTableName);
  // Repeated although _parseForeignKey checks it, since a Schema need not come from tags; the loop
  // below indexes both lists with one counter and would read past the shorter one.
  if (fk.Fields.size() != fk.Reference.Fields.size())
    return Errorf("外键字段数量不匹配：本地 ({}) vs 引用 ({})", fk.Fields.size(), fk.Reference.Fields.size());
  for (size_t i = 0; i < fk.Fields.size(); ++i) {
    const auto* local = FindByFieldName(schema, fk.Fields[i]);
    if (!local) return Errorf("本地字段 '{}' 在表 '{}' 中未找到", fk.Fields[i], schema.TableName);
    const auto* remote = FindByFieldName(*ref, fk.Reference.Fields[i]);
    if (!remote) return Errorf("引用字段 '{}.{}' 未找到", fk.Reference.StructTableName, fk.Reference.Fields[i]);
    if (!datacontract::FieldTypesCompatible(local->ValueType, remote->ValueType))
      return Errorf("字段类型不匹配：本地 ({}) vs 引用 ({})", datacontract::String(local->ValueType),
                    datacontract::String(remote->ValueType));
  }
  return platform::Ok();
}

// Needs the complete set of schemas, because a reference to a table left out of it counts as not
// found. Stops at the first bad key and adds the table and model names to its message.
Status MigratorHelper::ResolveTableReferences(const std::vector<Schema>& schemas) {
  for (const auto& s : schemas) {
    for (const auto& fk : s.ForeignKeys) {
      auto st = _validateForeignKey(s, fk, schemas);
      if (!st) return Errorf("表 {}(模型：{}) 外键验证错误：{}", s.TableName, s.StructName, st.error());
    }
  }
  return platform::Ok();
}

Status MigratorHelper::_validateUniqueIndex(const Schema& schema, const uniqueIndexInfo& idx) {
  for (const auto& name : idx.Fields)
    if (!FindByFieldName(schema, name)) return Errorf("唯一索引字段 '{}' 在表 '{}' 中未找到", name, schema.TableName);
  return platform::Ok();
}

// Unlike foreign keys, a unique constraint concerns only its own table, so each schema is checked
// by itself.
Status MigratorHelper::ResolveUniqueIndexes(const std::vector<Schema>& schemas) {
  for (const auto& s : schemas) {
    for (const auto& idx : s.UniqueIndexes) {
      auto st = _validateUniqueIndex(s, idx);
      if (!st) return Errorf("表 {}(模型：{}) 唯一索引验证错误：{}", s.TableName, s.StructName, st.error());
    }
  }
  return platform::Ok();
}

// Orders referenced tables before those that reference them, by repeatedly placing tables with no
// unplaced reference left. If Order references User, Order starts with a count of 1; placing User
// lowers it to 0 and queues Order. Struct names must be distinct, since each name places one
// schema.
Result<std::vector<Schema>> MigratorHelper::SortByDependencies(const std::vector<Schema>& schemas) {
  std::vector<std::string> names;  // distinct struct names, first occurrence order
  std::map<std::string, int> in_degree;
  std::map<std::string, std::vector<std::string>> dependents;
  for (const auto& s : schemas)
    if (in_degree.emplace(s.StructName, 0).second) names.push_back(s.StructName);
  for (const auto& s : schemas) {
    for (const auto& fk : s.ForeignKeys) {
      if (fk.Reference.StructTableName == s.StructName) continue;  // a table may reference itself
      // Two keys to the same table add two entries here and two to the count, so they cancel out
      // when that table is placed. A reference to a struct not in schemas is never worked off and
      // ends as a reported cycle; ResolveTableReferences, run first, names it properly.
      dependents[fk.Reference.StructTableName].push_back(s.StructName);
      in_degree[s.StructName] += 1;
    }
  }
  std::deque<std::string> queue;
  // Walks names rather than the map, so that independent tables keep their input order instead of
  // being sorted by name.
  for (const auto& n : names)
    if (in_degree[n] == 0) queue.push_back(n);
  std::vector<Schema> result;
  std::set<std::string> placed;
  while (!queue.empty()) {
    // Copied, not referenced: pop_front destroys the element, and the name is used afterwards.
    std::string name = queue.front();
    queue.pop_front();
    for (const auto& s : schemas) {
      if (s.StructName == name) {
        result.push_back(s);
        placed.insert(name);
        break;
      }
    }
    for (const auto& dep : dependents[name])
      if (--in_degree[dep] == 0) queue.push_back(dep);
  }
  if (result.size() == schemas.size()) return result;
  std::string involved;
  // The list holds every schema not placed, which includes tables that merely depend on a cycle
  // without being part of it.
  for (const auto& s : schemas) {
    if (placed.count(s.StructName)) continue;
    if (!involved.empty()) involved += ' ';
    involved += s.StructName;
  }
  return Errorf("检测到循环依赖，涉及表：[{}]", involved);
}

}  // namespace zedu::database
