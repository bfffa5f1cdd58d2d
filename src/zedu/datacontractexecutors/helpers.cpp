/*
 * Carries a tree's names and values between the data contract, the SQL text and the board. While a
 * tree is being edited, the WHERE callbacks reach its owner through `withOwner` and use the
 * registration and column-use functions here, which settle a field's type before adding it. At run
 * time ReadDynamicValues picks the fields that readsAtRun admits and returns their values by name,
 * and ExportResults puts the result rows back on the board. RunAsOneWrite is the transaction such
 * a run is wrapped in.
 */
#include "zedu/datacontractexecutors/helpers.h"

#include <algorithm>

#include "datacontract/data_provider.h"
#include "platform/gofmt.h"
#include "platform/ids.h"
#include "zedu/database/sql_text.h"
#include "zedu/database/table_editing.h"
#include "zedu/datacontractexecutors/saver.h"

namespace zedu::datacontractexecutors {

using platform::Errorf;
using platform::Status;
using platform::Value;

namespace {

// Compared by range rather than with isalpha, so the answer does not depend on the locale, and the
// bytes of a UTF-8 letter outside ASCII fail.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The checks shared by the three name rules, after their own first steps.
Status CheckName(std::string_view name, std::string_view what) {
  // The characters are checked before the length: past this line the name is pure ASCII, so its
  // size in bytes is also its number of characters. A name of 64 passes, one of 65 is refused.
  if (!isIdentifier(name)) return Errorf("{} '{}' 包含非法字符，只能包含字母、数字、下划线", what, name);
  if (name.size() > kMaxIdentifierLength) return Errorf("{} '{}' 长度超过限制（最大 64 字符）", what, name);
  return platform::Ok();
}

// A value an object node may hand on as one dynamic value.
bool IsScalar(const Value& v) { return v.is_string() || v.is_bool() || v.is_number(); }

}  // namespace

bool isIdentifier(std::string_view name) {
  // The empty test must come first, as name[0] is read right after it.
  if (name.empty() || IsDigit(name[0])) return false;
  for (char c : name)
    if (!IsLetter(c) && !IsDigit(c) && c != '_') return false;
  return true;
}

// Tables and columns follow the table manager's rule, so that every table it
// makes can be used here; the statements quote every name they write.
Status validateIdentifier(std::string_view name, std::string_view kind) {
  if (name.empty()) return Errorf("{}不能为空", kind);
  return zedu::database::_validateSchemaName(name, kind);
}

Status validateDBField(std::string_view name) {
  if (name.empty()) return Errorf("数据库字段名不能为空");
  return zedu::database::_validateSchemaName(name, "数据库字段名");
}

Status validateDCField(std::string_view name) {
  if (name.empty()) return Errorf("DC 字段名不能为空");
  // CheckName would refuse a dot as well, but with its general message; testing here lets "a.b" be
  // answered with the real reason.
  if (name.find('.') != std::string_view::npos) return Errorf("DC 字段名 '{}' 不能包含 '.'", name);
  return CheckName(name, "DC 字段名");
}

Status checkNotACarriedColumn(std::string_view dc, const std::function<bool(std::string_view)>& passed) {
  constexpr std::string_view prefix = "PI_";
  // `passed` is asked only about names with the prefix, and gets the rest: for "PI_id" it is asked
  // about "id", and the name is refused if the parent passes "id" down.
  if (!dc.starts_with(prefix) || !passed(dc.substr(prefix.size()))) return platform::Ok();
  return Errorf("字段 {} 与父级传入的字段 {} 随行带回的列同名：请给字段另起名字", platform::Quote(dc),
                platform::Quote(dc.substr(prefix.size())));
}

std::string sqlName(std::string_view name) { return zedu::database::_quoteIdent(name); }

std::string sqlColumn(std::string_view table, std::string_view column) {
  // The two parts are quoted separately; quoting the joined text would make "table.column" a
  // single name.
  return sqlName(table) + '.' + sqlName(column);
}

void recordFieldUsage(zedu::database::DB* db, const std::string& executorID, std::string_view table,
                      std::string_view column) {
  if (!db) return;
  // The column's record, made through the hook manager when it has none;
  // nothing without a hook manager or when the model lacks the column.
  auto rec = db->EnsureFieldRecorder(table, column);
  auto hooks = db->Hooks();
  if (rec && hooks) hooks->RecordFieldUsage(executorID, rec);
}

void releaseFieldUsage(zedu::database::DB* db, const std::string& executorID, std::string_view table,
                       std::string_view column) {
  if (!db) return;
  // Looks the record up without creating one, unlike recordFieldUsage, so releasing a column that
  // was never recorded leaves no new record behind.
  auto rec = db->FindFieldRecorder(table, column);
  auto hooks = db->Hooks();
  if (rec && hooks) hooks->ReleaseFieldUsage(executorID, rec);
}

datacontract::FieldType registrationType(const datacontract::ParamDefinor& pd, std::string_view name,
                                         datacontract::FieldType wanted) {
  auto existing = pd.GetParam(name);
  // A failed lookup and a null entry both count as no such field.
  if (!existing || !*existing) return wanted;
  const datacontract::FieldType has = (*existing)->GetFieldType();
  return datacontract::FieldTypesCompatible(has, wanted) ? has : wanted;
}

Status registerFieldToDC(const datacontract::ParamDefinor& pd, std::string_view executorID, std::string_view holderKey,
                         std::string_view fieldName, datacontract::FieldType fieldType) {
  fieldType = registrationType(pd, fieldName, fieldType);
  auto added = pd.AddParam(executorID, holderKey, fieldName, fieldType, datacontract::ParamInputType_UserInput);
  if (!added) return std::unexpected(added.error());
  return platform::Ok();
}

Status registerDynamicValueToDC(const datacontract::ParamDefinor& pd, std::string_view executorID,
                                std::string_view dynamicKey, std::string_view fieldTypeWord,
                                std::string_view holderKey) {
  datacontract::FieldType ft = datacontract::FieldTypeFromStr(fieldTypeWord);
  // The fallback must precede registrationType, so that an existing field is compared with the
  // string type and not with the unknown one.
  if (ft == datacontract::FieldType_Unknown) ft = datacontract::FieldType_String;
  ft = registrationType(pd, dynamicKey, ft);
  auto added = pd.AddParam(executorID, holderKey, dynamicKey, ft, datacontract::ParamInputType_UserInput);
  if (!added) return std::unexpected(added.error());
  return platform::Ok();
}

void unregisterFieldFromDC(const datacontract::ParamDefinor& pd, std::string_view holderKey,
                           std::string_view fieldName) {
  // The field may be gone already; there is nothing left to undo then.
  (void)pd.DelParam(holderKey, fieldName, datacontract::ParamInputType_UserInput);
}

std::string generateDcfieldholderKey() { return platform::NewUUID(); }

// Each callback keeps its own copy of `withOwner` and sets its answer before calling it, because
// the inner function may not run at all. That first value is what the caller gets when the owner
// is gone.
std::shared_ptr<const condition::WhereCondCallbacks> MakeWhereCallbacks(
    std::function<void(const std::function<void(const WhereOwner&)>&)> withOwner) {
  auto cb = std::make_shared<condition::WhereCondCallbacks>();
  cb->OnDCFieldRegisterState = [withOwner](const std::string& key, const std::string& fieldType,
                                           bool registered) -> Status {
    Status out = platform::Ok();
    withOwner([&](const WhereOwner& o) {
      if (!o.definor) return;
      if (!registered) {
        // One registration serves all uses of a key. When two conditions read the same key and one
        // is removed, `readsField` still answers true and the field stays registered.
        if (!o.readsField || !o.readsField(key)) unregisterFieldFromDC(o.definor, o.holderKey, key);
        return;
      }
      // A field the column cannot be compared with is named with its type.
      const datacontract::FieldType want = datacontract::FieldTypeFromStr(fieldType);
      // An unknown type word skips this check, since registerDynamicValueToDC goes on to treat it
      // as a string.
      if (auto existing = o.definor.GetParam(key); existing && *existing && want != datacontract::FieldType_Unknown) {
        const datacontract::FieldType has = (*existing)->GetFieldType();
        if (!datacontract::FieldTypesCompatible(has, want)) {
          out = Errorf("动态值类型不匹配：字段类型为 {}，动态值 '{}' 类型为 {}", fieldType, key, datacontract::String(has));
          return;
        }
      }
      out = registerDynamicValueToDC(o.definor, o.executorID, key, fieldType, o.holderKey);
    });
    return out;
  };
  cb->OnDBFieldUseRecord = [withOwner](const std::string& table, const std::string& column, bool used) {
    withOwner([&](const WhereOwner& o) {
      if (!o.db) return;
      if (used) recordFieldUsage(o.db, o.executorID, table, column);
      else releaseFieldUsage(o.db, o.executorID, table, column);
    });
  };
  cb->OnCheckDBField = [withOwner](const std::string& table,
                                   const std::string& column) -> platform::Result<std::string> {
    // This error stands both when the owner is gone and when it has no DB; only a lookup replaces
    // it.
    platform::Result<std::string> out = Errorf("数据库连接未设置");
    withOwner([&](const WhereOwner& o) {
      if (!o.db) return;
      auto found = o.db->LookupField(table, column);
      if (!found) out = std::unexpected(found.error());
      else out = datacontract::String(found->ValueType);
    });
    return out;
  };
  return cb;
}

bool readsAtRun(const datacontract::NodeItem& field, std::string_view executorID) {
  return field.IsReadBy(executorID) || datacontract::IsUserInput(field.GetInputType());
}

bool usesDynamicKey(const condition::QuerierConditionBuilder* b, std::string_view key) {
  if (!b) return false;
  bool used = false;
  // The walk is not cut short at a match, so `used` is only ever set to true and a later condition
  // cannot clear it.
  forEachWhereCondition(*b, [&](const condition::QueryCondition& c) {
    if (const auto* d = c.As<condition::FieldToDynamicValueCondition>(); d && d->DynamicKey == key) used = true;
  });
  return used;
}

bool memberUsesField(std::string_view holderKey, std::string_view parentPath, std::string_view name,
                     std::string_view ownKey, const datacontract::ParamDefinor& pd,
                     const std::vector<std::string_view>& names) {
  // An empty holder key matches no member, not even one whose own key is empty. The node is tested
  // before the path is asked for, and the path must be equal in full.
  if (holderKey.empty() || holderKey != ownKey || !pd.node() || pd.GetParamNamePath() != parentPath) return false;
  for (auto n : names)
    if (!n.empty() && n == name) return true;
  return false;
}

// A key missing from the result differs from a key holding null: missing means that no usable
// value was found, null that one was sent as null.
platform::Result<platform::Map> ReadDynamicValues(const datacontract::ParamDefinor& pd,
                                                  const std::shared_ptr<datacontract::DataBoard>& board,
                                                  std::string_view executorID, const std::vector<std::string>* keys) {
  platform::Map out;
  if (!board) return Errorf("获取 DataProvider 失败：{}", "数据板为空");
  auto provider = board->GetDataProvider(pd);
  if (!provider) return Errorf("获取 DataProvider 失败：{}", provider.error().message());
  // The child fields the executor reads, in place (GetParams would copy a
  // share of each).
  std::vector<const datacontract::FieldNode*> params;
  for (const auto& [name, child] : pd.GetChildren()) {
    // The binary search needs `keys` sorted, or names may be missed. A null pointer reads every
    // admitted field, an empty list none.
    if (keys && !std::binary_search(keys->begin(), keys->end(), name)) continue;
    if (child->type() == datacontract::NodeType::Field && readsAtRun(*child, executorID))
      params.push_back(static_cast<const datacontract::FieldNode*>(child.get()));
  }
  if (pd.GetDefinorType() == datacontract::ParamDefinorType_Array) {
    auto rows = provider->GetDataInFlatMode();
    if (!rows) return Errorf("读取扁平数据失败：{}", rows.error().message());
    // No rows is a success with no keys, not an error.
    if (rows->empty()) return out;
    for (const auto& param : params) {
      const std::string& name = param->GetName();
      // Nulls count only when nothing else was found: rows holding 5, null and 7 give the list 5,
      // 7; 5 and null give plain 5; nulls alone give null. Repeated values are kept, so 5 and 5
      // give a list of two.
      platform::List values;
      bool sentNull = false;
      for (const auto& row : *rows) {
        if (!row.NodeData) continue;
        auto it = row.NodeData->find(name);
        if (it == row.NodeData->end()) continue;
        if (it->second.is_null()) sentNull = true;
        else values.push_back(it->second);
      }
      if (values.size() == 1) out.emplace(name, std::move(values.front()));
      else if (values.size() > 1) out.emplace(name, Value(platform::MakeRef<platform::List>(std::move(values))));
      else if (sentNull) out.emplace(name, Value());
    }
    return out;
  }
  for (const auto& param : params) {
    auto v = provider->GetValueOrFirst(param->GetName());
    // A failed read, a list or an object leaves the key out without failing the whole call.
    if (!v || !(IsScalar(*v) || v->is_null())) continue;
    out.emplace(param->GetName(), std::move(*v));
  }
  return out;
}

// The node's type and what the board already holds pick the way of writing: objects are merged
// into, arrays with rows are filled in place, and everything else gets new rows.
Status ExportResults(const datacontract::ParamDefinor& pd, const std::shared_ptr<datacontract::DataBoard>& board,
                     const std::vector<platform::MapPtr>& rows, std::string_view /*holderKey*/,
                     const std::vector<std::string>& matchFields) {
  if (!board) return Errorf("获取 DataProvider 失败：{}", "数据板为空");
  auto provider = board->GetDataProvider(pd);
  if (!provider) return Errorf("获取 DataProvider 失败：{}", provider.error().message());
  auto fail = [](const platform::Error& e) -> Status { return Errorf("导出结果失败：{}", e.message()); };
  auto addNew = [&]() -> Status {
    std::vector<datacontract::DataProvider::MatchedRow> filed;
    filed.reserve(rows.size());
    for (const auto& row : rows) {
      // Holds just the match fields that the row really has; a missing one is left out, not set to
      // null. A null result row still files an empty row, so the entries stay in step with `rows`.
      auto matched = platform::MakeRef<platform::Map>();
      if (row) {
        for (const auto& name : matchFields)
          if (auto it = row->find(name); it != row->end()) matched->insert_or_assign(name, it->second);
      }
      filed.push_back({platform::MakeRef<platform::Map>(row ? *row : platform::Map{}), std::move(matched)});
    }
    if (auto st = provider->AddRowsWithParentFieldMatched(filed); !st) return fail(st.error());
    return platform::Ok();
  };
  const auto kind = pd.GetDefinorType();
  if (kind == datacontract::ParamDefinorType_Object) {
    for (const auto& row : rows) {
      // The provider is handed a copy, so the caller's row is not shared with the board.
      auto copy = platform::MakeRef<platform::Map>(row ? *row : platform::Map{});
      if (auto st = provider->MergeToNodeData(copy); !st) return fail(st.error());
    }
    return platform::Ok();
  }
  if (kind != datacontract::ParamDefinorType_Array) return addNew();

  auto groups = provider->GetDatasWithParent();
  if (!groups) return fail(groups.error());
  // Counts the parent groups that hold rows. With none, even when groups exist, there is nothing
  // to fill and the rows are added as new ones.
  size_t filled = 0;
  for (const auto& g : **groups)
    if (!g.NodeDatas.empty()) ++filled;
  if (filled == 0) return addNew();
  if ((*groups)->size() == 1) {
    // Each row's values are copied into the board's row: the row itself is
    // not kept.
    for (size_t i = 0; i < rows.size(); ++i)
      if (auto st = provider->MergeNodeDataByIndex(static_cast<int>(i), rows[i]); !st) return fail(st.error());
    return platform::Ok();
  }
  // Runs on across the groups and pairs rows by position alone: with groups of 2 and 3 rows and 4
  // results, the first group takes results 0 and 1, the second takes 2 and 3, and its last row
  // stays as it was. The results must therefore come in the order of the board's rows.
  size_t next = 0;
  for (const auto& g : **groups) {
    for (const auto& existing : g.NodeDatas) {
      if (next >= rows.size()) return platform::Ok();
      // Only the keys of the result are written, so the other values of the board's row remain. A
      // null on either side writes nothing, yet `next` still advances and the later pairs keep
      // their places.
      if (existing && rows[next])
        for (const auto& [k, v] : *rows[next]) existing->insert_or_assign(k, v);
      ++next;
    }
  }
  return platform::Ok();
}

Status RunAsOneWrite(zedu::database::DB& db, const std::function<Status()>& run) {
  // The connection decides what a unit inside a write of its thread is: a
  // savepoint of that write, which its owner ends.
  return db.RunGrouped(run);
}

}  // namespace zedu::datacontractexecutors
