// The statements of a saver and a deleter proven against data.db before
// publishing: every statement each member would send, named by its part of
// the tree, prepared against the file's own schema and never run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flowchart/flowchartexecutors/dbexecutors/executor_fakes.h"
#include "flowchart/flowchartexecutors/dbexecutors/deleter_executor.h"
#include "flowchart/flowchartexecutors/dbexecutors/saver_executor.h"
#include "platform/json.h"
#include "zedu/database/test_support.h"
#include "zedu/datacontractexecutors/statement_check.h"

namespace flowchart::flowchartexecutors::dbexecutors {
namespace {

using testing::Backend;
using testing::DBComponent;

// Orders with their lines, in the model only: the check brings the file up
// to it first, as a run would.
class CheckedStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    component_->db = zedu::database::testing::OpenDB(zedu::database::testing::MemoryDSN());
    auto& db = *component_->db;
    ASSERT_TRUE(db.EnsureTable("orders"));
    ASSERT_TRUE(db.EnsureFieldEx("orders", {"code", "code", datacontract::FieldType_String, 0, false, false, ""}));
    ASSERT_TRUE(db.EnsureTable("order_line"));
    ASSERT_TRUE(db.EnsureFieldEx("order_line", {"order_id", "order_id", datacontract::FieldType_ID, 0, false, false, ""}));
    ASSERT_TRUE(backend_->dc->ParamDefinor().AddSubDefinor("sys", "h", "orders", datacontract::ParamDefinorType_Array,
                                                           datacontract::ParamInputType_UserInput));
  }

  template <class Executor>
  std::shared_ptr<Executor> Restore(const std::string& stored) {
    auto e = std::make_shared<Executor>(backend_);
    auto st = e->LoadConfig(platform::ParseJson(stored)->as_map());
    EXPECT_TRUE(st) << st.error().message();
    e->GetComponents().Inject({component_});
    return e;
  }
  template <class Tree>
  static std::vector<std::string> Parts(const Tree& tree) {
    std::vector<std::string> out;
    for (const auto& s : zedu::datacontractexecutors::PlannedStatements(tree)) out.push_back(s.Part);
    return out;
  }
  static std::string Proof(const fcc::StatementChecker& e) {
    auto st = e.CheckStatements();
    return st ? std::string() : st.error().message();
  }
  int64_t Rows(const std::string& table) {
    auto r = component_->db->QueryRow("SELECT count(*) FROM \"" + table + "\"");
    return r ? r->values[0].as_int() : -1;
  }

  std::shared_ptr<Backend> backend_ = std::make_shared<Backend>();
  std::shared_ptr<DBComponent> component_ = std::make_shared<DBComponent>();
};

// A saver that matches its rows by code writes orders and their lines: its
// match SELECT, UPDATE and INSERT and its sub-saver's INSERT are proven; a
// column the file lost behind the model is the database's refusal of the
// first statement that reads it.
TEST_F(CheckedStatements, EverySaverStatement) {
  auto saver = Restore<SaverExecutor>(
      R"({"definer_path":"data.orders","primary_table":"orders","fields":[)"
      R"({"db_field":"id","dc_field":"id","usage":{"source":1},"field_type":1,"seq":1},)"
      R"({"db_field":"code","dc_field":"code","usage":{"source":1,"isReturning":true},"field_type":2,"seq":2}],)"
      R"("where":{"conditions":[{"type":"field_to_dynamic","data":{"seq":1,"field":"code","operator":"=","dynamic_key":"code"}}],"next_seq":1},)"
      R"("sub_savers":[{"struct_field":"lines","saver":{"primary_table":"order_line","fields":[)"
      R"({"db_field":"id","dc_field":"id","usage":{"source":1},"field_type":1,"seq":1},)"
      R"({"db_field":"order_id","dc_field":"orderId","usage":{"source":2},"field_type":1,"seq":2}],)"
      R"("parent_fields":[{"parent_struct_field":"id","child_alias":"orderId"}],"is_sub_saver":true,"next_seq":2},"seq":3}],)"
      R"("dcfieldholderKey":"k1","next_seq":3})");
  ASSERT_TRUE(saver->Root());
  EXPECT_EQ(Parts(*saver->Root()), (std::vector<std::string>{"保存器的匹配 SELECT", "保存器的 UPDATE", "保存器的 INSERT",
                                                            R"(子保存器 "lines" 的 INSERT)"}));
  EXPECT_EQ(Proof(*saver), "");
  ASSERT_TRUE(component_->db->Exec("INSERT INTO orders (id, code) VALUES ('o1', 'A')"));
  ASSERT_TRUE(component_->db->Exec("ALTER TABLE order_line DROP COLUMN order_id"));
  EXPECT_EQ(Proof(*saver), R"(子保存器 "lines" 的 INSERT：table order_line has no column named order_id)");
  ASSERT_TRUE(component_->db->Exec("ALTER TABLE orders DROP COLUMN code"));
  EXPECT_EQ(Proof(*saver), "保存器的匹配 SELECT：no such column: code");
  EXPECT_EQ(Rows("orders"), 1);  // nothing ran
}

