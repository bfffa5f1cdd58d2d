// The querier node's executor runs its tree with what it compiled once:
// again after an edit through the design API, and after an edit of the
// table model.
#include "flowchart/flowchartexecutors/dbexecutors/querier_executor.h"

#include <gtest/gtest.h>

#include "flowchart/flowchartexecutors/dbexecutors/executor_fakes.h"
#include "zedu/database/test_support.h"

namespace flowchart::flowchartexecutors::dbexecutors {
namespace {

using testing::Backend;
using testing::DBComponent;

TEST(QuerierExecutor, CompiledOnceAndAgainAfterAnEdit) {
  const zedu::database::testing::TempDir dir;
  auto component = std::make_shared<DBComponent>();
  auto& db = *component->db;
  zedu::database::Config cfg{"sqlite", dir.File("data.db")};
  ASSERT_TRUE(db.Open(cfg));
  ASSERT_TRUE(db.EnsureTable("orders"));
  ASSERT_TRUE(db.EnsureFieldEx("orders", {"name", "name", datacontract::FieldType_String, 0, false, false, ""}));
  ASSERT_TRUE(db.EnsureFieldEx("orders", {"code", "code", datacontract::FieldType_String, 0, false, false, ""}));
  ASSERT_TRUE(db.EnsureSchema());
  ASSERT_TRUE(db.Exec("INSERT INTO orders (id, name, code) VALUES ('a', 'first', '7'), ('b', 'second', '8')"));

  auto backend = std::make_shared<Backend>();
  QuerierExecutor querier(backend);
  querier.GetComponents().Inject({component});
  const auto field = [&](const std::string& column, datacontract::FieldType ft) {
    auto root = querier.GetOrCreateRoot();
    const int64_t seq = root->LazyAddField();
    root->LazySetFieldDBField(seq, "orders", column);
    root->LazySetFieldDCField(seq, column, ft);
    EXPECT_FALSE(root->Error()) << root->Error()->message();
  };
  auto root = querier.GetOrCreateRoot();
  root->LazySetQuerierInputDefinor(backend->dc->ParamDefinor(), "orders");
  root->LazySetQuerierPrimaryTable("orders");
  field("id", datacontract::FieldType_ID);
  if (auto where = root->LazyUseWhere()) {  // code = the request's code
    const int64_t seq = where->LazyAddF2DVCondition();
    where->LazySetF2DVConditionTableField(seq, "orders", "code");
    where->LazySetF2DVConditionOperator(seq, "=");
    where->LazySetF2DVConditionKey(seq, "code");
    ASSERT_FALSE(where->Error()) << where->Error()->message();
  }
  ASSERT_TRUE(querier.CheckStatements());  // a publish compiles it
  const auto run = [&](const std::string& input) {
    fcc::ExecutionContext ctx;
    ctx.DataContract = backend->dc;
    ctx.DataBoard = backend->dc->NewDataBoard();
    if (auto loaded = ctx.DataBoard->LoadData(input); !loaded) return loaded.error().message();
    if (auto r = querier.Execute(ctx); !r) return r.error().message();
    auto answer = ctx.DataBoard->GetNodeJSON("data.orders");
    return answer ? *answer : answer.error().message();
  };
  EXPECT_EQ(run(R"({"code":"7"})"), R"([{"id":"a"}])");
  // An edit through the design API: the name is answered from the next run on.
  field("name", datacontract::FieldType_String);
  EXPECT_EQ(run(R"({"code":"8"})"), R"([{"id":"b","name":"second"}])");
  // A table edit: code becomes an integer column, in which the request's
  // code is bound from the next run on, and "x" is no integer.
  zedu::database::FieldPatch toInt;
  toInt.NewType = datacontract::FieldType_Int;
  ASSERT_TRUE(db.UpdateField("orders", "code", toInt));
  ASSERT_TRUE(db.EnsureSchema());
  EXPECT_EQ(run(R"({"code":"7"})"), R"([{"id":"a","name":"first"}])");
  EXPECT_EQ(run(R"({"code":"x"})"), "构建 SQL 失败：字段 code 类型为 int，值 x 应为数字");
}

}  // namespace
}  // namespace flowchart::flowchartexecutors::dbexecutors
