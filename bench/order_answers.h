// The trees that answer many rows of the order tables of order_saver.h, as
// POST /bench/lines, /bench/customer, /bench/drop and /bench/purge run them
// (prepare_endpoints.cpp, large_answers.py) and BM_Answer* time them
// (large_answers_bench.cpp), designed through the editing operations the
// designer uses:
// - the lines querier: order_lines where order_id = the request's id, the
//   rows (id, order_id, sku, qty) under "lines";
// - the customer querier: orders where customer = the request's customer,
//   the rows (id, customer, total) under "orders", with a sub-querier
//   "lines" reading each order's lines (id, sku, qty) from order_lines by
//   order_id = the order's id;
// - the order deleter: orders where id = the request's id, answering the
//   order (id, customer) under "deleted", with a sub-deleter "lines"
//   deleting its lines (order_id IN the deleted order's id) and answering
//   them (id, sku, qty), each tied to its order by id;
// - the customer deleter: the same for every order of the request's
//   customer.
// Each takes the contract definor of the request ("data").
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "datacontract/param_definor.h"
#include "platform/error.h"
#include "zedu/datacontractexecutors/deleter.h"
#include "zedu/datacontractexecutors/querier.h"

namespace bench {

using Columns = std::vector<std::pair<std::string, datacontract::FieldType>>;

// A select field of `q`: `column` of `table` under the same name.
inline void SelectField(zedu::datacontractexecutors::Querier& q, const std::string& table, const std::string& column,
                        datacontract::FieldType type) {
  const int64_t seq = q.LazyAddField();
  q.LazySetFieldDBField(seq, table, column);
  q.LazySetFieldDCField(seq, column, type);
}

// A querier on `table` whose rows go under `output`, with `columns`, where
// `column` = the request's `key`.
inline platform::Status DesignQuerier(zedu::datacontractexecutors::Querier& q, const datacontract::ParamDefinor& input,
                                      const std::string& output, const std::string& table, const Columns& columns,
                                      const std::string& column, const std::string& key) {
  q.LazySetQuerierInputDefinor(input, output);
  q.LazySetQuerierPrimaryTable(table);
  for (const auto& [name, type] : columns) SelectField(q, table, name, type);
  if (auto where = q.LazyUseWhere()) {
    const int64_t seq = where->LazyAddF2DVCondition();
    where->LazySetF2DVConditionTableField(seq, table, column);
    where->LazySetF2DVConditionOperator(seq, "=");
    where->LazySetF2DVConditionKey(seq, key);
    if (auto err = where->Error()) return std::unexpected(*err);
  }
  if (auto err = q.Error()) return std::unexpected(*err);
  return platform::Ok();
}

inline const Columns kLineColumns = {{"id", datacontract::FieldType_ID},
                                     {"order_id", datacontract::FieldType_String},
                                     {"sku", datacontract::FieldType_String},
                                     {"qty", datacontract::FieldType_Int}};

// The lines of the order whose id the request names, under "lines".
inline platform::Status DesignLinesQuerier(zedu::datacontractexecutors::Querier& q,
                                           const datacontract::ParamDefinor& input) {
  return DesignQuerier(q, input, "lines", "order_lines", kLineColumns, "order_id", "id");
}

// The orders of the customer the request names, under "orders", each with
// its lines.
inline platform::Status DesignCustomerQuerier(zedu::datacontractexecutors::Querier& q,
                                              const datacontract::ParamDefinor& input) {
  TRY(DesignQuerier(q, input, "orders", "orders",
                    {{"id", datacontract::FieldType_ID},
                     {"customer", datacontract::FieldType_String},
                     {"total", datacontract::FieldType_Float}},
                    "customer", "customer"));
  auto [seq, key] = q.LazyAddSubQuerier("lines");
  q.LazySetSubQuerierTable(seq, "order_lines");
  q.LazyAddSubQuerierParentField(seq, "orders", "id", "id");
  if (auto err = q.Error()) return std::unexpected(*err);
  auto sub = q.GetQuerierByKey(key);
  if (!sub) return platform::Errorf("未找到明细查询器");
  for (const auto& [name, type] : kLineColumns)
    if (name != "order_id") SelectField(*sub, "order_lines", name, type);
  auto where = sub->LazyUseWhere();
  if (!where) return platform::Errorf("明细查询器没有 WHERE");
  const int64_t c = where->LazyAddF2PCondition();
  where->LazySetF2PConditionTableField(c, "order_lines", "order_id");
  where->LazySetF2PConditionOperator(c, "=");
  where->LazySetF2PConditionParentField(c, "id");
  if (auto err = where->Error()) return std::unexpected(*err);
  if (auto err = sub->Error()) return std::unexpected(*err);
  return platform::Ok();
}

// The orders whose `column` equals the request's `key`, and their lines,
// deleted and answered under "deleted".
inline platform::Status DesignDeleter(zedu::datacontractexecutors::Deleter& d, const datacontract::ParamDefinor& input,
                                      const std::string& column, const std::string& key) {
  using zedu::datacontractexecutors::Deleter;
  d.LazySetDeleterPrimaryTable("orders");
  d.LazySetDeleterInputDefinor(input);
  d.LazySetDeleterReturningFieldName("deleted");
  auto returning = [](Deleter& del, const std::string& name, datacontract::FieldType type) {
    const int64_t seq = del.LazyAddFieldReturning();
    del.LazySetReturningFieldName(seq, name);
    del.LazySetReturningDCField(seq, name, type);
  };
  returning(d, "id", datacontract::FieldType_ID);
  returning(d, "customer", datacontract::FieldType_String);
  if (auto where = d.LazyUseWhere()) {
    const int64_t seq = where->LazyAddF2DVCondition();
    where->LazySetF2DVConditionTableField(seq, "orders", column);
    where->LazySetF2DVConditionOperator(seq, "=");
    where->LazySetF2DVConditionKey(seq, key);
    if (auto err = where->Error()) return std::unexpected(*err);
  }
  auto [seq, subKey] = d.LazyAddSubDeleter("lines");
  d.LazySetSubDeleterTable(seq, "order_lines");
  if (auto err = d.Error()) return std::unexpected(*err);
  auto sub = d.GetDeleterByKey(subKey);
  if (!sub) return platform::Errorf("未找到明细删除器");
  sub->LazySetDeleterReturningFieldName("lines");
  for (const auto& [name, type] : kLineColumns)
    if (name != "order_id") returning(*sub, name, type);
  if (auto where = sub->LazyUseWhere()) {
    const int64_t c = where->LazyAddF2PCondition();
    where->LazySetF2PConditionTableField(c, "order_lines", "order_id");
    where->LazySetF2PConditionOperator(c, "IN");
    where->LazySetF2PConditionParentField(c, "id");
    if (auto err = where->Error()) return std::unexpected(*err);
  }
  sub->AddParentField("orders", "id", "id");
  if (auto err = sub->Error()) return std::unexpected(*err);
  if (auto err = d.Error()) return std::unexpected(*err);
  return platform::Ok();
}

// The order the request names and its lines.
inline platform::Status DesignOrderDeleter(zedu::datacontractexecutors::Deleter& d,
                                           const datacontract::ParamDefinor& input) {
  return DesignDeleter(d, input, "id", "id");
}

// Every order of the customer the request names, and their lines.
inline platform::Status DesignCustomerDeleter(zedu::datacontractexecutors::Deleter& d,
                                              const datacontract::ParamDefinor& input) {
  return DesignDeleter(d, input, "customer", "customer");
}

}  // namespace bench
