// The SQL text of a condition list: one boolean expression with "?"
// placeholders and its parameters in placeholder order.
//
// Names, operators and connectors come from a stored configuration and are
// written into the text, so each is checked here again (the identifier rule,
// the operator vocabulary, the two connectors); a refusal ends the build.
// Names are written between double quotes, as a column may be named like a
// keyword.
// Values only travel as parameters, one scalar per placeholder: a list or
// an object is never bound as one parameter. Given the columns' types, each
// value is bound in the form its column stores (stored_form.h), so that a
// value finds what the saver wrote for it.
#include "platform/ascii.h"
#include "platform/gofmt.h"
#include "zedu/datacontractexecutors/condition/condition_builder.h"
#include "zedu/datacontractexecutors/helpers.h"

namespace zedu::datacontractexecutors::condition {

using platform::Errorf;
using platform::Status;
using platform::Value;

namespace {

// Matches nothing: the form of IN with an empty list (never "IS NULL",
// which would match every row whose column is NULL).
constexpr std::string_view kNever = "1 = 0";
// Matches everything: NOT IN with an empty list.
constexpr std::string_view kAlways = "1 = 1";

bool IsListOp(std::string_view op) { return op == "IN" || op == "NOT IN"; }

// A value that can be bound to one placeholder.
bool IsScalar(const Value& v) { return !v.is_list() && !v.is_map() && !v.is_rows(); }

class SqlWriter {
 public:
  SqlWriter(std::string_view defaultTable, std::string_view builderLogic, const platform::Map& dynamicValues,
            const platform::Map* passedValues, const TableColumnTypes* types)
      : defaultTable_(defaultTable),
        builderLogic_(platform::AsciiUpper(builderLogic)),
        dynamic_(dynamicValues),
        passed_(passedValues),
        types_(types) {}

  Status TopLevel(const ConditionList& list) {
    bool first = true;
    for (const auto& item : list) {
      if (!item.Validate()) continue;  // incomplete items are left out
      if (!first) TRY(Connector(ItemLogic(item)));
      first = false;
      TRY(Item(item));
    }
    return platform::Ok();
  }

  ConditionSQL Take() { return ConditionSQL{std::move(text_), std::move(params_)}; }

 private:
  static std::string_view ItemLogic(const QueryCondition& item) {
    return std::visit(
        [](const auto& c) -> std::string_view {
          if constexpr (std::is_same_v<std::decay_t<decltype(c)>, ConditionGroup>) return c.LogicOp;
          else return c.Logic;
        },
        item.variant());
  }

  // " AND " / " OR ": the given connector, else the builder's own.
  Status Connector(std::string_view logic) {
    std::string word = platform::AsciiUpper(logic);
    if (word.empty()) word = builderLogic_;
    if (word.empty()) word = "AND";
    if (word != "AND" && word != "OR") return validateConnector(logic.empty() ? std::string_view(builderLogic_) : logic);
    text_ += ' ';
    text_ += word;
    text_ += ' ';
    return platform::Ok();
  }

  Status Item(const QueryCondition& item) {
    if (const auto* g = item.As<ConditionGroup>()) {
      text_ += '(';
      TRY(Group(*g));
      text_ += ')';
      return platform::Ok();
    }
    return std::visit(
        [&](const auto& c) -> Status {
          if constexpr (std::is_same_v<std::decay_t<decltype(c)>, ConditionGroup>) return platform::Ok();
          else return Comparison(c);
        },
        item.variant());
  }

  Status Group(const ConditionGroup& g) {
    for (size_t i = 0; i < g.Conditions.size(); ++i) {
      if (i > 0) TRY(Connector(g.LogicOp));
      TRY(Item(g.Conditions[i]));
    }
    return platform::Ok();
  }

  // "table"."column", the default table standing in for an item without one.
  Status Column(std::string_view table, std::string_view column) {
    if (table.empty()) table = defaultTable_;
    TRY(validateDBField(column));
    if (!table.empty()) {
      TRY(validateIdentifier(table, "表名"));
      text_ += sqlName(table);
      text_ += '.';
    }
    text_ += sqlName(column);
    return platform::Ok();
  }

  platform::Result<std::string> Operator(std::string_view stored) {
    std::string op = normalizeOperator(stored);
    if (!isValidOperator(op)) return Errorf("操作符 {} 无效", platform::Quote(stored));
    return op;
  }

  // The column a value is compared with: its table (the default one when the
  // item names none) and name.
  struct Target {
    std::string_view table, field;
  };
  Target Of(std::string_view table, std::string_view field) const {
    return {table.empty() ? defaultTable_ : table, field};
  }

  Status Param(const Value& v, Target to, std::string_view op) {
    if (!IsScalar(v)) return Errorf("字段 {} 的条件值是列表或对象，操作符 {} 只能比较单个值", to.field, op);
    if (!types_) {
      params_.push_back(v);
      return platform::Ok();
    }
    TRY_ASSIGN(Value stored, StoredForm(v, columnType(types_, to.table, to.field), to.field));
    params_.push_back(std::move(stored));
    return platform::Ok();
  }

