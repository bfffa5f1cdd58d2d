// Running a deleter tree: one DELETE per member, children before their
// parents, each restricted by its WHERE and, below the top level, by the
// rows its parent's WHERE selects; the deleted rows read back where the
// member returns rows, and written into the run's board.
//
// The statements carry only names checked here again against the
// identifier rule, written between double quotes (a column may be named like
// a keyword), and operators of the vocabulary; every value is a parameter.
// Nothing is ever widened: a list that is empty matches nothing, an item
// that cannot be rendered fails the run before any row goes, and a level
// whose parent deletes nothing deletes nothing.
//
// A run is one write transaction (RunAsOneWrite): the deletes of every
// member, children first, are committed together or, when any of them or the
// export fails, none of them. Every value is bound in the form its column
// stores (stored_form.h), so that a deleter finds what a saver wrote.
#include <algorithm>

#include "datacontract/data_provider.h"
#include "platform/ascii.h"
#include "platform/gofmt.h"
#include "platform/json.h"
#include "zedu/datacontractexecutors/deleter.h"
#include "zedu/datacontractexecutors/helpers.h"

namespace zedu::datacontractexecutors {

using condition::ConditionGroup;
using condition::FieldToDynamicValueCondition;
using condition::FieldToParentFieldCondition;
using condition::FieldToValueCondition;
using condition::QueryCondition;
using platform::Errorf;
using platform::Status;
using platform::Value;

namespace {

// The form of an IN whose list is empty: no row matches.
constexpr std::string_view kNever = "1 = 0";
constexpr std::string_view kParentPrefix = "PI_";
// The hidden RETURNING columns that pair answered rows with their parents.
// A column name cannot hold a blank, so they never name a returned column.
constexpr std::string_view kRowKeyAlias = "row key";
constexpr std::string_view kParentKeysAlias = "parent keys";

// The operator as written into the statement: the three single-character
// aliases as "!=", "<=", ">=", anything else only when it is a word of the
// vocabulary.
platform::Result<std::string> Operator(std::string_view stored) {
  std::string op = condition::normalizeOperator(stored);
  if (!condition::isValidOperator(op)) return Errorf("操作符 {} 无效", platform::Quote(stored));
  return op;
}

bool IsScalar(const Value& v) { return !v.is_list() && !v.is_map() && !v.is_rows(); }

Status Scalar(const Value& v, std::string_view column) {
  if (!IsScalar(v)) return Errorf("字段 {} 的条件值是列表或对象，只能比较单个值", column);
  return platform::Ok();
}

std::vector<Value> Elements(const Value& v) {
  if (const platform::List* l = v.if_list()) return *l;
  std::vector<Value> out;
  if (const platform::Rows* r = v.if_rows())
    for (const auto& m : *r) out.emplace_back(m);
  return out;
}

bool IsList(const Value& v) { return v.is_list() || v.is_rows(); }

// The field-to-parent items of a WHERE, at any depth.
size_t CountParentItems(const condition::ConditionList& items) {
  size_t n = 0;
  for (const auto& item : items) {
    if (const auto* g = item.As<ConditionGroup>()) n += CountParentItems(g->Conditions);
    else if (item.As<FieldToParentFieldCondition>()) ++n;
  }
  return n;
}

// The name a correlated EXISTS gives the row of `parent` it reads: numbered
// by the parent's depth, so that the EXISTS of one level and those of the
// levels above it, nested in one another, never share a name. Table names
// cannot hold a blank, so it never names a table of the statement either,
// also when the child's table is the parent's.
std::string ParentRowAlias(const Deleter& parent) {
  size_t level = 0;
  for (const Deleter* d = parent.Parent(); d; d = d->Parent()) ++level;
  return fmt::format("parent row {}", level);
}

// A child's column compared with one parent row's field by a field-to-parent
// item's operator: "IN" as "=" (the parent row holds one value), "NOT IN"
// with the value bracketed.
std::string ParentCompare(const std::string& column, const std::string& op, const std::string& value) {
  const std::string upper = platform::AsciiUpper(op);
  if (upper == "NOT IN") return column + " " + op + " (" + value + ")";
  if (upper == "IN") return column + " = " + value;
  return column + " " + op + " " + value;
}

}  // namespace

platform::Error emptyNotInRefusal(std::string_view field) {
  return platform::Error(fmt::format("字段 {} 的 NOT IN 值列表为空，删除条件不能排除空列表", field));
}

// --- Statements ---

platform::Result<Deleter::renderedWhere> Deleter::buildWhereSQL(const platform::Map& dyn, std::string_view ref) const {
  if (!whereBuilder_) return renderedWhere{};
  const condition::ConditionList items = currentConditions();
  if (CountParentItems(items) > 1) return buildLinkedWhere(items, dyn, ref);
  return renderItems(items, dyn, ref, {});
}

platform::Result<Deleter::renderedWhere> Deleter::renderItems(const condition::ConditionList& items,
                                                              const platform::Map& dyn, std::string_view ref,
                                                              std::string_view parentRow) const {
  renderedWhere out;
  const ColumnTypes types = db_ ? db_->ColumnTypes(primaryTable_) : ColumnTypes{};
  bool first = true;
  for (const auto& item : items) {
    renderedWhere one;
    TRY(_appendWhereCond(item, dyn, types, one, ref, parentRow));
    if (one.Blocked) {
      out.Blocked = true;
      continue;  // later items may still fail, which the run must report
    }
    if (one.Text.empty()) continue;
    if (!first) out.Text += " AND ";
    first = false;
    out.Text += one.Text;
    out.Args.insert(out.Args.end(), one.Args.begin(), one.Args.end());
  }
  if (out.Blocked) {
    out.Text.clear();
    out.Args.clear();
  }
  return out;
}

// Several field-to-parent items must hold for one and the same parent row:
// rendered each on its own, "a = parent a AND b = parent b" would take a
// child whose a is one deleted parent's and whose b another's, though the
// parent row holding both is kept. So the whole WHERE goes into one EXISTS
// over the rows the parent deletes, every item comparing with that row, and
// its AND and OR keep their meaning: a child row goes when its WHERE holds
// for at least one of them.
platform::Result<Deleter::renderedWhere> Deleter::buildLinkedWhere(const condition::ConditionList& items,
                                                                   const platform::Map& dyn,
                                                                   std::string_view ref) const {
  renderedWhere out;
  const std::string alias = parent_ ? ParentRowAlias(*parent_) : std::string();
  TRY_ASSIGN(renderedWhere own, renderItems(items, dyn, ref, alias));
  if (!parent_ || !parent_->whereBuilder_) {
    out.Blocked = true;
    return out;
  }
  const std::string& pt = parent_->primaryTable_;
  TRY(validateIdentifier(pt, "父表名"));
  TRY_ASSIGN(renderedWhere parentWhere, parent_->buildWhereSQL(dyn, alias));
  if (own.Blocked || own.Text.empty() || parentWhere.Blocked || parentWhere.Text.empty()) {
    out.Blocked = true;
    return out;
  }
  out.Text = "EXISTS (SELECT 1 FROM " + sqlName(pt) + " AS " + sqlName(alias) + " WHERE " + parentWhere.Text +
             " AND (" + own.Text + "))";
  out.Args = std::move(parentWhere.Args);
  out.Args.insert(out.Args.end(), own.Args.begin(), own.Args.end());
  return out;
}

Status Deleter::_appendWhereCond(const QueryCondition& item, const platform::Map& dyn, const ColumnTypes& types,
                                 renderedWhere& out, std::string_view ref, std::string_view parentRow) const {
  TRY(validateIdentifier(primaryTable_, "主表名"));
  auto column = [&](const std::string& field) -> platform::Result<std::string> {
    TRY(validateDBField(field));
    return sqlColumn(ref.empty() ? std::string_view(primaryTable_) : ref, field);
  };
  // One scalar in the form its column stores.
  auto bind = [&](const Value& v, const std::string& field) -> Status {
    TRY(Scalar(v, field));
    auto t = types.find(field);
    TRY_ASSIGN(Value stored, StoredForm(v, t == types.end() ? datacontract::FieldType_Unknown : t->second, field));
    out.Args.push_back(std::move(stored));
    return platform::Ok();
  };

  if (const auto* g = item.As<ConditionGroup>()) {
    std::string logic = g->LogicOp;
    if (logic.empty()) logic = "AND";
    TRY(condition::validateConnector(logic));
    std::string text;
    std::vector<Value> args;
    bool any = false;
    for (const auto& member : g->Conditions) {
      renderedWhere one;
      TRY(_appendWhereCond(member, dyn, types, one, ref, parentRow));
      if (one.Blocked) {
        out.Blocked = true;
        continue;
      }
      if (one.Text.empty()) continue;
      if (any) text += " " + logic + " ";
      any = true;
      text += one.Text;
      args.insert(args.end(), one.Args.begin(), one.Args.end());
    }
    if (out.Blocked || !any) return platform::Ok();
    out.Text = "(" + text + ")";
    out.Args = std::move(args);
    return platform::Ok();
  }

  if (const auto* v = item.As<FieldToValueCondition>()) {
    TRY_ASSIGN(std::string op, Operator(v->Operator));
    TRY_ASSIGN(std::string c, column(v->Field));
    const std::string upper = platform::AsciiUpper(op);
    if (upper == "IN" || upper == "NOT IN") {
      if (!IsList(v->Value)) return Errorf("IN 操作符的值必须是切片类型");
      const std::vector<Value> elems = Elements(v->Value);
      if (elems.empty()) {
        if (upper == "NOT IN") return std::unexpected(emptyNotInRefusal(v->Field));
        out.Text = std::string(kNever);
        return platform::Ok();
      }
      out.Text = c + " " + op + " (";
      for (size_t i = 0; i < elems.size(); ++i) {
        TRY(bind(elems[i], v->Field));
        if (i > 0) out.Text += ", ";
        out.Text += "?";
      }
      out.Text += ")";
      return platform::Ok();
    }
    TRY(bind(v->Value, v->Field));
    out.Text = c + " " + op + " ?";
    return platform::Ok();
  }

  if (const auto* d = item.As<FieldToDynamicValueCondition>()) {
    TRY_ASSIGN(std::string op, Operator(d->Operator));
    auto it = dyn.find(d->DynamicKey);
    if (it == dyn.end()) return Errorf("动态值键 '{}' 未找到", d->DynamicKey);
    TRY_ASSIGN(std::string c, column(d->Field));
    const std::string upper = platform::AsciiUpper(op);
    const bool listOp = upper == "IN" || upper == "NOT IN";
    const std::vector<Value> elems = IsList(it->second) ? Elements(it->second) : std::vector<Value>{it->second};
    if (elems.empty()) {
      if (upper == "=" || upper == "IN") {
        out.Text = std::string(kNever);
        return platform::Ok();
      }
      return Errorf("动态值键 '{}' 没有值", d->DynamicKey);
    }
    for (const auto& e : elems) TRY(bind(e, d->Field));
    if (elems.size() == 1) {
      out.Text = c + " " + op + (listOp ? " (?)" : " ?");
      return platform::Ok();
    }
    if (upper == "=" || upper == "IN" || upper == "NOT IN") {
      out.Text = c + (upper == "NOT IN" ? " NOT IN (" : " IN (");
      for (size_t i = 0; i < elems.size(); ++i) out.Text += i > 0 ? ", ?" : "?";
      out.Text += ")";
      return platform::Ok();
    }
    // Any other operator must hold for every value: a row that one of the
    // values rules out is kept.
    out.Text = "(";
    for (size_t i = 0; i < elems.size(); ++i) {
      if (i > 0) out.Text += " AND ";
      out.Text += c + " " + op + " ?";
    }
    out.Text += ")";
    return platform::Ok();
  }

  if (const auto* p = item.As<FieldToParentFieldCondition>()) {
    if (parentRow.empty()) return _appendParentCond(*p, dyn, out, ref);
    TRY_ASSIGN(std::string op, Operator(p->Operator));
    TRY_ASSIGN(std::string c, column(p->Field));
    TRY(validateDBField(p->ParentField));
    out.Text = ParentCompare(c, op, sqlColumn(parentRow, p->ParentField));
    return platform::Ok();
  }

  out.Blocked = true;  // no other kind belongs in a deleter's WHERE
  return platform::Ok();
}

// The operator compares the child's column with the parent field of each row
// the parent deletes, as a sub-querier compares it with each parent row's
// value: a child row goes when it compares so with any of them. "=" and "IN"
// (one parent value each) are the rows whose column is among the parent
// values; any other operator is written per parent row, in a correlated
// EXISTS whose parent table goes by an alias of its own (ParentRowAlias).
// The item stands alone: a WHERE with several of them is rendered whole by
// buildLinkedWhere.
Status Deleter::_appendParentCond(const FieldToParentFieldCondition& item, const platform::Map& dyn,
                                  renderedWhere& out, std::string_view ref) const {
  if (!parent_ || !parent_->whereBuilder_) {
    out.Blocked = true;
    return platform::Ok();
  }
  TRY_ASSIGN(std::string op, Operator(item.Operator));
  TRY(validateDBField(item.Field));
  const std::string column = sqlColumn(ref.empty() ? std::string_view(primaryTable_) : ref, item.Field);
  const std::string& pt = parent_->primaryTable_;
  TRY(validateIdentifier(pt, "父表名"));
  TRY(validateDBField(item.ParentField));
  const std::string upper = platform::AsciiUpper(op);
  const bool among = upper == "=" || upper == "IN";
  const std::string alias = ParentRowAlias(*parent_);
  TRY_ASSIGN(renderedWhere parentWhere, parent_->buildWhereSQL(dyn, among ? std::string_view() : alias));
  if (parentWhere.Blocked || parentWhere.Text.empty()) {
    out.Blocked = true;
    return platform::Ok();
  }
  if (among) {
    out.Text = column + " IN (SELECT " + sqlColumn(pt, item.ParentField) + " FROM " + sqlName(pt) + " WHERE " +
               parentWhere.Text + ")";
  } else {
    out.Text = "EXISTS (SELECT 1 FROM " + sqlName(pt) + " AS " + sqlName(alias) + " WHERE " + parentWhere.Text +
               " AND " + ParentCompare(column, op, sqlColumn(alias, item.ParentField)) + ")";
  }
  out.Args = std::move(parentWhere.Args);
  return platform::Ok();
}

platform::Result<std::string> Deleter::getReturningClause() const {
  std::string cols;
  for (const auto& f : fields_) {
    if (f.DBFieldName.empty()) continue;
    TRY(validateDBField(f.DBFieldName));
    if (!cols.empty()) cols += ", ";
    cols += sqlName(f.DBFieldName);
  }
  if (cols.empty()) return std::string();
  return "RETURNING " + cols;
}

platform::Result<std::string> Deleter::buildParentFieldInjectSQL() const {
  if (!parent_ || parentFields_.empty() || !whereBuilder_) return std::string();
  const FieldToParentFieldCondition* ref = nullptr;
  for (const auto& c : whereBuilder_->GetConditions()) {
    if ((ref = c.As<FieldToParentFieldCondition>())) break;
  }
  if (!ref) return std::string();
  TRY(validateIdentifier(primaryTable_, "主表名"));
  TRY(validateDBField(ref->Field));
  std::string out;
  for (const auto& inj : parentFields_) {
    if (inj.ParentTable.empty() || inj.ParentDBField.empty() || inj.ParentDCField.empty()) continue;
    // The stored names reach the statement text: the same checks as when the
    // injection was added.
    TRY(validateIdentifier(inj.ParentTable, "父表名"));
    if (inj.ParentTable != parent_->primaryTable_)
      return Errorf("父字段注入 '{}' 的父表 '{}' 不是父删除器的主表 '{}'", inj.ParentDCField, inj.ParentTable,
                    parent_->primaryTable_);
    TRY(validateDBField(inj.ParentDBField));
    TRY(validateDCField(inj.ParentDCField));
    if (db_) {
      if (auto found = db_->LookupField(inj.ParentTable, inj.ParentDBField); !found)
        return Errorf("父字段注入 '{}'：{}", inj.ParentDCField, found.error());
    }
    const std::string col = sqlColumn(inj.ParentTable, inj.ParentDBField);
    if (!out.empty()) out += ", ";
    out += "(SELECT " + col + " FROM " + sqlName(inj.ParentTable) + " WHERE " + col + " = " +
           sqlColumn(primaryTable_, ref->Field) + ") AS " + sqlName(std::string(kParentPrefix) + inj.ParentDCField);
  }
  return out;
}

platform::Result<Deleter::renderedWhere> Deleter::buildPairingColumns(const platform::Map& dyn) const {
  renderedWhere out;
  if (!returningDefinor_) return out;
  const std::string key = "CAST(" + sqlColumn(primaryTable_, zedu::database::kRowKeyColumn) + " AS TEXT)";
  bool answeringChildren = false;
  for (const auto& s : subDeleters_) answeringChildren = answeringChildren || s.SubDeleter->returningDefinor_;
  if (answeringChildren) out.Text = key + " AS " + sqlName(kRowKeyAlias);
  if (!parent_ || !parent_->returningDefinor_ || !parent_->whereBuilder_ || !whereBuilder_) return out;
  const condition::ConditionList items = currentConditions();
  const size_t links = CountParentItems(items);
  if (links == 0) return out;
  const FieldToParentFieldCondition* ref = nullptr;
  for (const auto& c : items) {
    if ((ref = c.As<FieldToParentFieldCondition>())) break;
  }
  // The parent's rows by a name of their own, as the parent's statement
  // selects them.
  const std::string alias = "answered parent";
  std::string compare;
  std::vector<Value> args;
  if (links == 1 && ref) {
    // One item, at the top level: the rest of the WHERE holds for every row
    // deleted, so the item alone tells a row's parents. "IN" pairs a row with
    // a parent row as the statement's "IN (SELECT ...)" chose it: by "=".
    // ("x IN (y)" would compare y without its column's affinity, and SQLite
    // would read every parent row for each row answered, where "=" finds the
    // parent by the index of its column.)
    TRY_ASSIGN(std::string op, Operator(ref->Operator));
    TRY(validateDBField(ref->Field));
    TRY(validateDBField(ref->ParentField));
    compare = ParentCompare(sqlColumn(primaryTable_, ref->Field), op, sqlColumn(alias, ref->ParentField));
  } else {
    // Several items, or one inside a group: the row's whole WHERE against
    // each parent row, its items combined as the WHERE combines them, so a
    // row is paired with exactly the parent rows it was deleted for.
    TRY_ASSIGN(renderedWhere own, renderItems(items, dyn, {}, alias));
    if (own.Blocked || own.Text.empty()) return out;
    compare = "(" + own.Text + ")";
    args = std::move(own.Args);
  }
  const std::string& pt = parent_->primaryTable_;
  TRY(validateIdentifier(pt, "父表名"));
  TRY_ASSIGN(renderedWhere parentWhere, parent_->buildWhereSQL(dyn, alias));
  if (parentWhere.Blocked || parentWhere.Text.empty()) return out;
  if (!out.Text.empty()) out.Text += ", ";
  out.Text += "(SELECT json_group_array(CAST(" + sqlColumn(alias, zedu::database::kRowKeyColumn) + " AS TEXT)) FROM " +
              sqlName(pt) + " AS " + sqlName(alias) + " WHERE " + parentWhere.Text + " AND " + compare + ") AS " +
              sqlName(kParentKeysAlias);
  out.Args = std::move(parentWhere.Args);
  out.Args.insert(out.Args.end(), args.begin(), args.end());
  return out;
}

platform::Result<Deleter::Statement> Deleter::BuildDeleteStatement(const platform::Map& dyn) const {
  if (!whereBuilder_ || whereBuilder_->GetConditions().empty()) return Errorf("DELETE 必须包含 WHERE 条件");
  TRY_ASSIGN(renderedWhere where, buildWhereSQL(dyn));
  if (where.Blocked || where.Text.empty()) return Statement{};
  TRY(validateIdentifier(primaryTable_, "主表名"));
  Statement st;
  st.Text = "DELETE FROM " + sqlName(primaryTable_) + " WHERE " + where.Text;
  st.Args = std::move(where.Args);
  std::string tail;
  if (!parent_) {
    TRY_ASSIGN(tail, getReturningClause());
  } else if (returningDefinor_) {
    TRY_ASSIGN(std::string clause, getReturningClause());
    TRY_ASSIGN(std::string cols, buildParentFieldInjectSQL());
    if (!clause.empty() && !cols.empty()) tail = clause + ", " + cols;
    else if (!cols.empty()) tail = "RETURNING " + cols;
    else tail = clause;
  }
  TRY_ASSIGN(renderedWhere pairing, buildPairingColumns(dyn));
  if (!pairing.Text.empty()) {
    tail += tail.empty() ? "RETURNING " : ", ";
    tail += pairing.Text;
    st.Args.insert(st.Args.end(), pairing.Args.begin(), pairing.Args.end());
  }
  if (!tail.empty()) st.Text += " " + tail;
  return st;
}

// --- Run ---

std::vector<platform::MapPtr> Deleter::processReturningResultsAll(const zedu::database::ResultSet& rs) const {
  std::vector<std::string> keys;
  keys.reserve(rs.columns.size());
  for (const auto& col : rs.columns) {
    std::string key = col;
    for (const auto& f : fields_) {
      if (f.DBFieldName != col) continue;
      if (!f.ResultsetFieldName.empty()) key = f.ResultsetFieldName;
      break;
    }
    keys.push_back(std::move(key));
  }
  std::vector<platform::MapPtr> rows;
  rows.reserve(rs.rows.size());
  for (const auto& values : rs.rows) {
    auto m = platform::MakeRef<platform::Map>();
    for (size_t i = 0; i < keys.size() && i < values.size(); ++i) m->insert_or_assign(keys[i], values[i]);
    rows.push_back(std::move(m));
  }
  return rows;
}

platform::Result<std::vector<platform::MapPtr>> Deleter::executeCurrentLevel(const platform::Map& dyn) const {
  TRY_ASSIGN(Statement st, BuildDeleteStatement(dyn));
  if (st.Text.empty()) return std::vector<platform::MapPtr>{};
  if (returningDefinor_) {
    auto rs = db_->Query(st.Text, st.Args);
    if (!rs) return Errorf("执行删除失败：{}", rs.error());
    return processReturningResultsAll(*rs);
  }
  if (auto r = db_->Exec(st.Text, st.Args); !r) return Errorf("执行删除失败：{}", r.error());
  return std::vector<platform::MapPtr>{};
}

platform::Result<std::shared_ptr<Deleter::deleterExecResult>> Deleter::executeRecursive(
    const platform::Map& dyn) const {
  auto result = std::make_shared<deleterExecResult>();
  for (const auto& s : subDeleters_) {
    TRY_ASSIGN(auto sub, s.SubDeleter->executeRecursive(dyn));
    result->subResults.emplace_back(s.StructField, std::move(sub));
  }
  TRY_ASSIGN(result->data, executeCurrentLevel(dyn));
  return result;
}

Status Deleter::exportResultTreeToDataContract(const std::shared_ptr<datacontract::DataBoard>& board,
                                               const deleterExecResult& result,
                                               const std::map<std::string, platform::MapPtr>* parentRows) const {
  if (!returningDefinor_) return platform::Ok();
  // This member's answered rows by their keys, for its sub-deleters.
  std::map<std::string, platform::MapPtr> rowsByKey;
  if (!result.data.empty()) {
    auto provider = board->GetDataProvider(returningDefinor_);
    if (!provider) return std::unexpected(provider.error());
    // The columns of the parent-field injections; a returning field whose
    // DC name begins with "PI_" stays the row's data.
    const auto injected = [&](const std::string& key) {
      return key.starts_with(kParentPrefix) && injectsParentField(std::string_view(key).substr(kParentPrefix.size()));
    };
    std::vector<datacontract::DataProvider::MatchedRow> filed;
    filed.reserve(result.data.size());
    for (const auto& row : result.data) {
      auto data = platform::MakeRef<platform::Map>();
      auto matched = platform::MakeRef<platform::Map>();
      const Value* key = nullptr;
      const Value* parentKeys = nullptr;
      for (const auto& [k, v] : *row) {
        if (k == kRowKeyAlias) key = &v;
        else if (k == kParentKeysAlias) parentKeys = &v;
        else if (injected(k)) matched->insert_or_assign(k.substr(kParentPrefix.size()), v);
        else data->insert_or_assign(k, v);
      }
      if (key && key->is_string()) rowsByKey.emplace(key->as_string(), platform::MakeRef<platform::Map>(*data));
      if (!parentKeys || !parentRows) {
        filed.push_back({data, matched});
        continue;
      }
      // Under exactly the parent rows the row compares true with.
      auto keys = parentKeys->is_string() ? platform::ParseJson(parentKeys->as_string())
                                          : platform::Result<Value>(Value());
      if (!keys || !keys->is_list()) return Errorf("导出删除结果失败：{}", "父行的键无法读取");
      for (const auto& k : *keys->as_list()) {
        if (!k.is_string()) continue;
        if (auto parent = parentRows->find(k.as_string()); parent != parentRows->end())
          filed.push_back({data, parent->second});
      }
    }
    if (auto st = provider->AddRowsWithParentFieldMatched(filed); !st)
      return platform::Wrapf(st.error(), "导出删除结果失败：{}", st.error());
  }
  for (size_t i = 0; i < subDeleters_.size() && i < result.subResults.size(); ++i) {
    if (result.subResults[i].second)
      TRY(subDeleters_[i].SubDeleter->exportResultTreeToDataContract(board, *result.subResults[i].second, &rowsByKey));
  }
  return platform::Ok();
}

Status Deleter::Execute(const std::shared_ptr<datacontract::DataBoard>& board) const {
  // The sticky error is the designer's: a refused edit changed nothing, so
  // the run goes on with the deleter as it stands.
  if (!db_) return Errorf("数据库连接未设置");
  TRY(ValidateConditions(true));
  // Every level's conditions are checked strictly before any row goes, so a
  // sub-deleter's incomplete or broken item can never be left out of its
  // WHERE, nor stop the run half-way.
  std::vector<const Deleter*> pending;
  for (const auto& s : subDeleters_) pending.push_back(s.SubDeleter.get());
  while (!pending.empty()) {
    const Deleter* d = pending.back();
    pending.pop_back();
    if (!d->db_) return Errorf("数据库连接未设置");
    if (auto st = d->ValidateConditions(true); !st)
      return platform::Wrapf(st.error(), "子删除器 {} 的条件无效：{}", platform::Quote(d->primaryTable_), st.error());
    for (const auto& s : d->subDeleters_) pending.push_back(s.SubDeleter.get());
  }
  if (!inputParamDefinor_) return Errorf("输入定义器未设置");
  TRY_ASSIGN(platform::Map dyn, ReadDynamicValues(inputParamDefinor_, board, executorID_));
  return RunAsOneWrite(*db_, [&]() -> Status {
    TRY_ASSIGN(auto result, executeRecursive(dyn));
    return exportResultTreeToDataContract(board, *result);
  });
}

}  // namespace zedu::datacontractexecutors
