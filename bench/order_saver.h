// The order with its lines that POST /bench/save stores (prepare_endpoints.cpp)
// and BM_SaveOrder* save (saver_bench.cpp): the tables orders(id, customer,
// total) and order_lines(id, order_id NOT NULL referencing orders, sku, qty),
// and the saver that writes an order into the first and, by a sub-saver, its
// "lines" into the second, both matched on id, order_id passed down from the
// order's id.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "datacontract/data_contract.h"
#include "zedu/database/db.h"
#include "zedu/datacontractexecutors/saver.h"
#include "zedu/datacontractexecutors/saver_plan.h"

namespace bench {

// The two tables in the model and in the database, empty. The table editors
// make the text key id.
inline platform::Status PrepareOrderTables(zedu::database::DB& db) {
  using zedu::database::FieldInfo;
  TRY(db.EnsureTable("orders"));
  TRY(db.EnsureFieldEx("orders", FieldInfo{"customer", "customer", datacontract::FieldType_String, 0, false, false, ""}));
  TRY(db.EnsureFieldEx("orders", FieldInfo{"total", "total", datacontract::FieldType_Float, 0, false, false, ""}));
  TRY(db.EnsureTable("order_lines"));
  TRY(db.EnsureFieldEx("order_lines", FieldInfo{"order_id", "order_id", datacontract::FieldType_String, 0, false, true, ""}));
  TRY(db.EnsureFieldEx("order_lines", FieldInfo{"sku", "sku", datacontract::FieldType_String, 0, false, true, ""}));
  TRY(db.EnsureFieldEx("order_lines", FieldInfo{"qty", "qty", datacontract::FieldType_Int, 0, false, true, ""}));
  TRY(db.AddForeignKey("order_lines", zedu::database::ForeignKeyInfo{"", {"order_id"}, "orders", {"id"}}));
  return db.EnsureSchema();
}

// Designs `order`, a saver whose definor holds the order's fields, through
// the editing operations the designer uses.
inline platform::Status DesignOrderSaver(zedu::datacontractexecutors::Saver& order) {
  using zedu::datacontractexecutors::Saver;
  // A column written from the row's field of the same name.
  auto inserted = [](Saver& s, const char* column, datacontract::FieldType type) {
    const int64_t seq = s.LazyAddFieldInserted();
    s.LazySetInsertedFieldName(seq, column);
    s.LazySetInsertedDCField(seq, column, type);
  };
  // A WHERE id = the row's field id.
  auto matchOnID = [](Saver& s) -> platform::Status {
    auto where = s.LazyUseWhere();
    const int64_t seq = where->LazyAddF2DVCondition();
    where->LazySetF2DVConditionField(seq, "id");
    where->LazySetF2DVConditionOperator(seq, "=");
    where->LazySetF2DVConditionKey(seq, "id");
    if (auto err = where->Error()) return std::unexpected(*err);
    return platform::Ok();
  };
  order.SetSaverPrimaryTable("orders");
  inserted(order, "id", datacontract::FieldType_ID);
  inserted(order, "customer", datacontract::FieldType_String);
  inserted(order, "total", datacontract::FieldType_Float);
  TRY(matchOnID(order));
  if (auto err = order.Error()) return std::unexpected(*err);

  const auto [subSeq, subKey] = order.LazyAddSubSaver("lines");
  if (auto err = order.Error()) return std::unexpected(*err);
  auto lines = order.GetSaverByKey(subKey);
  if (!lines) return platform::Errorf("未找到明细保存器");
  lines->SetSaverPrimaryTable("order_lines");
  lines->LazyAddParentField("id", "order_id");
  const int64_t parentSeq = lines->LazyAddFieldFromParent();
  lines->LazySetParentFieldName(parentSeq, "order_id");
  lines->LazySetParentStructField(parentSeq, "order_id", datacontract::FieldType_String);
  inserted(*lines, "id", datacontract::FieldType_ID);
  inserted(*lines, "sku", datacontract::FieldType_String);
  inserted(*lines, "qty", datacontract::FieldType_Int);
  TRY(matchOnID(*lines));
  if (auto err = lines->Error()) return std::unexpected(*err);
  if (!order.CheckReady()) return platform::Errorf("保存器未就绪");
  return platform::Ok();
}

// That saver on a data.db of its own, in a temporary folder named after
// `name` and removed with it; `error` says why it could not be made.
struct OrderSaverOnDisk {
  std::filesystem::path dir;
  std::shared_ptr<zedu::database::DB> db = zedu::database::DB::NewDB();
  std::shared_ptr<datacontract::DataContract> dc = datacontract::NewDataContract();
  std::shared_ptr<zedu::datacontractexecutors::Saver> saver = zedu::datacontractexecutors::Saver::LazyNewSaver("bench");
  // What the saver's runs make once, as the node's executor keeps it.
  std::shared_ptr<const zedu::datacontractexecutors::CompiledSaver> compiled;
  std::string error;

  // `foreignKeys`: the file's foreign keys are enforced, as the server's
  // data.db has them.
  explicit OrderSaverOnDisk(const std::string& name, bool foreignKeys = false) {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("dadared_" + name + "_XXXXXX")).string();
    if (mkdtemp(tmpl.data())) dir = tmpl;
    if (auto st = Prepare(foreignKeys); !st) error = st.error().message();
  }
  ~OrderSaverOnDisk() {
    saver.reset();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  OrderSaverOnDisk(const OrderSaverOnDisk&) = delete;
  OrderSaverOnDisk& operator=(const OrderSaverOnDisk&) = delete;

 private:
  platform::Status Prepare(bool foreignKeys) {
    zedu::database::Config cfg{"sqlite", (dir / "data.db").string(), foreignKeys};
    TRY(db->Open(cfg));
    TRY(PrepareOrderTables(*db));
    saver->SetSaverDB(db);
    saver->SetSaverParamDefinor(dc->ParamDefinor());
    TRY(DesignOrderSaver(*saver));
    compiled = saver->Compile();
    return platform::Ok();
  }
};

}  // namespace bench