  // " OP ?" with one scalar.
  Status Single(const Value& v, Target to, const std::string& op) {
    text_ += ' ';
    text_ += op;
    if (IsListOp(op)) {
      text_ += " (?)";
    } else {
      text_ += " ?";
    }
    return Param(v, to, op);
  }

  // " IN (?, ?)" / " NOT IN (...)" over the elements; an empty list replaces
  // the whole comparison written so far (from `start`).
  Status List(const std::vector<Value>& elems, size_t start, Target to, std::string_view op) {
    if (elems.empty()) {
      text_.resize(start);
      text_ += op == "NOT IN" ? kAlways : kNever;
      return platform::Ok();
    }
    text_ += ' ';
    text_ += op;
    text_ += " (";
    for (size_t i = 0; i < elems.size(); ++i) {
      if (i > 0) text_ += ", ";
      text_ += '?';
      TRY(Param(elems[i], to, op));
    }
    text_ += ')';
    return platform::Ok();
  }

  static std::vector<Value> Elements(const Value& v) {
    if (const platform::List* l = v.if_list()) return *l;
    std::vector<Value> out;
    if (const platform::Rows* r = v.if_rows())
      for (const auto& m : *r) out.emplace_back(m);
    return out;
  }
  static bool IsList(const Value& v) { return v.is_list() || v.is_rows(); }

  Status Comparison(const FieldToValueCondition& c) {
    TRY_ASSIGN(std::string op, Operator(c.Operator));
    const size_t start = text_.size();
    TRY(Column(c.Table, c.Field));
    if (IsListOp(op)) {
      if (!IsList(c.Value)) return Errorf("IN 操作符的值必须是切片类型");
      return List(Elements(c.Value), start, Of(c.Table, c.Field), op);
    }
    return Single(c.Value, Of(c.Table, c.Field), op);
  }

  Status Comparison(const FieldToDynamicValueCondition& c) {
    TRY_ASSIGN(std::string op, Operator(c.Operator));
    auto it = dynamic_.find(c.DynamicKey);
    if (it == dynamic_.end()) return Errorf("动态值键 '{}' 未找到", c.DynamicKey);
    const size_t start = text_.size();
    TRY(Column(c.Table, c.Field));
    const Value& v = it->second;
    const Target to = Of(c.Table, c.Field);
    if (!IsList(v)) return Single(v, to, op);
    const std::vector<Value> elems = Elements(v);
    if (elems.size() == 1) return Single(elems.front(), to, op);
    // Several row values (or none): compared as a set.
    if (op == "=" || op == "IN") return List(elems, start, to, "IN");
    if (op == "!=" || op == "NOT IN") return List(elems, start, to, "NOT IN");
    return Errorf("动态值键 '{}' 有 {} 个值，操作符 {} 只能比较单个值", c.DynamicKey, elems.size(), op);
  }

  Status Comparison(const FieldToParentFieldCondition& c) {
    TRY_ASSIGN(std::string op, Operator(c.Operator));
    const Value* v = nullptr;
    if (passed_) {
      if (auto it = passed_->find(c.ParentField); it != passed_->end()) v = &it->second;
    }
    if (!v) return Errorf("父字段值 '{}' 未找到", c.ParentField);
    const size_t start = text_.size();
    TRY(Column(c.Table, c.Field));
    if (IsListOp(op) && IsList(*v)) return List(Elements(*v), start, Of(c.Table, c.Field), op);
    return Single(*v, Of(c.Table, c.Field), op);
  }

  Status Comparison(const FieldToFieldCondition& c) {
    TRY_ASSIGN(std::string op, Operator(c.Operator));
    TRY(Column(c.LeftTable, c.LeftField));
    text_ += ' ';
    text_ += op;
    text_ += IsListOp(op) ? " (" : " ";
    TRY(Column(c.RightTable, c.RightField));
    if (IsListOp(op)) text_ += ')';
    return platform::Ok();
  }

  std::string_view defaultTable_;
  std::string builderLogic_;
  const platform::Map& dynamic_;
  const platform::Map* passed_;
  const TableColumnTypes* types_;
  std::string text_;
  std::vector<Value> params_;
};

}  // namespace

platform::Result<ConditionSQL> QuerierConditionBuilder::BuildConditionSQL(std::string_view defaultTable,
                                                                          const platform::Map& dynamicValues,
                                                                          const platform::Map* passedValues,
                                                                          const TableColumnTypes* types) const {
  if (group_.Conditions.empty()) return ConditionSQL{};
  SqlWriter w(defaultTable, group_.LogicOp, dynamicValues, passedValues, types);
  TRY(w.TopLevel(group_.Conditions));
  return w.Take();
}

}  // namespace zedu::datacontractexecutors::condition