// A constant (a default-only field) and a field's default are judged as a
// request's value for their column would be, against the column's type at
// publish: a column retyped since the constant was set refuses the publish,
// naming the part and the column; a constant it takes passes.
TEST_F(CheckedStatements, ConstantsFitTheirColumnsAsTheyAreNow) {
  ASSERT_TRUE(component_->db->EnsureFieldEx("orders", {"qty", "qty", datacontract::FieldType_String, 0, false, false, ""}));
  ASSERT_TRUE(component_->db->EnsureFieldEx("order_line", {"n", "n", datacontract::FieldType_String, 0, false, false, ""}));
  const auto saverWith = [&](const std::string& constant, const std::string& lineDefault) {
    return Restore<SaverExecutor>(
        R"({"definer_path":"data.orders","primary_table":"orders","fields":[)"
        R"({"db_field":"id","dc_field":"id","usage":{"source":1},"field_type":1,"seq":1},)"
        R"({"db_field":"qty","dc_field":"","usage":{"source":3,"hasDefault":true},"field_type":2,"default_value":)" +
        constant + R"(,"seq":2}],)"
        R"("sub_savers":[{"struct_field":"lines","saver":{"primary_table":"order_line","fields":[)"
        R"({"db_field":"id","dc_field":"id","usage":{"source":1},"field_type":1,"seq":1},)"
        R"({"db_field":"n","dc_field":"n","usage":{"source":1,"hasDefault":true},"field_type":2,"default_value":)" +
        lineDefault + R"(,"seq":2}],"is_sub_saver":true,"next_seq":2},"seq":3}],)"
        R"("dcfieldholderKey":"k1","next_seq":3})");
  };
  for (const char* table : {"orders", "order_line"}) {
    zedu::database::FieldPatch retype;
    retype.NewType = datacontract::FieldType_Int;
    ASSERT_TRUE(component_->db->UpdateField(table, table == std::string("orders") ? "qty" : "n", retype));
  }
  struct Case {
    std::string constant, lineDefault, want;
  };
  const Case cases[] = {
      {R"("abc")", "1", "保存器的 INSERT：字段 qty 类型为 int，值 abc 应为数字"},
      {"9223372036854775808", "1", "保存器的 INSERT：字段 'qty' 的值 9223372036854775808 超出 64 位整数范围，整数列不能保存它"},
      {R"("12")", "true", R"(子保存器 "lines" 的 INSERT：字段 n 类型为 int，值 true 应为数字)"},
      {R"("12")", "7", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.constant + " / " + c.lineDefault);
    auto saver = saverWith(c.constant, c.lineDefault);
    ASSERT_TRUE(saver->Root());
    EXPECT_EQ(Proof(*saver), c.want);
  }
}

// A deleter and a sub-deleter deleting the lines of the orders it deletes.
TEST_F(CheckedStatements, EveryDeleterStatement) {
  auto deleter = Restore<DeleterExecutor>(
      R"({"deleter":{"input_path":"data","primary_table":"orders",)"
      R"("where":{"conditions":[{"type":"field_to_dynamic","data":{"seq":1,"field":"code","operator":"=","dynamic_key":"code"}}],"next_seq":1},)"
      R"("sub_deleters":[{"struct_field":"lines","deleter":{"primary_table":"order_line",)"
      R"("where":{"conditions":[{"type":"field_to_parent","data":{"seq":1,"field":"order_id","operator":"=","parent_field":"id"}}],"next_seq":1},)"
      R"("is_sub_deleter":true,"next_seq":1},"seq":2}],"dcfieldholderKey":"k2","next_seq":2}})");
  ASSERT_TRUE(deleter->Root());
  EXPECT_EQ(Parts(*deleter->Root()), (std::vector<std::string>{"删除器的 DELETE", R"(子删除器 "lines" 的 DELETE)"}));
  EXPECT_EQ(Proof(*deleter), "");
  ASSERT_TRUE(component_->db->Exec("INSERT INTO order_line (id, order_id) VALUES ('l1', 'o1')"));
  ASSERT_TRUE(component_->db->Exec("ALTER TABLE order_line RENAME COLUMN order_id TO orders_id"));
  EXPECT_EQ(Proof(*deleter), R"(子删除器 "lines" 的 DELETE：no such column: order_line.order_id)");
  EXPECT_EQ(Rows("order_line"), 1);  // nothing ran
}

}  // namespace
}  // namespace flowchart::flowchartexecutors::dbexecutors
